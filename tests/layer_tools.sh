#!/usr/bin/env bash
# The programs and Python modules that one test layer needs, checked before its tests run, so that
# a machine without them fails the layer with a list of what is missing (scripts/setup installs
# all of them) instead of leaving tests out or failing deep inside a harness.
#   layer_tools.sh LAYER
set -uo pipefail
layer=$1
export PATH="$PATH:/usr/sbin:/sbin"
programs=()
modules=()
case $layer in
  unit) programs=(node) ;;
  dbus) programs=(dbus-daemon); modules=(dbus dbusmock gi) ;;
  e2e | wayland)
    programs=(Xvfb xauth dbus-daemon dbus-run-session WebKitWebDriver xdotool xprop localedef)
    modules=(dbus dbusmock gi selenium)
    [[ $layer == wayland ]] && programs+=(weston)
    ;;
  radio) programs=(qemu-system-x86_64 bluetoothd btvirt busybox cpio apt-get); modules=(dbus gi) ;;
  package)
    programs=(cpack dpkg-deb dpkg-shlibdeps file readelf desktop-file-validate appstreamcli debootstrap
              unshare chroot Xvfb weston xdotool xprop)
    ;;
  debian13) programs=(debootstrap unshare chroot mount tar) ;;
  *) echo "layer_tools.sh: unknown layer '$layer'" >&2; exit 2 ;;
esac
missing=()
for p in "${programs[@]}"; do
  command -v "$p" >/dev/null 2>&1 || missing+=("$p")
done
for m in "${modules[@]}"; do
  /usr/bin/python3 -c "import $m" >/dev/null 2>&1 || missing+=("python3 module $m")
done
if ((${#missing[@]})); then
  echo "FAIL: the $layer layer cannot run here; missing: ${missing[*]}" >&2
  echo "Run scripts/setup to install what the tests need." >&2
  exit 1
fi
echo "the $layer layer has every tool it needs"
