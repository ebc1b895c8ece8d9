#!/usr/bin/env bash
# Runs the latency benchmark against a private PulseAudio server it starts and stops.
# Usage: bench/audio-latency/run.sh <audio_latency_bench binary> [--clicks N]
set -euo pipefail
binary=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
source "$here/../../libs/media_engine/tests/pulse/pulse-harness.sh"
cleanup() {
  stop_pulse
  rm -rf "$tmp"
}
trap cleanup EXIT

start_pulse
"$binary" "$@"
