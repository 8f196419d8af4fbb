#!/usr/bin/env bash
# Builds the Debian package from a built tree, checks its contents and dependencies, then installs
# it with apt into a clean root of the Debian release named (the machine's own, or a later one
# the package must also install on) and starts the installed application there, on an X11
# session and then on a Wayland one (a headless Weston).
#
# The clean root is a minimal debootstrap (about 30 s from the Debian mirror), kept under the build
# directory and copied for every run, so apt really resolves the package's dependencies from the
# archive, as `apt install ./k4sync_*.deb` does on a fresh system. Recommends are left out of the
# real install (they pull in hundreds of megabytes of media plugins and the like) and resolved in a
# dry run instead.
#
# usage: deb_test.sh BUILD_DIR APP_ID [CODENAME]   (CODENAME: bookworm, trixie; default this machine's)
# Exits 77 (skipped) when not root or when the Debian mirror cannot be reached.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
build=$1
app_id=$2
suite=${3:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

release="Debian $(debian_number "$suite")"
cache="$build/package-test-cache"
work=$(mktemp -d "$build/package-test.XXXXXX")
K4_XVFB_PID=
K4_WESTON_PID=
app_pid=
inside_pid=
# The application runs under dbus-run-session, which does not pass a signal on: stop the
# application itself, and the session ends with it.
stop_app() {
  [[ -n "$app_pid" ]] || return 0
  local child
  child=$(pgrep -P "$app_pid" -x k4sync || true)
  stop_pid "$child"
  stop_pid "$app_pid"
  app_pid=
}
cleanup() {
  stop_app
  if [[ -n "$inside_pid" ]] && kill -0 "$inside_pid" 2>/dev/null; then
    kill -- "-$inside_pid" 2>/dev/null || true
    stop_pid "$inside_pid"
  fi
  stop_pid "$K4_XVFB_PID"
  stop_pid "$K4_WESTON_PID"
  remove_tree "$work"
}
trap cleanup EXIT

# --- build and inspect the package ---------------------------------------------------------------
cpack -G DEB -B "$work/deb" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; echo "FAIL: cpack could not build the package" >&2; exit 1; }
deb=$(ls "$work"/deb/*.deb)
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/files"

# True when the Depends field names package $1 (with or without a version).
depends_has() {
  awk -v want="$1" 'BEGIN { RS = ","; found = 1 } { sub(/^[ \t\n]+/, ""); split($0, w, /[ (]/); if (w[1] == want) found = 0 } END { exit found }' <<<"$depends"
}

has_binary=0
grep -qx '/usr/bin/k4sync' "$work/files" && has_binary=1
expected=(
  "/usr/share/k4sync/main.jsbundle"
  "/usr/share/applications/$app_id.desktop"
  "/usr/share/metainfo/$app_id.metainfo.xml"
  "/usr/share/icons/hicolor/scalable/apps/$app_id.svg"
  "/usr/share/icons/hicolor/48x48/apps/$app_id.png"
  "/usr/share/icons/hicolor/256x256/apps/$app_id.png"
  "/usr/share/man/man1/k4sync.1.gz"
  "/usr/share/doc/k4sync/copyright"
)
for f in "${expected[@]}"; do
  check "package holds $f" grep -qx "$f" "$work/files"
done
check "package holds /usr/bin/k4sync" test "$has_binary" = 1
# Every resource the build staged ships, wherever it came from.
(cd "$build/share/k4sync" && find . -type f | sed 's|^\.|/usr/share/k4sync|' | sort) >"$work/staged"
missing=$(grep -vxF -f "$work/files" "$work/staged" || true)
check "package holds every staged resource${missing:+ (missing: $missing)}" test -z "$missing"
# Nothing outside the application's own places: no headers, static libraries, test programs.
stray=$(grep -v -E '^/usr/(bin/k4sync|share/(k4sync|applications|metainfo|icons|doc/k4sync)(/|$)|share/man/man1/k4sync\.1\.gz$)|^/(usr(/bin|/share|/share/doc|/share/man|/share/man/man1)?)?/?$' "$work/files" || true)
check "package holds nothing but the application's files${stray:+ (stray: $stray)}" test -z "$stray"
check "Recommends names bluez" grep -qw bluez <<<"$recommends"
for font in fonts-inter fonts-noto-cjk fonts-dejavu-core; do
  check "Depends names $font (the page asks for it by name)" depends_has "$font"
done

if ((has_binary)); then
  # Every library the binary links must come in through Depends: map each DT_NEEDED soname to
  # the Debian package that provides it on this machine and look for that package.
  dpkg-deb -x "$deb" "$work/extract"
  check "the packaged binary is stripped" \
    bash -c "! readelf -S '$work/extract/usr/bin/k4sync' | grep -q '\\.debug_info'"
  mapfile -t needed < <(readelf -d "$work/extract/usr/bin/k4sync" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
  /sbin/ldconfig -p >"$work/ldconfig"
  for soname in "${needed[@]}"; do
    path=$(awk -v s="$soname" '$1 == s && /x86-64/ {print $NF}' "$work/ldconfig" | head -n1)
    [[ -n "$path" ]] || { fail "no $soname on this machine"; continue; }
    pkg=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n1 | cut -d: -f1 || true)
    [[ -n "$pkg" ]] || pkg=$(dpkg -S "$path" 2>/dev/null | head -n1 | cut -d: -f1 || true)
    check "Depends covers $soname ($pkg)" depends_has "$pkg"
  done
fi

# --- a clean root of the release ----------------------------------------------------------------
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: installing into a clean root needs root (chroot, mounts)"
  echo "[$SECONDS s] done"
  finish
  exit 77
fi
base="$cache/$suite-minbase"
if ! bootstrap_minbase "$suite" "$base" "$work/debootstrap.log"; then
  echo "SKIP: the Debian mirror $(debian_mirror) could not be reached"
  exit 77
fi
root="$work/root"
echo "[$SECONDS s] copying the clean root"
cp -a "$base" "$root"
# The downloaded packages are kept per release, so that the releases' tests can run side by side.
archives="$cache/archives-$suite"
mkdir -p "$archives/partial" "$root/pkg"
cp "$deb" "$root/pkg/"
debname=$(basename "$deb")
wm_class=$(desktop_key "$build/packaging/out/$app_id.desktop" StartupWMClass)

start_xvfb "$work"
# The compositor's socket lies inside the root, where the application can reach it.
start_weston "$work" "$root/tmp/k4-wayland"
chroot_wayland_display=/tmp/k4-wayland/$(basename "$K4_WESTON_SOCKET")

# Everything that touches the root runs in a mount namespace of its own, so /proc, /dev and the
# package cache are mounted there only and vanish with it.
cat >"$work/inside.sh" <<EOF
set -euo pipefail
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount --bind "$archives" "$root/var/cache/apt/archives"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "\$@"; }
echo "--- [\$SECONDS s] apt-get update in the clean root"
if ! in_root apt-get update -qq >"$work/apt-update.log" 2>&1; then
  cat "$work/apt-update.log" >&2
  exit 77
fi
echo "--- [\$SECONDS s] dry run with Recommends, as apt install does by default"
in_root apt-get install -s -y "/pkg/$debname" >"$work/apt-simulate.log" 2>&1 || { cat "$work/apt-simulate.log" >&2; exit 10; }
grep -E '^Inst (bluez|k4sync) ' "$work/apt-simulate.log" || true
echo "--- [\$SECONDS s] installing the package and a session bus (every desktop has one)"
in_root apt-get install -y -qq --no-install-recommends "/pkg/$debname" dbus-daemon >"$work/apt-install.log" 2>&1 \
  || { tail -n 30 "$work/apt-install.log" >&2; exit 11; }
in_root dpkg-query -W -f='\${Package} \${Version} \${Status}\n' k4sync
in_root dpkg -L k4sync >"$work/installed-files"
if [[ -x "$root/usr/bin/k4sync" ]]; then
  in_root ldd /usr/bin/k4sync >"$work/ldd.log" 2>&1 || true
  if grep -q 'not found' "$work/ldd.log"; then grep 'not found' "$work/ldd.log" >&2; exit 12; fi
  # Started the way the menu starts it: the entry's Exec line, once its TryExec is found on PATH.
  entry="$root/usr/share/applications/$app_id.desktop"
  menu_exec=\$(sed -n 's/^Exec=//p' "\$entry")
  in_root sh -c "command -v \$(sed -n 's/^TryExec=//p' "\$entry")" >/dev/null || exit 13
  # First an X11 session, then a Wayland one: there DISPLAY is set too, as Xwayland sets it, and
  # GTK must choose Wayland by itself. Each run lasts until the checks outside stop it.
  for session in x11 wayland; do
    session_env=(DISPLAY="$DISPLAY")
    [[ \$session == wayland ]] && session_env+=(WAYLAND_DISPLAY="$chroot_wayland_display")
    echo "--- [\$SECONDS s] starting the installed application as the menu does on \$session: \$menu_exec"
    chroot "$root" env -i PATH=/usr/bin:/bin HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/run \
      XDG_CONFIG_HOME=/tmp/home/.config XDG_DATA_HOME=/tmp/home/.local/share \
      XDG_CACHE_HOME=/tmp/home/.cache "\${session_env[@]}" NO_AT_BRIDGE=1 \
      GSETTINGS_BACKEND=memory LANG=C.UTF-8 \
      sh -c 'mkdir -p /tmp/home /tmp/run && chmod 700 /tmp/run && exec dbus-run-session -- sh -c "exec \$1"' _ "\$menu_exec" \
      >"$work/app-\$session.log" 2>&1 &
    echo \$! >"$work/app-\$session.pid"
    wait \$! || true
  done
fi
EOF
set +e
# A process group of its own, so that cleanup can stop apt and everything else started in there.
setsid unshare -m --propagation private bash "$work/inside.sh" &
inside_pid=$!
set -e

# The window of the application started in the root, on the X server or on the compositor; prints
# the WM_CLASS or app_id it carries.
session_window() {
  if [[ $1 == x11 ]]; then
    local win
    win=$(wait_for_window K4Sync 30) || return 1
    xprop -id "$win" WM_CLASS 2>/dev/null | sed -n 's/.*= "\(.*\)", "\(.*\)"/\1 \2/p'
  else
    wait_for_wayland_window "$work" K4Sync 30
  fi
}

# True when process $1 has $2 among its ancestors.
descends_from() {
  local pid=$1 ancestor=$2 parent
  while [[ -n $pid && $pid -gt 1 ]]; do
    parent=$(awk '/^PPid:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || return 1
    [[ $parent == "$ancestor" ]] && return 0
    pid=$parent
  done
  return 1
}

# Checks one session's run of the installed application, then stops it.
check_session() {
  local session=$1 deadline=$((SECONDS + 600)) class
  while [[ ! -s "$work/app-$session.pid" ]] && ((SECONDS < deadline)); do
    kill -0 "$inside_pid" 2>/dev/null || break
    sleep 0.5
  done
  [[ -s "$work/app-$session.pid" ]] || return 0
  app_pid=$(cat "$work/app-$session.pid")
  if class=$(session_window "$session"); then
    pass "the installed application opened its window on $session"
    check "window class ($class) on $session matches StartupWMClass=$wm_class" grep -qw -- "$wm_class" <<<"$class"
    sleep 2
    check "the application is still running on $session" kill -0 "$app_pid"
    web=0
    for p in /proc/[0-9]*; do
      [[ "$(cat "$p/comm" 2>/dev/null)" == WebKitWebProces* ]] || continue
      # Started by the installed application: in its root, or (where WebKit sandboxes its web
      # process with bubblewrap, whose root is a tree of its own) below it in the process tree.
      if [[ "$(readlink "$p/root" 2>/dev/null)" == "$root" ]] || descends_from "${p#/proc/}" "$app_pid"; then
        web=1
      fi
    done
    check "a web content process of the installed application runs on $session" test "$web" = 1
  else
    fail "the installed application showed no window titled K4Sync on $session"
    cat "$work/app-$session.log" >&2 || true
  fi
  stop_app
}

if ((has_binary)); then
  # The application runs in the root; its window appears on our X server, then on our compositor.
  check_session x11
  check_session wayland
fi
set +e
wait "$inside_pid"
status=$?
set -e
case $status in
  0) pass "apt installed the package into a clean $release root" ;;
  77) echo "SKIP: the Debian mirror could not be reached from the clean root"; exit 77 ;;
  10) fail "apt cannot resolve the package's dependencies (with Recommends)" ;;
  11) fail "apt install of the package failed" ;;
  12) fail "the installed binary has unresolved libraries" ;;
  13) fail "the menu entry's TryExec is not found on PATH in the clean root" ;;
  *) fail "installing into the clean root failed ($status)" ;;
esac
if [[ -f "$work/installed-files" ]]; then
  for f in "${expected[@]}"; do
    check "installed $f" test -e "$root$f"
  done
fi
echo "[$SECONDS s] done"
finish
