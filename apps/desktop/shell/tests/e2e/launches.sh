#!/usr/bin/env bash
# Runs inside the sign-in test's D-Bus session: starts the test build SIGNIN_LAUNCHES times in
# a row with the same HOME; each launch's report, screenshot, output and log go to SIGNIN_OUT
# as <SIGNIN_NAME>.<n>.*. The page check ends each launch.
set -euo pipefail
for n in $(seq "$SIGNIN_LAUNCHES"); do
  name="$SIGNIN_OUT/$SIGNIN_NAME.$n"
  status=0
  KESTRO_TEST_SCRIPT="$SIGNIN_CHECK" KESTRO_TEST_REPORT="$name.report" \
    KESTRO_TEST_SCREENSHOT="$name.png" "$SIGNIN_APP" >"$name.out" 2>&1 || status=$?
  cp "$HOME/.local/state/Kestro/kestro.log" "$name.log" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    echo "$SIGNIN_NAME launch $n: Kestro exited with status $status" >&2
    tail -n 30 "$name.out" >&2
    exit 1
  fi
done
