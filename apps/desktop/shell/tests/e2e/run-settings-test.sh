#!/usr/bin/env bash
# The user settings test: the development server on a free port, a private X server, and the
# test build of Kestro started twice in one keychain session with one HOME: the first launch
# signs a demo user in and changes the profile, the appearance and the general settings; the
# second comes back with the stored session and reports what survived. The checker reads the
# profile back over REST. A private PulseAudio server gives the audio page real devices.
# Usage: run-settings-test.sh <kestro-gui-test-app> <kestro-dev-server> <keyring session script>
#                             <the build's server address> <output folder>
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
source "$here/e2e-support.sh"
source "$here/../../../../../libs/media_engine/tests/pulse/pulse-harness.sh"
trap 'stop_pulse; e2e_cleanup' EXIT

start_dev_server "$dev_server"
start_xvfb
start_pulse
cat >"$tmp/settings.js" <<SETTINGS
var userSettings = {
  "serverUrl": "$server_url",
  "username": "linus",
  "password": "kestro-linus",
  "displayName": "Linus Torvalds",
  "bio": "Çekirdekten selamlar"
};
SETTINGS
page_check "$tmp/check.js" "$here/e2e-page.js" "$tmp/settings.js" "$here/settings-check.js"

status=0
clean_env PULSE_SERVER="$PULSE_SERVER" PULSE_CLIENTCONFIG="$PULSE_CLIENTCONFIG" \
  SIGNIN_APP="$app" SIGNIN_CHECK="$tmp/check.js" SIGNIN_OUT="$out" SIGNIN_NAME=settings \
  SIGNIN_LAUNCHES=2 timeout -k 5 240 "$keyring_session" "$here/launches.sh" || status=$?
if [ "$status" -ne 0 ]; then
  echo "the keychain session ended with status $status" >&2
  exit 1
fi
node "$here/check-settings.mjs" "$server_url" "$built_url" "$out"
