#!/usr/bin/env bash
# The server's images in the whole app: the test build of Kestro under a private X server against
# the development server at the build's own address (so that a build whose web view fetched the
# server's images itself fetches them too), in a network namespace of its own.
#
#   tests/support/netns-run --loopback-only bench/images/run.sh APP DEV_SERVER MODE [--seconds N (40)]
#       [--members N (5000)] [--cap MB (3000)]
#
# MODE hostile-endless, hostile-huge, hostile-text: every avatar, icon, banner and image
# attachment is that hostile image (a PNG whose body never ends, one declaring 30000 by 30000
# pixels, a page of text called a PNG); Ada opens #genel and a person's card and stays N s.
# Prints the web process's resident memory when the channel opened and its peak, and what the
# page drew.
# MODE members: Crowd's N members each with an avatar of their own; the member list is scrolled
# top to bottom and back twice. Prints the image loads the page made, the image requests the
# server got, the scrolling time and the web process's memory.
#
# A web process past the cap ends the run there (a build without bounds grows by gigabytes):
# the time it took is printed.
#
# APP is a kestro-gui-test-app built for 127.0.0.1:8787 (the dev preset's address); DEV_SERVER a
# kestro-dev-server with --hostile-images and --crowd-avatars.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
app=$(realpath "$1")
dev_server=$(realpath "$2")
mode=$3
shift 3
seconds=40
members=5000
cap=3000
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --members) members=$2; shift 2 ;;
    --cap) cap=$2; shift 2 ;;
    *) echo "usage: $0 APP DEV_SERVER MODE [--seconds N] [--members N] [--cap MB]" >&2; exit 2 ;;
  esac
done

tmp=$(mktemp -d)
source "$root/apps/desktop/shell/tests/gui/harness.sh"
server_pid="" bus_pid="" running_pid=""
trap stop_harness EXIT

case $mode in
  hostile-*) server_args=(--hostile-images "${mode#hostile-}") user=ada password=kestro-ada guild="Kestrel Lab" page_mode=hostile ;;
  members) server_args=(--crowd "$members,1" --crowd-avatars) user=crowd password=kestro-crowd guild=Crowd page_mode=members ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
"$dev_server" --listen 127.0.0.1:8787 "${server_args[@]}" >"$tmp/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 600); do grep -q '^kestro-dev-server listening on ' "$tmp/server.out" && break; sleep 0.1; done
server_url=$(sed -n 's/^kestro-dev-server listening on //p' "$tmp/server.out")
[ -n "$server_url" ] || { echo "the development server did not start" >&2; cat "$tmp/server.out" >&2; exit 1; }
start_xvfb
start_bare_bus

printf 'var imagesBench = {"serverUrl": "%s", "username": "%s", "password": "%s", "guild": "%s", "channel": "genel", "mode": "%s", "seconds": %s};\n' \
  "$server_url" "$user" "$password" "$guild" "$page_mode" "$seconds" >"$tmp/settings.js"
page_check "$tmp/check.js" "$tmp/settings.js" "$root/bench/images/images-check.js"

# The web process among the program's descendants.
web_pid() {
  local p
  for p in $(pgrep -P "$1" || true); do
    if [ "$(cat /proc/"$p"/comm 2>/dev/null)" = WebKitWebProces ]; then echo "$p"; return; fi
    web_pid "$p"
  done
}
rss_kb() { awk '/^VmRSS:/ {print $2}' /proc/"$1"/status 2>/dev/null || echo 0; }

rm -rf "$tmp/home"
clean_env DBUS_SESSION_BUS_ADDRESS="$bus" KESTRO_TEST_SCRIPT="$tmp/check.js" KESTRO_TEST_REPORT="$tmp/report" \
  KESTRO_TEST_SCREENSHOT="$tmp/shot.png" "$app" >"$tmp/app.out" 2>&1 &
running_pid=$!
launched=$(date +%s%3N)
web="" peak=0 at_open="" samples=0 capped=""
limit=$(( (seconds + 180) * 5 ))
for _ in $(seq "$limit"); do
  kill -0 "$running_pid" 2>/dev/null || break
  [ -n "$web" ] || web=$(web_pid "$running_pid" | head -n 1)
  if [ -n "$web" ]; then
    kb=$(rss_kb "$web")
    [ "$kb" -gt "$peak" ] && peak=$kb
    samples=$((samples + 1))
    if [ -z "$at_open" ] && grep -q '"stage":"open"' "$tmp/report" 2>/dev/null; then at_open=$kb; opened=$(date +%s%3N); fi
    if [ "$kb" -gt $((cap * 1024)) ]; then
      capped="past the cap of $cap MB $(( ($(date +%s%3N) - ${opened:-$launched}) / 1000 )) s after the channel opened"
      kill "$running_pid"
      break
    fi
  fi
  sleep 0.2
done
wait "$running_pid" 2>/dev/null || true
running_pid=""
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
[ -z "$capped" ] || echo "web process $capped"
[ -s "$tmp/report" ] || { echo "no report" >&2; tail -n 30 "$tmp/app.out" >&2; exit 1; }
[ -z "${KESTRO_IMAGES_SHOT:-}" ] || cp "$tmp/shot.png" "$KESTRO_IMAGES_SHOT" 2>/dev/null || true
echo "mode $mode; app $app"
echo "report: $(tail -n 1 "$tmp/report")"
echo "server: $(grep -o '[0-9]* image requests' "$tmp/server.out" || echo '?')"
printf 'web process: %s samples, RSS at the channel open %s MB, peak %.1f MB\n' "$samples" \
  "$( [ -n "$at_open" ] && echo "scale=1; $at_open / 1024" | bc || echo -)" "$(echo "$peak / 1024" | bc -l)"
