#!/usr/bin/env bash
# The GUI test: starts the test build of Kestro twice under a private X server and D-Bus
# session with a temporary HOME, lets the injected page check drive the window, and checks its
# reports. Usage: run-gui-test.sh <kestro-gui-test-app> <output folder>
set -euo pipefail
app=$1
out=$2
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
page_check "$tmp/page-check.js" "$here/page-check.js"
# Inside one D-Bus session: the first instance, and once its page is ready a second launch,
# which must hand over to the first and end by itself.
cat >"$tmp/session.sh" <<'SESSION'
#!/usr/bin/env bash
app=$1 report=$2 second=$3
"$app" &
first=$!
for _ in $(seq 300); do grep -q '"stage":"ready"' "$report" 2>/dev/null && break; sleep 0.1; done
status=0
timeout 30 "$app" >"$second.out" 2>&1 || status=$?
echo "$status" >"$second"
wait "$first"
SESSION
chmod +x "$tmp/session.sh"
run_app() {
  local n=$1
  clean_env \
    KESTRO_TEST_SCRIPT="$tmp/page-check.js" \
    KESTRO_TEST_REPORT="$tmp/report.$n" \
    KESTRO_TEST_SCREENSHOT="$out/main-window.$n.png" \
    timeout -k 5 120 dbus-run-session -- "$tmp/session.sh" "$app" "$tmp/report.$n" "$tmp/second.$n" \
    >"$out/app.$n.out" 2>&1
}

for n in 1 2; do
  status=0
  run_app "$n" || status=$?
  cp "$tmp/home/.local/state/Kestro/kestro.log" "$out/kestro.$n.log" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    echo "run $n: Kestro exited with status $status" >&2
    tail -n 30 "$out/app.$n.out" >&2
    exit 1
  fi
  if [ "$(cat "$tmp/second.$n" 2>/dev/null)" != "0" ]; then
    echo "run $n: the second launch did not end with status 0" >&2
    cat "$tmp/second.$n.out" >&2 || true
    exit 1
  fi
done
node "$here/check-report.mjs" "$tmp/report.1" "$tmp/report.2" "$out"
