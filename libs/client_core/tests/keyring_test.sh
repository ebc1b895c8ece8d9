#!/bin/sh
# Runs the keyring suite against a real gnome-keyring: a private D-Bus session, the daemon
# unlocked with an empty password, and a temporary HOME with its own XDG directories, all
# removed afterwards. Needs no display and no input.
set -eu

bin="$1"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kestro-keyring.XXXXXX")
# A web view's helper processes may still write their caches into HOME for a moment after the
# program under test ended; the removal then tries once more instead of failing the run.
trap 'rm -rf "$tmp" 2>/dev/null || { sleep 1; rm -rf "$tmp"; }' EXIT
trap 'exit 1' INT TERM HUP
mkdir -p "$tmp/home/.config" "$tmp/home/.local/share" "$tmp/home/.cache" "$tmp/runtime"
chmod 700 "$tmp/runtime"

export HOME="$tmp/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$tmp/runtime"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL 2>/dev/null || true

# The daemon runs in the foreground under this shell so that it is stopped by its own process
# id; the suite starts once the daemon owns the Secret Service name on the bus.
dbus-run-session -- sh -c '
    echo "" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    daemon=$!
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q "boolean true"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ]; then
            echo "gnome-keyring did not start" >&2
            kill "$daemon" 2>/dev/null || true
            exit 1
        fi
        sleep 0.1
    done
    status=0
    "$0" || status=$?
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    exit $status
' "$bin" </dev/null
