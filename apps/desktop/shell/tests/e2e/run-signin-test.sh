#!/usr/bin/env bash
# The sign-in test: the development server on a free port, a private X server, and the test
# build of Kestro signing a demo user in on its sign-in screen; once with a keychain (and a
# restart that must restore the session from it), once without any Secret Service.
# Usage: run-signin-test.sh <kestro-gui-test-app> <kestro-dev-server> <keyring session script>
#                           <the build's server address> <output folder>
set -euo pipefail
app=$1
dev_server=$2
keyring_session=$3
built_url=$4
out=$5
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
rm -f "$out"/*.report "$out"/*.png
tmp=$(mktemp -d)
source "$here/../gui/harness.sh"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  stop_xvfb
  rm -rf "$tmp"
}
trap cleanup EXIT

# Port 0: the server takes a free port and names its address on its first line.
"$dev_server" --listen 127.0.0.1:0 >"$tmp/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q '^kestro-dev-server listening on ' "$tmp/server.out" && break; sleep 0.1; done
server_url=$(sed -n 's/^kestro-dev-server listening on //p' "$tmp/server.out")
[ -n "$server_url" ] || { echo "the development server did not start" >&2; cat "$tmp/server.out" >&2; exit 1; }

start_xvfb
printf 'var signInSettings = {"serverUrl": "%s", "username": "ada", "password": "kestro-ada"};\n' \
  "$server_url" >"$tmp/settings.js"
page_check "$tmp/check.js" "$here/e2e-page.js" "$tmp/settings.js" "$here/signin-check.js"

# A session bus that starts no service on demand: without it the bus would start a keyring
# daemon of its own, whose locked keyring asks for a password in a dialog.
bare_bus_config "$tmp/bare-bus.conf"

# launches <name> <count> <session command...>: Kestro started <count> times in a row inside one
# session, with one HOME.
launches() {
  local name=$1 count=$2
  shift 2
  local status=0
  clean_env SIGNIN_APP="$app" SIGNIN_CHECK="$tmp/check.js" SIGNIN_OUT="$out" SIGNIN_NAME="$name" \
    SIGNIN_LAUNCHES="$count" timeout -k 5 100 "$@" "$here/launches.sh" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$name: the session ended with status $status" >&2
    exit 1
  fi
}

launches keyring 2 "$keyring_session"
launches no-keyring 1 dbus-run-session --config-file="$tmp/bare-bus.conf" --
node "$here/check-signin.mjs" "$built_url" "$out"
