#!/usr/bin/env bash
# Writes the application's USE_NEW_LOCATION value with Wine's reg.exe, as the application does,
# runs tst_datafolder_win and removes the value again.
#   datafolder_win.sh <wine-run> <sdk folder> <tst_datafolder_win.exe>
set -euo pipefail
wine=$(command -v wine64 || command -v wine)
key='HKCU\Software\Kontovia\Kontovia\DATASOURCE_c:|kontovia|updater|'
trap '"$wine" reg delete "$key" /f >/dev/null 2>&1 || true' EXIT
"$wine" reg add "$key" /v USE_NEW_LOCATION /t REG_SZ /d true /f >/dev/null
"$1" "$2" "$3"
