# Shared by the real-shell end-to-end tests (source it from bash after gui/harness.sh): the
# development server on a free port with a fresh world, a bare session bus, one launch of the
# test build, and the exit trap's cleanup. The caller sets `tmp`.

dev_server_pid=""

# start_dev_server <kestro-dev-server> [arguments...]: sets `server_url`. KESTRO_E2E_LISTEN
# (say, the build's own address, as scripts/run uses it) replaces the free port: the web view
# then loads the server's pictures too.
start_dev_server() {
  local binary=$1
  shift
  # Port 0: the server takes a free port and names its address on its first line.
  "$binary" --listen "${KESTRO_E2E_LISTEN:-127.0.0.1:0}" "$@" >"$tmp/server.out" 2>&1 &
  dev_server_pid=$!
  for _ in $(seq 100); do grep -q '^kestro-dev-server listening on ' "$tmp/server.out" && break; sleep 0.1; done
  server_url=$(sed -n 's/^kestro-dev-server listening on //p' "$tmp/server.out")
  [ -n "$server_url" ] || { echo "the development server did not start" >&2; cat "$tmp/server.out" >&2; return 1; }
}

stop_dev_server() {
  if [ -n "$dev_server_pid" ]; then
    kill "$dev_server_pid" 2>/dev/null || true
    wait "$dev_server_pid" 2>/dev/null || true
    dev_server_pid=""
  fi
}

# bare_bus_config <file>: a session bus configuration that starts no service on demand; without
# it the bus would start a keyring daemon of its own, whose locked keyring asks for a password in
# a dialog.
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

# launch_app <app> <check script> <name> <out>: one start of the test build with the test's HOME
# on a bare session bus (the session is then kept in memory only); its report, screenshot,
# output and log go to <out>/<name>.*; fails when Kestro ends with another status than 0.
launch_app() {
  local app=$1 check=$2 name=$3 out=$4
  bare_bus_config "$tmp/bare-bus.conf"
  local status=0
  clean_env KESTRO_TEST_SCRIPT="$check" KESTRO_TEST_REPORT="$out/$name.report" \
    KESTRO_TEST_SCREENSHOT="$out/$name.png" \
    timeout -k 5 200 dbus-run-session --config-file="$tmp/bare-bus.conf" -- "$app" \
    >"$out/$name.out" 2>&1 || status=$?
  cp "$tmp/home/.local/state/Kestro/kestro.log" "$out/$name.log" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    echo "$name: Kestro exited with status $status" >&2
    tail -n 30 "$out/$name.out" >&2
    return 1
  fi
}

# e2e_cleanup: for the exit trap; stops the server and the X server and removes `tmp`.
e2e_cleanup() {
  stop_dev_server
  stop_xvfb
  # The web view's helpers may still write their caches for a moment after Kestro ended.
  rm -rf "$tmp" 2>/dev/null || { sleep 1; rm -rf "$tmp" || true; }
}
