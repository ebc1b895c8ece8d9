#!/usr/bin/env bash
# A hostile server against the whole app: the test build of Kestro under a private X server and
# D-Bus session, signed in to the development server with a guild of MEMBERS members, then
#   1. a flood of userUpdate events of the signed-in user (RATE a second for SECONDS, about 320
#      bytes each, through the server's own REST API: user-updates.py): CPU and peak RSS of the
#      app's process and of its web process over the flood, the page's IPC answer times, and how
#      long after the last event the member list shows the final name;
#   2. a channel of MESSAGES messages of EACH mentions (seeded by the server's --mentions, far
#      beyond its own length bound): the web process's memory before and after, and the page's
#      main-thread time opening it;
#   3. a file of UPLOAD_MIB MiB attached in the composer: the app process's peak RSS while it goes
#      to the shell and on to the server.
#
#   bench/event-flood/app-flood.sh [BUILD] [--members N (100000)] [--rate N (300)] [--seconds N (30)]
#                                  [--mentions MESSAGES,EACH (20,10000)] [--upload-mib N (256)]
#
# BUILD is the build folder (build/release); it needs kestro-gui-test-app and kestro-dev-server.
# KEEP_TMP=1 keeps the run's folder (the app's output, its log under home/.local/state/Kestro).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=build/release
members=100000
rate=300
seconds=30
mentions=20,10000
upload_mib=256
while [ $# -gt 0 ]; do
  case $1 in
    --members) members=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --mentions) mentions=$2; shift 2 ;;
    --upload-mib) upload_mib=$2; shift 2 ;;
    -*) echo "usage: $0 [BUILD] [--members N] [--rate N] [--seconds N] [--mentions MESSAGES,EACH] [--upload-mib N]" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
build=$(cd "$build" && pwd)
app=$build/apps/desktop/shell/kestro-gui-test-app
dev_server=$build/tests/support/kestro-dev-server
for program in "$app" "$dev_server"; do
  [ -x "$program" ] || { echo "$program is not built" >&2; exit 1; }
done

tmp=$(mktemp -d)
source "$root/apps/desktop/shell/tests/gui/harness.sh"
server_pid="" bus_pid="" app_pid="" sampler_pid=""
cleanup() {
  for pid in $sampler_pid $app_pid $server_pid $bus_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  stop_xvfb
  if [ -n "${KEEP_TMP:-}" ]; then echo "kept $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

echo "seeding the server: Crowd of $members members, a channel of $mentions mentions"
start_dev_server 3000 --crowd "$members,2" --mentions "$mentions" || exit 1
start_xvfb
start_bare_bus

final=flood-final
printf 'var appFlood = %s;\n' "$(python3 -c 'import json,sys; print(json.dumps({"serverUrl": sys.argv[1], "username": "crowd", "password": "kestro-crowd", "guild": "Crowd", "finalName": sys.argv[2], "mentionMessages": int(sys.argv[3]), "uploadBytes": int(sys.argv[4]) * 1048576, "uploadChannel": "room-00"}))' \
  "$server_url" "$final" "${mentions%,*}" "$upload_mib")" >"$tmp/settings.js"
page_check "$tmp/check.js" "$tmp/settings.js" "$root/bench/event-flood/app-flood.js"
report=$tmp/report
clean_env DBUS_SESSION_BUS_ADDRESS="$bus" KESTRO_TEST_SCRIPT="$tmp/check.js" KESTRO_TEST_REPORT="$report" "$app" >"$tmp/app.out" 2>&1 &
app_pid=$!

stage() {  # stage <name> <seconds>: waits for the page's report line of that stage
  for _ in $(seq $(($2 * 10))); do
    if grep -q '"stage":"error"' "$report" 2>/dev/null; then echo "page: $(grep '"stage":"error"' "$report")" >&2; exit 1; fi
    grep -q "\"stage\":\"$1\"" "$report" 2>/dev/null && return 0
    kill -0 "$app_pid" 2>/dev/null || { echo "the app ended before $1" >&2; tail -n 30 "$tmp/app.out" >&2; exit 1; }
    sleep 0.1
  done
  echo "no $1 from the page" >&2; tail -n 30 "$tmp/app.out" >&2; exit 1
}
field() {  # field <stage> <python expression on r>
  python3 -c 'import json,sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r.get("stage") == sys.argv[2]: print(eval(sys.argv[3]))' "$report" "$1" "$2" | tail -n1
}
descendant() {  # descendant <pid> <command name>: the first process of that name below pid
  local child
  for child in $(pgrep -P "$1" || true); do
    if [ "$(cat /proc/"$child"/comm 2>/dev/null)" = "$2" ]; then echo "$child"; return; fi
    descendant "$child" "$2"
  done
}
rss_mb() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' /proc/"$1"/status; }
hwm_mb() { awk '/^VmHWM:/ {printf "%.0f", $2 / 1024}' /proc/"$1"/status; }
ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }
reset_peak() { echo 5 >/proc/"$1"/clear_refs; }
hz=$(getconf CLK_TCK)

stage ready 300
# The launch went through a subshell and env; the program and its web process lie below it.
main=$(descendant "$app_pid" kestro-gui-test)
web=$(descendant "$main" WebKitWebProces)
[ -n "$main" ] && [ -n "$web" ] || { echo "no app or web process below $app_pid" >&2; exit 1; }
echo "signed in as crowd, Crowd open; app process $main, web process $web"
echo "before the flood: app RSS $(rss_mb "$main") MB, web RSS $(rss_mb "$web") MB"

# 1. The userUpdate flood.
reset_peak "$main"; reset_peak "$web"
app_ticks=$(ticks "$main") web_ticks=$(ticks "$web")
started=$(date +%s%3N)
sent=$(python3 "$root/bench/event-flood/user-updates.py" "$server_url" crowd kestro-crowd "$rate" "$seconds" "$final")
ended=$(date +%s%3N)
app_cpu=$(echo "100 * ($(ticks "$main") - $app_ticks) / $hz / (($ended - $started) / 1000)" | bc -l)
web_cpu=$(echo "100 * ($(ticks "$web") - $web_ticks) / $hz / (($ended - $started) / 1000)" | bc -l)
app_peak=$(hwm_mb "$main") web_peak=$(hwm_mb "$web")
stage flooded 300
last_sent=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["lastSent"])' "$sent")
shown=$(field flooded 'r["finalShown"]')
echo
echo "| flood: $(python3 -c 'import json,sys; r=json.loads(sys.argv[1]); print(r["sent"], "userUpdate at", r["rate"], "a second")' "$sent") | app process | web process |"
echo "|:--|--:|--:|"
printf '| CPU over the flood | %.0f %% | %.0f %% |\n' "$app_cpu" "$web_cpu"
printf '| peak RSS over the flood | %s MB | %s MB |\n' "$app_peak" "$web_peak"
echo "IPC answers during the flood (ms): $(field flooded 'r["ipc"]'); longest timer lateness $(field flooded 'r["timerLateMax"]') ms"
python3 -c 'import sys; shown, last = sys.argv[1], int(sys.argv[2]); print("final name shown " + (f"{(float(shown) - last) / 1000:.2f} s after the last event was sent" if shown != "None" else "never"))' "$shown" "$last_sent"

# 2. The channel of many-mention messages.
stage mentions-start 60
before=$(rss_mb "$web")
reset_peak "$web"
stage mentions 180
echo
echo "mentions ($mentions): web process RSS $before MB before, peak $(hwm_mb "$web") MB, $(rss_mb "$web") MB after;" \
  "page: $(field mentions 'r')"

# 3. The upload.
stage upload-start 60
sleep 0.5
reset_peak "$main"
app_before=$(rss_mb "$main")
stage uploaded 600
echo
echo "upload of $upload_mib MiB: app RSS $app_before MB before, peak $(hwm_mb "$main") MB; page: $(field uploaded 'r')"
wait "$app_pid" 2>/dev/null || true
app_pid=""
