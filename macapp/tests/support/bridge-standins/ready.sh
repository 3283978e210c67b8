#!/bin/sh
# A bridge that is ready at once: the ready line, a banner naming the
# "libftdi" backend and one device event, then it runs until it is ended. It announces the port it
# was given (45873 for 0), or ORVANE_STANDIN_ANNOUNCED_PORT when that is set.
port=${HALTECH_BRIDGE_PORT:-0}
[ "$port" = 0 ] && port=45873
port=${ORVANE_STANDIN_ANNOUNCED_PORT:-$port}
echo "HALTECH_BRIDGE_LISTENING_PORT=$port"
echo "haltech linkwell: listening on ${HALTECH_BRIDGE_BIND:-127.0.0.1}:$port | backend: libftdi | token: required" >&2
echo 'HALTECH_BRIDGE_EVENT {"event":"attached","kind":"elite","model":"Haltech Elite 2500","serial":"HT123","detail":""}' >&2
exec sleep 2147483647
