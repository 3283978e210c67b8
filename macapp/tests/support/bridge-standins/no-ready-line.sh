#!/bin/sh
# The real linkwell (its path in ORVANE_STANDIN_LINKWELL) with its standard
# output, which carries only the ready line, thrown away: a bridge that
# listens and answers but never says on which port.
exec "$ORVANE_STANDIN_LINKWELL" "$@" >/dev/null
