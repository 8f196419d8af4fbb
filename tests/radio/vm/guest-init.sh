#!/bin/sh
# Stage 2, PID 1 of the guest. Brings up a Bluetooth stack on a virtual radio: the real
# dbus-daemon and bluetoothd of this machine, and btvirt with two virtual controllers (hci0, hci1)
# that hear each other. Then runs the job that the host left in the shared result directory and
# writes its exit status there, so the host never has to read it out of the console log.
#
# Kernel command line: k4radio.modules=<the unpacked kernel's lib/modules>
# Result directory (9p tag k4out, mounted at /run/k4radio): job.sh in, status and logs out.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /run
# /tmp stays the host's (through the writable overlay): a checkout, its build and the unpacked
# kernel may well live under /tmp, and a fresh tmpfs there would hide them from the guest.
hostname k4radio

uptime_s() { cut -d' ' -f1 /proc/uptime; }
say() { echo "guest[$(uptime_s)] $*"; }
arg() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" /proc/cmdline; }

out=/run/k4radio
mkdir -p $out
status() {
  echo "$1" > $out/status.tmp && mv $out/status.tmp $out/status
  sync
}
halt_guest() {
  sync
  echo o > /proc/sysrq-trigger
  # The power-off runs asynchronously; PID 1 must not exit meanwhile, or the kernel panics.
  while :; do sleep 1 2>/dev/null; done
}

if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 k4out $out; then
  say "cannot mount the result directory"; halt_guest
fi

modules=$(arg k4radio.modules)
mkdir -p /lib/modules
mount --bind "$modules" /lib/modules
modprobe hci_vhci || { say "modprobe hci_vhci failed"; status "infra=modules"; halt_guest; }
# LE pairing crypto; bluetoothd would otherwise ask for them lazily.
modprobe cmac 2>/dev/null
modprobe ecdh_generic 2>/dev/null
say "modules loaded"

mkdir -p /run/dbus /var/lib/bluetooth
dbus-daemon --system --fork --nopidfile || { say "dbus-daemon failed"; status "infra=dbus"; halt_guest; }
debug=$(arg k4radio.btd_debug)
/usr/libexec/bluetooth/bluetoothd -n -f "$(dirname "$0")/bluetoothd.conf" ${debug:+-d} \
  > $out/bluetoothd.log 2>&1 &

adapters_on_bus() {
  busctl --system tree org.bluez 2>/dev/null | grep -cE '/org/bluez/hci[01]$'
}

# btvirt sometimes loses the kernel's first HCI Reset of a new controller (the kernel logs
# "Opcode 0x0c03 failed: -110" and drops the controller): a start-up race between btvirt and
# hci_vhci. Restart btvirt when that happens or when the two adapters do not appear in time.
# Only this race is retried; anything that goes wrong later belongs to the test.
ready=0
attempt=0
while [ $attempt -lt 4 ] && [ $ready = 0 ]; do
  attempt=$((attempt + 1))
  dmesg -C
  btvirt -l2 > $out/btvirt.log 2>&1 &
  btvirt_pid=$!
  i=0
  while [ $i -lt 80 ]; do
    if [ "$(adapters_on_bus)" = 2 ]; then ready=1; break; fi
    dmesg | grep -q 'Opcode 0x0c03 failed' && break
    sleep 0.25
    i=$((i + 1))
  done
  if [ $ready = 0 ]; then
    say "btvirt attempt $attempt: adapters not ready; restarting btvirt"
    kill $btvirt_pid 2>/dev/null
    wait $btvirt_pid 2>/dev/null
    i=0
    while [ -e /sys/class/bluetooth/hci0 ] || [ -e /sys/class/bluetooth/hci1 ]; do
      sleep 0.1; i=$((i + 1)); [ $i -gt 50 ] && break
    done
  fi
done
if [ $ready = 0 ]; then
  say "virtual radio not ready after $attempt attempts"
  status "infra=btvirt"
  halt_guest
fi
say "virtual radio ready (btvirt attempts: $attempt)"

say "job start"
K4RADIO_OUT=$out sh $out/job.sh < /dev/null
rc=$?
say "job exit $rc"
dmesg > $out/dmesg.log
status "rc=$rc"
halt_guest
