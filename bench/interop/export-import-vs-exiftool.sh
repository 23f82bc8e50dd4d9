#!/usr/bin/env bash
# Export then import of keywords over many small JPEGs: qzkeywords (all
# cores) side by side with exiftool doing the same job, in one run, on
# copies of the same folder. Prints each side's wall time and the ratio.
#
#   bench/interop/export-import-vs-exiftool.sh BUILD_DIR [FILES]
#
# Runs in a temporary folder under BUILD_DIR (a file system with user
# attributes), with a temporary HOME and QZKEYWORDS_ROOT at the build's
# staged root; nothing outside it is touched.
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR [FILES]}" && pwd)
files=${2:-10000}
tool=$build/bin/qzkeywords
for need in exiftool convert setfattr; do
  command -v "$need" >/dev/null || { echo "$need is needed" >&2; exit 1; }
done
[ -x "$tool" ] || { echo "no $tool: build first" >&2; exit 1; }

work=$(mktemp -d "$build/bench-interop.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work/home QZKEYWORDS_ROOT=$build/root
mkdir -p "$HOME" "$work/ours" "$work/theirs"

convert -size 64x48 gradient:red-blue -quality 85 "$work/seed.jpg"
for ((i = 0; i < files; i++)); do
  d=$((i / 1000))
  mkdir -p "$work/ours/$d" "$work/theirs/$d"
  cp "$work/seed.jpg" "$work/ours/$d/$i.jpg"
  cp "$work/seed.jpg" "$work/theirs/$d/$i.jpg"
done
# Our side starts from keywords in the attribute.
find "$work/ours" -name '*.jpg' -print0 | xargs -0 -n 500 setfattr -n user.QZKeywords -v 'K;'

now() { date +%s.%N; }

start=$(now)
"$tool" -q export -r "$work/ours"
# The attribute lost (as by a copy without attributes), then brought back.
find "$work/ours" -name '*.jpg' -print0 | xargs -0 -n 500 setfattr -x user.QZKeywords
"$tool" -q import -r "$work/ours"
ours=$(echo "$(now) - $start" | bc)

start=$(now)
exiftool -q -r -overwrite_original -XMP-dc:Subject+=K -IPTC:Keywords+=K "$work/theirs"
exiftool -q -r -j -XMP-dc:Subject -IPTC:Keywords "$work/theirs" >/dev/null
theirs=$(echo "$(now) - $start" | bc)

# Both must have done the job.
sample=$work/ours/0/0.jpg
[ "$(getfattr --only-values -n user.QZKeywords "$sample")" = "K;" ] ||
  { echo "import did not restore the attribute" >&2; exit 1; }
exiftool -s3 -XMP-dc:Subject "$sample" | grep -qx K || { echo "export wrote no XMP" >&2; exit 1; }

printf 'files\t%d\nqzkeywords\t%.2fs\nexiftool\t%.2fs\nratio\t%.1fx\n' \
  "$files" "$ours" "$theirs" "$(echo "$theirs / $ours" | bc -l)"
