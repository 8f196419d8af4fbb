#!/usr/bin/env bash
# Installs a built tree into a staging root, checks what landed there (resources, desktop entry,
# metadata, icons), moves the installed tree somewhere else and starts it under Xvfb and under a
# headless Weston: the application must find its resources from its own location, not from the
# build tree, on X11 and on Wayland.
#
# usage: install_test.sh BUILD_DIR APP_ID
set -euo pipefail
build=$1
app_id=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/k4-install-test.XXXXXX")
K4_XVFB_PID=
run_pid=
cleanup() {
  stop_group "$run_pid"
  stop_pid "$K4_XVFB_PID"
  remove_tree "$work"
}
trap cleanup EXIT

stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 \
  || { cat "$work/install.log" >&2; echo "FAIL: cmake --install failed" >&2; exit 1; }
usr="$stage/usr"

# --- what landed ---------------------------------------------------------------------------------
has_binary=0
if [[ -x "$build/bin/k4sync" ]]; then
  has_binary=1
  check "bin/k4sync installed and executable" test -x "$usr/bin/k4sync"
else
  echo "note: the build has no bin/k4sync yet; the launch checks are skipped"
fi
check "share/k4sync holds the script bundle" test -s "$usr/share/k4sync/main.jsbundle"
check "share/k4sync is exactly the staged resource tree" \
  diff -r "$build/share/k4sync" "$usr/share/k4sync"

desktop="$usr/share/applications/$app_id.desktop"
metainfo="$usr/share/metainfo/$app_id.metainfo.xml"
check "installed desktop entry is valid" desktop-file-validate "$desktop"
check "installed metadata is valid" appstreamcli validate --no-net "$metainfo"
check "the installed tree passes appstreamcli validate-tree" \
  appstreamcli validate-tree --no-net "$stage" >"$work/validate-tree.log" 2>&1
check "desktop entry names the icon by the application id" test "$(desktop_key "$desktop" Icon)" = "$app_id"
check "desktop entry has a Chinese name" test -n "$(desktop_key "$desktop" 'Name\[zh_CN\]')"
check "desktop entry runs k4sync from PATH under /usr" test "$(desktop_key "$desktop" Exec)" = k4sync
check "metadata launches the desktop entry" \
  grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo"
check "scalable icon installed" test -s "$usr/share/icons/hicolor/scalable/apps/$app_id.svg"
for size in 16 22 24 32 48 64 128 256 512; do
  png="$usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
  check "${size}x${size} icon is a ${size}x${size} PNG" test "$(png_size "$png" 2>/dev/null)" = "${size}x${size}"
done

# --- an unusual prefix: the entry must name the binary by its full path, quoted --------------------
odd="$work/odd prefix/100% k4"
cmake --install "$build" --prefix "$odd" >"$work/install-odd.log" 2>&1 \
  || { cat "$work/install-odd.log" >&2; fail "install into a prefix with blanks"; }
odd_desktop="$odd/share/applications/$app_id.desktop"
check "desktop entry for an odd prefix is valid" desktop-file-validate "$odd_desktop"
check "TryExec names the installed binary" test "$(desktop_key "$odd_desktop" TryExec)" = "$odd/bin/k4sync"
check "Exec quotes the installed binary" \
  test "$(desktop_key "$odd_desktop" Exec)" = "\"${odd//%/%%}/bin/k4sync\""
rm -rf "$work/odd prefix"

# --- moved elsewhere and started -----------------------------------------------------------------
wm_class=$(desktop_key "$desktop" StartupWMClass)
if ((has_binary)); then
  moved="$work/moved here/k4sync"
  mkdir -p "$(dirname "$moved")"
  mv "$usr" "$moved"
  start_xvfb "$work"
  mkdir -p "$work/home" "$work/run"
  chmod 700 "$work/run"
  env_args=(HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
    XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run" NO_AT_BRIDGE=1
    GSETTINGS_BACKEND=memory DISPLAY="$DISPLAY")
  # On an X11 session and on a Wayland one (a headless Weston that page_check.py starts).
  for session in x11 wayland; do
    run=(env "${env_args[@]}" dbus-run-session -- /usr/bin/python3 "$here/page_check.py"
      "$moved/bin/k4sync" "$wm_class" "$session")
    if [[ $(id -u) -eq 0 ]]; then
      # Hide the build tree, so that a binary that secretly looked there would fail here.
      run=(unshare -m --propagation private bash -c 'mount -t tmpfs none "$1" && shift && exec "$@"' _ "$build" "${run[@]}")
    fi
    # In a process group of its own, so that every process it leads to can be stopped afterwards.
    setsid "${run[@]}" >"$work/page-check-$session.log" 2>&1 &
    run_pid=$!
    status=0
    wait "$run_pid" || status=$?
    stop_group "$run_pid"
    run_pid=
    if ((status == 0)); then
      cat "$work/page-check-$session.log"
      pass "the moved installation started and showed its interface on $session"
    else
      cat "$work/page-check-$session.log" >&2
      fail "the moved installation did not show its interface on $session"
    fi
  done
fi
finish
