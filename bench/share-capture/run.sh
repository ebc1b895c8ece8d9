#!/usr/bin/env bash
# Runs the capture benchmark on a private X server of each size.
# Usage: run.sh <share_capture_bench> [--frames N]
set -euo pipefail
binary=$1
shift
tmp=$(mktemp -d)
xvfb_pid=""
stop() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  fi
}
trap 'stop; rm -rf "$tmp"' EXIT

for size in 1920x1080 2560x1440; do
  rm -f "$tmp/display"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
  [ -s "$tmp/display" ] || { echo "Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
  DISPLAY=":$(cat "$tmp/display")" "$binary" "$@" 2>/dev/null
  stop
done
