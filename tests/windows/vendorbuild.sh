#!/usr/bin/env bash
# The vendor's settings, built in and checked at packing. tools/package-windows refuses the test
# build without --test-build and a settings file it cannot read; with a settings file (a release
# key made here, the local nginx as the update server, its throw-away CA as the extra CA) it makes
# a release build of its own, prints what it trusts and where it looks, refuses it while no key is
# given, and packs kv_updater_2-win64.zip. That zip's kv_updater_2_cli.exe, run with none of the
# KV_* variables, then installs a release signed with the key from nginx over HTTPS, and refuses an
# unsigned one even when the environment names a key.
#   vendorbuild.sh <source folder> <Windows build folder (the test build)>
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
source "$source_dir/tools/lib/common.sh"
source "$source_dir/tools/lib/serve.sh"
wine=$(command -v wine64 || command -v wine)
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
fail() { echo "FAIL: $*"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_vendorbuild.XXXXXX")
trap 'serve_stop "$work/server"; rm -rf "$work"' EXIT
chmod 755 "$work"
year=$(( $(date +%Y) + 1 ))
# Kept between runs, so a second run builds only what the new settings change; with the test
# build's SDK.
release_dir="$build_dir/vendor-release"
sdk=$(sed -n 's/^KV_WINDOWS_SDK:PATH=//p' "$build_dir/CMakeCache.txt")
export KV_WINDOWS_SDK=$sdk

# Runs package-windows expecting a refusal whose text has $1; the rest are its arguments.
expect_refusal() {
    local wanted=$1 status=0
    shift
    "$@" >"$work/refused.out" 2>"$work/refused.err" || status=$?
    cat "$work/refused.out" "$work/refused.err"
    [ "$status" != 0 ] || fail "packed where it must refuse: $*"
    grep -qF -- "$wanted" "$work/refused.err" || fail "the refusal does not say '$wanted'"
}

step "the test build is refused without --test-build"
expect_refusal "KV_TRUSTED_KEYS_FROM_ENVIRONMENT=ON" env KV_WINDOWS_BUILD_DIR="$build_dir" "$source_dir/tools/package-windows"
grep -q "keys from environment: yes" "$work/refused.out" || fail "the refusal does not show the build's settings first"

step "settings that cannot be built in are refused"
printf 'server-host = updates.example\nserver-port = 8443\n' > "$work/unknown.conf"
expect_refusal "unknown setting 'server-port'" env KV_WINDOWS_BUILD_DIR="$release_dir" "$source_dir/tools/package-windows" --settings "$work/unknown.conf"
expect_refusal "not a release key" env KV_WINDOWS_BUILD_DIR="$release_dir" "$source_dir/tools/package-windows" --trusted-keys "c2hvcnQ="
printf -- '-----BEGIN CERTIFICATE-----\nnone\n-----END CERTIFICATE-----\n' > "$work/broken.pem"
expect_refusal "no certificate in" env KV_WINDOWS_BUILD_DIR="$release_dir" "$source_dir/tools/package-windows" \
    --trusted-keys "$(head -c 32 /dev/zero | base64)" --extra-ca "$work/broken.pem"

step "a release build with the vendor's settings"
serve_start "$work/server"
openssl genpkey -algorithm ed25519 -out "$work/release.pem"
public_key=$(openssl pkey -in "$work/release.pem" -pubout -outform DER | tail -c 32 | base64)
mkdir -p "$work/vendor"
cp "$SERVE_CA" "$work/vendor/ca.pem"
cat > "$work/vendor/vendor.conf" <<CONF
# The vendor's settings
trusted-keys = $public_key
server-host = 127.0.0.1:$SERVE_PORT
help-host = hilfe.vendor.example
extra-ca = ca.pem
CONF
# An option wins over the file: without a key the build is made, shown and refused.
expect_refusal "trusts no release key" env KV_WINDOWS_BUILD_DIR="$release_dir" \
    "$source_dir/tools/package-windows" --settings "$work/vendor/vendor.conf" --trusted-keys ""
grep -q "release keys: *none" "$work/refused.out" || fail "the refused build does not show that it has no key"
output=$(KV_WINDOWS_BUILD_DIR="$release_dir" "$source_dir/tools/package-windows" --settings "$work/vendor/vendor.conf" 2>"$work/build.err") ||
    { cat "$work/build.err"; fail "the release build with the vendor's settings was not packed"; }
echo "$output"
zip=$(tail -1 <<<"$output")
[ "$(basename "$zip")" = kv_updater_2-win64.zip ] || fail "the release zip is named $(basename "$zip")"
for line in "$public_key" "keys from environment: no" "https://127.0.0.1:$SERVE_PORT/kvb_update/<year>/" \
            "https://hilfe.vendor.example/" "CN = kv demo CA"; do
    grep -qF -- "$line" <<<"$output" || fail "the settings printed do not show '$line'"
done

step "release files: one signed, one not"
mkdir -p "$work/tree"
printf 'Modul 1\n' > "$work/tree/modul.txt"
for kind in signed unsigned; do
    cat > "$work/$kind.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<updater_document trgdir="$(windows_path "$work/$kind")" year="$year" version="$year.1">
  <group name="Module" version="$year.1" type="" srcdir="$(windows_path "$work/tree")"/>
</updater_document>
XML
    signing=()
    [ "$kind" = unsigned ] || signing=(--sign-key "$(windows_path "$work/release.pem")")
    timeout 300 "$source_dir/tools/lib/wine-run" "$sdk" "$build_dir/bin/kv_update_builder.exe" \
        --conf "$(windows_path "$work/$kind.xml")" --no-archive "${signing[@]}" >"$work/$kind.log" 2>&1 ||
        { cat "$work/$kind.log"; fail "the $kind release did not build"; }
done
[ -f "$work/signed/info_v2.sig" ] || fail "the signed release has no signature"

unzip -q "$zip" -d "$work/unpacked"
run_release() { # <signed|unsigned> [environment...]: installs into a new folder; sets status
    rm -rf "$SERVE_ROOT/kvb_update" "$work/install"
    mkdir -p "$SERVE_ROOT/kvb_update/$year" "$work/install"
    cp "$work/$1/"* "$SERVE_ROOT/kvb_update/$year/"
    cp -r "$work/unpacked/Kontovia/Updater" "$work/install/Updater"
    status=0
    (unset WINEPATH QT_PLUGIN_PATH KV_UPDATE_SERVER_HOST KV_HELP_SITE_HOST KV_EXTRA_CA_BUNDLE KV_TRUSTED_KEYS
     env "${@:2}" "$wine" "$work/install/Updater/kv_updater_2_cli.exe" </dev/null >"$work/run-$1.log" 2>&1) || status=$?
    cat "$work/run-$1.log"
}

step "the packed updater installs the signed release with its built-in settings alone"
run_release signed
[ "$status" = 0 ] || fail "installing the signed release exited with $status"
cmp -s "$work/tree/modul.txt" "$work/install/modul.txt" || fail "the signed release was not installed"

step "and refuses the unsigned one, whatever the environment says"
run_release unsigned KV_TRUSTED_KEYS="$public_key"
[ "$status" != 0 ] || fail "the unsigned release was accepted"
[ ! -e "$work/install/modul.txt" ] || fail "a file of the unsigned release was installed"
grep -q "KV_TRUSTED_KEYS is ignored" "$work/run-unsigned.log" || fail "the environment's key was not said to be ignored"
echo "PASS: the vendor's settings are built in, shown and checked at packing"
