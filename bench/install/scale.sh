#!/usr/bin/env bash
# An update at scale, end to end: an installation of ENTRIES files of 2.5 KB in 500 folders, of
# which CHANGED got a few new bytes each in the new release (built with --previous; their deltas
# save less than 8 KiB each, so the updater takes their full payloads), installed by `kv_updater_2_cli` (the whole process: start, catalogue, search,
# fetch, staging, writing) from a local nginx over HTTP/2. Baseline in the same run, interleaved:
# `find | xargs -0 -P CORES sha256sum` over the installation plus
# `curl --http2 --parallel --parallel-max 100` of the same URLs the updater fetched (from nginx's
# log). Each ratio is the median of ROUNDS rounds; between rounds the installation is copied back
# and synced (not timed). Also the updater's peak resident size, and the load average.
# Usage: bench/install/scale.sh [BUILD_DIR] [ROUNDS] [ENTRIES] [CHANGED]
# Defaults: build-bench below the source tree, 3 rounds, 100000 entries, 20000 changed.
# The two releases are built once into ${KV_BENCH_CACHE:-~/.cache/kv_bench_scale}/ENTRIES-CHANGED.
# KV_BENCH_WRAP: a command the updater runs under (e.g. "perf record -g -o FILE").
# Target (15 cores): at most 8 x the baseline; peak memory at most 171 MB.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$src/bench/lib.sh"
source "$src/tools/lib/serve.sh"
build=${1:-$src/build-bench}
rounds=${2:-3}
entries=${3:-100000}
changed=${4:-20000}
cores=$(nproc)

bench_require nginx openssl curl sha256sum xargs split python3 /usr/bin/time
# The updater trusts the bench's release key from the environment: a build for tests.
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TRUSTED_KEYS_FROM_ENVIRONMENT=ON >/dev/null
fi
grep -q 'KV_TRUSTED_KEYS_FROM_ENVIRONMENT:BOOL=ON' "$build/CMakeCache.txt" \
    || { echo "$build is not configured with -DKV_TRUSTED_KEYS_FROM_ENVIRONMENT=ON" >&2; exit 1; }
bench_build "$build" kv_update_builder kv_updater_2_cli

cache=${KV_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kv_bench_scale}/$entries-$changed-$(($(date +%Y) + 1))
work=$(mktemp -d "${TMPDIR:-/tmp}/kv_installscale.XXXXXX")
chmod 755 "$work" # nginx's workers run as another user
trap 'serve_stop "$work/server"; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$XDG_CONFIG_HOME"
die() { echo "$*" >&2; exit 1; }

# The updater looks for next year's folder first.
year=$(($(date +%Y) + 1))
if [ ! -f "$cache/complete" ]; then
    rm -rf "$cache"
    mkdir -p "$cache"
    # The old tree; the new one shares every body but CHANGED, each of those with 64 new bytes.
    python3 - "$cache" "$entries" "$changed" <<'PY'
import os, random, sys
cache, entries, changed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(35)
per = (entries + 499) // 500
step = max(1, entries // changed)
count = 0
for index in range(entries):
    relative = f"d{index // per:03d}/f{index % per:05d}.dat"
    body = rng.randbytes(2560)
    for tree in ("old", "new"):
        if tree == "new" and index % step == 0 and count < changed:
            at = rng.randrange(0, 2560 - 64)
            body = body[:at] + rng.randbytes(64) + body[at + 64:]
            count += 1
        path = os.path.join(cache, tree, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(body)
PY
    openssl genpkey -algorithm ed25519 -out "$cache/release.pem"
    for release in old new; do
        cat >"$cache/$release.xml" <<XML
<updater_document trgdir="unused" year="$year" version="$year.1">
  <main_info os="">Kontovia $year</main_info>
  <group name="Kontovia" version="$year.1" type="exec" subtype="3" os="" bit64="0" srcdir="$cache/$release"/>
</updater_document>
XML
    done
    "$build/bin/kv_update_builder" --conf "$cache/old.xml" --target "$cache/release-old" --no-archive \
        --sign-key "$cache/release.pem" >"$cache/old.log" 2>&1 || die "release 1 did not build ($cache/old.log)"
    "$build/bin/kv_update_builder" --conf "$cache/new.xml" --target "$cache/release-new" --no-archive \
        --previous "$cache/release-old" --sign-key "$cache/release.pem" >"$cache/new.log" 2>&1 \
        || die "release 2 did not build ($cache/new.log)"
    touch "$cache/complete"
fi
public_key=$(openssl pkey -in "$cache/release.pem" -pubout -outform DER | tail -c 32 | base64)

SERVE_HTTP2=1 serve_start "$work/server"
mkdir -p "$SERVE_ROOT/kvb_update/$year"
# Hard links: 100,000 names are too many for one command line, and copies would take seconds.
find "$cache/release-new" -maxdepth 1 \( -name '*.bin' -o -name info_v2.sig \) -print0 \
    | xargs -0 cp -l -t "$SERVE_ROOT/kvb_update/$year/"

pristine="$work/pristine"
install="$work/install"
mkdir -p "$pristine/updater"
cp -a "$cache/old/." "$pristine/"
cp "$build/bin/kv_updater_2_cli" "$pristine/updater/"
printf '%s\r\n3\r\n1\r\n0\r\n0' $((year - 1)) >"$pristine/versioninfo.dat"

now() { date +%s%N; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.2f", ns / 1e9 }'; }

reset_installation() {
    rm -rf "$install"
    cp -a "$pristine" "$install"
    (cd "$install" && find . -type f -print0 | xargs -0 cat >/dev/null)
    sync
}
update() { # prints "<nanoseconds> <peak KB>"; the run must install
    local start end code=0
    : >"$work/server/access.log"
    start=$(now)
    KV_UPDATE_SERVER_HOST="127.0.0.1:$SERVE_PORT" KV_EXTRA_CA_BUNDLE="$SERVE_CA" KV_TRUSTED_KEYS="$public_key" \
        /usr/bin/time -f %M -o "$work/peak" ${KV_BENCH_WRAP:-} "$install/updater/kv_updater_2_cli" --quiet >"$work/update.out" 2>&1 || code=$?
    end=$(now)
    [ "$code" = 0 ] || { tail -5 "$work/update.out" >&2; die "kv_updater_2_cli ended with $code, not 0 (installed)"; }
    echo "$((end - start)) $(cat "$work/peak")"
}
baseline() { # prints nanoseconds: hashing the installation, then fetching what the updater fetched
    local start end
    start=$(now)
    (cd "$install" && find . -type f -print0 | xargs -0 -P "$cores" sha256sum >/dev/null)
    curl -s --http2 --parallel --parallel-max 100 --cacert "$SERVE_CA" -K "$work/curl.conf" >/dev/null 2>&1
    end=$(now)
    echo $((end - start))
}

times=() peaks=() bases=() ratios=() loads=()
for ((r = 0; r < rounds; r++)); do
    reset_installation
    loads+=("$(cut -d' ' -f1 /proc/loadavg)")
    read -r ns peak < <(update)
    if ((r == 0)); then
        awk '{ print $7 }' "$work/server/access.log" \
            | awk -v base="https://127.0.0.1:$SERVE_PORT" '{ printf "url = \"%s%s\"\noutput = \"/dev/null\"\n", base, $1 }' \
            >"$work/curl.conf"
        urls=$(grep -c '^url' "$work/curl.conf")
    fi
    times+=("$ns") peaks+=("$peak")
    reset_installation
    bases+=("$(baseline)")
done
for ((r = 0; r < rounds; r++)); do ratios+=("$(ratio "${times[r]}" "${bases[r]}")"); done
echo "$cores cores; $entries entries, $changed changed; $urls URLs; median of $rounds interleaved rounds" \
     "(ratios per round: ${ratios[*]}; load average at each round's start: ${loads[*]})"
echo "kv_updater_2_cli: $(seconds "$(median "${times[@]}")") s, baseline (xargs -P $cores sha256sum +" \
     "curl --http2 --parallel-max 100): $(seconds "$(median "${bases[@]}")") s, ratio $(median "${ratios[@]}") (target <= 8)"
echo "peak resident size: $(awk -v kb="$(median "${peaks[@]}")" 'BEGIN { printf "%.0f", kb / 1024 }') MB (target <= 171 MB)"
