#!/usr/bin/env bash
# Prepares the links of tst_targetwrite_win on the Linux side (Wine shows a Unix symbolic link as a
# reparse point but cannot create one) and runs the suite under Wine.
#   targetwrite_win.sh <wine-run> <sdk folder> <tst_targetwrite_win.exe>
set -euo pipefail
fixture=$(mktemp -d "${TMPDIR:-/tmp}/kv_reparse.XXXXXX")
trap 'rm -rf "$fixture"' EXIT
mkdir -p "$fixture/installation/real" "$fixture/outside"
ln -s ../outside "$fixture/installation/linked"
ln -s installation "$fixture/linked-installation"
export KV_REPARSE_FIXTURE="Z:${fixture//\//\\}"
"$1" "$2" "$3"
