#!/usr/bin/env bash
# Processor time of compiling and linking the given targets from scratch, their dependencies
# left built: each target's own objects are deleted, then rebuilt without the compiler cache.
# Prints user and system seconds per target and their sum.
#   bench/build-cost/run.sh [--preset P] [-j N] TARGET...
set -euo pipefail
cd "$(dirname "$0")/../.."

preset=asan
jobs=2
while [ $# -gt 0 ]; do
  case "$1" in
    --preset) preset=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--preset P] [-j N] TARGET..." >&2; exit 2; }
build=build/$preset
[ -f "$build/build.ninja" ] || { echo "$build is not configured" >&2; exit 2; }

# The dependencies first (what the targets link and wait for, not their own objects), so that
# only the targets' own work is timed.
deps=()
for target in "$@"; do
  out=$(ninja -C "$build" -t query "$target" | awk 'NR == 3 { print $1 }')
  while IFS= read -r dep; do deps+=("$dep"); done < <(
    ninja -C "$build" -t query "$out" |
      awk '/^  outputs:/ { exit } $1 == "|" || $1 == "||" { print $2 }' | grep -v '^/')
done
[ ${#deps[@]} -eq 0 ] || ninja -C "$build" -j "$jobs" "${deps[@]}" >/dev/null

total_user=0
total_sys=0
printf '%-34s %9s %9s %6s\n' target user_s sys_s objs
for target in "$@"; do
  objs=0
  while IFS= read -r dir; do
    n=$(find "$dir" \( -name '*.o' -o -name '*.gch' \) | wc -l)
    objs=$((objs + n))
    find "$dir" \( -name '*.o' -o -name '*.gch' \) -delete
  done < <(find "$build" -type d -name "$target.dir")
  times=$(mktemp)
  log=$(mktemp)
  if ! CCACHE_DISABLE=1 /usr/bin/time -o "$times" -f '%U %S' \
    cmake --build --preset "$preset" -j "$jobs" --target "$target" >"$log" 2>&1; then
    grep -E -m 20 'error|FAILED' "$log" >&2
    rm -f "$log" "$times"
    exit 1
  fi
  rm -f "$log"
  read -r user sys < <(tail -1 "$times")
  rm -f "$times"
  printf '%-34s %9.1f %9.1f %6d\n' "$target" "$user" "$sys" "$objs"
  total_user=$(echo "$total_user + $user" | bc)
  total_sys=$(echo "$total_sys + $sys" | bc)
done
printf '%-34s %9.1f %9.1f\n' total "$total_user" "$total_sys"
