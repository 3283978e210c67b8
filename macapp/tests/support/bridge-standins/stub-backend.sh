#!/bin/sh
# A bridge built with the stub backend: the ready line and a banner naming
# "stub", then it runs until it is killed.
port=${HALTECH_BRIDGE_PORT:-0}
[ "$port" = 0 ] && port=45871
echo "HALTECH_BRIDGE_LISTENING_PORT=$port"
echo "haltech linkwell: listening on ${HALTECH_BRIDGE_BIND:-127.0.0.1}:$port | backend: stub | token: required" >&2
exec sleep 2147483647
