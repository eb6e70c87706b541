#!/usr/bin/env bash
# Builds vorda and runs its whole suite on another Debian release, in a clean
# root made with mmdebstrap from this machine's own apt sources (its suites
# renamed for that release), as a new user of that release would: the tree is
# copied in (without build folders, third_party and .git) and the README's
# command runs there, `bash scripts/setup-debian.sh && bash scripts/test.sh`.
# Then that release's package is built there, copied out to build-<release>/
# and installed on a clean root of its release (try-deb-clean-root.sh). Prints
# how long each step took; the root is removed at the end. Run as root.
# Usage: test-in-root.sh [release]   (default trixie)
#   TEST_ROOT_CCACHE  a compiler cache folder for that release, kept between
#                     runs (none by default; the compilers differ from this
#                     machine's, so not this machine's cache)
# On a machine with fewer than 4 cores the build would not fit CI's time: it
# is skipped, and the script says so.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/apt-sources.sh"
release=${1:-trixie}
name=$(debian_release_name "$release") ||
  { echo "test-in-root: knows Debian 12 (bookworm) and Debian 13 (trixie), not \"$release\"" >&2; exit 1; }
cores=$(nproc)
if [ "$cores" -lt 4 ]; then
  echo "test-in-root: skipped the $name build: this machine has $cores core(s), it needs 4"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "test-in-root: run as root (mmdebstrap and chroot)" >&2
  exit 1
fi
command -v mmdebstrap >/dev/null || { echo "test-in-root: mmdebstrap is not installed (scripts/setup-debian.sh)" >&2; exit 1; }

work=$(mktemp -d /var/tmp/vorda-root.XXXXXX)
root=$work/root
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  # Nothing of the machine stays mounted in it when it goes.
  if ! findmnt -rn -o TARGET | grep -q "^$root/"; then rm -rf --one-file-system "$work"; fi
}
trap cleanup EXIT
trap "exit 1" INT TERM
mount_in() {  # mount arguments…, the target last
  mount "$@"
  mounted+=("${!#}")
}
step_start=0
step() { step_start=$(date +%s); echo "test-in-root: $*"; }
took() { echo "test-in-root: $1 took $(( $(date +%s) - step_start )) s"; }

apt_source_lines_for deb "$release" > "$work/sources.list"
if [ ! -s "$work/sources.list" ]; then
  echo "test-in-root: no deb entry found in the apt sources of this machine" >&2
  exit 1
fi
include=ca-certificates
[ -n "${TEST_ROOT_CCACHE:-}" ] && include+=,ccache

step "making a clean $name root"
mmdebstrap --quiet --mode=root --variant=apt --include="$include" "$release" "$root" "$work/sources.list"
took "the root"

# What the suite needs of a machine: processes, devices, shared memory, a
# private /tmp (the window tests start Xvfb inside), and names to resolve.
mount_in -t proc proc "$root/proc"
mount_in -t sysfs -o ro sysfs "$root/sys"
mount_in --bind /dev "$root/dev"
mount_in -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount_in -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
mount_in -t tmpfs -o mode=1777 tmpfs "$root/tmp"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/src"
tar -C "$here" --exclude='./build*' --exclude=./third_party --exclude=./.git -c . | tar -C "$root/src" -x
env=(PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 TERM=dumb)
if [ -n "${TEST_ROOT_CCACHE:-}" ]; then
  mkdir -p "$TEST_ROOT_CCACHE" "$root/ccache"
  mount_in --bind "$TEST_ROOT_CCACHE" "$root/ccache"
  env+=(CCACHE_DIR=/ccache CCACHE_BASEDIR=/src CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}")
fi
in_root() { chroot "$root" env -i "${env[@]}" bash -c "cd /src && $1"; }

step "setting up: bash scripts/setup-debian.sh"
in_root 'bash scripts/setup-debian.sh' >"$work/setup.log" 2>&1 || { tail -50 "$work/setup.log"; echo "test-in-root: FAILED: setup-debian.sh on $name" >&2; exit 1; }
took "setup-debian.sh"

step "building and running the suite: bash scripts/test.sh"
in_root 'bash scripts/test.sh' >"$work/test.log" 2>&1 || {
  grep -E "^(FAILED|error|/src/.*error)|tests failed|\*\*\*Failed|Timeout" "$work/test.log" | head -60
  tail -80 "$work/test.log"
  echo "test-in-root: FAILED: test.sh on $name" >&2
  exit 1
}
grep -E "tests passed|Total Test time" "$work/test.log" || true
took "test.sh (build and suite)"

step "packaging: bash scripts/package-deb.sh and check-deb.sh"
deb=$(in_root 'bash scripts/package-deb.sh' | tail -1)
in_root "bash scripts/check-deb.sh '$deb'" >"$work/check.log" 2>&1 || { cat "$work/check.log"; echo "test-in-root: FAILED: check-deb.sh on $name" >&2; exit 1; }
out=$here/build-$release
mkdir -p "$out"
rm -f "$out"/vorda_*.deb
cp "$root$deb" "$out/"
deb=$out/$(basename "$deb")
echo "test-in-root: $deb, Depends: $(dpkg-deb -f "$deb" Depends)"
took "package-deb.sh"

step "installing it on a clean $name root"
bash "$here/scripts/try-deb-clean-root.sh" --release "$release" "$deb"
took "the clean-root check"
echo "test-in-root: $name passed"
