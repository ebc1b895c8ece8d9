#!/bin/bash
# Starts the development server as a background job of a non-interactive shell (SIGINT
# ignored, as scripts start it), signs in over a raw socket, and stops it with SIGINT.
set -eu
server="$1"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

"$server" --listen 127.0.0.1:0 >"$out" 2>&1 &
pid=$!
url=""
for _ in $(seq 100); do
  url="$(sed -n 's/^kestro-dev-server listening on //p' "$out")"
  [ -n "$url" ] && break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "no listening line:"; cat "$out"; kill -KILL "$pid"; exit 1
fi
port="${url##*:}"

body='{"username":"ada","password":"kestro-ada"}'
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
  "${#body}" "$body" >&3
reply="$(cat <&3)"
exec 3<&-
case "$reply" in
  "HTTP/1.1 200 OK"*'"username":"ada"'*) ;;
  *) echo "unexpected reply: $reply"; kill -KILL "$pid"; exit 1 ;;
esac

kill -INT "$pid"
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "still running after SIGINT"; kill -KILL "$pid"; exit 1
fi
wait "$pid" || { status=$?; echo "exit status $status"; cat "$out"; exit 1; }
grep -q "kestro-dev-server stopping" "$out"
