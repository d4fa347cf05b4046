#!/usr/bin/env bash
# tools/package-windows --sign, unattended, with a throw-away code-signing CA and time-stamp
# authority made here: the password comes from the environment or a file; every .exe and .dll of
# the zip is signed by the PKCS#12 file's certificate and time-stamped; a signature that does not
# verify (the CA not trusted), a wrong password or an unreachable time-stamp server writes no zip.
#   signing.sh <source folder> <Windows build folder>
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
source "$source_dir/tools/lib/common.sh"
fail() { echo "FAIL: $*"; exit 1; }
wine=$(command -v wine64 || command -v wine)

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_signing.XXXXXX")
tsa_pid=
trap '[ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"

step "a throw-away CA with a code-signing and a time-stamping certificate"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout ca.key -out ca.pem \
    -subj "/CN=Kontovia Test Code Signing CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
issue() { # <name> <subject> <extended key usage>
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,%s\n' "$3" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 -extfile "$1.ext" 2>/dev/null
}
issue signer "/CN=Kontovia Test Signer/O=Kontovia" codeSigning
issue tsa "/CN=Kontovia Test Time-Stamp Authority" timeStamping
password="geheimes Passwort"
openssl pkcs12 -export -inkey signer.key -in signer.pem -out signer.p12 -passout pass:"$password"
printf '%s\n' "$password" > password.txt

step "a time-stamp server (RFC 3161, answered by openssl ts)"
cat > tsa.cnf <<CNF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = $work/tsa.serial
crypto_device = builtin
signer_cert = $work/tsa.pem
certs = $work/ca.pem
signer_key = $work/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
CNF
echo 01 > tsa.serial
python3 - "$work" <<'PY' &
import http.server, os, subprocess, sys, tempfile
work = sys.argv[1]
class Stamp(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers['Content-Length']))
        with tempfile.TemporaryDirectory() as folder:
            with open(folder + '/query', 'wb') as f:
                f.write(query)
            subprocess.run(['openssl', 'ts', '-reply', '-config', work + '/tsa.cnf', '-queryfile', folder + '/query',
                            '-out', folder + '/reply'], check=True, capture_output=True)
            with open(folder + '/reply', 'rb') as f:
                reply = f.read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/timestamp-reply')
        self.send_header('Content-Length', str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Stamp)
with open(work + '/tsa.port.part', 'w') as f:
    f.write(str(server.server_port))
os.rename(work + '/tsa.port.part', work + '/tsa.port')
server.serve_forever()
PY
tsa_pid=$!
for _ in $(seq 100); do [ -f tsa.port ] && break; sleep 0.1; done
[ -f tsa.port ] || fail "the time-stamp server did not start"
tsa_url="http://127.0.0.1:$(cat tsa.port)/"

package() { # <output folder> <options...>: sets status, the output in $1.log
    local out=$1
    shift
    status=0
    KV_WINDOWS_BUILD_DIR="$build_dir" KV_TEST_SIGN_PASSWORD="$password" \
        "$source_dir/tools/package-windows" --test-build --output "$work/$out" "$@" >"$work/$out.log" 2>&1 || status=$?
    cat "$work/$out.log"
}
expect_refused() { # <output folder> <text> <options...>
    local out=$1 wanted=$2
    shift 2
    package "$out" "$@"
    [ "$status" != 0 ] || fail "$out: packed where it must refuse"
    grep -qF -- "$wanted" "$work/$out.log" || fail "$out: the refusal does not say '$wanted'"
    [ ! -e "$work/$out/kv_updater_2-win64-test.zip" ] || fail "$out: a zip was written"
}

step "refused: the signing CA is not trusted, the password is wrong, the time-stamp server is gone"
expect_refused untrusted "signing failed for:" --sign signer.p12 --sign-password-env KV_TEST_SIGN_PASSWORD
grep -q "kv_updater_2.exe (signature not verified)" "$work/untrusted.log" || fail "the unverified program is not named"
printf 'falsch\n' > wrong.txt
expect_refused wrong-password "signer.p12 with the password given" --sign signer.p12 --sign-password-file wrong.txt --sign-ca ca.pem
expect_refused no-password "--sign-password-env NAME or --sign-password-file FILE" --sign signer.p12 --sign-ca ca.pem
dead_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
expect_refused no-timestamp "(not signed)" --sign signer.p12 --sign-password-env KV_TEST_SIGN_PASSWORD --sign-ca ca.pem \
    --timestamp "http://127.0.0.1:$dead_port/"

step "signed and time-stamped, the password from the environment, then from a file"
for source in env file; do
    if [ "$source" = env ]; then
        package "signed-$source" --sign signer.p12 --sign-password-env KV_TEST_SIGN_PASSWORD --sign-ca ca.pem --timestamp "$tsa_url"
    else
        package "signed-$source" --sign signer.p12 --sign-password-file password.txt --sign-ca ca.pem --timestamp "$tsa_url"
    fi
    [ "$status" = 0 ] || fail "signing with the password from the $source was refused"
    ! grep -qF "$password" "$work/signed-$source.log" || fail "the password appears in the output"
    rm -rf unpacked && mkdir unpacked
    unzip -q "$work/signed-$source/kv_updater_2-win64-test.zip" -d unpacked
    count=0
    while IFS= read -r -d '' file; do
        osslsigncode verify -CAfile ca.pem -TSA-CAfile ca.pem -in "$file" >verify.log 2>&1 ||
            { cat verify.log; fail "${file#unpacked/}: its signature does not verify"; }
        grep -q "Subject: /CN=Kontovia Test Signer/O=Kontovia" verify.log || fail "${file#unpacked/}: another signer"
        grep -q "Timestamp Server Signature verification: ok" verify.log || { cat verify.log; fail "${file#unpacked/}: no time-stamp"; }
        count=$((count + 1))
    done < <(find unpacked -type f \( -name '*.exe' -o -name '*.dll' \) -print0)
    [ "$count" -ge 20 ] || fail "only $count signed files in the zip"
    echo "PASS: $count programs and DLLs signed, time-stamped and verified (password from the $source)"
done

step "the signed programs still run"
(unset WINEPATH QT_PLUGIN_PATH; "$wine" unpacked/Kontovia/Updater/kv_updater_2_cli.exe --help </dev/null >help.txt 2>&1) ||
    { cat help.txt; fail "the signed kv_updater_2_cli.exe does not run"; }
grep -q -- "--help" help.txt || fail "no help text from the signed kv_updater_2_cli.exe"
echo "PASS: unattended signing, verified, refused where it must be"
