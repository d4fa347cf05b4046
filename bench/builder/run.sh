#!/usr/bin/env bash
# The package builder (kv_update_builder) on a generated release of mixed compressibility against
# pigz -9 and openssl dgst -sha256 on the same files, in the same run. Usage:
#   bench/builder/run.sh [BUILD_DIR] [TOTAL_MB] [FILES] [ROUNDS]
# Defaults: build-bench below the source tree, 320 MB in 2400 files (four of them 24 MB), best of
# 3 rounds for every timing except the one-worker build (one round; it is the slow baseline).
# Targets: cold/pigz at most 1.25 (4 or more cores), cold with workers/one worker scaling with the
# cores, warm/openssl at most 1.5, peak memory under 256 MB plus twice the largest file.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$src/bench/lib.sh"
build=${1:-$src/build-bench}
total_mb=${2:-320}
file_count=${3:-2400}
rounds=${4:-3}

bench_require pigz openssl /usr/bin/time
bench_build "$build" kv_update_builder kv_builderbench
builder="$build/bin/kv_update_builder"
bench="$build/bench/kv_builderbench"

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_builderbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
release="$work/release"
"$bench" generate "$release" "$total_mb" "$file_count" >/dev/null
mapfile -t files < <(find "$release" -type f | LC_ALL=C sort)
bytes=$(du -cb "${files[@]}" | tail -1 | cut -f1)
largest=$(find "$release" -type f -printf '%s\n' | sort -n | tail -1)
cat >"$work/builder.xml" <<XML
<updater_document trgdir="$work/update" trgfile="$work/offline/release.dat" year="2027" version="bench">
  <group name="c0" srcdir="$release/c0"/>
  <group name="c1" srcdir="$release/c1"/>
</updater_document>
XML

now() { date +%s%N; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.2f", ns / 1e9 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# Runs the builder under /usr/bin/time; sets build_ns and peak_kb.
build() {
    local start end
    start=$(now)
    /usr/bin/time -f '%M' -o "$work/time.txt" "$builder" --conf "$work/builder.xml" "$@" 2>"$work/builder.log" \
        || { cat "$work/builder.log" >&2; exit 1; }
    end=$(now)
    build_ns=$((end - start))
    peak_kb=$(tail -1 "$work/time.txt")
}
cold() { rm -rf "$work/update" "$work/offline"; build "$@"; }

cat "${files[@]}" >/dev/null   # every tool starts with the release in the page cache

min() { [ -z "$1" ] || [ "$2" -lt "$1" ] && echo "$2" || echo "$1"; }
pigz_ns=; openssl_ns=; cold_ns=; warm_ns=; cold_peak_kb=0; warm_peak_kb=0
cold --workers 1; one_ns=$build_ns
for ((r = 0; r < rounds; r++)); do
    start=$(now); cat "${files[@]}" | pigz -9 >/dev/null; end=$(now); pigz_ns=$(min "$pigz_ns" $((end - start)))
    start=$(now); openssl dgst -sha256 "${files[@]}" >/dev/null; end=$(now); openssl_ns=$(min "$openssl_ns" $((end - start)))
    cold; cold_ns=$(min "$cold_ns" "$build_ns"); cold_peak_kb=$(( peak_kb > cold_peak_kb ? peak_kb : cold_peak_kb ))
    payloads=$(find "$work/update" -name '*.bin' | wc -l)
    build; warm_ns=$(min "$warm_ns" "$build_ns"); warm_peak_kb=$(( peak_kb > warm_peak_kb ? peak_kb : warm_peak_kb ))
done
[ "$(find "$work/update" -name '*.bin' | wc -l)" -le $((payloads + 1)) ] || { echo "warm build wrote payloads" >&2; exit 1; }

# Level-9 zlib against the builder's compressor on one core, on the files of one component.
compressors=$("$bench" compressors "$release/c1" | tail -1)

cores=$(nproc)
limit_mb=$(( 256 + 2 * largest / 1048576 ))
peak_mb=$(( (cold_peak_kb > warm_peak_kb ? cold_peak_kb : warm_peak_kb) / 1024 ))
echo "release: ${#files[@]} files, $((bytes / 1048576)) MB, largest $((largest / 1048576)) MB; $cores cores; $(grep -o 'compressor: [^)]*' "$work/builder.log")"
echo "pigz -9: $(seconds $pigz_ns) s; openssl dgst -sha256: $(seconds $openssl_ns) s"
echo "builder cold, one worker: $(seconds $one_ns) s; cold, $cores workers: $(seconds $cold_ns) s; warm: $(seconds $warm_ns) s"
echo "cold / pigz -9:            $(ratio $cold_ns $pigz_ns)   (target <= 1.25 with 4+ cores)"
echo "one worker / $cores workers:     $(ratio $one_ns $cold_ns)   (target: scales with the cores)"
echo "warm / openssl dgst:       $(ratio $warm_ns $openssl_ns)   (target <= 1.5)"
echo "peak memory:               $peak_mb MB   (target < $limit_mb MB)"
echo "compressors on c1:         $compressors"
