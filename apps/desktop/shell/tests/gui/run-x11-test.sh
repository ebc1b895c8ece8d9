#!/usr/bin/env bash
# The X11 input tests: runs the given test binary under a private X server.
# Usage: run-x11-test.sh <test binary> [gtest arguments...]
set -euo pipefail
binary=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
source "$here/harness.sh"
cleanup() {
  stop_xvfb
  rm -rf "$tmp"
}
trap cleanup EXIT

start_xvfb
clean_env "$binary" "$@"
