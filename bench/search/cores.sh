#!/usr/bin/env bash
# The search over a current installation against the same hashing spread over every usable core
# by xargs, in the same run, each ratio the median of ROUNDS interleaved rounds (page cache warm):
#  - 1 GiB in 1,024 files of one size: the window's search against `xargs -P CORES -n 8 openssl dgst
#    -sha256`, and on one core (taskset -c 0) against one `openssl dgst -sha256` of every file;
#  - `kv_updater_2_cli --check` (the whole process: start, catalogue, search) of 100,000 files of
#    2.5 KB in 500 folders against `find | xargs -0 -P CORES sha256sum`.
# Usage: bench/search/cores.sh [BUILD_DIR] [ROUNDS] [TOTAL_MB] [FILES] [SMALL_FILES]
# Defaults: build-bench below the source tree, 3 rounds, 1024 MB in 1024 files, 100000 small files.
# Targets (15 cores): search / xargs openssl at most 1.3, on one core at most 1.1;
# --check / xargs sha256sum at most 3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$src/bench/lib.sh"
build=${1:-$src/build-bench}
rounds=${2:-3}
total_mb=${3:-1024}
file_count=${4:-1024}
small_count=${5:-100000}
cores=$(nproc)

bench_require sha256sum openssl xargs split taskset
bench_build "$build" kv_searchbench kv_updater_2_cli
bench="$build/bench/kv_searchbench"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_searchcores.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The command-line updater keeps its settings below the home folder: a fresh one for the run.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$XDG_CONFIG_HOME"

# make_tree ROOT FILES BYTES_EACH: FILES files of BYTES_EACH bytes, spread over up to 500 folders
# below ROOT/install, with the listing ROOT/listing (sha256sum's, paths relative to the installation).
make_tree() {
    local install="$1/install" left=$2 each=$3 per n d=0
    per=$((($2 + 499) / 500))
    mkdir -p "$install/updater"
    while ((left > 0)); do
        n=$((left < per ? left : per))
        mkdir -p "$install/d$d"
        head -c $((each * n)) /dev/urandom | split -b "$each" -a 5 -d - "$install/d$d/f"
        left=$((left - n)) d=$((d + 1))
    done
    (cd "$install" && find . -type f -print0 | LC_ALL=C sort -z | sed -z 's|^\./||' \
        | xargs -0 -P "$cores" -n 1000 sha256sum | LC_ALL=C sort -k 2) >"$1/listing"
    (cd "$install" && find . -type f -print0 | xargs -0 cat >/dev/null)
}

now() { date +%s%N; }
timed() { local start end; start=$(now); "$@" >/dev/null; end=$(now); echo $((end - start)); }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.0f", ns / 1e6 }'; }
field() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

search_ns() { # the window's search, one round
    "$@" "$bench" "$big/listing" "$big" 1 >"$work/search.out" 2>"$work/search.err" \
        || { cat "$work/search.err" >&2; exit 1; }
    field search_ns "$work/search.out"
}
openssl_parallel() { (cd "$big/install" && find . -type f -print0 | xargs -0 -P "$cores" -n 8 openssl dgst -sha256); }
openssl_one() { (cd "$big/install" && find . -type f -print0 | taskset -c 0 xargs -0 -n 100000 openssl dgst -sha256); }
sha256sum_parallel() { (cd "$small/install" && find . -type f -print0 | xargs -0 -P "$cores" sha256sum); }
check() {
    local code=0
    "$small/install/updater/kv_updater_2_cli" --offline "$small/bench.dat" --check --quiet || code=$?
    [ "$code" = 10 ] || { echo "kv_updater_2_cli --check ended with $code, not 10 (all current)" >&2; exit 1; }
}

big="$work/big"
small="$work/small"
make_tree "$big" "$file_count" $((total_mb * 1048576 / file_count))
make_tree "$small" "$small_count" 2560
"$bench" --archive "$small/listing" "$small" >/dev/null 2>&1 || { echo "cannot write the archive" >&2; exit 1; }
cp "$build/bin/kv_updater_2_cli" "$small/install/updater/"

search=() ssl=() one=() ssl_one=() checks=() sums=()
for ((r = 0; r < rounds; r++)); do
    search+=("$(search_ns)")
    ssl+=("$(timed openssl_parallel)")
    one+=("$(search_ns taskset -c 0)")
    ssl_one+=("$(timed openssl_one)")
    checks+=("$(timed check)")
    sums+=("$(timed sha256sum_parallel)")
done
for ((r = 0; r < rounds; r++)); do
    rs+=("$(ratio "${search[r]}" "${ssl[r]}")")
    ro+=("$(ratio "${one[r]}" "${ssl_one[r]}")")
    rc+=("$(ratio "${checks[r]}" "${sums[r]}")")
done
echo "$cores usable cores; median of $rounds interleaved rounds (ratios per round: ${rs[*]} | ${ro[*]} | ${rc[*]})"
echo "search, $file_count files of $total_mb MB: $(ms "$(median "${search[@]}")") ms," \
     "xargs -P $cores openssl: $(ms "$(median "${ssl[@]}")") ms, ratio $(median "${rs[@]}") (target <= 1.3)"
echo "on one core: search $(ms "$(median "${one[@]}")") ms, openssl $(ms "$(median "${ssl_one[@]}")") ms," \
     "ratio $(median "${ro[@]}") (target <= 1.1)"
echo "--check, $small_count files of 2.5 KB: $(ms "$(median "${checks[@]}")") ms," \
     "xargs -P $cores sha256sum: $(ms "$(median "${sums[@]}")") ms, ratio $(median "${rc[@]}") (target <= 3)"
