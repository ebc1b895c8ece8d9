#!/usr/bin/env bash
# The chat test: the development server on a free port, a private X server, and the test build
# signed in as Ada reading #genel, sending a message and a file, downloading and opening the
# file; then Grace reads the channel over REST.
# Usage: run-chat-test.sh <kestro-gui-test-app> <kestro-dev-server> <output folder>
set -euo pipefail
app=$1
dev_server=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
rm -f "$out"/chat.*
tmp=$(mktemp -d)
source "$here/../gui/harness.sh"
source "$here/e2e-support.sh"
cleanup() {
  stop_dev_server
  stop_xvfb
  rm -rf "$tmp"
}
trap cleanup EXIT

start_dev_server "$dev_server"
start_xvfb
downloads=$(download_folder)
cat >"$tmp/settings.json" <<JSON
{"serverUrl": "$server_url", "username": "ada", "password": "kestro-ada",
 "lastOfHistory": "Göndermeyi denemek için bir mesaj yaz.",
 "text": "Merhaba from the shell", "caption": "Notes attached",
 "file": {"name": "notes.txt", "text": "kestrel notes\nline two\n"}}
JSON
printf 'var chatSettings = %s;\n' "$(cat "$tmp/settings.json")" >"$tmp/settings.js"
page_check "$tmp/check.js" "$here/e2e-page.js" "$tmp/settings.js" "$here/chat-check.js"
launch_kestro "$app" "$tmp/check.js" "$out/chat"
node "$here/check-chat.mjs" "$server_url" "$tmp/settings.json" "$downloads" "$out/chat"
