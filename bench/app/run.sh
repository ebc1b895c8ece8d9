#!/usr/bin/env bash
# The whole app as a new user meets it: the test build of Kestro under a private X server and a
# private D-Bus session, against the development server with a crowded guild. Prints the time
# from launch to the first painted sign-in screen (each launch with a fresh home), then signs in,
# opens the guild, leaves the window idle and prints the PSS and the processor time of the UI
# process and of each of its helper processes (web, network), beside a bare WebKitGTK window
# with a trivial page measured the same way in the same run.
#
#   bench/app/run.sh [BUILD] [--launches N (5)] [--idle SECONDS (30)] [--crowd MEMBERS,CHANNELS (5000,50)]
#                    [--cold-only | --idle-only]
#
# BUILD is the build folder (build/release); it needs the targets kestro-gui-test-app,
# kestro-dev-server and app_bench_bare_webview.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=build/release
launches=5
idle=30
crowd=5000,50
cold_only=0
idle_only=0
while [ $# -gt 0 ]; do
  case $1 in
    --launches) launches=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --crowd) crowd=$2; shift 2 ;;
    --cold-only) cold_only=1; shift ;;
    --idle-only) idle_only=1; shift ;;
    -*) echo "usage: $0 [BUILD] [--launches N] [--idle SECONDS] [--crowd MEMBERS,CHANNELS] [--cold-only | --idle-only]" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
build=$(cd "$build" && pwd)
app=$build/apps/desktop/shell/kestro-gui-test-app
dev_server=$build/tests/support/kestro-dev-server
bare=$build/bench/app/app_bench_bare_webview
for program in "$app" "$dev_server" "$bare"; do
  [ -x "$program" ] || { echo "$program is not built" >&2; exit 1; }
done
channels=${crowd#*,}

tmp=$(mktemp -d)
source "$root/apps/desktop/shell/tests/gui/harness.sh"
server_pid="" bus_pid="" running_pid=""
trap stop_harness EXIT

start_dev_server 600 --crowd "$crowd" || exit 1
start_xvfb
start_bare_bus

# check <file> <sign in: true|false>: the page check for one launch.
check() {
  printf 'var appBench = {"serverUrl": "%s", "username": "crowd", "password": "kestro-crowd", "guild": "Crowd", "channels": %s, "signIn": %s};\n' \
    "$server_url" "$channels" "$2" >"$tmp/settings.js"
  page_check "$1" "$tmp/settings.js" "$root/bench/app/app-check.js"
}

# run <report> <check> <program>: the program in the private session, with a fresh home.
run() {
  rm -rf "$tmp/home"
  clean_env DBUS_SESSION_BUS_ADDRESS="$bus" KESTRO_TEST_SCRIPT="$2" KESTRO_TEST_REPORT="$1" "$3"
}

field() {  # field <report> <name>: a number from the last report line
  python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).read().splitlines()[-1]).get(sys.argv[2], ""))' "$1" "$2"
}

echo "Kestro: $app"
echo "development server: $server_url, guild Crowd of ${crowd%,*} members and $channels channels"
echo
# The cold start is left out with --idle-only, which measures the signed-in window alone.
if [ "$idle_only" = 0 ]; then
  echo "Cold start, launch to the first painted sign-in screen (fresh home each launch):"
  check "$tmp/cold.js" false
  starts=() stages=()
  for n in $(seq "$launches"); do
    rm -f "$tmp/cold.report"
    launched=$(date +%s%3N)
    run "$tmp/cold.report" "$tmp/cold.js" "$app" >"$tmp/cold.$n.out" 2>&1 || true
    painted=$(field "$tmp/cold.report" signInPainted 2>/dev/null || true)
    [ -n "$painted" ] || { echo "launch $n: no report" >&2; tail -n 20 "$tmp/cold.$n.out" >&2; exit 1; }
    starts+=("$(python3 -c "print(round($painted - $launched))")")
    stages+=("$(python3 -c "print(' | '.join(str(round(float(v) - $launched)) for v in '$(field "$tmp/cold.report" documentStarted) $(field "$tmp/cold.report" scriptRan) $(field "$tmp/cold.report" signInFound)'.split()))")")
  done
  printf '| launch | document started, ms | check script ran | form in the document | form painted |\n|--:|--:|--:|--:|--:|\n'
  for n in "${!starts[@]}"; do printf '| %d | %s | %s |\n' $((n + 1)) "${stages[$n]}" "${starts[$n]}"; done
  median=$(printf '%s\n' "${starts[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}')
  echo "median: $median ms (goal < 400 ms)"
  echo
fi
[ "$cold_only" = 0 ] || exit 0

# The process and its descendants, one "pid name" a line; the launching shell and env are
# passed over.
tree() {
  local name
  name=$(cat /proc/"$1"/comm 2>/dev/null || true)
  case $name in bash|env|"") ;; *) echo "$1 $name" ;; esac
  for child in $(pgrep -P "$1" || true); do tree "$child"; done
}
thread_ticks() {  # thread_ticks <pid>: "tid ticks name" for each thread
  local stat
  for stat in /proc/"$1"/task/*/stat; do
    awk '{match($0, /\(.*\)/); name = substr($0, RSTART + 1, RLENGTH - 2); $0 = substr($0, RSTART + RLENGTH);
          print FILENAME, $12 + $13, name}' "$stat" 2>/dev/null | sed 's|^/proc/[0-9]*/task/\([0-9]*\)/stat|\1|' || true
  done
}
pss_kb() { awk '/^Pss:/ {print $2}' /proc/"$1"/smaps_rollup 2>/dev/null || echo 0; }
# The anonymous pages of the PSS (heaps, stacks, the libraries' relocated data): the shared
# libraries' pages count less in PSS whenever other processes on the machine map them too (other
# WebKit windows, other runs), so on a shared machine these are the figures to compare.
anon_kb() { awk '/^Pss_Anon:/ {print $2}' /proc/"$1"/smaps_rollup 2>/dev/null || echo 0; }
ticks() { awk '{print $14 + $15}' /proc/"$1"/stat 2>/dev/null || echo 0; }

# measure <label>: PSS of each process of $running_pid's tree after $idle seconds, and the
# processor time they took in those seconds.
measure() {
  local label=$1 before=() pids=() hz total_kb=0 total_anon_kb=0 total_ticks=0
  hz=$(getconf CLK_TCK)
  mapfile -t procs < <(tree "$running_pid")
  for line in "${procs[@]}"; do
    pids+=("${line%% *}")
    before+=("$(ticks "${line%% *}")")
    thread_ticks "${line%% *}" >"$tmp/threads.${line%% *}.before"
  done
  sleep "$idle"
  printf '| %s process | pid | PSS MB | CPU %% over %s s | anonymous PSS MB |\n|:--|--:|--:|--:|--:|\n' "$label" "$idle"
  for i in "${!pids[@]}"; do
    local p=${pids[$i]} kb anon_kb used
    kb=$(pss_kb "$p")
    anon_kb=$(anon_kb "$p")
    used=$(( $(ticks "$p") - ${before[$i]} ))
    total_kb=$((total_kb + kb))
    total_anon_kb=$((total_anon_kb + anon_kb))
    total_ticks=$((total_ticks + used))
    printf '| %s | %s | %.1f | %.2f | %.1f |\n' "${procs[$i]#* }" "$p" "$(echo "$kb / 1024" | bc -l)" \
      "$(echo "100 * $used / $hz / $idle" | bc -l)" "$(echo "$anon_kb / 1024" | bc -l)"
  done
  printf '| **all** | | **%.1f** | **%.2f** | **%.1f** |\n\n' "$(echo "$total_kb / 1024" | bc -l)" \
    "$(echo "100 * $total_ticks / $hz / $idle" | bc -l)" "$(echo "$total_anon_kb / 1024" | bc -l)"
  # The threads that took the processor time, busiest first (those above 0.1 %).
  for p in "${pids[@]}"; do thread_ticks "$p" >"$tmp/threads.$p.after"; done
  local busy
  busy=$(for i in "${!pids[@]}"; do
    local p=${pids[$i]}
    awk -v proc="${procs[$i]#* }" -v hz="$hz" -v idle="$idle" '
      NR == FNR { was[$1] = $2; next }
      { used = 100 * ($2 - was[$1]) / hz / idle; name = $3; for (i = 4; i <= NF; i++) name = name " " $i
        if (used > 0.1) printf "%.2f | %s | %s | %s\n", used, proc, $1, name }' \
      "$tmp/threads.$p.before" "$tmp/threads.$p.after"
  done | sort -rn | head -n 8)
  if [ -n "$busy" ]; then
    printf '| CPU %% | process | thread | name |\n|--:|:--|--:|:--|\n'
    printf '%s\n' "$busy" | sed 's/^/| /; s/$/ |/'
    echo
  fi
}

check "$tmp/idle.js" true
rm -f "$tmp/idle.report"
run "$tmp/idle.report" "$tmp/idle.js" "$app" >"$tmp/idle.out" 2>&1 &
running_pid=$!
for _ in $(seq 1200); do
  [ -s "$tmp/idle.report" ] && break
  kill -0 "$running_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$tmp/idle.report" ] || { echo "no report from the signed-in run" >&2; tail -n 30 "$tmp/idle.out" >&2; exit 1; }
error=$(field "$tmp/idle.report" error)
[ -z "$error" ] || { echo "signed-in run: $error" >&2; exit 1; }
echo "Signed in as crowd, guild Crowd open ($(field "$tmp/idle.report" channels) channels listed," \
  "$(field "$tmp/idle.report" nodes) elements in the document); idle for $idle s:"
python3 - "$tmp/idle.report" <<'WAKES'
import json, sys
report = json.loads(open(sys.argv[1]).read().splitlines()[-1])
wakes = report["wakes"]
print(f"The page over 3 idle seconds: {wakes['frames']} frame callbacks, {wakes['timeouts']} timeouts,"
      f" {wakes['intervals']} interval ticks; running animations: {', '.join(report['animations']) or 'none'};"
      f" connection {report['connection']}; focused element: {report['focused']}")
WAKES
echo
measure Kestro
kill "$running_pid"; wait "$running_pid" 2>/dev/null || true; running_pid=""

rm -rf "$tmp/home"
launched=$(date +%s%3N)
clean_env DBUS_SESSION_BUS_ADDRESS="$bus" "$bare" >"$tmp/bare.out" 2>&1 &
running_pid=$!
for _ in $(seq 300); do grep -q '^loaded' "$tmp/bare.out" && break; sleep 0.1; done
loaded=$(sed -n 's/^loaded //p' "$tmp/bare.out")
echo "A bare WebKitGTK window with a trivial page: launch to page loaded $((loaded - launched)) ms; idle for $idle s:"
measure bare
kill "$running_pid"; wait "$running_pid" 2>/dev/null || true; running_pid=""
echo "goals: the whole app <= 200 MB PSS with the guild open, cold start < 400 ms, idle CPU < 1 %"
