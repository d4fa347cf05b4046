#!/usr/bin/env bash
# SHA-256 throughput of sha256HexOfFile against sha256sum and openssl dgst -sha256 on the same
# generated files in the same run. Usage:
#   bench/hash/run.sh [BUILD_DIR] [TOTAL_MB] [FILES] [ROUNDS]
# Defaults: build-bench below the source tree, 1024 MB in 300 files, best of 3 rounds.
# Target: ratio to openssl of at least 0.8.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$src/bench/lib.sh"
build=${1:-$src/build-bench}
total_mb=${2:-1024}
file_count=${3:-300}
rounds=${4:-3}

bench_require sha256sum openssl
bench_build "$build" kv_hashbench
bench="$build/bench/kv_hashbench"

tree=$(mktemp -d "${TMPDIR:-/tmp}/kv_hashbench.XXXXXX")
trap 'rm -rf "$tree"' EXIT

# Sizes vary from a few KB to about twice the mean so that small and large files are both timed.
total_bytes=$((total_mb * 1024 * 1024))
mean=$((total_bytes / file_count))
written=0
for ((i = 0; i < file_count; i++)); do
    if ((i == file_count - 1)); then
        size=$((total_bytes - written))
    else
        size=$(( (mean * ((i * 37) % 200) / 100) + 4096 ))
        ((written + size > total_bytes)) && size=$((total_bytes - written))
    fi
    ((size < 0)) && size=0
    dir="$tree/d$((i % 10))"
    mkdir -p "$dir"
    head -c "$size" /dev/urandom >"$dir/f$i.bin"
    written=$((written + size))
done
mapfile -t files < <(find "$tree" -type f | LC_ALL=C sort)
bytes=$(du -cb "${files[@]}" | tail -1 | cut -f1)

# The three must agree before their speeds mean anything.
"$bench" "$tree" >"$tree.ours"
sha256sum "${files[@]}" >"$tree.sum"
openssl dgst -sha256 -r "${files[@]}" | sed 's/ \*/  /' >"$tree.ssl"
trap 'rm -rf "$tree" "$tree.ours" "$tree.sum" "$tree.ssl"' EXIT
cmp -s "$tree.ours" "$tree.sum" || { echo "kv_hashbench disagrees with sha256sum" >&2; exit 1; }
cmp -s "$tree.ours" "$tree.ssl" || { echo "kv_hashbench disagrees with openssl" >&2; exit 1; }

now() { date +%s%N; }
best() { # best wall time in ns of ROUNDS runs of the command
    local best_ns= start end
    for ((r = 0; r < rounds; r++)); do
        start=$(now); "$@" >/dev/null; end=$(now)
        if [ -z "$best_ns" ] || ((end - start < best_ns)); then best_ns=$((end - start)); fi
    done
    echo "$best_ns"
}

ours=$(best "$bench" "$tree")
sum=$(best sha256sum "${files[@]}")
ssl=$(best openssl dgst -sha256 "${files[@]}")

mbps() { awk -v b="$bytes" -v ns="$1" 'BEGIN { printf "%.0f", b / 1048576 / (ns / 1e9) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }
echo "files: ${#files[@]}, bytes: $bytes, best of $rounds rounds (page cache warm)"
echo "sha256HexOfFile:     $(mbps "$ours") MB/s"
echo "sha256sum:           $(mbps "$sum") MB/s"
echo "openssl dgst:        $(mbps "$ssl") MB/s"
echo "ratio to sha256sum:  $(ratio "$ours" "$sum")"
echo "ratio to openssl:    $(ratio "$ours" "$ssl") (target >= 0.80)"
