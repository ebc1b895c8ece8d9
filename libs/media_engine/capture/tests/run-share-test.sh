#!/usr/bin/env bash
# Runs the given test binary under a private X server with a 3024 x 1964 screen.
# Usage: run-share-test.sh <test binary> [gtest arguments...]
set -euo pipefail
binary=$1
shift
tmp=$(mktemp -d)
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# -noreset: a server that resets as its last client leaves refuses the next test meanwhile.
Xvfb -displayfd 3 -screen 0 3024x1964x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
env -i PATH="$PATH" HOME="$tmp" DISPLAY=":$(cat "$tmp/display")" \
  ASAN_OPTIONS=detect_leaks=0 "$binary" "$@"
