#!/usr/bin/env bash
# Makes a bootable guest in a work directory: Debian's own kernel package, fetched with
# apt-get download and unpacked there (never installed into /boot), its module index, and a small
# initramfs that mounts the host's root file system read-only under a memory overlay.
#
# Usage: prepare.sh WORK_DIR
# Prints the kernel directory (WORK_DIR/kernel/<version>) on its last line. Idempotent: a kernel
# already unpacked is reused, and a lock keeps two concurrent runs from unpacking at once.
set -euo pipefail
work=${1:?usage: prepare.sh WORK_DIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
work=$(cd "$work" && pwd)

exec 9>"$work/.prepare.lock"
flock 9

# The kernel that linux-image-amd64 currently points at. On a machine whose package lists were
# never fetched apt knows nothing yet, so fetch them once and ask again.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}
pkg=$(kernel_package)
if [[ -z "$pkg" ]]; then
  apt-get update -qq >&2
  pkg=$(kernel_package)
fi
[[ -n "$pkg" ]] || { echo "prepare: apt knows no linux-image-amd64 kernel" >&2; exit 1; }
kver=${pkg#linux-image-}
kdir=$work/kernel/$kver

if [[ ! -f "$kdir/.ready" ]]; then
  mkdir -p "$work/debs"
  if ! ls "$work/debs/${pkg}"_*.deb >/dev/null 2>&1; then
    echo "prepare: downloading $pkg" >&2
    # apt-get download writes into the current directory; a stale package list gives a 404, so
    # refresh the lists once before giving up.
    (cd "$work/debs" && { apt-get download -q "$pkg" >&2 || { apt-get update -qq >&2 && apt-get download -q "$pkg" >&2; }; })
  fi
  deb=$(ls "$work/debs/${pkg}"_*.deb | tail -n 1)
  rm -rf "$kdir"
  mkdir -p "$kdir/root"
  echo "prepare: unpacking $(basename "$deb")" >&2
  dpkg-deb -x "$deb" "$kdir/root"
  # Debian 13's kernel packages keep their modules under usr/lib/modules; the rest of the set-up
  # (depmod, the initramfs, the guest) looks in lib/modules, as on a merged-/usr system.
  if [[ -d "$kdir/root/usr/lib/modules" && ! -e "$kdir/root/lib" ]]; then
    ln -s usr/lib "$kdir/root/lib"
  fi
  depmod -b "$kdir/root" "$kver"
  "$here/build-initramfs.sh" "$kdir/root" "$kver" "$kdir/initramfs.cpio.gz" >&2
  echo "$kver" > "$kdir/.ready"
fi
echo "$kdir"
