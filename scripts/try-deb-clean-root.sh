#!/usr/bin/env bash
# Installs the vorda package into a clean Debian root of the package's release
# (12 or 13), made with mmdebstrap from this machine's own apt sources (its
# suites renamed for that release), and checks it there:
# `apt-get install ./vorda_….deb` brings in every library (the programs'
# own and the ones vorda opens on demand), `vorda-cli --version`,
# `vorda-cli help` and a vorda-mcp initialize answer, `vorda` opens its
# window under Xvfb, the desktop's database names vorda for Thunderstore's
# install links and .r2z files (xdg-mime), and `apt-get remove vorda` leaves
# nothing behind but the user's own folders. Run as root.
# Usage: try-deb-clean-root.sh [--release bookworm|trixie] [package.deb]
# (default: the build folder's, made by package-deb.sh when missing; the
# release is the one the package's version names unless given).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# ---- Inside mmdebstrap's customize hook: $2 is the root ----
if [ "${1:-}" = "--hook" ]; then
  root=$2
  deb=$3
  in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
  as_player() {
    chroot --userspec=nobody:nogroup "$root" env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 HOME=/tmp/player "$@"
  }
  fail() { echo "clean-root: FAILED: $*" >&2; exit 1; }
  # Every file and link of the root outside the places that change anyway.
  snapshot() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
      -o -path ./var/cache -o -path ./var/log -o -path ./var/lib/apt -o -path ./var/lib/dpkg \) -prune \
      -o ! -type d -print | sort)
  }

  cp "$deb" "$root/tmp/vorda.deb"
  export DEBIAN_FRONTEND=noninteractive
  in_root apt-get install -y -q --no-install-recommends /tmp/vorda.deb >"$root/tmp/install.log" 2>&1 ||
    { cat "$root/tmp/install.log"; fail "apt-get install ./vorda.deb"; }
  echo "clean-root: installed: $(in_root dpkg-query -W -f='${Package} ${Version}' vorda)"

  # Every library the programs link, and the ones vorda opens with dlopen.
  for program in vorda vorda-cli vorda-mcp; do
    missing=$(in_root ldd "/usr/bin/$program" | grep 'not found' || true)
    [ -z "$missing" ] || fail "$program lacks libraries: $missing"
  done
  # The cache is read whole first: grep -q ending the pipe early would fail it under pipefail.
  cache=$(in_root ldconfig -p)
  for soname in libcurl.so.4 "libzip.so.[0-9]+" libcrypto.so.3 "libicuuc.so.[0-9]+"; do
    grep -Eq "^[[:space:]]*$soname " <<<"$cache" || fail "vorda opens $soname, which the package did not bring"
  done

  # What the window check needs, installed before the snapshot.
  # and the desktop's MIME tools, whose package triggers read vorda's entry
  # and MIME file as a desktop system's would.
  in_root apt-get install -y -q --no-install-recommends xvfb xauth xdotool libgl1-mesa-dri \
    xdg-utils shared-mime-info desktop-file-utils >"$root/tmp/xvfb.log" 2>&1 ||
    { cat "$root/tmp/xvfb.log"; fail "installing Xvfb and the MIME tools"; }
  id=$(sed -n 's/.*kDesktopAppId = "\([^"]*\)".*/\1/p' "$here/src/gui/shell/desktop_integration.hpp")
  for type in x-scheme-handler/ror2mm application/x-r2z; do
    handler=$(as_player xdg-mime query default "$type" 2>/dev/null || true)
    [ "$handler" = "$id.desktop" ] || fail "xdg-mime query default $type names \"$handler\", not $id.desktop"
    echo "clean-root: xdg-mime query default $type: $handler"
  done
  grep -q '^[0-9]*:application/x-r2z:\*\.r2z$' "$root/usr/share/mime/globs2" ||
    fail "the MIME database has no *.r2z for application/x-r2z"
  in_root dpkg-query -L vorda | while IFS= read -r f; do [ -d "$root$f" ] || echo "$f"; done >"$root/tmp/vorda-files"
  snapshot >"$root/tmp/before"
  mkdir -p "$root/tmp/player" && chown nobody:nogroup "$root/tmp/player"

  version=$(as_player vorda-cli --version) || fail "vorda-cli --version"
  [ "$version" = "$(as_player vorda-cli version)" ] || fail "vorda-cli --version and version differ"
  echo "clean-root: vorda-cli --version: $version"
  help=$(as_player vorda-cli help) || fail "vorda-cli help"
  [[ ${help%%$'\n'*} == "Usage: vorda-cli "* ]] || fail "vorda-cli help"
  as_player vorda-cli --help >/dev/null || fail "vorda-cli --help"
  echo "clean-root: vorda-cli help: ${help%%$'\n'*}"
  [ "$(as_player vorda-mcp --version)" = "$version" ] || fail "vorda-mcp --version"
  init='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"clean-root","version":"1"}}}'
  answer=$(printf '%s\n' "$init" | as_player timeout 20 vorda-mcp | head -1) || true
  case $answer in
    *'"id":1'*'"protocolVersion"'*|*'"protocolVersion"'*'"id":1'*) echo "clean-root: vorda-mcp initialize: ${answer:0:120}…" ;;
    *) fail "vorda-mcp initialize answered: $answer" ;;
  esac
  [ "$(as_player vorda --version)" = "$version" ] || fail "vorda --version"

  # The window, on a private Xvfb server.
  chroot "$root" env -i PATH=/usr/bin:/bin Xvfb :57 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  sleep 1
  as_player env DISPLAY=:57 vorda >"$root/tmp/vorda.log" 2>&1 &
  vorda_pid=$!
  window=""
  for _ in $(seq 1 60); do
    window=$(as_player env DISPLAY=:57 xdotool search --classname '^vorda$' 2>/dev/null | head -1 || true)
    [ -n "$window" ] && break
    kill -0 "$vorda_pid" 2>/dev/null || break
    sleep 0.5
  done
  if [ -n "$window" ]; then
    echo "clean-root: vorda opened its window: \"$(as_player env DISPLAY=:57 xdotool getwindowname "$window")\""
    sleep 2  # a few frames drawn
  fi
  kill -0 "$vorda_pid" 2>/dev/null && kill "$vorda_pid" 2>/dev/null
  wait "$vorda_pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  [ -n "$window" ] || { cat "$root/tmp/vorda.log"; fail "vorda opened no window"; }

  # The removal: no file of the package stays, and the programs left nothing
  # outside the user's home.
  in_root apt-get remove -y -q vorda >"$root/tmp/remove.log" 2>&1 || { cat "$root/tmp/remove.log"; fail "apt-get remove"; }
  while IFS= read -r f; do
    [ ! -e "$root$f" ] || fail "$f stays after apt-get remove"
  done <"$root/tmp/vorda-files"
  snapshot >"$root/tmp/after"
  stray=$(comm -13 "$root/tmp/before" "$root/tmp/after")
  [ -z "$stray" ] || fail "files left behind after apt-get remove: $stray"
  left=$(cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./tmp -o -path ./var/log \
    -o -path ./var/cache/apt \) -prune -o -iname '*vorda*' -print)
  [ -z "$left" ] || fail "left after apt-get remove: $left"
  echo "clean-root: apt-get remove vorda left nothing behind (vorda's folders in the user's home: $(cd "$root/tmp/player" && find . -mindepth 1 -maxdepth 3 -type d -path '*vorda*' | sort | tr '\n' ' '))"
  exit 0
fi

# ---- On the machine ----
if [ "$(id -u)" -ne 0 ]; then
  echo "try-deb-clean-root: run as root (mmdebstrap makes the root with chroot)" >&2
  exit 1
fi
release=""
if [ "${1:-}" = "--release" ]; then
  release=${2:-}
  shift 2 || true
fi
deb=${1:-}
if [ -z "$deb" ]; then
  deb=$(bash "$here/scripts/package-deb.sh" | tail -1)
fi
deb=$(realpath "$deb")
# Unless given, the release the package was built for (its version's
# suffix), else this machine's.
if [ -z "$release" ]; then
  case $(dpkg-deb -f "$deb" Version) in
    *~deb12u*) release=bookworm ;;
    *~deb13u*) release=trixie ;;
    *) release=$( (. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}") || true) ;;
  esac
fi
source "$here/scripts/apt-sources.sh"
debian_release_name "$release" >/dev/null ||
  { echo "try-deb-clean-root: makes Debian 12 (bookworm) and Debian 13 (trixie) roots, not \"$release\"" >&2; exit 1; }
command -v mmdebstrap >/dev/null || { echo "try-deb-clean-root: mmdebstrap is not installed (scripts/setup-debian.sh)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
apt_source_lines_for deb "$release" > "$tmp/sources.list"
if [ ! -s "$tmp/sources.list" ]; then
  echo "try-deb-clean-root: no deb entry found in the apt sources of this machine" >&2
  exit 1
fi
start=$(date +%s)
# The root is made and checked in mmdebstrap's customize hook (with /proc,
# /dev and the network set up there), then thrown away by mmdebstrap itself
# (the target /dev/null).
mmdebstrap --quiet --mode=root --variant=apt \
  --customize-hook="bash '$here/scripts/try-deb-clean-root.sh' --hook \"\$1\" '$deb'" \
  "$release" /dev/null "$tmp/sources.list"
echo "try-deb-clean-root: passed on $release in $(( $(date +%s) - start )) s"
