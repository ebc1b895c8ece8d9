#!/bin/sh
# Runs the command in a new network namespace whose only interface is loopback.
exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
