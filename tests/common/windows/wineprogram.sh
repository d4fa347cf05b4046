# Sourced by the scripts that cross-build a Qt-free Windows test program and run it under Wine,
# headless, in a throw-away Wine prefix. They exit 77 (skipped) when a tool is missing.
#   build_windows_program <program.exe> <source>...   static run time, warnings are errors
#   start_wine_prefix                                 a new prefix, removed when the script ends
# Afterwards "$wine" runs a program in that prefix.

compiler=$(command -v x86_64-w64-mingw32-g++ || true)
wine=$(command -v wine64 || command -v wine || true)
if [ -z "$compiler" ] || [ -z "$wine" ]; then
    echo "SKIPPED: needs the Windows cross compiler (g++-mingw-w64-x86-64) and Wine (wine64 / wine);" \
         "tools/test installs both"
    exit 77
fi

build_windows_program() {
    local program=$1
    shift
    mkdir -p "$(dirname "$program")"
    # Static run time: the prefix then needs no MinGW libraries beside the program.
    "$compiler" -std=c++17 -municode -static -O1 -Wall -Wextra -Werror -I"$source_dir" "$@" -o "$program"
}

start_wine_prefix() {
    prefix=$(mktemp -d "${TMPDIR:-/tmp}/kv_wineprefix.XXXXXX")
    export WINEPREFIX="$prefix" WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    trap 'WINEDEBUG=-all wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
    # Without a display Wine creates no windows; its null graphics driver gives real (never shown) ones.
    WINEDEBUG=-all "$wine" wineboot -i >/dev/null 2>&1
    WINEDEBUG=-all "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    WINEDEBUG=-all wineserver -w
}
