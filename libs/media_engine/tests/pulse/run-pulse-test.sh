#!/usr/bin/env bash
# The audio device tests: runs the given binary against a private PulseAudio server.
# Usage: run-pulse-test.sh <test binary> [gtest arguments...]
set -euo pipefail
binary=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
source "$here/pulse-harness.sh"
cleanup() {
  stop_pulse
  rm -rf "$tmp"
}
trap cleanup EXIT

start_pulse
status=0
"$binary" "$@" || status=$?
if [ $status -ne 0 ]; then
  echo "--- the server's log" >&2
  tail -n 50 "$tmp/pulse.log" >&2
fi
exit $status
