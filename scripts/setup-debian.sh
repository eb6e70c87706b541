#!/usr/bin/env bash
# Installs what vorda needs to build and test on Debian 12 or 13 (the package
# names of the release it runs on, read from /etc/os-release), and fetches that
# release's Dear ImGui source (Debian's source package) into third_party/imgui
# so the desktop program can be built with 32-bit characters. Safe to run again.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The release: the names that differ between releases (the LLVM of the fuzz
# build) follow from it.
os_release=/etc/os-release
[ -r "$os_release" ] || os_release=/usr/lib/os-release
release=$( (. "$os_release" 2>/dev/null && echo "${ID:-}/${VERSION_CODENAME:-}") || true)
case $release in
  debian/bookworm) llvm=16 ;;
  debian/trixie) llvm=19 ;;
  *)
    name=$( (. "$os_release" 2>/dev/null && echo "${PRETTY_NAME:-}") || true)
    echo "setup-debian: ${name:-this system} is not a release this script knows; it knows Debian 12 (bookworm) and Debian 13 (trixie)" >&2
    exit 1 ;;
esac
codename=${release#*/}

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates dpkg-dev
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libzip-dev libsqlite3-dev sqlite3
  libfmt-dev libicu-dev libyaml-cpp-dev tzdata
  libglfw3-dev libgl-dev libegl1 libfreetype-dev libmd4c-dev libstb-dev libsdbus-c++-dev
  fonts-dejavu-core fonts-dejavu-extra fonts-symbola
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  xvfb xauth xdotool imagemagick zip unzip curl mono-mcs dbus-daemon
  "clang-$llvm" "libclang-rt-$llvm-dev" "llvm-$llvm"
  lintian desktop-file-utils shared-mime-info xdg-utils appstream mmdebstrap man-db zsh fish patchelf x11-utils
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
# A source fetched on another release (a tree copied over) is fetched again.
imgui_dir="$here/third_party/imgui"
if [ ! -f "$imgui_dir/imgui.cpp" ] || [ "$(cat "$imgui_dir/.release" 2>/dev/null)" != "$codename" ]; then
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
  echo "$codename" > "$imgui_dir/.release"
fi
echo "setup-debian: done"
