# Shared by the tools/ scripts.
KV_BUILD_PACKAGES=(cmake g++ make pkg-config qtbase5-dev qttools5-dev-tools qttranslations5-l10n
                   libssl-dev libdeflate-dev libzstd-dev libdivsufsort-dev libnghttp2-dev)
KV_TEST_PACKAGES=(nginx-light openssl curl pigz g++-mingw-w64-x86-64 wine64 wine)

step() { printf '\n==> %s\n' "$*"; }
die() { printf '\nERROR: %s\n' "$*" >&2; exit 1; }
jobs_count() { echo "${KV_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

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

# The Windows build: the posix-thread mingw-w64 compilers (the -win32 ones lack std::thread),
# Wine and a virtual display for its windows, osslsigncode for signing the packed programs.
KV_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 zstd wine64 wine xvfb xauth python3
                     osslsigncode)
# Building the Windows SDK from Debian's source packages (when its archive is absent).
KV_WINDOWS_SDK_BUILD_PACKAGES=(g++-mingw-w64-x86-64-posix cmake make perl dpkg-dev qttranslations5-l10n)

# apt-get source needs a deb-src entry; adds one for each Debian archive apt already uses.
ensure_deb_src() {
    # Read whole: grep -q ending the pipe early would fail it under pipefail.
    local sources
    sources=$(apt-cache showsrc zlib 2>/dev/null || true)
    grep -q '^Package:' <<<"$sources" && return 0
    local sudo=()
    [ "$(id -u)" = 0 ] || sudo=(sudo)
    step "adding deb-src entries for apt's archives"
    local lines
    lines=$(grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | sed 's/^deb /deb-src /' || true)
    [ -z "$lines" ] || echo "$lines" | "${sudo[@]}" tee /etc/apt/sources.list.d/kv-deb-src.list >/dev/null
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && [ "$(basename "$f")" != kv-deb-src.sources ] || continue
        sed -n 's/^Types:.*\bdeb\b.*/Types: deb-src/; p' "$f"
        echo
    done | "${sudo[@]}" tee /etc/apt/sources.list.d/kv-deb-src.sources >/dev/null
    "${sudo[@]}" apt-get update -q || die "apt-get update failed"
}

# Generates a locale of Debian's locales package where the system lacks it (the window's run under
# Wine is German, and Wine takes its user locale from the Unix one).
ensure_locale() { # ensure_locale de_DE.UTF-8
    local name=$1 have
    have=$(locale -a 2>/dev/null || true)
    grep -qix "${name%%.*}.utf8" <<<"$have" && return 0
    ensure_packages locales
    local sudo=()
    [ "$(id -u)" = 0 ] || sudo=(sudo)
    step "generating the locale $name"
    if grep -q "^# *$name UTF-8" /etc/locale.gen 2>/dev/null; then
        "${sudo[@]}" sed -i "s/^# *$name UTF-8/$name UTF-8/" /etc/locale.gen
    elif ! grep -q "^$name UTF-8" /etc/locale.gen 2>/dev/null; then
        echo "$name UTF-8" | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
    fi
    "${sudo[@]}" locale-gen >/dev/null || die "locale-gen failed for $name"
}
