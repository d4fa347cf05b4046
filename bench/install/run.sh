#!/usr/bin/env bash
# Peak memory of installing one large file (default 400 MB) from its full payload and from a
# delta (1 KB changed), against the file's size, in one run: a local nginx serves both, the
# search fetches and stages the body, the writer puts it in place. Usage:
#   bench/install/run.sh [BUILD_DIR] [SIZE_MB] [http1|http2] [PART_MIB]
# PART_MIB: the size of the parts a large body comes in over HTTP/2 (default the updater's, 8;
# 0: the whole body in one request, as before parts). Besides the peaks it prints the requests
# for the payload or delta and the search's time.
# Target: the search's and the writing's peaks under 100 MB for either, whatever the file's size.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$src/bench/lib.sh"
build=${1:-$src/build-bench}
size_mb=${2:-400}
protocol=${3:-http1}
part_mib=${4:-}

bench_require nginx openssl
bench_build "$build" kv_installbench
"$build/bench/kv_installbench" "$size_mb" "$protocol" $part_mib
