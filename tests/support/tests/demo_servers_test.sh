#!/usr/bin/env bash
# scripts/demo-servers as scripts/run starts it, on a machine whose only network is loopback (run
# it inside netns-run --loopback-only): the demo's servers come up with Linus in Kestrel Lab's
# voice channel and his test pattern published, and a second start while they run prints one
# plain line, starts nothing, and leaves the first run's servers, Linus and his share as they were.
# Usage: demo_servers_test.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../../.." && pwd)
listen=127.0.0.1:8787
tmp=$(mktemp -d)
first=""
cleanup() {
  if [ -n "$first" ]; then kill "$first" 2>/dev/null || true; wait "$first" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- the first start said:" >&2
  cat "$tmp/first.out" >&2 || true
  exit 1
}

# What the servers say of Linus: his voice state in Kestrel Lab (as ada sees it) and whether the
# media server has the pattern published.
linus_state() {
  node --input-type=module - "http://$listen" "$1" <<'JS'
const [server, control] = process.argv.slice(2);
const login = await fetch(`${server}/v1/auth/login`, {
  method: 'POST',
  headers: { 'content-type': 'application/json' },
  body: JSON.stringify({ username: 'ada', password: 'kestro-ada' }),
});
const { token } = await login.json();
const get = async (path) => (await fetch(`${server}${path}`, { headers: { authorization: `Bearer ${token}` } })).json();
const lab = (await get('/v1/users/@me/guilds')).find((g) => g.name === 'Kestrel Lab');
const guild = await get(`/v1/guilds/${lab.id}`);
const linus = (guild.members ?? []).find((m) => m.user?.username === 'linus');
const voice = (guild.voiceStates ?? guild.voice_states ?? []).filter((v) => v.userId === linus?.user?.id);
const state = await (await fetch(`http://127.0.0.1:${control}/state`)).json();
await fetch(`${server}/v1/auth/logout`, { method: 'POST', headers: { authorization: `Bearer ${token}` } });
console.log(JSON.stringify({ voice, pattern: state.pattern }));
JS
}

# The first start: its command holds until the test lets it go.
mkfifo "$tmp/hold"
started=$(date +%s%N)
"$root/scripts/demo-servers" "$build" "$listen" --data "$tmp/data" -- \
  bash -c 'echo "$KESTRO_DEMO_MEDIA_CONTROL" >"$0.tmp" && mv "$0.tmp" "$0" && read -r _ <"$1"' \
  "$tmp/control" "$tmp/hold" >"$tmp/first.out" 2>&1 &
first=$!
for _ in $(seq 1200); do
  [ -s "$tmp/control" ] || ! kill -0 "$first" 2>/dev/null && break
  sleep 0.05
done
[ -s "$tmp/control" ] || fail "the first start never ran its command"
control=$(cat "$tmp/control")
before=""
for _ in $(seq 600); do
  before=$(linus_state "$control")
  [[ $before == *'"published":true'* ]] && break
  sleep 0.05
done
ready_ms=$((($(date +%s%N) - started) / 1000000))
echo "the demo's servers up with Linus sharing after ${ready_ms} ms: $before"
[[ $before == *'"published":true'* ]] || fail "the test pattern was not published over loopback: $before"
[[ $before == *'"channelId"'* ]] || fail "Linus is not in the voice channel: $before"
# The development server's own lines are all that the first start prints.
said() { grep -v '^kestro-dev-server \(listening on \|stopping\( (.*)\)\?$\)' "$tmp/first.out"; }
said >/dev/null && fail "the first start printed more than the development server's lines"

# The second start, while the first runs.
listening=$(ss -Hltn | sort)
second_status=0
second=$("$root/scripts/demo-servers" "$build" "$listen" --data "$tmp/data2" -- true 2>&1) || second_status=$?
echo "the second start said: $second"
[ "$second_status" -eq 0 ] || fail "the second start exited with $second_status"
[ "$(wc -l <<<"$second")" -eq 1 ] || fail "the second start printed more than one line"
grep -qiE 'error|in use|bind|fail' <<<"$second" && fail "the second start printed an error"
[ "$(ss -Hltn | sort)" = "$listening" ] || fail "the second start left a server listening"
kill -0 "$first" 2>/dev/null || fail "the first start ended"
after=$(linus_state "$control")
[ "$after" = "$before" ] || fail "Linus or his share changed: $before -> $after"

echo go >"$tmp/hold"
wait "$first" || fail "the first start exited with $?"
first=""
said >/dev/null && fail "the first start printed more than the development server's lines"
echo "1 passed, 0 failed"
