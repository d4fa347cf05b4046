#!/usr/bin/env bash
# Fetches real release pairs once: Debian packages in the versions of two suites of this
# machine's archive, unpacked with dpkg-deb -x into CACHE/NAME/old and CACHE/NAME/new.
#   bench/delta/debian-pairs.sh [CACHE] [NAME...]   (default ${XDG_CACHE_HOME:-~/.cache}/kv_bench_pairs;
#                                                  NAME: only these pairs, "perl" among them)
# Prints one line per pair that is ready: NAME OLD_DIR NEW_DIR. A pair whose packages cannot be
# fetched is reported on stderr and left out; nothing in CTest depends on these pairs.
set -uo pipefail

cache=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/kv_bench_pairs}
mkdir -p "$cache"
shift || true

# NAME: packages of one pair; the two versions are the two that apt knows for the first package.
declare -A pairs=(
    [ghostscript]="libgs10 libgs10-common"
    [libreoffice]="libreoffice-core libreoffice-calc libreoffice-writer"
    [openssl]="libssl3 openssl"
    [python]="libpython3.11 libpython3.11-minimal python3.11-minimal"
    [webkitgtk]="libwebkit2gtk-4.1-0 libjavascriptcoregtk-4.1-0"
)
# Asked for by name only: thousands of small files and links rather than large libraries.
declare -A named_pairs=(
    [perl]="perl-modules-5.36 libperl5.36"
)

# Links into other packages (fonts and the like) dangle here or, absolute, name the build machine's
# own files; a release has no such files, and the builder refuses links that leave its tree.
drop_outside_links() { # DIR
    local root link
    root=$(realpath "$1")
    find "$1" -type l -print0 | while IFS= read -r -d '' link; do
        case "$(realpath -m "$link")" in
            "$root"/*) ;;
            *) rm -f "$link" ;;
        esac
    done
    find "$1" -xtype l -delete
}

versions() { apt-cache madison "$1" 2>/dev/null | awk -F'|' '{ gsub(/ /, "", $2); print $2 }' | sort -u -V; }

fetch_pair() {
    local name=$1 packages=$2 first old new side version package
    first=${packages%% *}
    mapfile -t found < <(versions "$first")
    if [ "${#found[@]}" -lt 2 ]; then
        echo "debian-pairs: $name: apt knows fewer than two versions of $first (apt-get update?)" >&2
        return 1
    fi
    old=${found[-2]}; new=${found[-1]}
    for side in old new; do
        [ "$side" = old ] && version=$old || version=$new
        local dir="$cache/$name/$side"
        if [ -f "$dir.complete" ] && [ "$(cat "$dir.complete")" = "$version" ]; then
            drop_outside_links "$dir"   # a tree unpacked before links were checked
            continue
        fi
        rm -rf "$dir" "$dir.complete" "$cache/$name/$side.debs"
        mkdir -p "$dir" "$cache/$name/$side.debs"
        for package in $packages; do
            ( cd "$cache/$name/$side.debs" && apt-get download -q "$package=$version" >/dev/null 2>&1 ) || {
                echo "debian-pairs: $name: cannot download $package=$version" >&2
                return 1
            }
        done
        for deb in "$cache/$name/$side.debs"/*.deb; do
            dpkg-deb -x "$deb" "$dir" || return 1
        done
        drop_outside_links "$dir"
        echo "$version" >"$dir.complete"   # beside the tree, not in it
    done
    echo "$name $cache/$name/old $cache/$name/new"
}

if [ "$#" -gt 0 ]; then
    for name in "$@"; do
        packages=${pairs[$name]:-${named_pairs[$name]:-}}
        [ -n "$packages" ] || { echo "debian-pairs: no pair named $name" >&2; continue; }
        fetch_pair "$name" "$packages"
    done
else
    for name in "${!pairs[@]}"; do
        fetch_pair "$name" "${pairs[$name]}"
    done
fi | sort
