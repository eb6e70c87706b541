#!/usr/bin/env bash
# Builds the portable bundle vorda-<version>-linux-<machine>.tar.gz into the
# build folder (BUILD_DIR as for build.sh), building the programs first when
# needed, and prints its path as its last line. Made on Debian 12, it runs
# wherever the C library is 2.36 or newer.
#
# The bundle is one folder, vorda-<version>/: bin/ (the three programs),
# lib/ (every library they need, the ones the desktop program opens on
# demand and all that those need in turn), share/ (what `cmake --install`
# puts there, the fonts, and the licences of everything bundled) and
# install.sh. The programs find lib/ by their run path ($ORIGIN/../lib, a
# DT_RPATH, which LD_LIBRARY_PATH cannot override either) and each library
# its neighbours by its own ($ORIGIN); no wrapper changes the environment of
# what vorda starts. The system provides only what is_system_library
# (scripts/bundle-libraries.sh) names.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}
fail() { echo "package-bundle: $*" >&2; exit 1; }
for tool in patchelf objdump ldd dpkg-query; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/setup-debian.sh)"
done
if grep -q '^VORDA_SANITIZE:BOOL=ON' "$build_dir/CMakeCache.txt" 2>/dev/null; then
  fail "$build_dir is a sanitizer build: make the bundle from a normal one (BUILD_DIR)"
fi
BUILD_DIR="$build_dir" BUILD_TARGETS="vorda vorda-cli vorda-mcp vorda_install_files" bash "$here/scripts/build.sh"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build_dir/CMakeCache.txt"
name=vorda-$version
archive=$build_dir/$name-linux-$(uname -m).tar.gz
stage=$build_dir/bundle-stage
top=$stage/$name
rm -rf "$stage" "$archive"
mkdir -p "$stage"
cmake --install "$build_dir" --prefix "$top" --strip >"$stage.log" 2>&1 || { cat "$stage.log" >&2; exit 1; }
cmake --install "$build_dir" --prefix "$top" --component bundle >>"$stage.log" 2>&1 || { cat "$stage.log" >&2; exit 1; }
rm -f "$stage.log"

source "$here/scripts/bundle-libraries.sh"

# Walks the needs from the programs and the on-demand libraries down: each
# library not the system's is copied in under its soname, as the loader
# here finds it, and walked in turn.
mkdir -p "$top/lib"
declare -A origin=()  # soname -> the file here it was copied from
queue=("$top/bin/vorda" "$top/bin/vorda-cli" "$top/bin/vorda-mcp")
on_demand=$build_dir/share/bundle/on-demand-libraries
[ -s "$on_demand" ] || fail "$on_demand is missing (a build without the desktop program?)"
while IFS= read -r file; do
  [ -n "$file" ] || continue
  so=$(soname "$file")
  [ -n "$so" ] || fail "$file has no soname"
  cp -L "$file" "$top/lib/$so"
  origin[$so]=$file
  queue+=("$top/lib/$so")
done <"$on_demand"
declare -A seen=()
while [ ${#queue[@]} -gt 0 ]; do
  object=${queue[0]}
  queue=("${queue[@]:1}")
  declare -A found=()
  while read -r so _ path _; do
    [ "${path:0:1}" = / ] && found[$so]=$path
  done < <(ldd "$object" | grep '=>' || true)
  for so in $(needed "$object"); do
    is_system_library "$so" && continue
    [ -n "${seen[$so]:-}" ] && continue
    seen[$so]=1
    if [ ! -e "$top/lib/$so" ]; then
      [ -n "${found[$so]:-}" ] || fail "$(basename "$object") needs $so, which this machine does not have"
      cp -L "${found[$so]}" "$top/lib/$so"
      origin[$so]=${found[$so]}
    fi
    queue+=("$top/lib/$so")
  done
  unset found
done

chmod 644 "$top"/lib/*
for lib in "$top"/lib/*; do patchelf --force-rpath --set-rpath '$ORIGIN' "$lib"; done
for program in vorda vorda-cli vorda-mcp; do patchelf --force-rpath --set-rpath '$ORIGIN/../lib' "$top/bin/$program"; done

# The licences: each bundled library's and font's Debian copyright file, and
# the packages they came from (the source of each is that package's).
third=$top/share/doc/vorda/third-party
mkdir -p "$third"
{
  echo "vorda $version carries files of these Debian 12 packages; each package's copyright file is in the"
  echo "folder of its name here, and its source is the Debian source package named."
  echo
} >"$third/PACKAGES"
# dpkg knows a file by the path its package has it at, which on a merged
# /usr may be the /lib one of the /usr/lib file found.
owner_of() {
  local real candidate
  real=$(realpath "$1")
  for candidate in "$real" "${real#/usr}" "$1" "$(dirname "$1")/$(basename "$real")"; do
    dpkg-query -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1 && return 0
  done
  return 1
}
packages=()
for so in "${!origin[@]}"; do
  pkg=$(owner_of "${origin[$so]}") || fail "cannot tell which package ${origin[$so]} comes from"
  packages+=("$pkg")
done
for font in "$top"/share/vorda/fonts/*; do
  file=$(find /usr/share/fonts -name "$(basename "$font")" -print -quit)
  pkg=$( [ -n "$file" ] && owner_of "$file") || fail "cannot tell which package $(basename "$font") comes from"
  packages+=("$pkg")
done
for pkg in $(printf '%s\n' "${packages[@]}" | sort -u); do
  copyright=/usr/share/doc/$pkg/copyright
  [ -f "$copyright" ] || fail "$pkg has no $copyright"
  mkdir -p "$third/$pkg"
  cp -L "$copyright" "$third/$pkg/copyright"
  dpkg-query -W -f='${Package} ${Version} (source: ${source:Package} ${source:Version})\n' "$pkg" >>"$third/PACKAGES"
done

# A first look: every program and library finds all it needs, each one the
# bundle carries from the bundle, and the programs run.
for object in "$top"/bin/vorda "$top"/bin/vorda-cli "$top"/bin/vorda-mcp "$top"/lib/*; do
  while read -r so _ path _; do
    [ "$path" = "not" ] && fail "$(basename "$object") lacks $so"
    if [ -e "$top/lib/$so" ] && [ "$(realpath "$path")" != "$(realpath "$top/lib/$so")" ]; then
      fail "$(basename "$object") takes $so from $path, not from the bundle"
    fi
  done < <(ldd "$object" | grep '=>' || true)
done
[ "$(env -i "$top/bin/vorda-cli" --version)" = "vorda $version" ] || fail "the bundle's vorda-cli --version"

tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)" \
  -cf - "$name" | gzip -9n >"$archive"
rm -rf "$stage"
echo "$archive"
