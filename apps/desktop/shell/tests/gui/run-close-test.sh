#!/usr/bin/env bash
# The close test: closing the main window under a private X server and D-Bus session. Without a
# tray host on the bus it must end the program with status 0, as the orderly quit does; with one
# (a name this test owns) it hides the window to the tray, which comes back when the host goes.
# Usage: run-close-test.sh <kestro-gui-test-app> <kestro-test-own-name> <output folder>
set -euo pipefail
app=$1
own_name=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
tmp=$(mktemp -d)
source "$here/harness.sh"
cleanup() {
  stop_xvfb
  rm -rf "$tmp"
}
trap cleanup EXIT

start_xvfb
for host in true false; do
  echo "var closeSettings = {host: $host};" >"$tmp/settings.$host.js"
  page_check "$tmp/check.$host.js" "$tmp/settings.$host.js" "$here/close-check.js"
done

# Inside one D-Bus session: with `host`, the tray host's name is owned before Kestro starts and
# dropped once the page reports the window hidden; without, Kestro must end soon after the page
# closes its window.
cat >"$tmp/session.sh" <<'SESSION'
#!/usr/bin/env bash
set -u
app=$1 own_name=$2 report=$3 host=$4
helper=""
if [ "$host" = true ]; then
  "$own_name" org.kde.StatusNotifierWatcher >"$report.owner" &
  helper=$!
  for _ in $(seq 100); do grep -q '^owned ' "$report.owner" && break; sleep 0.1; done
  grep -q '^owned ' "$report.owner" || { echo "the tray host's name could not be owned" >&2; exit 1; }
fi
"$app" &
app_pid=$!
for _ in $(seq 600); do grep -q '"stage":"closing"' "$report" 2>/dev/null && break; sleep 0.1; done
if [ -n "$helper" ]; then
  for _ in $(seq 300); do grep -q '"stage":"hidden"' "$report" 2>/dev/null && break; sleep 0.1; done
  kill "$helper"
  wait "$helper" 2>/dev/null || true
else
  for _ in $(seq 200); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app_pid" 2>/dev/null; then
    echo "closing the window without a tray host did not end Kestro" >&2
    kill "$app_pid"
    wait "$app_pid" 2>/dev/null || true
    exit 1
  fi
fi
wait "$app_pid"
SESSION
chmod +x "$tmp/session.sh"

for host in false true; do
  name=$([ "$host" = true ] && echo host || echo no-host)
  status=0
  clean_env KESTRO_TEST_SCRIPT="$tmp/check.$host.js" KESTRO_TEST_REPORT="$tmp/$name.report" \
    KESTRO_TEST_SCREENSHOT="$out/$name.png" \
    timeout -k 5 120 dbus-run-session -- "$tmp/session.sh" "$app" "$own_name" "$tmp/$name.report" \
    "$host" >"$out/$name.out" 2>&1 || status=$?
  cp "$tmp/home/.local/state/Kestro/kestro.log" "$out/kestro.$name.log" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    echo "$name: the session ended with status $status" >&2
    tail -n 30 "$out/$name.out" >&2
    exit 1
  fi
done
node "$here/check-close.mjs" "$tmp/no-host.report" "$tmp/host.report"
