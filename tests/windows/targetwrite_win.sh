#!/usr/bin/env bash
# Prepares the links of tst_targetwrite_win on the Linux side (Wine shows a Unix symbolic link to a
# folder as a reparse point but cannot create one) and runs the suite under Wine.
#   targetwrite_win.sh <wine-run> <sdk folder> <tst_targetwrite_win.exe>
set -euo pipefail
fixture=$(mktemp -d "${TMPDIR:-/tmp}/kv_reparse.XXXXXX")
trap 'rm -rf "$fixture"' EXIT
mkdir -p "$fixture/installation/real" "$fixture/outside" "$fixture/outside-file"
ln -s ../outside "$fixture/installation/linked"
ln -s installation "$fixture/linked-installation"
printf b > "$fixture/installation/b.txt"
ln -s b.txt "$fixture/installation/a.txt"
printf x > "$fixture/outside-file/x.txt"
ln -s ../outside-file/x.txt "$fixture/installation/aussen.txt"
export KV_REPARSE_FIXTURE="Z:${fixture//\//\\}"
"$1" "$2" "$3"
# The links at the targets' names were replaced by files, not written through (Wine cannot tell).
for name in a.txt aussen.txt; do
    [ -f "$fixture/installation/$name" ] && [ ! -L "$fixture/installation/$name" ] ||
        { echo "FAIL: installation/$name is still a link"; exit 1; }
done
