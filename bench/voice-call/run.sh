#!/usr/bin/env bash
# A voice call as a user has it, measured from the other end: the test build of Kestro signed in
# as ada joins Kestrel Lab's voice channel with every voice setting at its default; ten spoken
# phrases go into its microphone while the media server's echo participant returns each one
# once ada paused, so that each return plays out of Kestro's speakers over the next phrase; a
# listener of LiveKit's Node SDK in the same room records what Kestro sent. Each run starts
# everything afresh (servers, display, sound server, Kestro's home) in a private network
# namespace. See bench/README.md.
#
#   bench/voice-call/run.sh [BUILD] [--runs N (2)] [--setup headphones|speakers|both (both)]
#                           [--clicks] [--out FOLDER] [--coupling-db DB (-10)] [--loopback-ms MS (20)]
#                           [--loopback-adjust S (0)] [--settings JSON]
#
# --loopback-adjust: how often the speakers' loopback into the microphone corrects its rate, in
# seconds; 0 keeps it at 48 kHz, and the echo is an exact copy of what the speakers played. With
# PulseAudio's own 10 it resamples (speex-float-1) at a rate it keeps correcting, 47994 Hz say:
# the echo then slides against what the speakers played, and the canceller's linear filter never
# converges on it (see bench/README.md).
# --settings changes Kestro's audio settings before the join, for a control run, e.g.
# '{"echoCancellation": false}'; without it every setting is at its default.
# --clicks runs the delay scenario instead: a burst every 500 ms, Kestro's process stopped for
# 85 ms once, the mouth-to-ear delay before and after (headphones).
# BUILD is the build folder (build/release); it needs kestro-gui-test-app and kestro-dev-server.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ "${KESTRO_VOICE_CALL_INSIDE:-}" != 1 ]; then
  exec env KESTRO_VOICE_CALL_INSIDE=1 "$root/tests/support/netns-run" "$0" "$@"
fi
build=build/release
runs=2
setup=both
scenario=speech
out=""
coupling_db=-10
loopback_ms=20
loopback_adjust=0
settings=null
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --setup) setup=$2; shift 2 ;;
    --clicks) scenario=clicks; shift ;;
    --out) out=$2; shift 2 ;;
    --coupling-db) coupling_db=$2; shift 2 ;;
    --loopback-ms) loopback_ms=$2; shift 2 ;;
    --loopback-adjust) loopback_adjust=$2; shift 2 ;;
    --settings) settings=$2; shift 2 ;;
    -*) echo "usage: $0 [BUILD] [--runs N] [--setup headphones|speakers|both] [--clicks] [--out FOLDER] [--coupling-db DB] [--loopback-ms MS] [--loopback-adjust S] [--settings JSON]" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
build=$(cd "$build" && pwd)
app=$build/apps/desktop/shell/kestro-gui-test-app
dev_server=$build/tests/support/kestro-dev-server
media_dir=$root/tests/support/media-server
for program in "$app" "$dev_server"; do
  [ -x "$program" ] || { echo "$program is not built" >&2; exit 1; }
done
for tool in espeak-ng sox pacat parec pactl pulseaudio Xvfb tcpdump; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/bootstrap" >&2; exit 1; }
done
out=${out:-$build/bench/voice-call/results-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
e2e=$root/apps/desktop/shell/tests/e2e
case $setup in
  both) setups=(headphones speakers) ;;
  headphones|speakers) setups=("$setup") ;;
  *) echo "--setup: headphones, speakers or both" >&2; exit 2 ;;
esac
[ "$scenario" = speech ] || setups=(headphones)

# The sound server of a call: Kestro's speakers are the null sink "spk"; its microphone is the
# monitor of the null sink "micsink" remapped as the default source "mic", so that the phrases
# and (with the speakers coupled) the speakers' sound mix in the microphone as in a room.
start_call_pulse() {
  pulse_env
  cat >"$tmp/kestro.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$tmp/pulse/native
load-module module-null-sink sink_name=spk rate=48000 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=micsink rate=48000 channels=1 sink_properties=device.description=Room
load-module module-remap-source source_name=mic master=micsink.monitor channels=1 source_properties=device.description=Microphone
set-default-sink spk
set-default-source mic
PA
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --realtime=no --high-priority=no --log-target=stderr -F "$tmp/kestro.pa" \
    </dev/null >/dev/null 2>>"$tmp/pulse.log" &
  echo $! >"$tmp/pulse.pid"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || { echo "the private PulseAudio server did not start" >&2; cat "$tmp/pulse.log" >&2; return 1; }
  # Low-latency readers keep the null sinks rendering in small blocks, as a sound card's buffer
  # would (an idle null sink renders up to 2 s ahead).
  for sink in spk micsink; do
    parec -d "$sink.monitor" --raw --latency-msec=10 </dev/null >/dev/null 2>&1 &
    echo $! >>"$tmp/keepers.pids"
  done
}

# The speakers heard by the microphone: a loopback from the speakers' monitor into the
# microphone's sink, `coupling_db` down, at a fixed rate unless `loopback_adjust` says otherwise.
couple_speakers() {
  local module input
  module=$(pactl load-module module-loopback source=spk.monitor sink=micsink latency_msec="$loopback_ms" \
    adjust_time="$loopback_adjust" source_dont_move=true sink_dont_move=true)
  input=$(pactl list sink-inputs | awk -v m="$module" '/^Sink Input #/ {i = substr($3, 2)} $1 == "Owner" && $3 == m {print i}')
  # A linear factor: pactl reads a volume with a sign as a change of the current one.
  pactl set-sink-input-volume "$input" "$(python3 -c "print(round(10 ** ($coupling_db / 20), 6))")"
  pactl list sink-inputs | grep -A20 "^Sink Input #$input" | grep -E 'Sample Spec|Volume|Latency' | head -4 >"$run_out/loopback.txt"
}

# one_run <setup> <output folder>: everything afresh, one call, its recordings in the folder.
one_run() {
  local kind=$1
  run_out=$2
  mkdir -p "$run_out"
  tmp=$(mktemp -d)
  source "$root/apps/desktop/shell/tests/gui/harness.sh"
  source "$e2e/e2e-support.sh"
  source "$root/libs/media_engine/tests/pulse/pulse-harness.sh"
  source "$e2e/call-support.sh"
  companion_pid=""
  wire_pid=""
  cleanup() {
    if [ -n "$companion_pid" ]; then kill "$companion_pid" 2>/dev/null || true; fi
    if [ -n "$wire_pid" ]; then kill "$wire_pid" 2>/dev/null || true; wait "$wire_pid" 2>/dev/null || true; fi
    stop_call
  }
  trap cleanup EXIT
  start_call "$dev_server" "$media_dir" start_call_pulse
  [ "$kind" = speakers ] && couple_speakers
  cp "$out/speech.raw" "$out/phrases.json" "$run_out/"

  node "$here/call.mjs" "$media_dir" "$server_url" "$media_control" "$run_out/kestro.report" \
    "$tmp/ready.json" "$run_out" "$scenario" >"$run_out/call.out" 2>&1 &
  companion_pid=$!
  wait_companion "$tmp/ready.json" "$companion_pid" "$run_out/call.out" || return 1
  cat >"$tmp/settings.js" <<SETTINGS
var callSettings = Object.assign($(cat "$tmp/ready.json"), {
  "serverUrl": "$server_url", "username": "ada", "password": "kestro-ada", "seconds": 600,
  "audioSettings": $settings
});
SETTINGS
  page_check "$tmp/check.js" "$e2e/e2e-page.js" "$tmp/settings.js" "$here/call-page.js"
  # The delay scenario also keeps the packets' headers (SRTP leaves them readable): when each of
  # Kestro's audio packets left it, and at what level, apart from the listener's jitter buffer.
  if [ "$scenario" = clicks ]; then
    tcpdump -i any -n -s 128 -U -w "$run_out/wire.pcap" udp 2>"$run_out/tcpdump.log" &
    wire_pid=$!
  fi
  local status=0
  kestro_env=(PULSE_SERVER="$PULSE_SERVER" PULSE_CLIENTCONFIG="$PULSE_CLIENTCONFIG")
  launch_kestro "$app" "$tmp/check.js" "$run_out/kestro" 400 || status=$?
  [ "$status" -eq 0 ] || kill "$companion_pid" 2>/dev/null || true
  wait "$companion_pid" || { echo "the companion failed" >&2; tail -n 30 "$run_out/call.out" >&2; return 1; }
  companion_pid=""
  if [ -n "$wire_pid" ]; then kill "$wire_pid" 2>/dev/null || true; wait "$wire_pid" 2>/dev/null || true; wire_pid=""; fi
  [ "$status" -eq 0 ] || return 1
  if ! tail -n 1 "$run_out/kestro.report" | grep -q '^{"stage":"done"'; then
    echo "the page failed:" >&2
    tail -n 1 "$run_out/kestro.report" >&2
    return 1
  fi
}

node "$here/speech.mjs" "$out"
echo "Kestro: $app"
echo "results: $out"
for kind in "${setups[@]}"; do
  done_runs=()
  for n in $(seq "$runs"); do
    dir=$out/$scenario-$kind-$n
    echo
    echo "== $scenario, $kind, run $n"
    if ! (one_run "$kind" "$dir"); then
      echo "run failed; its files are in $dir" >&2
      continue
    fi
    if [ "$kind" = speakers ]; then sed 's/^\s*/loopback: /' "$dir/loopback.txt"; fi
    node "$here/analyse.mjs" "$dir" "$kind" || echo "the analysis failed" >&2
    done_runs+=("$dir")
  done
  if [ ${#done_runs[@]} -gt 0 ]; then
    echo
    echo "== $scenario, $kind, all runs"
    node "$here/summary.mjs" "${done_runs[@]}"
  fi
done
