# A private PulseAudio server for the audio device tests and the latency benchmark (source it
# from bash). The caller sets `tmp` to a temporary folder it removes itself and calls stop_pulse
# from its exit trap. The server never touches the user's: its runtime folder, socket, home and
# state live under `tmp`, and no client autospawns anything.
#
# Devices: null sinks "spk" (48 kHz, the default) and "spk2" (44.1 kHz), a pipe source "mic"
# (48 kHz mono s16le, the default) fed by whoever writes $KESTRO_TEST_MIC_FIFO, and a null
# source "room" that stands in for a second microphone.
#
# A test kills the server and starts it again with the same devices (as a crash and a restart of
# the user's sound server would) by running
#   bash "$KESTRO_TEST_PULSE_HARNESS" restart "$KESTRO_TEST_PULSE_TMP" [SECONDS]
# which leaves the server away for SECONDS (default 0) before it starts again; `stop` in place of
# `restart` kills it and leaves it away, and `start` starts it again (a test that stops it starts
# it again before it ends).
# The server's and the keepers' pids are kept in files under `tmp`, so that stop_pulse also ends
# a server that such a restart started.

pulse_pid=""
keeper_pids=()

# The environment of the server and of every client of it.
pulse_env() {
  mkdir -p "$tmp/pulse" "$tmp/home/.config/pulse" "$tmp/xdg"
  export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/xdg" XDG_CONFIG_HOME="$tmp/home/.config"
  export PULSE_RUNTIME_PATH="$tmp/pulse" PULSE_STATE_PATH="$tmp/pulse/state"
  export PULSE_SERVER="unix:$tmp/pulse/native" PULSE_CLIENTCONFIG="$tmp/client.conf"
  export KESTRO_TEST_MIC_FIFO="$tmp/mic.fifo"
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY
  echo "autospawn = no" >"$tmp/client.conf"
}

# What loads the microphone again after a test unloaded it.
pulse_mic_module_args() {
  echo "source_name=mic file=$KESTRO_TEST_MIC_FIFO format=s16le rate=48000 channels=1" \
    "source_properties=device.description=Microphone"
}

start_pulse() {
  pulse_env
  export KESTRO_TEST_PULSE_HARNESS="${BASH_SOURCE[0]}" KESTRO_TEST_PULSE_TMP="$tmp"
  cat >"$tmp/kestro.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$tmp/pulse/native
load-module module-null-sink sink_name=spk rate=48000 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=spk2 rate=44100 sink_properties=device.description=Headset
load-module module-pipe-source $(pulse_mic_module_args)
load-module module-null-source source_name=room rate=48000 channels=1 description=Room
set-default-sink spk
set-default-source mic
PA
  launch_pulse
  export KESTRO_TEST_MIC_MODULE_ARGS="$(pulse_mic_module_args)"
  sleep 2.1
}

# The server on the script start_pulse wrote, with the keepers of its sinks.
launch_pulse() {
  # -n: none of the system's default script. As root the server only warns ("not intended to
  # be run as root"); realtime and high priority are off so that it asks no one for them.
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --realtime=no --high-priority=no --log-target=stderr -F "$tmp/kestro.pa" \
    </dev/null >/dev/null 2>>"$tmp/pulse.log" &
  pulse_pid=$!
  echo "$pulse_pid" >"$tmp/pulse.pid"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  if ! pactl info >/dev/null 2>&1; then
    echo "the private PulseAudio server did not start" >&2
    cat "$tmp/pulse.log" >&2
    return 1
  fi
  # An idle null sink renders up to 2 s ahead, and a recorder that comes later waits that long
  # for its first audio. A low-latency reader on each monitor keeps the sinks rendering in small
  # blocks, as a sound card's buffer would.
  for sink in spk spk2; do
    parec -d "$sink.monitor" --raw --latency-msec=10 </dev/null >/dev/null 2>&1 &
    keeper_pids+=($!)
    echo $! >>"$tmp/keepers.pids"
  done
}

# Kills the server at once (no goodbye to its clients) and leaves it away.
kill_pulse() {
  pulse_env
  local old
  old=$(cat "$tmp/pulse.pid" 2>/dev/null || true)
  if [ -n "$old" ]; then
    kill -KILL "$old" 2>/dev/null || true
    while kill -0 "$old" 2>/dev/null; do sleep 0.05; done
  fi
  rm -f "$tmp/pulse.pid"
  # A killed server leaves the microphone's pipe behind, and the new one makes its own.
  rm -f "$KESTRO_TEST_MIC_FIFO"
}

# Kills the server at once (no goodbye to its clients) and starts it again after $1 seconds.
restart_pulse() {
  local away=${1:-0}
  kill_pulse
  sleep "$away"
  launch_pulse
}

stop_pulse() {
  local pids=("${keeper_pids[@]}")
  [ -f "$tmp/keepers.pids" ] && pids+=($(cat "$tmp/keepers.pids"))
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  keeper_pids=()
  rm -f "$tmp/keepers.pids"
  [ -f "$tmp/pulse.pid" ] && pulse_pid=$(cat "$tmp/pulse.pid")
  if [ -n "$pulse_pid" ]; then
    kill "$pulse_pid" 2>/dev/null || true
    wait "$pulse_pid" 2>/dev/null || true
    # A server a restart started is not this shell's child: wait for it to be gone.
    for _ in $(seq 50); do kill -0 "$pulse_pid" 2>/dev/null || break; sleep 0.1; done
    pulse_pid=""
  fi
  rm -f "$tmp/pulse.pid"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    restart)
      tmp=$2
      restart_pulse "${3:-0}"
      ;;
    stop)
      tmp=$2
      kill_pulse
      ;;
    start)
      tmp=$2
      pulse_env
      launch_pulse
      ;;
  esac
fi
