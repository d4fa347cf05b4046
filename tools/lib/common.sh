# Shared by the tools/ scripts.
KV_BUILD_PACKAGES=(cmake g++ make pkg-config qtbase5-dev qttools5-dev-tools qttranslations5-l10n
                   libssl-dev libdeflate-dev libzstd-dev libdivsufsort-dev)
KV_TEST_PACKAGES=(nginx-light openssl curl pigz g++-mingw-w64-x86-64 wine64 wine)

step() { printf '\n==> %s\n' "$*"; }
die() { printf '\nERROR: %s\n' "$*" >&2; exit 1; }
jobs_count() { nproc 2>/dev/null || echo 2; }

# Installs the Debian packages that are missing; fails loudly when it may not.
ensure_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    step "installing ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" != 0 ]; then
        command -v sudo >/dev/null || die "missing packages ${missing[*]}; run as root or install sudo"
        sudo=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -q || die "apt-get update failed"
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" || die "apt-get install ${missing[*]} failed"
}
