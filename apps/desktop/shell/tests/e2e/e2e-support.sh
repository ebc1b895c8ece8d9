# Shared by the end-to-end tests that run the real shell against the development server (source
# it from bash after ../gui/harness.sh): the server on a free port, a session bus that starts
# nothing on demand, and one launch of the test build with a page check. The caller sets `tmp`
# to a temporary folder it removes itself, and calls stop_dev_server and stop_xvfb from its exit
# trap.

server_pid=""
server_url=""

# start_dev_server <kestro-dev-server> [argument...]: port 0, so the server takes a free port
# and names its address on its first line; sets `server_url`. KESTRO_E2E_LISTEN (say, the
# build's own address, as scripts/run uses it) replaces the free port.
start_dev_server() {
  local program=$1
  shift
  "$program" --listen "${KESTRO_E2E_LISTEN:-127.0.0.1:0}" "$@" >"$tmp/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do grep -q '^kestro-dev-server listening on ' "$tmp/server.out" && break; sleep 0.1; done
  server_url=$(sed -n 's/^kestro-dev-server listening on //p' "$tmp/server.out")
  [ -n "$server_url" ] || { echo "the development server did not start" >&2; cat "$tmp/server.out" >&2; return 1; }
}

stop_dev_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}

# The session bus of these tests starts no service on demand (`bare_bus_config` of
# gui/harness.sh, sourced first): without it the bus would start a keyring daemon of its own, whose
# locked keyring asks for a password in a dialog. Kestro then keeps no session, which it reports as
# an error event and nothing more.

# The XDG download folder of the test's HOME, which GLib only knows from user-dirs.dirs.
download_folder() {
  mkdir -p "$tmp/home/.config" "$tmp/home/Downloads"
  printf 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n' >"$tmp/home/.config/user-dirs.dirs"
  echo "$tmp/home/Downloads"
}

# launch_kestro <app> <page check script> <output prefix> [seconds]: one run of the test build
# on the private display and a bare session bus; the page check ends it. Its report,
# screenshot, output and log go to <prefix>.report, .png, .out and .log. `kestro_env` may
# hold more NAME=value settings for it (say, a private sound server's).
kestro_env=()
launch_kestro() {
  local app=$1 check=$2 prefix=$3 limit=${4:-150}
  [ -f "$tmp/bare-bus.conf" ] || bare_bus_config "$tmp/bare-bus.conf"
  local status=0
  clean_env "${kestro_env[@]}" KESTRO_TEST_SCRIPT="$check" KESTRO_TEST_REPORT="$prefix.report" \
    KESTRO_TEST_SCREENSHOT="$prefix.png" \
    timeout -k 5 "$limit" dbus-run-session --config-file="$tmp/bare-bus.conf" -- \
    "$app" >"$prefix.out" 2>&1 || status=$?
  cp "$tmp/home/.local/state/Kestro/kestro.log" "$prefix.log" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    echo "$(basename "$prefix"): Kestro exited with status $status" >&2
    tail -n 30 "$prefix.out" >&2
    return 1
  fi
}

# e2e_cleanup: for an exit trap; stops the server and the X server and removes `tmp`.
e2e_cleanup() {
  stop_dev_server
  stop_xvfb
  # The web view's helpers may still write their caches for a moment after Kestro ended.
  rm -rf "$tmp" 2>/dev/null || { sleep 1; rm -rf "$tmp" || true; }
}

media_pid=""
media_url=""
media_control=""

# media_server_credentials: a key and a secret made for this run, the secret in a file only
# this user reads (never on a command line); sets `media_key` and `media_secret_file`, for the
# media server and the development server's --media-key and --media-secret-file.
media_server_credentials() {
  media_key="kestro-e2e-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  media_secret_file=$tmp/media-secret
  (umask 077 && od -An -N32 -tx1 /dev/urandom | tr -d ' \n' >"$media_secret_file")
}

# free_port: a TCP port on 127.0.0.1 that nothing listens on now. Only race-free where nothing
# else takes ports meanwhile, as in a private network namespace.
free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

# start_media_server <media-server folder> [argument...]: the fake media server with the
# run's credentials (port 0 unless an argument names one); sets `media_url` and
# `media_control` (its control port). Its standard input is a pipe from a watcher of this
# shell, so a test that dies leaves no server.
start_media_server() {
  local folder=$1
  shift
  node "$folder/server.js" --api-key "$media_key" --api-secret-file "$media_secret_file" --quiet \
    --exit-with-stdin "$@" < <(while kill -0 $$ 2>/dev/null; do sleep 1; done) \
    >"$tmp/media-ready" 2>"$tmp/media.log" &
  media_pid=$!
  local ready=""
  for _ in $(seq 100); do
    ready=$(head -n 1 "$tmp/media-ready" 2>/dev/null || true)
    if [[ $ready == *'"event":"ready"'*'}' ]] || ! kill -0 "$media_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  media_url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' <<<"$ready")
  media_control=$(sed -n 's/.*"control_port":\([0-9]*\).*/\1/p' <<<"$ready")
  [ -n "$media_url" ] && [ -n "$media_control" ] || {
    echo "the fake media server did not start" >&2
    cat "$tmp/media.log" >&2
    return 1
  }
}

# wait_companion <ready file> <pid> <log>: waits up to 30 s until the companion has written its
# ready file; fails with its log when it ended or never wrote it.
wait_companion() {
  local ready=$1 pid=$2 log=$3
  for _ in $(seq 300); do
    [ -s "$ready" ] || ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.1
  done
  [ -s "$ready" ] || { echo "the companion did not start" >&2; cat "$log" >&2; return 1; }
}

# start_call_servers <development server> <media-server folder> [media server argument...]: the
# development server and the fake media server, which reports who left through the development
# server's webhook; so the development server starts first, with the address the media server
# will take. Sets what start_dev_server and start_media_server set.
start_call_servers() {
  local dev=$1 folder=$2
  shift 2
  media_server_credentials
  local port
  port=$(free_port)
  start_dev_server "$dev" --media-server "ws://127.0.0.1:$port" --media-key "$media_key" \
    --media-secret-file "$media_secret_file"
  start_media_server "$folder" --port "$port" --webhook "$server_url/livekit/webhook" "$@"
}

stop_media_server() {
  if [ -n "$media_pid" ]; then
    kill "$media_pid" 2>/dev/null || true
    wait "$media_pid" 2>/dev/null || true
    media_pid=""
  fi
}
