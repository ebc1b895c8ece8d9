#!/bin/sh
# Runs the command in a new network namespace whose only interface is loopback. Without root
# the namespace comes with a user namespace of its own (-r).
if [ "$(id -u)" = 0 ]; then user=; else user=-r; fi
exec unshare $user -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
