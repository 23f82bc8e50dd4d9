#!/usr/bin/env bash
# Bulk tagging beside its floors, measured side by side in one run:
#   bench/cli/tag-vs-setfattr.sh TOOL [FILES] [JPEGS]
# TOOL is a qzkeywords executable (a Release build's bin/qzkeywords), FILES
# the size of the tree of empty files (default 10000, in folders of ten),
# JPEGS the number of small JPEGs for the exiftool row (default 300; 0 skips
# it). Prints, as medians of three runs:
#   add -r K DIR        / setfattr of every file in one process (xargs)
#   add -r K on JPEGs   / exiftool -XMP-dc:Subject+=K on the same JPEGs (per file)
#   system calls a file when tagging (strace -f -c, a run over FILES less an empty run)
#   peak memory of add -r: (10 x FILES files - FILES files) / (9 x FILES), bytes a file
# Nothing is installed; HOME is a temporary folder. Timings are ratios only.
set -euo pipefail
tool=$(realpath "${1:?usage: $0 TOOL [FILES] [JPEGS]}")
files=${2:-10000}
jpegs=${3:-300}
work=$(mktemp -d "${TMPDIR:-/tmp}/qz-tag-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
mkdir -p "$HOME"
"$tool" keywords -q >/dev/null

now() { date +%s%N; }
# make_tree DIR N: N empty files in folders of ten.
make_tree() {
  python3 - "$1" "$2" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%05d" % (i // 10))
    if i % 10 == 0:
        os.makedirs(d, exist_ok=True)
    open(os.path.join(d, "f%07d.jpg" % i), "w").close()
PY
}
untag() { find "$1" -print0 | xargs -0 setfattr -x user.QZKeywords 2>/dev/null || true; }
median() { sort -n | sed -n 2p; }
# time_ns COMMAND...: nanoseconds the command takes.
time_ns() { local t0; t0=$(now); "$@" >/dev/null 2>&1 || true; echo $(($(now) - t0)); }

tree=$work/tree
make_tree "$tree" "$files"
sync
tool_runs=(); floor_runs=()
for _ in 1 2 3; do
  untag "$tree"
  tool_runs+=("$(time_ns "$tool" add -q -r Beach "$tree")")
  untag "$tree"
  floor_runs+=("$(time_ns sh -c "find '$tree' -type f -print0 | xargs -0 setfattr -n user.QZKeywords -v 'Beach;'")")
done
t=$(printf '%s\n' "${tool_runs[@]}" | median)
f=$(printf '%s\n' "${floor_runs[@]}" | median)
python3 -c "print('add -r, %d files / setfattr (xargs): %.2fx' % ($files, $t / $f))"

if [ "$jpegs" -gt 0 ] && command -v exiftool >/dev/null && command -v convert >/dev/null; then
  photos=$work/photos
  mkdir -p "$photos"
  convert -size 16x16 xc:gray "$work/seed.jpg"
  for i in $(seq 1 "$jpegs"); do cp "$work/seed.jpg" "$photos/p$i.jpg"; done
  tool_runs=(); exif_runs=()
  for _ in 1 2 3; do
    untag "$photos"
    tool_runs+=("$(time_ns "$tool" add -q -r Beach "$photos")")
    exif_runs+=("$(time_ns exiftool -q -overwrite_original '-XMP-dc:Subject+=Beach' "$photos")")
  done
  t=$(printf '%s\n' "${tool_runs[@]}" | median)
  e=$(printf '%s\n' "${exif_runs[@]}" | median)
  python3 -c "print('add -r, %d JPEGs / exiftool: %.3fx' % ($jpegs, $t / $e))"
fi

if command -v strace >/dev/null; then
  calls() {
    strace -f -c -o "$work/strace.out" "$@" >/dev/null 2>&1 || true
    awk '$NF == "total" {print $4}' "$work/strace.out"
  }
  untag "$tree"
  mkdir -p "$work/empty"
  full=$(calls "$tool" add -q -r Beach "$tree")
  base=$(calls "$tool" add -q -r Beach "$work/empty")
  items=$(find "$tree" | wc -l)
  python3 -c "print('system calls a file when tagging: %.1f' % (($full - $base) / $items))"
fi

if [ -x /usr/bin/time ]; then
  peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
  big=$work/big
  make_tree "$big" $((files * 10))
  untag "$tree"
  small_kb=$(peak "$tool" add -q -r Beach "$tree")
  big_kb=$(peak "$tool" add -q -r Beach "$big")
  python3 -c "print('peak memory of add -r: %.0f bytes a file ((%d - %d files) / %d)' % (($big_kb - $small_kb) * 1024 / ($files * 9), $files * 10, $files, $files * 9))"
fi
