#!/usr/bin/env bash
# One CDownloader::download per file from a local nginx, against curl fetching the same URLs in
# one invocation, measured in the same run; prints the times and their ratios. Usage:
#   bench/download/run.sh [BUILD_DIR] [ROUNDS]
# Defaults: build-bench below the source tree, best of 3 rounds.
# Targets: at most 2 x curl for 500 small files, at most 1.2 x curl for 5 files of 20 MB.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$src/bench/lib.sh"
build=${1:-$src/build-bench}
rounds=${2:-3}

bench_require curl openssl /usr/sbin/nginx
bench_build "$build" kv_downloadbench
"$build/bench/kv_downloadbench" "$rounds"
