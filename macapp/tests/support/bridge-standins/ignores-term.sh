#!/bin/sh
# A bridge that ignores SIGTERM (the ignore survives exec) and ends only on SIGKILL.
trap '' TERM
exec sleep 2147483647
