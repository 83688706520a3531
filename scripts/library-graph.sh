#!/usr/bin/env bash
# The calls between the subsystem libraries of a build: for each library, the
# other libraries whose symbols it uses and how many ("net -> base(59) ..."),
# then the count of process-wide data objects (global B, D and R symbols).
#   scripts/library-graph.sh [build-dir] [-v]     (-v: every symbol as well)
#   scripts/library-graph.sh [build-dir] --check  (fails on a call that points up)
set -euo pipefail
build=${1:-build}
verbose=${2:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

libs=()
for archive in "$build"/libtarvic_*.a; do
  name=$(basename "$archive" .a)
  name=${name#libtarvic_}
  [ "$name" = test_support ] && continue
  libs+=("$name")
  nm -C --defined-only "$archive" | awk 'NF >= 3 && $2 ~ /^[TDBRVWuvw]$/ { sub(/^[0-9a-f]+ . /, ""); print }' |
    sort -u > "$tmp/$name.defined"
  nm -C -u "$archive" | sed -E 's/^ +U //' | grep -v -e ':$' -e '^$' | sort -u |
    comm -23 - "$tmp/$name.defined" > "$tmp/$name.used"
done

# The layers, lowest first: a library may call only those before it.
layers=(base hoohash net xelis miner devfee api app)
rank() { local i; for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done; echo 99; }
upward=0

for lib in "${libs[@]}"; do
  line="$lib ->"
  for other in "${libs[@]}"; do
    [ "$other" = "$lib" ] && continue
    count=$(comm -12 "$tmp/$lib.used" "$tmp/$other.defined" | wc -l)
    [ "$count" -gt 0 ] && line="$line $other($count)"
    if [ "$count" -gt 0 ] && [ "$(rank "$other")" -ge "$(rank "$lib")" ]; then
      upward=1
      comm -12 "$tmp/$lib.used" "$tmp/$other.defined" | sed "s/^/calls up: $lib -> $other: /" >&2
    fi
  done
  echo "$line"
  if [ "$verbose" = -v ]; then
    for other in "${libs[@]}"; do
      [ "$other" = "$lib" ] && continue
      comm -12 "$tmp/$lib.used" "$tmp/$other.defined" | sed "s/^/    $lib -> $other: /"
    done
  fi
done

objects=$(for lib in "${libs[@]}"; do
  nm -C --defined-only "$build/libtarvic_$lib.a" | awk '$2 ~ /^[BDR]$/ { sub(/^[0-9a-f]+ . /, ""); print }'
done | grep -v -E '^(vtable|typeinfo|VTT|guard variable|construction vtable)' | sort -u | wc -l)
echo "process-wide data objects (B/D/R): $objects"
if [ "$verbose" = --check ] && [ "$upward" = 1 ]; then
  echo "a library calls one in its own or a higher layer (above)" >&2
  exit 1
fi
