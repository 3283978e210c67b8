#!/bin/sh
# A bridge that prints its ready line but never names its backend.
port=${HALTECH_BRIDGE_PORT:-0}
[ "$port" = 0 ] && port=45875
echo "HALTECH_BRIDGE_LISTENING_PORT=$port"
exec sleep 2147483647
