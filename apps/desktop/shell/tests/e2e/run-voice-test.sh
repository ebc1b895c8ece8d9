#!/usr/bin/env bash
# The voice test: the development server and the fake media server on free ports, a private X
# server and a private PulseAudio server, and the test build signed in as ada joining Kestrel
# Lab's voice channel, first through the bridge and then from the sidebar. A companion puts
# linus into the channel, makes the media server's echo participant speak as him, plays a tone
# into the private microphone and records the playout and the server's state; the checker
# matches both against the page's report. Run it inside tests/support/netns-run, so that the
# media connections send nothing off the machine and its ports are its own. Last, ada watches
# linus's share of the media server's test pattern inline and in a viewer window, which the
# companion finds and reads on the private X server with kestro-test-x-look.
# Usage: run-voice-test.sh <kestro-gui-test-app> <kestro-dev-server> <media-server folder>
#                          <kestro-test-x-look> <output folder>
set -euo pipefail
app=$1
dev_server=$2
media_dir=$3
look=$4
out=$5
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
rm -f "$out"/voice.* "$out"/companion.* "$out"/*.ppm
tmp=$(mktemp -d)
source "$here/../gui/harness.sh"
source "$here/e2e-support.sh"
source "$here/../../../../../libs/media_engine/tests/pulse/pulse-harness.sh"
source "$here/call-support.sh"
companion_pid=""
cleanup() {
  if [ -n "$companion_pid" ]; then kill "$companion_pid" 2>/dev/null || true; fi
  stop_call
}
trap cleanup EXIT

start_call "$dev_server" "$media_dir" start_pulse

DISPLAY=$display node "$here/voice-companion.mjs" "$server_url" "$media_control" "$KESTRO_TEST_MIC_FIFO" \
  "$out/voice.report" "$tmp/ready.json" "$out/companion.json" "$look" >"$out/companion.out" 2>&1 &
companion_pid=$!
wait_companion "$tmp/ready.json" "$companion_pid" "$out/companion.out" || exit 1

cat >"$tmp/settings.js" <<SETTINGS
var voiceSettings = Object.assign($(cat "$tmp/ready.json"), {
  "serverUrl": "$server_url", "username": "ada", "password": "kestro-ada"
});
SETTINGS
page_check "$tmp/check.js" "$here/e2e-page.js" "$tmp/settings.js" "$here/voice-check.js"
status=0
kestro_env=(PULSE_SERVER="$PULSE_SERVER" PULSE_CLIENTCONFIG="$PULSE_CLIENTCONFIG")
launch_kestro "$app" "$tmp/check.js" "$out/voice" 120 || status=$?
# The companion ends with the page's last report; a shell that died before it is stopped.
[ "$status" -eq 0 ] || kill "$companion_pid" 2>/dev/null || true
wait "$companion_pid" || { echo "the companion failed" >&2; cat "$out/companion.out" >&2; exit 1; }
companion_pid=""
[ "$status" -eq 0 ] || exit 1
node "$here/check-voice.mjs" "$out"
