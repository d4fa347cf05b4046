#!/usr/bin/env bash
# Cross-builds the command line's event-log call with its test program and runs it under Wine,
# headless, in a throw-away Wine prefix; Wine's event-log trace shows what each entry carried.
# Exits 77 (skipped) when a tool is missing.
#   run_eventlog_test.sh <source folder> <build folder>
set -euo pipefail
source_dir=$1
build_dir=$2

source "$source_dir/tests/common/windows/wineprogram.sh"

program="$build_dir/eventlog_test.exe"
build_windows_program "$program" \
    "$source_dir/cli/eventlog_win.cpp" "$source_dir/tests/cli/windows/eventlog_test.cpp"
start_wine_prefix

# Wine keeps no event log of its own: it traces each entry's strings on its eventlog channel, as
# a trace for information, a warning or an error by the entry's type.
trace="$build_dir/eventlog_trace.txt"
WINEDEBUG=-all,trace+eventlog,warn+eventlog,err+eventlog "$wine" "$program" 2>"$trace"
cat "$trace"
status=0
for expected in \
    'trace:eventlog:ReportEventW L"Das Update wurde installiert. (R\00fcckgabewert 0) \2013 Infodatei 2027"' \
    'warn:eventlog:ReportEventW L"Kontovia l\00e4uft noch. (R\00fcckgabewert 3) \2013 Infodatei 2027"' \
    'err:eventlog:ReportEventW L"Fehler (Download). (R\00fcckgabewert 1) \2013 keine Infodatei geladen"'; do
    if grep -qF -- "$expected" "$trace"; then
        echo "PASS: $expected"
    else
        echo "FAIL: not in the event log: $expected"
        status=1
    fi
done
exit "$status"
