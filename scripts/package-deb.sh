#!/usr/bin/env bash
# Builds the Debian package vorda_<version>_<arch>.deb into the build folder
# (BUILD_DIR as for build.sh), building the programs and their installed
# files first when needed, and prints the package's path as its last line.
# The package is made by CPack's DEB generator; its Depends come from
# dpkg-shlibdeps and the libraries vorda opens on demand (see
# cmake/modules/98-install.cmake).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$here/build}
BUILD_DIR="$build_dir" BUILD_TARGETS="vorda vorda-cli vorda-mcp vorda_install_files" bash "$here/scripts/build.sh"
cd "$build_dir"
rm -f vorda_*.deb
cpack -G DEB >cpack.log 2>&1 || { cat cpack.log >&2; exit 1; }
rm -rf cpack/_CPack_Packages
debs=(vorda_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package-deb: CPack made no single vorda_*.deb" >&2
  exit 1
fi
echo "$build_dir/${debs[0]}"
