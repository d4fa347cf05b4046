#!/usr/bin/env bash
# Peak memory of installing one large file (default 400 MB) from its full payload and from a
# delta (1 KB changed), against the file's size, in one run: a local nginx serves both, the
# search fetches and stages the body, the writer puts it in place. Usage:
#   bench/install/run.sh [BUILD_DIR] [SIZE_MB] [http2]
# Target: the search's and the writing's peaks under 100 MB for either, whatever the file's size.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$src/bench/lib.sh"
build=${1:-$src/build-bench}
size_mb=${2:-400}
protocol=${3:-}

bench_require nginx openssl
bench_build "$build" kv_installbench
"$build/bench/kv_installbench" "$size_mb" $protocol
