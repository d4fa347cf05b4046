#!/usr/bin/env bash
# End to end on the Windows programs: kv_update_builder.exe builds the sample's update files, a local
# nginx serves them over HTTPS with a throw-away CA (KV_EXTRA_CA_BUNDLE), and the packed
# kv_updater_2_cli.exe, in the updater folder of an older sample installation, searches and
# installs them. Every installed file must equal the release byte for byte and carry its time.
# Then a file that another process holds open without delete sharing: the run names it in a red
# line, leaves it as it was and reports no success. Then shortcuts made by the shell at a release's
# names, in an installation reached through a link. Last, an installation of one release updated
# to the next: its changed module rebuilt from a delta, with no full payload fetched.
#   endtoend.sh <source folder> <Windows build folder> <tst_targetwrite_win.exe (holds a file, makes shortcuts)>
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

step "kv_update_builder.exe builds the sample's update files"
sdk=$(sed -n 's/^KV_WINDOWS_SDK:PATH=//p' "$build_dir/CMakeCache.txt")
sed "s/year=\"[0-9]*\"/year=\"$year\"/" "$source_dir/examples/sample/builder.xml" > "$work/builder.xml"
# It must also end on its own once it has written everything (it once hung in its exit).
(cd "$source_dir" && timeout 300 "$source_dir/tools/lib/wine-run" "$sdk" "$build_dir/bin/kv_update_builder.exe" \
    --conf "$(windows_path "$work/builder.xml")" --target "$(windows_path "$work/update")" \
    --archive "$(windows_path "$work/offline.dat")" >"$work/builder.log" 2>&1) ||
    { status=$?; cat "$work/builder.log"; fail "kv_update_builder.exe failed or did not end (status $status)"; }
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
zip=$(KV_WINDOWS_BUILD_DIR="$build_dir" "$source_dir/tools/package-windows" --test-build | tail -1)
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

step "shortcuts at the release's names"
# The release brings kontovia.exe and a shortcut, Verknuepfung.lnk. Each installation holds a
# shortcut of that name made through IShellLinkW, one leading to kontovia.exe beside it, one to a
# file outside; Qt 5 takes a shortcut for a link, but it is an ordinary file and is replaced as one.
# The second installation is run through a link to it, as through a junction.
shortcuts="$work/shortcuts"
mkdir -p "$shortcuts/release" "$shortcuts/outside"
make_shortcut() {
    WINEPATH="$(windows_path "$sdk/bin")" "$wine" "$holder" --shortcut "$(windows_path "$1")" "$(windows_path "$2")" \
        </dev/null >/dev/null 2>&1 && [ -s "$1" ] || fail "no shortcut made at $1"
}
printf 'Kontovia mit Verknuepfung\n' > "$shortcuts/release/kontovia.exe"
make_shortcut "$shortcuts/release/Verknuepfung.lnk" "$shortcuts/release/kontovia.exe"
printf 'ausserhalb\n' > "$shortcuts/outside/notiz.txt"
cat > "$shortcuts/builder.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<updater_document trgdir="$(windows_path "$shortcuts/update")" year="$year" version="$year.1">
  <group name="Kontovia" version="$year.1" type="" srcdir="$(windows_path "$shortcuts/release")"/>
</updater_document>
XML
timeout 300 "$source_dir/tools/lib/wine-run" "$sdk" "$build_dir/bin/kv_update_builder.exe" \
    --conf "$(windows_path "$shortcuts/builder.xml")" --no-archive >"$shortcuts/builder.log" 2>&1 ||
    { cat "$shortcuts/builder.log"; fail "the release with a shortcut did not build"; }
rm -rf "$SERVE_ROOT/kvb_update/$year"
mkdir -p "$SERVE_ROOT/kvb_update/$year"
cp "$shortcuts/update/"*.bin "$SERVE_ROOT/kvb_update/$year/"
for row in sibling outside; do
    installed="$shortcuts/$row"
    mkdir -p "$installed"
    cp -r "$work/unpacked/Kontovia/Updater" "$installed/Updater"
    printf 'alte Version\n' > "$installed/kontovia.exe"
    if [ "$row" = sibling ]; then
        make_shortcut "$installed/Verknuepfung.lnk" "$installed/kontovia.exe"
        run_from="$installed"
    else
        make_shortcut "$installed/Verknuepfung.lnk" "$shortcuts/outside/notiz.txt"
        ln -s "$row" "$shortcuts/linked-$row"
        run_from="$shortcuts/linked-$row"
    fi
    status=0
    (unset WINEPATH QT_PLUGIN_PATH
     KV_UPDATE_SERVER_HOST="127.0.0.1:$SERVE_PORT" KV_EXTRA_CA_BUNDLE="$(windows_path "$SERVE_CA")" \
        "$wine" "$run_from/Updater/kv_updater_2_cli.exe" </dev/null >"$shortcuts/run-$row.log" 2>&1) || status=$?
    cat "$shortcuts/run-$row.log"
    [ "$status" = 0 ] || fail "the shortcut to $row: exited with $status"
    for name in kontovia.exe Verknuepfung.lnk; do
        [ -f "$installed/$name" ] && [ ! -L "$installed/$name" ] || fail "the shortcut to $row: $name is no file"
        cmp -s "$shortcuts/release/$name" "$installed/$name" || fail "the shortcut to $row: $name differs from the release"
    done
    [ "$(cat "$shortcuts/outside/notiz.txt")" = ausserhalb ] || fail "the shortcut to $row: the file outside was changed"
    ! grep -q "Verknüpfung" "$shortcuts/run-$row.log" || fail "the shortcut to $row was taken for a link"
done
echo "PASS: a release with a shortcut installs byte-exact over shortcuts, through a linked installation too"

step "a delta from the installed body"
# Release A holds a module of noise; release B the same with a few bytes changed, built with
# --previous A. An installation of A takes B's module from the delta and fetches no full payload.
mkdir -p "$work/delta/a" "$work/delta/b"
head -c 262144 /dev/urandom > "$work/delta/a/modul.dll"
cp "$work/delta/a/modul.dll" "$work/delta/b/modul.dll"
printf 'geaendert' | dd of="$work/delta/b/modul.dll" bs=1 seek=100000 conv=notrunc 2>/dev/null
touch -d '2026-03-01 10:00:00' "$work/delta/b/modul.dll"
for side in a b; do
    cat > "$work/delta/$side.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<updater_document trgdir="$(windows_path "$work/delta/update-$side")" year="$year" version="$year.1">
  <group name="Module" version="$year.1" type="" srcdir="$(windows_path "$work/delta/$side")"/>
</updater_document>
XML
done
build_delta_release() {
    timeout 300 "$source_dir/tools/lib/wine-run" "$sdk" "$build_dir/bin/kv_update_builder.exe" --conf "$(windows_path "$work/delta/$1.xml")" \
        --no-archive "${@:2}" >"$work/delta/$1.log" 2>&1 || { cat "$work/delta/$1.log"; fail "release $1 did not build"; }
}
build_delta_release a
build_delta_release b --previous "$(windows_path "$work/delta/update-a")"
new_sha=$(sha256sum "$work/delta/b/modul.dll" | cut -d' ' -f1)
ls "$work/delta/update-b/$new_sha.from."*.bin >/dev/null 2>&1 || fail "the builder wrote no delta for the module"
delta_install="$work/DeltaInstall"
mkdir -p "$delta_install"
cp -r "$work/unpacked/Kontovia/Updater" "$delta_install/Updater"
run_delta_install() {
    rm -rf "$SERVE_ROOT/kvb_update/$year"
    mkdir -p "$SERVE_ROOT/kvb_update/$year"
    cp "$work/delta/update-$1/"*.bin "$SERVE_ROOT/kvb_update/$year/"
    logged=$(wc -l < "$work/server/access.log")
    status=0
    (unset WINEPATH QT_PLUGIN_PATH
     KV_UPDATE_SERVER_HOST="127.0.0.1:$SERVE_PORT" KV_EXTRA_CA_BUNDLE="$(windows_path "$SERVE_CA")" \
        "$wine" "$delta_install/Updater/kv_updater_2_cli.exe" </dev/null >"$work/delta/run-$1.log" 2>&1) || status=$?
    cat "$work/delta/run-$1.log"
    [ "$status" = 0 ] || fail "installing release $1 exited with $status"
    tail -n +"$((logged + 1))" "$work/server/access.log" > "$work/delta/requests-$1.log"
}
run_delta_install a
cmp -s "$work/delta/a/modul.dll" "$delta_install/modul.dll" || fail "release A's module was not installed"
run_delta_install b
cmp -s "$work/delta/b/modul.dll" "$delta_install/modul.dll" || fail "release B's module differs from the release"
[ "$(stat -c %Y "$delta_install/modul.dll")" = "$(stat -c %Y "$work/delta/b/modul.dll")" ] ||
    fail "release B's module does not carry its time"
grep -q "/$new_sha\.from\." "$work/delta/requests-b.log" || fail "the delta was not fetched"
! grep -q "/$new_sha\.bin" "$work/delta/requests-b.log" || fail "the full payload was fetched beside the delta"
echo "PASS: the module was rebuilt from its delta, with no full payload fetched"

step "a file whose full path is longer than 300 characters"
# Wine does not enforce MAX_PATH, but takes the extended-length paths that the updater hands to its
# own Win32 calls as Windows does, resolving nothing behind "\\?\".
deep_install="$work/DeepInstall"
relative=Vorlagen
while [ ${#relative} -le $((300 - ${#deep_install})) ]; do relative="$relative/Unterordner mit einem langen Namen"; done
relative="$relative/Größe ä.txt"
full=$(windows_path "$deep_install/$relative")
echo "installed path: ${#full} characters"
[ ${#full} -gt 300 ] || fail "the deep path has only ${#full} characters"
mkdir -p "$work/deep/tree/$(dirname "$relative")"
printf 'tief unten\n' > "$work/deep/tree/$relative"
touch -d '2026-03-02 11:00:00' "$work/deep/tree/$relative"
cat > "$work/deep/builder.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<updater_document trgdir="$(windows_path "$work/deep/update")" year="$year" version="$year.1">
  <group name="Vorlagen" version="$year.1" type="" srcdir="$(windows_path "$work/deep/tree")"/>
</updater_document>
XML
timeout 300 "$source_dir/tools/lib/wine-run" "$sdk" "$build_dir/bin/kv_update_builder.exe" \
    --conf "$(windows_path "$work/deep/builder.xml")" --no-archive >"$work/deep/builder.log" 2>&1 ||
    { cat "$work/deep/builder.log"; fail "the release with the deep file did not build"; }
rm -rf "$SERVE_ROOT/kvb_update/$year"
mkdir -p "$SERVE_ROOT/kvb_update/$year" "$deep_install"
cp "$work/deep/update/"*.bin "$SERVE_ROOT/kvb_update/$year/"
cp -r "$work/unpacked/Kontovia/Updater" "$deep_install/Updater"
run_deep() { # <expected exit status> [WINEDEBUG channels]
    status=0
    (unset WINEPATH QT_PLUGIN_PATH
     WINEDEBUG=${2:--all} KV_UPDATE_SERVER_HOST="127.0.0.1:$SERVE_PORT" KV_EXTRA_CA_BUNDLE="$(windows_path "$SERVE_CA")" \
        "$wine" "$deep_install/Updater/kv_updater_2_cli.exe" </dev/null >"$work/deep/run.log" 2>&1) || status=$?
    grep -v '^[0-9a-f]*:trace:' "$work/deep/run.log" || true
    [ "$status" = "$1" ] || fail "the run with the deep file exited with $status, not $1"
}
# Wine's file trace shows the path each Win32 file function got: every one below the installation
# must carry the extended-length prefix (Qt's own calls do as well).
run_deep 0 trace+file
unprefixed=$(grep -E '^[0-9a-f]*:trace:file:(CreateFileW|CreateDirectoryW|GetFileAttributesW|GetFileAttributesExW|SetFileAttributesW|MoveFileWithProgressW|FindFirstFileExW|DeleteFileW|RemoveDirectoryW) ' \
    "$work/deep/run.log" | grep 'DeepInstall' | grep -v -E ':trace:file:[A-Za-z]+ \(?L"\\\\\\\\\?\\\\' || true)
[ -z "$unprefixed" ] || { echo "$unprefixed" | cut -c1-300; fail "Win32 file functions got paths without the \\\\?\\ prefix"; }
grep -q 'trace:file:CreateDirectoryW L".*DeepInstall' "$work/deep/run.log" || fail "the file trace shows no folder made"
cmp -s "$work/deep/tree/$relative" "$deep_install/$relative" || fail "the deep file was not installed as released"
[ "$(stat -c %Y "$deep_install/$relative")" = "$(stat -c %Y "$work/deep/tree/$relative")" ] ||
    fail "the deep file does not carry its time"
# The next run reads it back (hash and times) and finds it current.
run_deep 10
echo "PASS: a file at ${#full} characters installed byte-exact with its time, and found current"
