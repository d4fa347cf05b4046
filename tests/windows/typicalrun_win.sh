#!/usr/bin/env bash
# Serves the sample release from a local nginx over HTTPS, prepares an older sample installation
# with the packed updater below it, runs tst_typicalrun_win (the window under Wine, German locale)
# and checks the installed files against the release, bytes and modification times.
#   typicalrun_win.sh <source folder> <Windows build folder> <wine-run> <sdk> <tst_typicalrun_win.exe> [screenshot.png]
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
wine_run=$3 sdk=$4 program=$5 screenshot=${6:-}
source "$source_dir/tools/lib/common.sh"
source "$source_dir/tools/lib/serve.sh"
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_typicalrun.XXXXXX")
trap 'serve_stop "$work/server"; rm -rf "$work"' EXIT
chmod 755 "$work" # nginx's workers read the served files as another user
year=$(( $(date +%Y) + 1 ))

# The Linux builder makes the server's files (see endtoend.sh).
builder="$source_dir/build/bin/kv_update_builder"
if [ ! -x "$builder" ]; then
    cmake -S "$source_dir" -B "$source_dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$source_dir/build" -j "$(jobs_count)" --target kv_update_builder >/dev/null
fi
sed "s/year=\"[0-9]*\"/year=\"$year\"/" "$source_dir/examples/sample/builder.xml" > "$work/builder.xml"
(cd "$source_dir" && "$builder" --conf "$work/builder.xml" --target "$work/update" --archive "$work/offline.dat" \
    >"$work/builder.log" 2>&1) || { cat "$work/builder.log"; fail "kv_update_builder failed"; }
serve_start "$work/server"
mkdir -p "$SERVE_ROOT/kvb_update/$year"
cp "$work/update/"*.bin "$SERVE_ROOT/kvb_update/$year/"

install="$work/install"
mkdir -p "$install"
cp -rp "$source_dir/examples/sample/release/program/." "$install/"
cp -rp "$source_dir/examples/sample/release/docs/." "$install/"
printf 'alte Version\n' >> "$install/kontovia.exe"
printf 'alte Lizenz\n' > "$install/settings.ini"
zip=$(KV_WINDOWS_BUILD_DIR="$build_dir" "$source_dir/tools/package-windows" --test-build | tail -1)
unzip -q "$zip" -d "$work/unpacked"
cp -r "$work/unpacked/Kontovia/Updater" "$install/Updater"

shot=
[ -z "$screenshot" ] || shot=$(windows_path "$(realpath -m "$screenshot")")
LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 KV_TEST_ROOT="$(windows_path "$work")" KV_TEST_SERVER="127.0.0.1:$SERVE_PORT" \
    KV_EXTRA_CA_BUNDLE="$(windows_path "$SERVE_CA")" KV_TEST_SCREENSHOT="$shot" "$wine_run" "$sdk" "$program"

while IFS= read -r -d '' released; do
    relative=${released#"$source_dir/examples/sample/release/"}
    relative=${relative#*/}
    cmp -s "$released" "$install/$relative" || fail "$relative differs from the release"
    [ "$(stat -c %Y "$released")" = "$(stat -c %Y "$install/$relative")" ] || fail "$relative: modification time"
done < <(find "$source_dir/examples/sample/release" -type f -print0)
echo "PASS: the window installed the release byte-exact with its times"
