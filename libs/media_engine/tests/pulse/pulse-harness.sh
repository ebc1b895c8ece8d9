# A private PulseAudio server for the audio device tests and the latency benchmark (source it
# from bash). The caller sets `tmp` to a temporary folder it removes itself and calls stop_pulse
# from its exit trap. The server never touches the user's: its runtime folder, socket, home and
# state live under `tmp`, and no client autospawns anything.
#
# Devices: null sinks "spk" (48 kHz, the default) and "spk2" (44.1 kHz), a pipe source "mic"
# (48 kHz mono s16le, the default) fed by whoever writes $KESTRO_TEST_MIC_FIFO, and a null
# source "room" that stands in for a second microphone.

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
  cat >"$tmp/kestro.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$tmp/pulse/native
load-module module-null-sink sink_name=spk rate=48000 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=spk2 rate=44100 sink_properties=device.description=Headset
load-module module-pipe-source $(pulse_mic_module_args)
load-module module-null-source source_name=room rate=48000 channels=1 description=Room
set-default-sink spk
set-default-source mic
PA
  # -n: none of the system's default script. As root the server only warns ("not intended to
  # be run as root"); realtime and high priority are off so that it asks no one for them.
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --realtime=no --high-priority=no --log-target=stderr -F "$tmp/kestro.pa" \
    2>"$tmp/pulse.log" &
  pulse_pid=$!
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  if ! pactl info >/dev/null 2>&1; then
    echo "the private PulseAudio server did not start" >&2
    cat "$tmp/pulse.log" >&2
    return 1
  fi
  export KESTRO_TEST_MIC_MODULE_ARGS="$(pulse_mic_module_args)"
  # An idle null sink renders up to 2 s ahead, and a recorder that comes later waits that long
  # for its first audio. A low-latency reader on each monitor keeps the sinks rendering in small
  # blocks, as a sound card's buffer would.
  for sink in spk spk2; do
    parec -d "$sink.monitor" --raw --latency-msec=10 >/dev/null 2>&1 &
    keeper_pids+=($!)
  done
  sleep 2.1
}

stop_pulse() {
  for pid in "${keeper_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  keeper_pids=()
  if [ -n "$pulse_pid" ]; then
    kill "$pulse_pid" 2>/dev/null || true
    wait "$pulse_pid" 2>/dev/null || true
    pulse_pid=""
  fi
}
