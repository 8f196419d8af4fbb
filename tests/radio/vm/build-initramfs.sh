#!/usr/bin/env bash
# Builds the guest's initramfs: a static busybox, the modules needed to reach the host's root file
# system (virtio PCI, 9p over virtio, overlayfs) in load order, and stage1-init.sh as /init.
#
# Usage: build-initramfs.sh KERNEL_ROOT KERNEL_VERSION OUTPUT.cpio.gz
set -euo pipefail
kroot=$1 kver=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree"/{bin,mod,proc,sys,dev,lower,upper,newroot}
cp /bin/busybox "$tree/bin/busybox"

# modprobe resolves the dependencies against this kernel's own index, so the list below stays
# right when Debian moves to a newer kernel. Built-in modules show up as "builtin" and need nothing.
: > "$tree/mod/order"
modprobe -d "$kroot" -S "$kver" --show-depends -a virtio_pci 9pnet_virtio 9p overlay |
  awk '$1 == "insmod" {print $2}' |
  while read -r ko; do
    name=$(basename "$ko")
    if ! grep -qx "$name" "$tree/mod/order"; then
      cp "$ko" "$tree/mod/$name"
      echo "$name" >> "$tree/mod/order"
    fi
  done

# The kernel opens /dev/console for init before anything could mount devtmpfs.
mknod -m 600 "$tree/dev/console" c 5 1
cp "$here/stage1-init.sh" "$tree/init"
chmod 755 "$tree/init"
(cd "$tree" && find . | cpio -o -H newc --quiet | gzip -1 > "$out")
echo "initramfs: $(wc -l < "$tree/mod/order") modules, $(stat -c %s "$out") bytes"
