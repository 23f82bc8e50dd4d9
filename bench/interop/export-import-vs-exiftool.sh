#!/usr/bin/env bash
# Export then import of keywords over many small JPEGs: qzkeywords (all
# cores) side by side with exiftool doing the same job, in one run, on
# copies of the same folder. Prints each side's wall time and the ratio,
# for export, import and both. Each of our rewrites is on disk before its
# rename (a worker's run of files synced together), and its folder after;
# exiftool's are not synced.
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

add() { echo "$1 + $2" | bc; }
timed() { # VARIABLE COMMAND...: adds the command's wall time to VARIABLE
  local var=$1 start
  shift
  start=$(now)
  "$@" >/dev/null
  printf -v "$var" '%s' "$(add "${!var}" "$(since "$start")")"
}
ours_export=0 theirs_export=0 ours_import=0 theirs_import=0

# Each phase runs on half of the files with our side first, then on the
# other half with exiftool's first: every rewrite frees an inode, and the
# file system's inode allocation slows down behind recently freed ones, so
# whoever runs second pays for the first.
halves=("$(seq -s ' ' 0 2 $((files / 1000)))" "$(seq -s ' ' 1 2 $((files / 1000)))")
run_phase() { # PHASE: export or import
  local h d ours=() theirs=()
  for h in 0 1; do
    ours=() theirs=()
    for d in ${halves[$h]}; do
      [ -d "$work/ours/$d" ] && ours+=("$work/ours/$d") && theirs+=("$work/theirs/$d")
    done
    [ ${#ours[@]} -gt 0 ] || continue
    if [ "$h" = 0 ]; then
      our_$1 "${ours[@]}"
      their_$1 "${theirs[@]}"
    else
      their_$1 "${theirs[@]}"
      our_$1 "${ours[@]}"
    fi
  done
}
our_export() { timed ours_export "$tool" -q export -r "$@"; }
their_export() {
  timed theirs_export exiftool -q -r -overwrite_original -XMP-dc:Subject+=K -IPTC:Keywords+=K "$@"
}
# exiftool's side of the import is reading the keywords back out.
our_import() { timed ours_import "$tool" -q import -r "$@"; }
their_import() { timed theirs_import exiftool -q -r -j -XMP-dc:Subject -IPTC:Keywords "$@"; }

run_phase export
# The attribute lost (as by a copy without attributes), then brought back.
find "$work/ours" -name '*.jpg' -print0 | xargs -0 -n 500 setfattr -x user.QZKeywords
run_phase import

ours=$(echo "$ours_export + $ours_import" | bc)
theirs=$(echo "$theirs_export + $theirs_import" | bc)

# Both must have done the job.
last=$(((files - 1) / 1000))/$((files - 1)).jpg
for sample in "$work/ours/0/0.jpg" "$work/ours/$last"; do
  [ "$(getfattr --only-values -n user.QZKeywords "$sample")" = "K;" ] ||
    { echo "import did not restore the attribute of $sample" >&2; exit 1; }
  exiftool -s3 -XMP-dc:Subject "$sample" | grep -qx K ||
    { echo "export wrote no XMP into $sample" >&2; exit 1; }
done

ratio() { echo "$1 / $2" | bc -l; }
printf 'files\t%d\n' "$files"
printf '%s\tqzkeywords %.2fs\texiftool %.2fs\tratio %.1fx\n' \
  export "$ours_export" "$theirs_export" "$(ratio "$theirs_export" "$ours_export")" \
  import "$ours_import" "$theirs_import" "$(ratio "$theirs_import" "$ours_import")" \
  both "$ours" "$theirs" "$(ratio "$theirs" "$ours")"
