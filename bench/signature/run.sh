#!/usr/bin/env bash
# What verifying a signed release costs each start-up (keys, statement, signature, release record),
# without the download of the statement itself. Usage:
#   bench/signature/run.sh [BUILD_DIR] [ROUNDS]
# Defaults: build-bench below the source tree, 2000 rounds. Target: median under 1 ms.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$src/bench/lib.sh"
build=${1:-$src/build-bench}
rounds=${2:-2000}

bench_require openssl
bench_build "$build" kv_signaturebench
work=$(mktemp -d "${TMPDIR:-/tmp}/kv_signaturebench.XXXXXX")
trap 'rm -rf "$work"' EXIT
openssl genpkey -algorithm ed25519 -out "$work/release.pem"
"$build/bench/kv_signaturebench" "$work/release.pem" "$rounds" >"$work/out"
field() { awk -v k="$1" '$1 == k { print $2 }' "$work/out"; }
echo "statement verification per start-up: first (cold) $(field first_us) us, median $(field median_us) us, worst $(field worst_us) us over $(field rounds) rounds (target < 1000 us)"
