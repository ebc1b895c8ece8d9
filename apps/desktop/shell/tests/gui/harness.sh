# Shared by the shell's window tests (source it from bash): a private X server, and the test
# build's environment. The caller sets `tmp` to a temporary folder it removes itself, and calls
# stop_xvfb from its exit trap.

xvfb_pid=""

# Starts Xvfb on a display number it picks itself; sets `display` (":N"). -noreset: without it
# the server resets whenever its last client leaves and refuses the next connection meanwhile.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
  [ -s "$tmp/display" ] || { echo "Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; return 1; }
  display=":$(cat "$tmp/display")"
}

stop_xvfb() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  fi
}

# clean_env [NAME=value...] command...: runs the command with nothing of the caller's
# environment but PATH, a HOME of the test's own and the private display, so that neither the
# user's session bus nor their settings reach the window under test.
clean_env() {
  mkdir -p "$tmp/home"
  env -i PATH="$PATH" HOME="$tmp/home" DISPLAY="$display" NO_AT_BRIDGE=1 \
    ASAN_OPTIONS=detect_leaks=0 "$@"
}

# page_check <output> <check>...: the test hooks' helpers followed by the given checks, as one
# script for KESTRO_TEST_SCRIPT.
page_check() {
  local output=$1
  shift
  cat "$(dirname "${BASH_SOURCE[0]}")/test-hooks.js" "$@" >"$output"
}

# bare_bus_config <file>: the configuration of a session bus that listens in `tmp` and starts
# no service on demand (for dbus-run-session --config-file or dbus-daemon --config-file).
bare_bus_config() {
  cat >"$1" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
BUS
}

# start_dev_server <tenths of a second to wait> <argument>...: the development server on a port of
# its own, its output in $tmp/server.out; sets server_pid and server_url, or fails.
start_dev_server() {
  local tries=$1
  shift
  "$dev_server" --listen 127.0.0.1:0 "$@" >"$tmp/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq "$tries"); do grep -q '^kestro-dev-server listening on ' "$tmp/server.out" && break; sleep 0.1; done
  server_url=$(sed -n 's/^kestro-dev-server listening on //p' "$tmp/server.out")
  [ -n "$server_url" ] || { echo "the development server did not start" >&2; cat "$tmp/server.out" >&2; return 1; }
}

# start_bare_bus: a session bus of this run's own that starts no service on demand (no keyring
# daemon either); sets bus_pid and bus, its address.
start_bare_bus() {
  bare_bus_config "$tmp/bus.conf"
  dbus-daemon --nofork --config-file="$tmp/bus.conf" --print-address=3 3>"$tmp/bus.address" &
  bus_pid=$!
  for _ in $(seq 100); do [ -s "$tmp/bus.address" ] && break; sleep 0.1; done
  bus=$(head -n1 "$tmp/bus.address")
}

# stop_harness: ends what a run of this harness started (the program in running_pid, the
# development server, the bare bus and Xvfb) and removes $tmp; meant for `trap stop_harness EXIT`.
stop_harness() {
  for pid in ${running_pid:-} ${server_pid:-} ${bus_pid:-}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  stop_xvfb
  rm -rf "$tmp"
}
