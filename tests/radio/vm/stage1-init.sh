#!/bin/busybox sh
# Stage 1, /init of the initramfs. Loads the modules that reach the host, mounts the host's root
# file system (9p, read-only) under a tmpfs overlay so the guest may write anywhere without touching
# the host, and hands over to the stage-2 script named on the kernel command line.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

while read -r m; do
  insmod "/mod/$m" || echo "stage1: insmod $m failed"
done < /mod/order

arg() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" /proc/cmdline; }

if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /lower; then
  echo "stage1: cannot mount the host root"; echo o > /proc/sysrq-trigger
fi
mount -t tmpfs -o size=384m tmpfs /upper
mkdir -p /upper/data /upper/work
mount -t overlay -o lowerdir=/lower,upperdir=/upper/data,workdir=/upper/work overlay /newroot ||
  { echo "stage1: overlay mount failed"; echo o > /proc/sysrq-trigger; }

stage2=$(arg k4radio.stage2)
umount /proc /sys /dev
exec switch_root /newroot "$stage2"
