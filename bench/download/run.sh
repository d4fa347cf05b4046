#!/usr/bin/env bash
# One CDownloader::download per file from a local nginx, against curl fetching the same URLs in
# one invocation, measured in the same run; prints the times and their ratios. Usage:
#   bench/download/run.sh [BUILD_DIR] [ROUNDS]
# Defaults: build-bench below the source tree, best of 3 rounds.
# Targets: at most 2 x curl for 500 small files, at most 1.2 x curl for 5 files of 20 MB.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build=${1:-$src/build-bench}
rounds=${2:-3}

for tool in curl openssl /usr/sbin/nginx; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target kv_downloadbench -j"$(nproc)" >/dev/null
"$build/bench/kv_downloadbench" "$rounds"
