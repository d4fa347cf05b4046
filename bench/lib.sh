# Shared by the bench/*/run.sh scripts; expects $src (the source tree) to be set.

# Fails with a message naming the first missing command.
bench_require() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
    done
}

# bench_build BUILD_DIR TARGET...: configures BUILD_DIR once (RelWithDebInfo) and builds the targets.
bench_build() {
    local build=$1
    shift
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    cmake --build "$build" --target "$@" -j"$(nproc)" >/dev/null
}
