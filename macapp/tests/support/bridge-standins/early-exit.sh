#!/bin/sh
# A bridge that gives up at once.
echo "haltech linkwell: stand-in bridge exiting at start" >&2
exit 3
