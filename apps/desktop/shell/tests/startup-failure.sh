#!/usr/bin/env bash
# A start-up failure ends the process with status 101 and its message on standard error: with
# neither HOME nor XDG_CONFIG_HOME there is no configuration folder. Usage: startup-failure.sh <kestro>
set -u
err=$(mktemp)
trap 'rm -f "$err"' EXIT
env -i PATH="$PATH" ASAN_OPTIONS=detect_leaks=0 "$1" 2>"$err"
status=$?
if [ "$status" -ne 101 ]; then
  echo "expected exit status 101, got $status" >&2
  cat "$err" >&2
  exit 1
fi
grep -q "no config directory for Kestro: " "$err" || { echo "message missing:" >&2; cat "$err" >&2; exit 1; }
