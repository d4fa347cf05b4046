#!/usr/bin/env bash
# Delta payloads on real binaries: OLD_DIR and NEW_DIR hold two builds of the same files (same
# relative paths), e.g. the project's bin/ folders built at two commits a few changes apart:
#   git archive A | tar -x -C /tmp/a && cmake -S /tmp/a -B /tmp/a/build ... (and so for B)
#   bench/delta/run.sh /tmp/a/build/bin /tmp/b/build/bin [BUILD_DIR] [ROUNDS]
# In one run, over the files that differ: bytes of delta payloads / bytes of full payloads
# (target at most 0.15 for a small change) beside bsdiff's patches / full payloads; builder time
# with --previous / without (target at most 2.0); time to rebuild a body from its delta / to
# decompress its full payload.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$src/bench/lib.sh"
old_dir=$(cd "$1" && pwd)
new_dir=$(cd "$2" && pwd)
build=${3:-$src/build-bench}
rounds=${4:-3}

bench_require bsdiff /usr/bin/time
bench_build "$build" kv_update_builder kv_deltabench
builder="$build/bin/kv_update_builder"
bench="$build/bench/kv_deltabench"

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_deltabench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

printf '%-40s %12s %12s %10s %10s %8s %8s\n' file body payload delta bsdiff rebuild_s inflate_s
payload_total=0; delta_total=0; bsdiff_total=0; rebuild_total=0; inflate_total=0
while IFS= read -r relative; do
    old="$old_dir/$relative"; new="$new_dir/$relative"
    [ -f "$old" ] && ! cmp -s "$old" "$new" || continue
    read -r body payload delta _make _compress rebuild inflate < <("$bench" "$old" "$new" "$rounds")
    bsdiff "$old" "$new" "$work/patch"
    patch=$(stat -c %s "$work/patch")
    printf '%-40s %12d %12d %10d %10d %8.3f %8.3f\n' "$relative" "$body" "$payload" "$delta" "$patch" "$rebuild" "$inflate"
    # As the builder does: a delta of half the payload or more is not published.
    [ $((2 * delta)) -lt "$payload" ] || delta=$payload
    payload_total=$((payload_total + payload)); delta_total=$((delta_total + delta))
    bsdiff_total=$((bsdiff_total + patch))
    rebuild_total=$(awk -v a="$rebuild_total" -v b="$rebuild" 'BEGIN { print a + b }')
    inflate_total=$(awk -v a="$inflate_total" -v b="$inflate" 'BEGIN { print a + b }')
done < <(cd "$new_dir" && find . -type f -printf '%P\n' | LC_ALL=C sort)

# Builder runs on the two folders as releases.
write_conf() {
    cat >"$work/$1.xml" <<XML
<updater_document trgdir="$work/$1" year="2027" version="bench"><group name="bin" srcdir="$2/"/></updater_document>
XML
}
write_conf old "$old_dir"; write_conf plain "$new_dir"; write_conf delta "$new_dir"
cd "$work"   # without an archive the builder writes its log.txt into the working folder
"$builder" --conf "$work/old.xml" --no-archive >/dev/null 2>&1
start=$(now); "$builder" --conf "$work/plain.xml" --no-archive >/dev/null 2>&1; plain_ns=$(( $(now) - start ))
start=$(now); "$builder" --conf "$work/delta.xml" --no-archive --previous "$work/old" >/dev/null 2>&1
delta_ns=$(( $(now) - start ))
published=$(find "$work/delta" -name '*.from.*.bin' | wc -l)

echo
echo "delta payloads / full payloads (changed files): $(ratio "$delta_total" "$payload_total")  (target <= 0.15)"
echo "bsdiff patches / full payloads (same files):    $(ratio "$bsdiff_total" "$payload_total")"
echo "builder with --previous / without:              $(ratio "$delta_ns" "$plain_ns")  ($(ratio "$delta_ns" 1e9) s / $(ratio "$plain_ns" 1e9) s, $published deltas; target <= 2.0)"
echo "rebuild from delta / decompress full payload:   $(ratio "$rebuild_total" "$inflate_total")"
