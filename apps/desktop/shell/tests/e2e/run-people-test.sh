#!/usr/bin/env bash
# The people test: the development server on a free port, a private X server, and the test build
# signed in as Ada sending Grace a friend request, which Grace accepts over REST; Ada then opens
# a direct message from Grace's card and sends a message, which Grace reads over REST.
# Usage: run-people-test.sh <kestro-gui-test-app> <kestro-dev-server> <output folder>
set -euo pipefail
app=$1
dev_server=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
rm -f "$out"/people.*
tmp=$(mktemp -d)
source "$here/../gui/harness.sh"
source "$here/e2e-support.sh"
accept_pid=""
cleanup() {
  if [ -n "$accept_pid" ]; then kill "$accept_pid" 2>/dev/null || true; fi
  stop_dev_server
  stop_xvfb
  rm -rf "$tmp"
}
trap cleanup EXIT

start_dev_server "$dev_server"
start_xvfb
cat >"$tmp/settings.json" <<JSON
{"serverUrl": "$server_url", "username": "ada", "password": "kestro-ada",
 "friend": "grace", "friendName": "Grace Hopper", "guild": "Kestrel Lab",
 "text": "Hello Grace, from a direct message"}
JSON
printf 'var peopleSettings = %s;\n' "$(cat "$tmp/settings.json")" >"$tmp/settings.js"
page_check "$tmp/check.js" "$here/e2e-page.js" "$tmp/settings.js" "$here/people-check.js"
node "$here/accept-request.mjs" "$server_url" grace "$out/people.report" >"$tmp/accepted.json" &
accept_pid=$!
launch_kestro "$app" "$tmp/check.js" "$out/people"
wait "$accept_pid" || { echo "the friend did not accept the request" >&2; exit 1; }
accept_pid=""
node "$here/check-people.mjs" "$server_url" "$tmp/settings.json" "$tmp/accepted.json" "$out/people"
