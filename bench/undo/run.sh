#!/usr/bin/env bash
# The undo store of a typical release and the time of --undo: an installation of FILES files
# (default 1,000) is updated from an offline archive in which every one of them changed, as a
# release does with most of its files (each body new, its size within a tenth of the old one's,
# 2 KB to 2 MB); then kv_updater_2_cli --undo takes the run back. Usage:
#   bench/undo/run.sh [BUILD_DIR] [FILES]
# Prints the changed bytes (the new bodies), what the store takes on the disk (du, hard links
# counted once) as a share of them, and the times of the installation and of --undo, measured once.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
source "$src/bench/lib.sh"
build=${1:-$src/build-bench}
files=${2:-1000}

bench_require python3 du
bench_build "$build" kv_update_builder kv_updater_2_cli
work=$(mktemp -d "${TMPDIR:-/tmp}/kv_undobench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The old and the new release: the same paths, other bodies; a few folders deep, as a release is.
python3 - "$work" "$files" <<'PY'
import os, random, sys
work, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
for index in range(count):
    path = f"modul{index % 20:02d}/teil{index % 7}/datei{index:04d}.dll"
    size = int(2048 * (1024 ** rng.random()))  # 2 KB to 2 MB, most of them small
    for release, factor in (("old", 1.0), ("new", rng.uniform(0.9, 1.1))):
        target = os.path.join(work, release, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as out:
            out.write(rng.randbytes(max(1, int(size * factor))))
PY
cat > "$work/builder.xml" <<XML
<updater_document trgdir="unused" year="2031" version="2031.1">
  <main_info os="">Kontovia 2031</main_info>
  <group name="Kontovia" version="2031.1" type="exec" subtype="3" os="" bit64="0" srcdir="$work/new"/>
</updater_document>
XML
"$build/bin/kv_update_builder" --conf "$work/builder.xml" --target "$work/update" --archive "$work/update.dat" >/dev/null

install="$work/install"
mkdir -p "$install/updater"
cp -a "$work/old/." "$install/"
cp "$build/bin/kv_updater_2_cli" "$install/updater/"
printf '2030\r\n3\r\n1\r\n0\r\n0' > "$install/versioninfo.dat"
changed=$(du -s -B1 --apparent-size "$work/new" | cut -f1)
sync

seconds() { date +%s.%N; }
start=$(seconds)
"$install/updater/kv_updater_2_cli" --offline "$work/update.dat" --quiet
installed=$(seconds)
sync
store=$(du -s -B1 "$install/kv_undo.kvnew" | cut -f1)
journal=$(stat -c %s "$install/kv_undo.kvnew/journal")
undo_start=$(seconds)
"$install/updater/kv_updater_2_cli" --undo --quiet
undone=$(seconds)
diff -r "$work/old" "$install" -x updater -x kv_undo.kvnew -x kv_updater_2.lock -x versioninfo.dat >/dev/null \
    || { echo "the undo did not give the old files back" >&2; exit 1; }

python3 - "$files" "$changed" "$store" "$journal" "$start" "$installed" "$undo_start" "$undone" <<'PY'
import sys
files, changed, store, journal = (int(v) for v in sys.argv[1:5])
start, installed, undo_start, undone = (float(v) for v in sys.argv[5:9])
print(f"{files} changed files, {changed:,} bytes changed (the new bodies)")
print(f"undo store on the disk: {store:,} bytes = {store / changed:.3f} of the changed bytes (journal {journal:,} bytes)")
print(f"installation: {installed - start:.2f} s; --undo: {undone - undo_start:.2f} s")
PY
