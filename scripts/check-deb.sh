#!/usr/bin/env bash
# Checks a built vorda package: every file of packaging/files.txt is in it,
# lintian reports no error, desktop-file-validate and appstreamcli validate
# --no-net pass on its desktop entry and metadata, and its manual pages read
# without a warning. Usage: check-deb.sh <vorda_….deb>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
deb=${1:?usage: check-deb.sh <package.deb>}
id=$(sed -n 's/.*kDesktopAppId = "\([^"]*\)".*/\1/p' "$here/src/gui/shell/desktop_integration.hpp")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

dpkg-deb -x "$deb" "$tmp/root"
while IFS= read -r file; do
  case $file in ''|'#'*) continue ;; esac
  file=${file//@ID@/$id}
  if [ ! -f "$tmp/root/$file" ] || [ ! -s "$tmp/root/$file" ]; then
    echo "check-deb: missing from the package: /$file"
    status=1
  fi
done < "$here/packaging/files.txt"
for program in vorda vorda-cli vorda-mcp; do
  [ -x "$tmp/root/usr/bin/$program" ] || { echo "check-deb: /usr/bin/$program is not executable"; status=1; }
done

# Errors fail (lintian's status 1); warnings and notes are shown. Any other
# status is lintian failing to run, which fails too.
lintian_status=0
lintian --pedantic -I "$deb" > "$tmp/lintian.txt" 2>&1 || lintian_status=$?
grep -v '^N:' "$tmp/lintian.txt" | grep -v 'running with root' | sed 's/^/lintian: /' || true
case $lintian_status in
  0) ;;
  1) echo "check-deb: lintian reports errors"; status=1 ;;
  *) echo "check-deb: lintian did not run (status $lintian_status)"; status=1 ;;
esac

desktop-file-validate "$tmp/root/usr/share/applications/$id.desktop" || status=1
appstreamcli validate --no-net "$tmp/root/usr/share/metainfo/$id.metainfo.xml" >"$tmp/as.txt" 2>&1 || { cat "$tmp/as.txt"; status=1; }

for page in "$tmp"/root/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)
  if [ -n "$warnings" ]; then echo "check-deb: $(basename "$page"): $warnings"; status=1; fi
done

if [ $status -eq 0 ]; then
  echo "check-deb: $(basename "$deb") holds every file and passes lintian, desktop-file-validate and appstreamcli"
fi
exit $status
