#!/usr/bin/env bash
# Runs the mouth-to-ear benchmark inside a private network namespace (loopback and a veth pair
# that leads nowhere), where it may also read the packets on the wire.
#
#   bench/mouth-to-ear/run.sh BUILD_DIR [--pulses N] [--rounds N] [--processing default|off] [--dump]
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [benchmark options]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$1
shift
exec "$here/../../tests/support/netns-run" "$build/bench/mouth-to-ear/mouth_to_ear_bench" "$@"
