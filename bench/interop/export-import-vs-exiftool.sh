#!/usr/bin/env bash
# Export then import of keywords over many small JPEGs: qzkeywords (all
# cores) side by side with exiftool doing the same job, in one run, on
# copies of the same folder. Prints each side's wall time and the ratio,
# for export, import and both. Each of our rewrites is synced to disk (the
# file, then its folder) before it returns; exiftool's are not.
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
since() { echo "$(now) - $1" | bc; }

# The two sides take turns phase by phase, so that both meet the same load.
start=$(now)
"$tool" -q export -r "$work/ours"
ours_export=$(since "$start")

start=$(now)
exiftool -q -r -overwrite_original -XMP-dc:Subject+=K -IPTC:Keywords+=K "$work/theirs"
theirs_export=$(since "$start")

# The attribute lost (as by a copy without attributes), then brought back;
# exiftool's side of the import is reading the keywords back out.
find "$work/ours" -name '*.jpg' -print0 | xargs -0 -n 500 setfattr -x user.QZKeywords
start=$(now)
"$tool" -q import -r "$work/ours"
ours_import=$(since "$start")

start=$(now)
exiftool -q -r -j -XMP-dc:Subject -IPTC:Keywords "$work/theirs" >/dev/null
theirs_import=$(since "$start")

ours=$(echo "$ours_export + $ours_import" | bc)
theirs=$(echo "$theirs_export + $theirs_import" | bc)

# Both must have done the job.
sample=$work/ours/0/0.jpg
[ "$(getfattr --only-values -n user.QZKeywords "$sample")" = "K;" ] ||
  { echo "import did not restore the attribute" >&2; exit 1; }
exiftool -s3 -XMP-dc:Subject "$sample" | grep -qx K || { echo "export wrote no XMP" >&2; exit 1; }

ratio() { echo "$1 / $2" | bc -l; }
printf 'files\t%d\n' "$files"
printf '%s\tqzkeywords %.2fs\texiftool %.2fs\tratio %.1fx\n' \
  export "$ours_export" "$theirs_export" "$(ratio "$theirs_export" "$ours_export")" \
  import "$ours_import" "$theirs_import" "$(ratio "$theirs_import" "$ours_import")" \
  both "$ours" "$theirs" "$(ratio "$theirs" "$ours")"
