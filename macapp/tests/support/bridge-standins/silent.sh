#!/bin/sh
# A bridge that prints nothing and runs until it is killed.
exec sleep 2147483647
