#!/bin/sh
# lupdate reads the programs' sources as a translator's catalogue is made from them, and must print
# no warning: a tr() it cannot place ("tr() cannot be called without context"), a class calling tr()
# without Q_OBJECT or Q_DECLARE_TR_FUNCTIONS, a qualifier it cannot resolve. Each of those files a
# text under a context the program never asks for. Skipped (77) where lupdate is missing.
#   lupdateclean.sh SOURCE_DIR [LUPDATE]
set -eu
source_dir=$1
lupdate=${2:-lupdate}
if ! command -v "$lupdate" >/dev/null 2>&1; then
    echo "lupdate not found (Debian package qttools5-dev-tools): skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$source_dir"
# -I .: the sources include from the repository root ("core/coretexts.h").
if ! "$lupdate" -I . -recursive core packages builder transfer flow install app cli \
        -ts "$work/texts.ts" >"$work/output" 2>&1; then
    cat "$work/output"
    echo "lupdate failed"
    exit 1
fi
warnings=$(grep -v -e "^Scanning directory '" -e "^Updating '" -e "^    Found [0-9]* source text" "$work/output" || true)
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    echo "lupdate warns (above): give each text the translation context the program asks for"
    exit 1
fi
found=$(grep -c "<source>" "$work/texts.ts" || true)
if [ "$found" -lt 1 ]; then
    echo "lupdate found no text at all"
    exit 1
fi
echo "lupdate: $found texts, no warning"
