#!/usr/bin/env bash
# The project's main job, from a fresh Debian 12 machine: installs what is
# needed, builds, and then runs qzkeywords from the build tree (with the
# build's own kit, no install) on sample images, under a private session bus
# so that qz-finder is started by activation and nothing reaches the user's
# own session. The keyword list of the demo lives in a temporary home. The
# bus daemon's own messages go to a log file in the demo's folder, not to
# the terminal.
#   scripts/demo.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != "--inside" ]; then
  build=${1:-$here/build/demo}
  "$here/scripts/install-deps.sh"
  "$here/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=OFF -DQZ_BUILD_FUZZ=OFF
  # The session bus finds qz-finder's service file through XDG_DATA_DIRS,
  # as it does after an install under a prefix of one's own.
  export XDG_DATA_DIRS="$build/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
  exec "$0" --inside "$build"
fi

build=$2
qz() {
  printf '$ qzkeywords'
  printf ' %q' "$@"
  printf '\n'
  "$build/bin/qzkeywords" "$@"
}
step() { printf '\n==> %s\n' "$*"; }

# A folder on the build's file system, which keeps user extended attributes
# (a tmpfs /tmp may not).
work=$(mktemp -d "$build/demo-XXXXXX")
bus_pid=""
trap '[ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null; rm -rf "$work"' EXIT
{ read -r DBUS_SESSION_BUS_ADDRESS; read -r bus_pid; } < <(
  dbus-daemon --session --fork --print-address=1 --print-pid=1 2>>"$work/bus.log")
export DBUS_SESSION_BUS_ADDRESS
export HOME=$work/home
mkdir -p "$HOME" "$work/photos/trip"
cd "$work/photos"

step "Making sample images"
for name in beach sunset trip/dunes trip/harbour; do
  if command -v convert >/dev/null; then
    convert -size 64x48 "gradient:skyblue-khaki" "$name.jpg"
  else
    printf '\xff\xd8\xff\xd9' >"$name.jpg"
  fi
done
ls -R

step "Tagging images"
qz add Beach beach.jpg sunset.jpg trip/dunes.jpg
qz add --to-list "Summer 2024" beach.jpg trip/harbour.jpg
qz add -k Sunset -k Evening sunset.jpg
qz favorite sunset.jpg
qz add -r Travel trip

step "Listing their keywords"
qz list beach.jpg
qz list -r .
qz is-favorite sunset.jpg && echo "sunset.jpg is a favourite"
getfattr -n user.QZKeywords beach.jpg

step "Finding them again"
qz find beach .
qz find 'beach and not sunset' .
qz find '"summer 2024" or travel' trip
qz used .

step "Renaming a keyword on files and in the list"
qz rename Travel Trips -r .
qz list -r trip

step "Editing the keyword list"
qz keyword add Dunes qz.album.dunes
qz keyword info dunes
qz keyword hide Dunes
qz keywords
qz keywords --all

step "Setting a comment and reading it back (through qz-finder)"
qz comment set beach.jpg "Low tide. <QZKeywords>Beach;Summer 2024;</QZKeywords>"
qz comment get beach.jpg
qz comment block beach.jpg

step "Done"
