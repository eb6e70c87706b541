#!/usr/bin/env bash
# Runs the portable bundle on clean roots of Debian 13 (trixie) and Debian
# unstable (sid), made with mmdebstrap from this machine's own apt sources,
# that hold only what the bundle takes from the system (the C library, the
# C++ runtime, the GL entry points with Mesa's drivers, the X11 and Wayland
# client libraries). In each, as a user with the bundle unpacked in a folder
# of their home: vorda-cli --version, help, profiles create and list, a
# vorda-mcp initialize and tools/list; ldd finds every library of every
# program and bundled library, each the bundle carries from the bundle and
# nothing else from the root but what the system provides; vorda opens its
# window on an Xvfb server of this machine and draws; and install.sh, with
# /usr read-only, writes its links and entry, which --uninstall takes away
# again to the last file. Run as root.
# Usage: try-bundle-clean-root.sh [bundle.tar.gz] [suite...] (default: the
# build folder's, made by package-bundle.sh when missing; trixie sid).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/bundle-libraries.sh"

# ---- Inside mmdebstrap's customize hook: $2 is the root ----
if [ "${1:-}" = "--hook" ]; then
  root=$2
  tarball=$3
  display=$4
  suite=$5
  say() { echo "clean-root $suite: $*"; }
  fail() { echo "clean-root $suite: FAILED: $*" >&2; exit 1; }
  user_home=/home/player
  env_of_player=(env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 HOME=$user_home USER=player LOGNAME=player)
  as_player() { chroot --userspec=1000:1000 "$root" "${env_of_player[@]}" "$@"; }

  # The user: a line of the password and group files, and a home.
  echo "player:x:1000:1000:Player:$user_home:/bin/bash" >>"$root/etc/passwd"
  echo "player:x:1000:" >>"$root/etc/group"
  mkdir -p "$root$user_home/Games"
  cp "$tarball" "$root$user_home/Games/"
  chown -R 1000:1000 "$root$user_home"
  as_player tar -C "$user_home/Games" -xzf "$user_home/Games/$(basename "$tarball")" || fail "unpacking the bundle"
  rm "$root$user_home/Games/$(basename "$tarball")"
  folder=$(cd "$root$user_home/Games" && ls -d vorda-*/ | head -1)
  bundle=$user_home/Games/${folder%/}
  [ -x "$root$bundle/bin/vorda" ] || fail "no bin/vorda in the unpacked bundle"
  say "unpacked in $bundle: $(du -sh "$root$bundle" | cut -f1)"
  # What the bundle carries must not already be in the root, or the checks
  # below could not tell the two apart.
  cache=$(chroot "$root" ldconfig -p)
  for lib in "$root$bundle"/lib/*; do
    so=$(basename "$lib")
    if grep -q "^[[:space:]]*$so " <<<"$cache"; then say "the root has $so too (the bundle's is the one taken)"; fi
  done

  # ---- Every library found, and none of the bundle's taken from the root ----
  declare -A needed_by_bundle=()
  objects=("$root$bundle"/bin/vorda "$root$bundle"/bin/vorda-cli "$root$bundle"/bin/vorda-mcp "$root$bundle"/lib/*)
  for object in "${objects[@]}"; do
    for so in $(needed "$object"); do needed_by_bundle[$so]=1; done
  done
  declare -A from_root=()
  for object in "${objects[@]}"; do
    inside=${object#"$root"}
    out=$(chroot "$root" ldd "$inside" 2>&1) || fail "ldd $inside: $out"
    while read -r so arrow path _; do
      [ "$arrow" = "=>" ] || continue
      [ "$path" = "not" ] && fail "$inside lacks $so"
      case $path in
        "$bundle/lib/"*|"$bundle/bin/../lib/"*) continue ;;
      esac
      [ -e "$root$bundle/lib/$so" ] && fail "$inside takes $so from $path, not from the bundle"
      if ! is_system_library "$so" && [ -n "${needed_by_bundle[$so]:-}" ]; then
        fail "$inside takes $so from the root ($path), which the system need not have"
      fi
      from_root[$so]=1
    done <<<"$out"
  done
  say "ldd: every library found; from the root: $(printf '%s\n' "${!from_root[@]}" | sort | tr '\n' ' ')"

  # ---- The programs, as the user ----
  version=$(as_player "$bundle/bin/vorda-cli" --version) || fail "vorda-cli --version"
  say "vorda-cli --version: $version"
  help=$(as_player "$bundle/bin/vorda-cli" help) || fail "vorda-cli help"
  [[ ${help%%$'\n'*} == "Usage: vorda-cli "* ]] || fail "vorda-cli help printed: ${help:0:200}"
  say "vorda-cli help: ${help%%$'\n'*}"
  created=$(as_player "$bundle/bin/vorda-cli" profiles create Test --no-bepinex 2>&1) || fail "profiles create: $created"
  say "vorda-cli profiles create Test --no-bepinex: ${created%%$'\n'*}"
  listed=$(as_player "$bundle/bin/vorda-cli" profiles list 2>&1) || fail "profiles list: $listed"
  grep -q "Test" <<<"$listed" || fail "profiles list does not show Test: $listed"
  say "vorda-cli profiles list: $(tr '\n' ' ' <<<"$listed")"
  # vorda-cli started its MCP server, the bundle's own (none is on PATH here).
  log=$root$user_home/.cache/vorda/vorda.log
  grep -q "exited at once: MCP clients start their own server\|MCP server started" "$log" 2>/dev/null ||
    fail "vorda-cli did not start the bundle's vorda-mcp: $(grep -i mcp "$log" 2>/dev/null | tail -2)"
  say "autostart: $(grep -o 'vorda-mcp exited at once.*\|MCP server started.*' "$log" | tail -1)"
  requests='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"clean-root","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
  answers=$(printf '%s\n' "$requests" | as_player timeout 20 "$bundle/bin/vorda-mcp") || true
  init=$(grep '"id":1[,}]' <<<"$answers" || true)
  tools=$(grep '"id":2[,}]' <<<"$answers" || true)
  [[ $init == *'"protocolVersion"'* ]] || fail "vorda-mcp initialize answered: ${answers:0:300}"
  [[ $tools == *'"tools":['* ]] || fail "vorda-mcp tools/list answered: ${answers:0:300}"
  say "vorda-mcp initialize: ${init:0:100}…; tools/list: $(grep -o '"name":"[a-z_]*"' <<<"$tools" | wc -l) tools"

  # ---- The window, on this machine's Xvfb (its abstract socket reaches the root) ----
  chroot --userspec=1000:1000 "$root" "${env_of_player[@]}" DISPLAY=":$display" "$bundle/bin/vorda" \
    >"$root/tmp/vorda.log" 2>&1 &
  vorda_pid=$!
  window=""
  for _ in $(seq 1 120); do
    window=$(DISPLAY=":$display" xdotool search --classname '^vorda$' 2>/dev/null | head -1 || true)
    [ -n "$window" ] && break
    kill -0 "$vorda_pid" 2>/dev/null || break
    sleep 0.5
  done
  [ -n "$window" ] || { cat "$root/tmp/vorda.log"; fail "vorda opened no window"; }
  size=$(DISPLAY=":$display" xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')
  # Drawn: the window's picture holds more than one colour.
  colours=0
  for _ in $(seq 1 60); do
    DISPLAY=":$display" import -window "$window" "$root/tmp/window.png" 2>/dev/null || true
    colours=$(convert "$root/tmp/window.png" -format '%k' info: 2>/dev/null || echo 0)
    [ "$colours" -gt 16 ] && break
    sleep 0.5
  done
  # The libraries the running program mapped, those it opened on demand
  # among them: none the bundle carries from the root. (chroot and env
  # exec, so the process started is vorda itself; its maps name files as
  # this machine sees them.)
  declare -A carried=()
  for lib in "$root$bundle"/lib/*; do carried[$(basename "$lib")]=1; done
  from_bundle=0
  while IFS= read -r path; do
    case $path in
      "$root$bundle/lib/"*|"$bundle/lib/"*) from_bundle=$((from_bundle + 1)); continue ;;
    esac
    file=$root${path#"$root"}
    so=$(soname "$file" 2>/dev/null || true)
    [ -n "$so" ] || so=$(basename "$path")
    [ -z "${carried[$so]:-}" ] || fail "vorda mapped $so from the root (${path#"$root"}), which the bundle carries"
  done < <(awk '$6 ~ /\.so/ { print $6 }' "/proc/$vorda_pid/maps" | sort -u)
  title=$(DISPLAY=":$display" xdotool getwindowname "$window" 2>/dev/null || true)
  kill "$vorda_pid" 2>/dev/null || true
  wait "$vorda_pid" 2>/dev/null || true
  [ "$colours" -gt 16 ] || { cat "$root/tmp/vorda.log"; fail "vorda's window ($size) shows $colours colours: it did not draw"; }
  say "vorda opened its window ($size, \"$title\") and drew it ($colours colours), with $from_bundle libraries of the bundle mapped"

  # ---- install.sh and --uninstall, with /usr read-only ----
  snapshot() {
    # The programs' own folders of the user (their log among them) are theirs, not install.sh's.
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
      -o -path ./var -o -path ".$user_home/.cache/vorda" -o -path ".$user_home/.config/vorda" \
      -o -path ".$user_home/.local/share/vorda" \) -prune -o -printf '%p %y %l %s\n' | sort)
  }
  snapshot >"$root/tmp/before"
  mount --bind "$root/usr" "$root/usr"
  mount -o remount,bind,ro "$root/usr"
  trap 'umount "$root/usr" 2>/dev/null || true' EXIT
  as_player touch /usr/x 2>/dev/null && fail "/usr is not read-only"
  installed=$(as_player bash "$bundle/install.sh" 2>&1) || fail "install.sh: $installed"
  say "install.sh:"; sed 's/^/    /' <<<"$installed"
  entry=$root$user_home/.local/share/applications/org.vorda_modpack.Vorda.desktop
  grep -qx "Exec=\"$bundle/bin/vorda\" %u" "$entry" || fail "the desktop entry's Exec: $(grep Exec= "$entry")"
  for p in vorda vorda-cli vorda-mcp; do
    [ "$(readlink "$root$user_home/.local/bin/$p")" = "$bundle/bin/$p" ] || fail "~/.local/bin/$p does not lead to the bundle"
  done
  [ "$(chroot --userspec=1000:1000 "$root" env -i PATH="$user_home/.local/bin:/usr/bin:/bin" HOME=$user_home vorda-cli --version)" = "$version" ] ||
    fail "vorda-cli by its link"
  [ -L "$root$user_home/.local/share/icons/hicolor/256x256/apps/org.vorda_modpack.Vorda.png" ] || fail "the icon"
  removed=$(as_player bash "$bundle/install.sh" --uninstall 2>&1) || fail "install.sh --uninstall: $removed"
  say "install.sh --uninstall:"; sed 's/^/    /' <<<"$removed"
  umount "$root/usr"
  trap - EXIT
  snapshot >"$root/tmp/after"
  changed=$(diff "$root/tmp/before" "$root/tmp/after" || true)
  [ -z "$changed" ] || fail "install.sh and --uninstall left changes behind: $changed"
  say "install.sh --uninstall left the root as it found it"
  exit 0
fi

# ---- On the machine ----
if [ "$(id -u)" -ne 0 ]; then
  echo "try-bundle-clean-root: run as root (mmdebstrap makes the roots with chroot)" >&2
  exit 1
fi
tarball=${1:-}
[ $# -gt 0 ] && shift
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(trixie sid)
if [ -z "$tarball" ]; then
  tarball=$(bash "$here/scripts/package-bundle.sh" | tail -1)
fi
tarball=$(realpath "$tarball")
for tool in mmdebstrap Xvfb xdotool xwininfo import convert objdump; do
  command -v "$tool" >/dev/null || { echo "try-bundle-clean-root: $tool is not installed (scripts/setup-debian.sh)" >&2; exit 1; }
done

source "$here/scripts/apt-sources.sh"
tmp=$(mktemp -d)
xvfb=""
cleanup() {
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# A display of its own.
display=77
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
# A loaded machine may take some seconds to bring it up.
for _ in $(seq 1 300); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
[ -e "/tmp/.X11-unix/X$display" ] || { echo "try-bundle-clean-root: Xvfb :$display did not start" >&2; exit 1; }

# Only what the bundle takes from the system, and Mesa's drivers.
include=libstdc++6,libgcc-s1,libgl1,libegl1,libglx0,libopengl0,libgl1-mesa-dri,libegl-mesa0,libglx-mesa0
include+=,libx11-6,libx11-xcb1,libxext6,libxrandr2,libxrender1,libxcursor1,libxfixes3,libxi6,libxinerama1,libxxf86vm1
include+=,libwayland-client0,libwayland-cursor0,libwayland-egl1
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
for suite in "${suites[@]}"; do
  # The machine's own Debian mirror (the entry of its own release), with the suite asked for.
  apt_source_lines deb | awk -v release="$release" -v suite="$suite" '
    { n = split($0, w, " "); for (i = 2; i < n; i++) if (w[i] ~ /^(https?|file):/ && w[i + 1] == release) {
        opts = (w[2] ~ /^\[/) ? w[2] " " : ""; print "deb " opts w[i] " " suite " main"; exit } }' >"$tmp/sources-$suite.list"
  if [ ! -s "$tmp/sources-$suite.list" ]; then
    echo "try-bundle-clean-root: no entry of $release found in the apt sources of this machine" >&2
    exit 1
  fi
  start=$(date +%s)
  # A mirror that lags behind serves an unstable whose Release has expired;
  # its signature is checked all the same, and the root is thrown away.
  mmdebstrap --quiet --mode=root --variant=essential --include="$include" \
    --aptopt='Acquire::Check-Valid-Until "false"' \
    --customize-hook="bash '$here/scripts/try-bundle-clean-root.sh' --hook \"\$1\" '$tarball' '$display' '$suite'" \
    "$suite" /dev/null "$tmp/sources-$suite.list"
  echo "try-bundle-clean-root: $suite passed in $(( $(date +%s) - start )) s"
done
