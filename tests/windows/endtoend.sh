#!/usr/bin/env bash
# End to end on the Windows program: kv_update_builder builds the sample's update files, a local
# nginx serves them over HTTPS with a throw-away CA (KV_EXTRA_CA_BUNDLE), and the packed
# kv_updater_2_cli.exe, in the updater folder of an older sample installation, searches and
# installs them. Every installed file must equal the release byte for byte and carry its time.
# Then a file that another process holds open without delete sharing: the run names it in a red
# line, leaves it as it was and reports no success.
#   endtoend.sh <source folder> <Windows build folder> <tst_targetwrite_win.exe (holds a file)>
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
holder=$3
source "$source_dir/tools/lib/common.sh"
source "$source_dir/tools/lib/serve.sh"
wine=$(command -v wine64 || command -v wine)
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_endtoend.XXXXXX")
trap 'serve_stop "$work/server"; rm -rf "$work"' EXIT
chmod 755 "$work" # nginx's workers read the served files as another user
year=$(( $(date +%Y) + 1 ))

# The Linux builder makes the server's files: the Windows builder's suites do not finish under
# Wine 8, and the files are the same on both systems (the format suites check that).
step "kv_update_builder builds the sample's update files"
builder="$source_dir/build/bin/kv_update_builder"
if [ ! -x "$builder" ]; then
    cmake -S "$source_dir" -B "$source_dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$source_dir/build" -j "$(jobs_count)" --target kv_update_builder >/dev/null
fi
sed "s/year=\"[0-9]*\"/year=\"$year\"/" "$source_dir/examples/sample/builder.xml" > "$work/builder.xml"
(cd "$source_dir" && "$builder" --conf "$work/builder.xml" --target "$work/update" --archive "$work/offline.dat" \
    >"$work/builder.log" 2>&1) || { cat "$work/builder.log"; fail "kv_update_builder failed"; }
ls "$work/update/"*.bin >/dev/null || fail "no update files"

step "nginx serves them over HTTPS"
serve_start "$work/server"
mkdir -p "$SERVE_ROOT/kvb_update/$year"
cp "$work/update/"*.bin "$SERVE_ROOT/kvb_update/$year/"

step "an older sample installation with the packed updater below it"
install="$work/Kontovia"
mkdir -p "$install"
cp -rp "$source_dir/examples/sample/release/program/." "$install/"
cp -rp "$source_dir/examples/sample/release/docs/." "$install/"
printf 'alte Version\n' >> "$install/kontovia.exe"
printf 'alte Lizenz\n' > "$install/settings.ini"
zip=$(KV_WINDOWS_BUILD_DIR="$build_dir" "$source_dir/tools/package-windows" | tail -1)
unzip -q "$zip" -d "$work/unpacked"
cp -r "$work/unpacked/Kontovia/Updater" "$install/Updater"

step "kv_updater_2_cli.exe searches and installs"
status=0
(unset WINEPATH QT_PLUGIN_PATH
 KV_UPDATE_SERVER_HOST="127.0.0.1:$SERVE_PORT" KV_EXTRA_CA_BUNDLE="$(windows_path "$SERVE_CA")" \
    "$wine" "$install/Updater/kv_updater_2_cli.exe" --edition 3 --bit64 </dev/null >"$work/run.log" 2>&1) || status=$?
cat "$work/run.log"
[ "$status" = 0 ] || fail "kv_updater_2_cli.exe exited with $status"
grep -q "kvb_update/$year" "$SERVE_ROOT/../access.log" || fail "nothing was fetched from the server"

step "every file as released, with its modification time"
checked=0
while IFS= read -r -d '' released; do
    relative=${released#"$source_dir/examples/sample/release/"}
    relative=${relative#*/}
    installed="$install/$relative"
    cmp -s "$released" "$installed" || fail "$relative differs from the release"
    # The catalogue keeps whole seconds.
    want=$(stat -c %Y "$released"); got=$(stat -c %Y "$installed")
    [ "$want" = "$got" ] || fail "$relative: modification time $got, released $want"
    checked=$((checked + 1))
done < <(find "$source_dir/examples/sample/release" -type f -print0)
[ "$checked" -gt 0 ] || fail "no released file checked"
# The two files of the older release were the ones rewritten.
grep -q "kontovia.exe wurde geschrieben" "$work/run.log" && grep -q "settings.ini wurde geschrieben" "$work/run.log" ||
    fail "the changed files were not written"
echo "PASS: $checked files installed byte-exact with their times"

step "a file held open by another process"
printf 'alte Lizenz\n' > "$install/settings.ini"
sdk=$(sed -n 's/^KV_WINDOWS_SDK:PATH=//p' "$build_dir/CMakeCache.txt")
WINEPATH="$(windows_path "$sdk/bin")" "$wine" "$holder" --hold "$(windows_path "$install/settings.ini")" \
    "$(windows_path "$work/held")" </dev/null >/dev/null 2>&1 &
holder_pid=$!
for _ in $(seq 300); do [ -f "$work/held" ] && break; sleep 0.1; done
[ -f "$work/held" ] || fail "the holding process did not start"
status=0
(unset WINEPATH QT_PLUGIN_PATH
 KV_UPDATE_SERVER_HOST="127.0.0.1:$SERVE_PORT" KV_EXTRA_CA_BUNDLE="$(windows_path "$SERVE_CA")" \
    "$wine" "$install/Updater/kv_updater_2_cli.exe" --edition 3 --bit64 </dev/null >"$work/held.out" 2>"$work/held.err") ||
    status=$?
kill "$holder_pid" 2>/dev/null || true
wait "$holder_pid" 2>/dev/null || true
cat "$work/held.out" "$work/held.err"
[ "$status" = 1 ] || fail "the run with a held file exited with $status, not 1"
grep -q "settings.ini" "$work/held.err" || fail "no red line names the held file"
! grep -q "erfolgreich" "$work/held.out" || fail "the run with a held file reported success"
[ "$(cat "$install/settings.ini")" = "alte Lizenz" ] || fail "the held file was changed"
echo "PASS: the held file is named, unchanged, and the run not reported as success"
