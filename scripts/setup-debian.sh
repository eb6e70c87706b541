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
  libfmt-dev libicu-dev libyaml-cpp-dev
  libglfw3-dev libgl-dev libegl1 libfreetype-dev libmd4c-dev libstb-dev libsdbus-c++-dev
  fonts-dejavu-core fonts-dejavu-extra fonts-symbola
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  xvfb xauth xdotool imagemagick zip unzip
  clang-16 libclang-rt-16-dev llvm-16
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

# The deb-src lines matching this machine's own apt sources: the URIs and
# suites of every "deb" entry in /etc/apt/sources.list, sources.list.d/*.list
# (one-line form) and sources.list.d/*.sources (deb822 form), with its
# signed-by key kept. The repository itself names no package server.
apt_source_lines() {
  local etc=/etc/apt
  local f
  for f in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '
      /^[[:space:]]*deb[[:space:]]/ {
        line = $0; sub(/^[[:space:]]*deb[[:space:]]+/, "", line); opts = ""
        if (substr(line, 1, 1) == "[") {
          close_at = index(line, "]"); if (close_at == 0) next
          opts = substr(line, 1, close_at) " "; line = substr(line, close_at + 1)
        }
        n = split(line, w, /[[:space:]]+/); k = 0
        for (j = 1; j <= n; j++) if (w[j] != "") word[++k] = w[j]
        if (k >= 2) printf "deb-src %s%s %s main\n", opts, word[1], word[2]
      }' "$f"
  done
  for f in "$etc"/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() {
        if (types ~ /(^|[[:space:]])deb([[:space:]]|$)/ && enabled != "no" && uris != "" && suites != "") {
          nu = split(uris, u, /[[:space:]]+/); ns = split(suites, su, /[[:space:]]+/)
          for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++) if (u[a] != "" && su[b] != "")
            printf "deb-src %s%s %s main\n", (key == "" ? "" : "[signed-by=" key "] "), u[a], su[b]
        }
        types = ""; uris = ""; suites = ""; key = ""; enabled = ""
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      {
        field = tolower($1); sub(/:$/, "", field); value = $0; sub(/^[^:]*:[[:space:]]*/, "", value)
        if (field == "types") types = value
        else if (field == "uris") uris = value
        else if (field == "suites") suites = value
        else if (field == "signed-by") key = value
        else if (field == "enabled") enabled = tolower(value)
      }
      END { flush() }' "$f"
  done | awk '!seen[$0]++'
}

# Dear ImGui source, through a temporary deb-src list: the system's apt
# sources and lists stay as they are.
imgui_dir="$here/third_party/imgui"
if [ ! -f "$imgui_dir/imgui.cpp" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/lists/partial" "$tmp/parts"
  apt_source_lines > "$tmp/sources.list"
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
