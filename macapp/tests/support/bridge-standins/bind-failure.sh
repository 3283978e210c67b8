#!/bin/sh
# A bridge whose port is taken: linkwell's bind-failure line and its status 2.
echo "haltech linkwell: could not bind ${HALTECH_BRIDGE_BIND:-127.0.0.1}:${HALTECH_BRIDGE_PORT:-47213}: Address already in use" >&2
exit 2
