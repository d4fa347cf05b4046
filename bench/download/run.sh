#!/usr/bin/env bash
# One CDownloader::download per file from a local nginx, against curl fetching the same URLs in
# one invocation, measured in the same run; prints the times and their ratios. Usage:
#   bench/download/run.sh [BUILD_DIR] [ROUNDS]
# Defaults: build-bench below the source tree, best of 3 rounds.
# Targets: at most 2 x curl for 500 small files, at most 1.2 x curl for 5 files of 20 MB.
#
# Latency mode: the search itself (runSearch on a catalogue whose files are all missing) fetching
# its payloads through a relay that delays each direction by DELAY_MS (20) ms, against
# curl --parallel through the same relay (curl's default 50 transfers: 50 connections over
# HTTP/1.1, and --parallel-max 6 as a browser keeps them; multiplexed over HTTP/2), with nginx
# serving HTTP/1.1 and then HTTP/2; medians of the rounds, curl and the search interleaved; also
# the rise of the search's peak memory for 100 and 500 small files and 5 large ones, and one file
# fetched by a process of its own with the extra CA bundle set, against curl started for it.
#   bench/download/run.sh --latency [BUILD_DIR] [ROUNDS] [LIFETIME_S] [DELAY_MS]
# Defaults as above; the relay stops after LIFETIME_S (900) seconds, which ends the run at the latest.
# Targets: 500 files of 4 KB at most 1.5 x curl at a 40 ms round trip and 1.3 x at 100 ms
# (DELAY_MS 50) over HTTP/2, at most 2 x curl's 50 connections over HTTP/1.1; at most 1.3 x curl
# for 5 files of 20 MB; peak memory not growing with the number of files.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$src/bench/lib.sh"
latency=0
if [ "${1:-}" = --latency ]; then
    latency=1
    shift
fi
build=${1:-$src/build-bench}
rounds=${2:-3}

bench_require curl openssl /usr/sbin/nginx
if [ "$latency" = 1 ]; then
    bench_build "$build" kv_latencybench
    "$build/bench/kv_latencybench" "$rounds" "${3:-900}" "${4:-20}"
    exit
fi
bench_build "$build" kv_downloadbench
"$build/bench/kv_downloadbench" "$rounds"
