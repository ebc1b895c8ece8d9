#!/usr/bin/env bash
# A start-up failure ends the process with status 101 and its message on standard error:
# with neither HOME nor XDG_CONFIG_HOME there is no configuration folder; with no display the
# shell cannot start. Usage: startup-failure.sh <kestro>
set -u
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

expect_failure() {
  local message=$1
  shift
  env -i PATH="$PATH" ASAN_OPTIONS=detect_leaks=0 "$@" 2>"$tmp/err"
  local status=$?
  if [ "$status" -ne 101 ]; then
    echo "expected exit status 101 ($message), got $status" >&2
    cat "$tmp/err" >&2
    exit 1
  fi
  grep -qF "$message" "$tmp/err" || { echo "message missing: $message" >&2; cat "$tmp/err" >&2; exit 1; }
}

expect_failure "no config directory for Kestro: " "$1"
mkdir -p "$tmp/home"
expect_failure "failed to start the Kestro desktop shell" HOME="$tmp/home" "$1"
