#!/usr/bin/env bash
# "Nach Updates suchen" over an installation that is entirely current, against openssl dgst -sha256
# and sha256sum over the same files in the same run, plus the search's peak memory on two trees
# with the same number of files but very different file sizes. Usage:
#   bench/search/run.sh [BUILD_DIR] [TOTAL_MB] [FILES] [ROUNDS]
# Defaults: build-bench below the source tree, 1024 MB in 5000 files, best of 3 rounds.
# The search hashes on every usable core, so it is also timed on one core (taskset -c 0) against
# openssl on that core. Targets (1 GiB in 1,024 files, 15 cores): search / openssl at most 0.3,
# on one core at most 1.1; peak memory independent of the file sizes.
# Ends with bench/search/scaling.sh: the search's time on catalogues of 10,000 to 100,000 entries.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$src/bench/lib.sh"
build=${1:-$src/build-bench}
total_mb=${2:-1024}
file_count=${3:-5000}
rounds=${4:-3}

bench_require sha256sum openssl
bench_build "$build" kv_searchbench
bench="$build/bench/kv_searchbench"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_searchbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# make_tree ROOT FILES TOTAL_BYTES: FILES files in 50 folders below ROOT/install. Sizes vary from
# a few KB to a few times the mean; the last file takes the rest, so one file is large.
make_tree() {
    local install="$1/install" count=$2 total=$3 mean written=0 size dir i
    mean=$((total / count))
    mkdir -p "$install/updater"
    for ((i = 0; i < count; i++)); do
        if ((i == count - 1)); then
            size=$((total - written))
        else
            size=$(( (mean * ((i * 37) % 100) / 100) + 1024 ))
            ((written + size > total)) && size=0
        fi
        ((size < 0)) && size=0
        dir="$install/d$((i % 50))"
        mkdir -p "$dir"
        head -c "$size" /dev/urandom >"$dir/f$i.bin"
        written=$((written + size))
    done
}

# The listing is sha256sum's own output, paths relative to the installation.
list_tree() { (cd "$1/install" && find . -type f | LC_ALL=C sort | sed 's|^\./||' | xargs -d '\n' sha256sum) >"$1/listing"; }

now() { date +%s%N; }
best() { # best wall time in ns of ROUNDS runs of the command, run in FOLDER
    local folder=$1 best_ns= start end r
    shift
    for ((r = 0; r < rounds; r++)); do
        start=$(now); (cd "$folder" && "$@" >/dev/null); end=$(now)
        if [ -z "$best_ns" ] || ((end - start < best_ns)); then best_ns=$((end - start)); fi
    done
    echo "$best_ns"
}
field() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

big="$work/big"
small="$work/small"
make_tree "$big" "$file_count" $((total_mb * 1024 * 1024))
make_tree "$small" "$file_count" $((file_count * 2048))
list_tree "$big"
list_tree "$small"
mapfile -t files < <(cut -c67- "$big/listing")
bytes=$(cd "$big/install" && du -cb "${files[@]}" | tail -1 | cut -f1)
largest=$(cd "$big/install" && du -b "${files[@]}" | sort -n | tail -1 | cut -f1)

# Warm the page cache, then the same files for everyone.
(cd "$big/install" && cat "${files[@]}" >/dev/null)
"$bench" "$big/listing" "$big" "$rounds" >"$work/big.out" 2>/dev/null
"$bench" "$small/listing" "$small" 1 >"$work/small.out" 2>/dev/null
ssl=$(best "$big/install" openssl dgst -sha256 "${files[@]}")
sum=$(best "$big/install" sha256sum "${files[@]}")
ours=$(field search_ns "$work/big.out")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.0f", ns / 1e6 }'; }
echo "installation: ${#files[@]} files, $bytes bytes, largest file $largest bytes; best of $rounds rounds (page cache warm)"
echo "search:              $(ms "$ours") ms"
echo "openssl dgst -sha256: $(ms "$ssl") ms"
echo "sha256sum:           $(ms "$sum") ms"
echo "ratio to openssl:    $(ratio "$ours" "$ssl")"
echo "ratio to sha256sum:  $(ratio "$ours" "$sum")"
echo "peak memory during the search, $((bytes / 1048576)) MB tree: $(field peak_kb "$work/big.out") kB (before: $(field rss_before_kb "$work/big.out") kB)"
echo "peak memory during the search, $(( file_count * 2 )) kB tree:  $(field peak_kb "$work/small.out") kB (before: $(field rss_before_kb "$work/small.out") kB)"
# Hashing on every core: the same bytes in files of one size (the tree above has half of them in
# its last file, which one thread reads alone), on all cores and on one.
even="$work/even"
mkdir -p "$even/install/updater"
for ((i = 0; i < file_count; i++)); do
    mkdir -p "$even/install/d$((i % 50))"
    head -c $((total_mb * 1024 * 1024 / file_count)) /dev/urandom >"$even/install/d$((i % 50))/f$i.bin"
done
list_tree "$even"
mapfile -t even_files < <(cut -c67- "$even/listing")
(cd "$even/install" && cat "${even_files[@]}" >/dev/null)
"$bench" "$even/listing" "$even" "$rounds" >"$work/even.out" 2>/dev/null
ssl_even=$(best "$even/install" openssl dgst -sha256 "${even_files[@]}")
ours_even=$(field search_ns "$work/even.out")
echo "files of one size:   search $(ms "$ours_even") ms, openssl $(ms "$ssl_even") ms, ratio $(ratio "$ours_even" "$ssl_even") on $(nproc) cores (target <= 0.30 on 15 cores)"
if command -v taskset >/dev/null; then
    taskset -c 0 "$bench" "$even/listing" "$even" "$rounds" >"$work/one.out" 2>/dev/null
    ssl_one=$(best "$even/install" taskset -c 0 openssl dgst -sha256 "${even_files[@]}")
    one=$(field search_ns "$work/one.out")
    echo "on one core:         search $(ms "$one") ms, openssl $(ms "$ssl_one") ms, ratio $(ratio "$one" "$ssl_one") (target <= 1.10)"
fi
rm -rf "$even"
"$here/scaling.sh" "$build"
