#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the
# project needs. Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchains and build
  build-essential cmake ninja-build pkg-config clang clang-tidy clang-format
  libclang-rt-14-dev libfuzzer-14-dev
  # symbolised sanitizer stacks (llvm-symbolizer)
  llvm
  # libraries
  libicu-dev libplist-dev libplist-utils libsystemd-dev libtiff-dev libpng-dev libgtk-3-dev libgtk-4-dev
  libcli11-dev nlohmann-json3-dev libexiv2-dev nettle-dev
  # the main-loop examples of the list observer (a GLib source, a Qt notifier)
  libglib2.0-dev qt6-base-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-dbus python3-gi
  attr acl libcap2-bin dbus dbus-daemon dbus-bin xvfb xauth xdotool x11-utils imagemagick tmux
  util-linux e2fsprogs libimage-exiftool-perl dosfstools mtools strace
  zsh python3-jsonschema man-db groff-base
  # the reference (HTML and manual pages)
  doxygen
  # the Python package: its tests and a virtual environment to pip-install it into
  python3-pytest python3-venv
  # measuring start-up and idle wake-ups side by side
  hyperfine valgrind
)

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
