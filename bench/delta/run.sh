#!/usr/bin/env bash
# Delta payloads on real binaries. OLD_DIR and NEW_DIR hold two builds of the same files (same
# relative paths):
#   bench/delta/run.sh OLD_DIR NEW_DIR [BUILD_DIR] [ROUNDS]
#   bench/delta/run.sh --debian [BUILD_DIR] [ROUNDS]   real Debian package pairs (debian-pairs.sh),
#                                                     fetched once into ${KV_BENCH_CACHE:-~/.cache/kv_bench_pairs}
#   bench/delta/run.sh --large [BUILD_DIR] [MEGABYTES] one body of noise (default 400 MB) with 1 KB changed;
#                                                     then the builder on it with --previous: its peak memory
#                                                     (target at most 1 GB for 400 MB) and time against without
#   bench/delta/run.sh --debian --builder-only [BUILD_DIR] [ROUNDS]   only the builder runs, ROUNDS times (else twice)
# In one run, over the files that differ: bytes of delta payloads (the smallest of the zstd, the
# suffix-array and the x86-64 delta per file, as an updater fetches it) / bytes of full payloads
# beside bsdiff's patches / full payloads, and delta payloads / bsdiff's patches (target at most 1.0
# on every pair, 0.7 on the Ghostscript, LibreOffice and Python pairs); builder time with --previous
# / without (target at most 3.0 on every pair); time to rebuild a
# body from its delta / to decompress its full payload. --large: the delta's bytes (target under 1 MB).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$src/bench/lib.sh"

mode=pair
case "${1:-}" in
    --debian) mode=debian; shift ;;
    --large) mode=large; shift ;;
esac
builder_only=0
if [ "${1:-}" = --builder-only ]; then
    builder_only=1
    shift
fi
if [ "$mode" = pair ]; then
    old_arg=$1; new_arg=$2; shift 2
fi
build=$(realpath -m "${1:-$src/build-bench}")   # absolute: the builder runs in a work folder
rounds=${2:-3}

bench_require bsdiff /usr/bin/time
bench_build "$build" kv_update_builder kv_deltabench
builder="$build/bin/kv_update_builder"
bench="$build/bench/kv_deltabench"

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_deltabench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }

if [ "$mode" = large ]; then
    megabytes=${2:-400}
    read -r body payload delta make _compress rebuild inflate < <("$bench" --synthetic "$megabytes" 1024 1)
    echo "noise body of $body bytes with 1024 bytes changed:"
    echo "  delta bytes:                    $delta  (target under 1 MB)"
    echo "  delta / full payload:           $(ratio "$delta" "$payload")"
    echo "  make delta / compress payload:  $(ratio "$make" "$_compress")  ($make s / $_compress s)"
    echo "  rebuild / decompress payload:   $(ratio "$rebuild" "$inflate")"
    # The builder on two releases of that one file (noise from /dev/urandom, 1 KB changed in the
    # middle), its peak resident memory from /usr/bin/time.
    mkdir -p "$work/large-old" "$work/large-new"
    head -c "$((megabytes << 20))" /dev/urandom >"$work/large-old/body.bin"
    cp "$work/large-old/body.bin" "$work/large-new/body.bin"
    head -c 1024 /dev/urandom | dd of="$work/large-new/body.bin" bs=1024 seek=$((megabytes << 9)) conv=notrunc status=none
    for side in old plain delta; do
        folder=$work/large-new
        [ "$side" = old ] && folder=$work/large-old
        cat >"$work/$side.xml" <<XML
<updater_document trgdir="$work/$side" year="2027" version="bench"><group name="bin" srcdir="$folder/"/></updater_document>
XML
    done
    ( cd "$work" && "$builder" --conf "$work/old.xml" --no-archive >/dev/null 2>&1 )
    for run in 1 2; do
        rm -rf "$work/plain" "$work/delta"
        start=$(now); plain_kb=$(cd "$work" && /usr/bin/time -f %M "$builder" --conf "$work/plain.xml" --no-archive 2>&1 >/dev/null | tail -1)
        plain_ns=$(( $(now) - start ))
        start=$(now)
        delta_kb=$(cd "$work" && /usr/bin/time -f %M "$builder" --conf "$work/delta.xml" --no-archive --previous "$work/old" 2>&1 >/dev/null | tail -1)
        delta_ns=$(( $(now) - start ))
        echo "  builder with --previous: peak $((delta_kb / 1024)) MiB (target at most 1 GB; without: $((plain_kb / 1024)) MiB), time with / without $(ratio "$delta_ns" "$plain_ns") ($(ratio "$delta_ns" 1e9) s / $(ratio "$plain_ns" 1e9) s, delta $(find "$work/delta" -name '*.from.*.bin' -printf '%s') bytes, load $(cut -d' ' -f1 /proc/loadavg))"
    done
    exit 0
fi

# bench_builder NAME OLD_DIR NEW_DIR RUNS: the builder on the two folders as releases, the new one
# built RUNS times without and with --previous (one after the other, so that both see the same load).
bench_builder() {
    local name=$1 old_dir=$2 new_dir=$3 runs=$4 side run start plain_ns delta_ns published suffix_published
    for side in old plain delta; do
        local folder=$new_dir
        [ "$side" = old ] && folder=$old_dir
        cat >"$work/$side.xml" <<XML
<updater_document trgdir="$work/$side" year="2027" version="bench"><group name="bin" srcdir="$folder/"/></updater_document>
XML
    done
    rm -rf "$work/old"
    ( cd "$work" && "$builder" --conf "$work/old.xml" --no-archive >/dev/null 2>&1 )
    for run in $(seq "$runs"); do
        rm -rf "$work/plain" "$work/delta"
        start=$(now); ( cd "$work" && "$builder" --conf "$work/plain.xml" --no-archive >/dev/null 2>&1 ); plain_ns=$(( $(now) - start ))
        start=$(now); ( cd "$work" && "$builder" --conf "$work/delta.xml" --no-archive --previous "$work/old" >/dev/null 2>&1 )
        delta_ns=$(( $(now) - start ))
        published=$(find "$work/delta" -name '*.from.*.bin' | wc -l)
        suffix_published=$(find "$work/delta" -name '*.sadiff.*.bin' | wc -l)
        echo "  builder with --previous / without:              $(ratio "$delta_ns" "$plain_ns")  ($(ratio "$delta_ns" 1e9) s / $(ratio "$plain_ns" 1e9) s, $published zstd deltas, $suffix_published suffix-array deltas, load $(cut -d' ' -f1 /proc/loadavg))"
    done
}

# bench_pair NAME OLD_DIR NEW_DIR: the per-file table and the builder runs of one pair.
bench_pair() {
    local name=$1 old_dir=$2 new_dir=$3 relative old new body payload delta rebuild inflate patch zstd suffix x86
    local payload_total=0 delta_total=0 zstd_total=0 bsdiff_total=0 rebuild_total=0 inflate_total=0 changed=0
    local suffix_total=0
    echo "== $name: $old_dir -> $new_dir"
    if [ "$builder_only" = 1 ]; then
        bench_builder "$name" "$old_dir" "$new_dir" "$rounds"
        return
    fi
    printf '%-60s %12s %12s %10s %10s %10s %10s %10s %8s %8s\n' file body payload delta zstd sadiff x86diff bsdiff rebuild_s inflate_s
    while IFS= read -r relative; do
        old="$old_dir/$relative"; new="$new_dir/$relative"
        [ -f "$old" ] && ! cmp -s "$old" "$new" || continue
        changed=$((changed + 1))
        read -r body payload delta _make _compress rebuild inflate zstd suffix x86 < <("$bench" "$old" "$new" "$rounds")
        bsdiff "$old" "$new" "$work/patch"
        patch=$(stat -c %s "$work/patch")
        printf '%-60s %12d %12d %10d %10d %10d %10d %10d %8.3f %8.3f\n' "$(printf '%s' "$relative" | tail -c 60)" "$body" "$payload" "$delta" "$zstd" "$suffix" "$x86" "$patch" "$rebuild" "$inflate"
        # As the builder does: a delta of half the payload or more is not published. An updater
        # without the x86-64 method takes the smaller of the other two.
        [ "$suffix" -gt 0 ] && [ "$suffix" -lt "$zstd" ] || suffix=$zstd
        [ $((2 * delta)) -lt "$payload" ] || delta=$payload
        [ $((2 * zstd)) -lt "$payload" ] || zstd=$payload
        [ $((2 * suffix)) -lt "$payload" ] || suffix=$payload
        suffix_total=$((suffix_total + suffix))
        payload_total=$((payload_total + payload)); delta_total=$((delta_total + delta)); zstd_total=$((zstd_total + zstd))
        bsdiff_total=$((bsdiff_total + patch))
        rebuild_total=$(awk -v a="$rebuild_total" -v b="$rebuild" 'BEGIN { print a + b }')
        inflate_total=$(awk -v a="$inflate_total" -v b="$inflate" 'BEGIN { print a + b }')
    done < <(cd "$new_dir" && find . -type f -printf '%P\n' | LC_ALL=C sort)
    [ "$changed" -gt 0 ] || { echo "no changed files"; return; }

    echo
    echo "$name: $changed changed files"
    echo "  delta payloads / full payloads (changed files): $(ratio "$delta_total" "$payload_total")  (the smallest per file, as an updater fetches it)"
    echo "  without x86-64 deltas / full payloads:          $(ratio "$suffix_total" "$payload_total")  (updaters that know zstd and suffix-array deltas)"
    echo "  zstd deltas only / full payloads (older updaters): $(ratio "$zstd_total" "$payload_total")"
    echo "  bsdiff patches / full payloads (same files):    $(ratio "$bsdiff_total" "$payload_total")"
    echo "  delta payloads / bsdiff patches:                $(ratio "$delta_total" "$bsdiff_total")  ($delta_total / $bsdiff_total bytes; target at most 1.0, 0.7 on ghostscript, libreoffice, python)"
    bench_builder "$name" "$old_dir" "$new_dir" 2
    echo "  rebuild from delta / decompress full payload:   $(ratio "$rebuild_total" "$inflate_total")"
    echo
}

if [ "$mode" = pair ]; then
    bench_pair "$(basename "$new_arg")" "$(cd "$old_arg" && pwd)" "$(cd "$new_arg" && pwd)"
    exit 0
fi
cache=${KV_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kv_bench_pairs}
mapfile -t pairs < <("$here/debian-pairs.sh" "$cache")
[ "${#pairs[@]}" -gt 0 ] || { echo "no Debian package pairs could be fetched (see above)"; exit 1; }
for line in "${pairs[@]}"; do
    read -r name old_dir new_dir <<<"$line"
    bench_pair "$name" "$old_dir" "$new_dir"
done
