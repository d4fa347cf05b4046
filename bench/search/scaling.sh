#!/usr/bin/env bash
# The search's own bookkeeping on big catalogues: one search over ENTRIES entries, a fifth of them
# missing folders, the rest missing files that share one body of the offline archive (nothing is
# hashed or fetched). Usage:
#   bench/search/scaling.sh [BUILD_DIR]
# Target: 100,000 entries in under 2 s, and time growing linearly from 10,000 to 100,000 entries.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$src/bench/lib.sh"
build=${1:-$src/build-bench}

bench_build "$build" kv_searchbench
bench="$build/bench/kv_searchbench"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_searchscaling.XXXXXX")
trap 'rm -rf "$work"' EXIT

field() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.0f", ns / 1e6 }'; }

first=
for entries in 10000 25000 50000 100000; do
    folders=$((entries / 5))
    mkdir -p "$work/$entries"
    "$bench" --scaling "$entries" "$folders" "$work/$entries" >"$work/$entries.out" 2>/dev/null
    ns=$(field search_ns "$work/$entries.out")
    [ -n "$first" ] || first=$ns
    echo "search, $entries entries ($folders folders): $(ms "$ns") ms" \
         "($(awk -v a="$ns" -v b="$first" 'BEGIN { printf "%.1f", a / b }') x the 10000-entry time)"
    last=$ns
done
echo "100000 entries: $(ms "$last") ms (target < 2000 ms; linear growth: at most 10 x the 10000-entry time)"
