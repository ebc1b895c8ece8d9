#!/usr/bin/env bash
# The dumped sounds are WAV files that sox reads as 48 kHz mono with the expected lengths.
set -euo pipefail
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for entry in join:16801 leave:16801 userJoin:12001 userLeave:12001 mute:7921 unmute:7921 \
             message:5761 nudge:72000 7:72000; do
  kind=${entry%%:*}
  want=${entry##*:}
  "$tool" "$kind" "$dir/$kind.wav" >/dev/null
  [ "$(soxi -r "$dir/$kind.wav")" = 48000 ] || fail "$kind: rate"
  [ "$(soxi -c "$dir/$kind.wav")" = 1 ] || fail "$kind: channels"
  [ "$(soxi -s "$dir/$kind.wav")" = "$want" ] || fail "$kind: $(soxi -s "$dir/$kind.wav") samples, want $want"
  [ "$(soxi -e "$dir/$kind.wav")" = "Floating Point PCM" ] || fail "$kind: encoding"
done

# Half the volume halves the peak.
"$tool" nudge "$dir/full.wav" >/dev/null
"$tool" nudge "$dir/half.wav" 0.5 >/dev/null
full=$(sox "$dir/full.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')
half=$(sox "$dir/half.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')
awk -v f="$full" -v h="$half" 'BEGIN { d = f / 2 - h; exit !(f > 0.3 && d < 1e-6 && d > -1e-6) }' ||
  fail "peaks $full and $half"

# Refusals: an unknown sound, a missing argument, an unwritable file.
if "$tool" boom "$dir/x.wav" 2>/dev/null; then fail "unknown sound accepted"; fi
if "$tool" join 2>/dev/null; then fail "missing file accepted"; fi
if "$tool" join "$dir/no/such/dir.wav" 2>/dev/null; then fail "unwritable file accepted"; fi
echo "sfx dump: all checks passed"
