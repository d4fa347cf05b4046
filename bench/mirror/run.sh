#!/usr/bin/env bash
# kv_update_builder --verify-mirror on a signed release of FILES small files, against the same
# machine unpacking and hashing every payload with the usual tools (zlib-flate is not assumed:
# the baseline is sha256sum over every file of the mirror, run with as many processes as cores),
# in the same run. Usage:
#   bench/mirror/run.sh [BUILD_DIR] [FILES] [ROUNDS]
# Defaults: build-bench below the source tree, 10000 files, median of 3 rounds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$src/bench/lib.sh"
build=${1:-$src/build-bench}
file_count=${2:-10000}
rounds=${3:-3}

bench_require openssl sha256sum xargs
bench_build "$build" kv_update_builder
tool="$build/bin/kv_update_builder"

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_mirrorbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
key=$(openssl pkey -in "$work/key.pem" -pubout -outform DER | tail -c 32 | base64)

# Small files of a few KB, as an installation has most of, each of its own content.
for ((i = 0; i < file_count; i++)); do
    dir="$work/release/d$((i % 100))"
    [ -d "$dir" ] || mkdir -p "$dir"
    { printf 'file %d\n' "$i"; head -c $(( (i * 53) % 6000 + 500 )) /dev/zero; } >"$dir/f$i.txt"
done
cat >"$work/builder.xml" <<XML
<updater_document trgdir="unused" year="2031" version="2031.1">
  <group name="Kontovia" version="2031.1" type="exec" subtype="3" os="" bit64="0" srcdir="$work/release"/>
</updater_document>
XML
"$tool" --conf "$work/builder.xml" --target "$work/mirror/2031" --no-archive --sign-key "$work/key.pem" 2>/dev/null

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }
ours=()
base=()
for ((r = 0; r < rounds; r++)); do
    t0=$(now)
    "$tool" --verify-mirror "$work/mirror" --trusted-key "$key" 2>/dev/null
    t1=$(now)
    find "$work/mirror" -type f -print0 | xargs -0 -P "$(nproc)" -n 200 sha256sum >/dev/null
    t2=$(now)
    ours+=("$(echo "$t1 - $t0" | bc)")
    base+=("$(echo "$t2 - $t1" | bc)")
done
o=$(printf '%s\n' "${ours[@]}" | median)
b=$(printf '%s\n' "${base[@]}" | median)
printf 'files %d: --verify-mirror %.3f s, xargs -P %d sha256sum %.3f s, ratio %.2f\n' \
    "$file_count" "$o" "$(nproc)" "$b" "$(echo "$o / $b" | bc -l)"
