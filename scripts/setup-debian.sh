#!/usr/bin/env bash
# Installs what vorda needs to build and test on Debian 12, and fetches Dear
# ImGui's source (Debian's source package) into third_party/imgui so the desktop
# program can be built with 32-bit characters. Safe to run again.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates dpkg-dev
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libzip-dev libsqlite3-dev sqlite3
  libfmt-dev libicu-dev libyaml-cpp-dev tzdata
  libglfw3-dev libgl-dev libegl1 libfreetype-dev libmd4c-dev libstb-dev libsdbus-c++-dev
  fonts-dejavu-core fonts-dejavu-extra fonts-symbola
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  xvfb xauth xdotool imagemagick zip unzip curl
  clang-16 libclang-rt-16-dev llvm-16
  lintian desktop-file-utils appstream mmdebstrap man-db zsh fish
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The deb-src lines matching this machine's own apt sources (the repository
# itself names no package server).
source "$here/scripts/apt-sources.sh"

# Dear ImGui source, through a temporary deb-src list: the system's apt
# sources and lists stay as they are.
imgui_dir="$here/third_party/imgui"
if [ ! -f "$imgui_dir/imgui.cpp" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/lists/partial" "$tmp/parts"
  apt_source_lines deb-src > "$tmp/sources.list"
  if [ ! -s "$tmp/sources.list" ]; then
    echo "setup-debian: no deb entry found in the apt sources of this machine" >&2
    exit 1
  fi
  opts=(-o "Dir::Etc::SourceList=$tmp/sources.list" -o "Dir::Etc::SourceParts=$tmp/parts"
        -o "Dir::State::Lists=$tmp/lists" -o "APT::Sandbox::User=root")
  apt-get "${opts[@]}" update -q
  (cd "$tmp" && apt-get "${opts[@]}" source --download-only -q imgui)
  (cd "$tmp" && dpkg-source -x --no-check imgui_*.dsc src >/dev/null)
  mkdir -p "$here/third_party"
  rm -rf "$imgui_dir"
  mv "$tmp/src" "$imgui_dir"
fi
echo "setup-debian: done"
