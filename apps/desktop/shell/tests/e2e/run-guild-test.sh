#!/usr/bin/env bash
# The guild test: the development server on a free port, a private X server, the test build of
# Kestro driven as ada (and, after signing out, as margaret) by its page check, and grace's side
# over REST by a companion that follows the page's interim reports.
# Usage: run-guild-test.sh <kestro-gui-test-app> <kestro-dev-server> <the build's server address>
#                          <output folder>
set -euo pipefail
app=$1
dev_server=$2
built_url=$3
out=$4
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
rm -f "$out"/*.report "$out"/*.png "$out"/companion.json
tmp=$(mktemp -d)
source "$here/../gui/harness.sh"
source "$here/e2e-support.sh"
companion_pid=""
cleanup() {
  if [ -n "$companion_pid" ]; then kill "$companion_pid" 2>/dev/null || true; fi
  e2e_cleanup
}
trap cleanup EXIT

start_dev_server "$dev_server"
start_xvfb
cat >"$tmp/settings.js" <<SETTINGS
var guildSettings = {
  "serverUrl": "$server_url",
  "firstName": "Deneme Atölyesi",
  "guildName": "Atölye Lab",
  "roleName": "Ekip",
  "channelInput": "Gizli   Oda",
  "channelName": "gizli-oda",
  "graceWrites": "Ekip rolüyle bu kanalı görüyorum"
};
SETTINGS
page_check "$tmp/check.js" "$here/e2e-page.js" "$tmp/settings.js" "$here/guild-check.js"

node "$here/guild-companion.mjs" "$server_url" "$out/guild.report" "$out/companion.json" \
  >"$out/companion.out" 2>&1 &
companion_pid=$!
launch_kestro "$app" "$tmp/check.js" "$out/guild" 200
# The companion ends with the page's last report.
wait "$companion_pid" || { echo "the companion failed" >&2; cat "$out/companion.out" >&2; exit 1; }
companion_pid=""
node "$here/check-guild.mjs" "$server_url" "$built_url" "$out"
