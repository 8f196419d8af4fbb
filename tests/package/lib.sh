# Helpers shared by the package tests: failure reporting, a private X server and Wayland
# compositor, the application id.
# Sourced, not run. Each test stops exactly what it started.

K4_FAILURES=0

fail() {
  echo "FAIL: $*" >&2
  K4_FAILURES=$((K4_FAILURES + 1))
}

pass() {
  echo "ok: $*"
}

# check DESCRIPTION COMMAND...: runs the command, records a failure when it fails.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

finish() {
  if ((K4_FAILURES)); then
    echo "$K4_FAILURES check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# Starts Xvfb on a free display; sets DISPLAY and K4_XVFB_PID.
start_xvfb() {
  local out=$1
  local dispfile="$out/xvfb.display"
  : >"$dispfile"
  Xvfb -displayfd 9 -noreset -nolisten tcp -screen 0 1920x1080x24 9>"$dispfile" 2>"$out/xvfb.log" &
  K4_XVFB_PID=$!
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -s "$dispfile" ]] && break
    sleep 0.1
  done
  [[ -s "$dispfile" ]] || { echo "Xvfb did not start: $(cat "$out/xvfb.log")" >&2; return 1; }
  export DISPLAY=":$(tr -d '[:space:]' <"$dispfile")"
}

stop_pid() {
  local pid=${1:-}
  [[ -n "$pid" ]] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    local i
    for ((i = 0; i < 50; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# Stops what is left of a process group that this test started (WebKit's helper processes and
# the session's buses may outlive the program that started them), then waits for it to empty.
stop_group() {
  local pgid=${1:-}
  [[ -n "$pgid" ]] || return 0
  kill -TERM -- "-$pgid" 2>/dev/null || return 0
  local i
  for ((i = 0; i < 50; i++)); do
    kill -0 -- "-$pgid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$pgid" 2>/dev/null || true
}

# Removes a scratch directory; a straggler still writing into it gets a few more tries, and a
# failed clean-up never turns a test's result into a failure.
remove_tree() {
  local i
  for ((i = 0; i < 5; i++)); do
    rm -rf "$1" 2>/dev/null && return 0
    sleep 0.5
  done
  echo "note: could not remove $1" >&2
  return 0
}

# Waits up to $2 seconds for a visible window titled exactly $1; prints its id.
wait_for_window() {
  local title=$1 seconds=$2 id deadline
  deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)); do
    id=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n1 || true)
    if [[ -n "$id" ]]; then
      echo "$id"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# The value of KEY in a desktop entry's main group.
desktop_key() {
  sed -n "/^\[Desktop Entry\]/,/^\[/s/^$2=//p" "$1" | head -n1
}

# Width and height of a PNG, read from its header.
png_size() {
  /usr/bin/python3 - "$1" <<'EOF'
import struct, sys
with open(sys.argv[1], 'rb') as f:
    head = f.read(24)
if head[:8] != b'\x89PNG\r\n\x1a\n' or head[12:16] != b'IHDR':
    sys.exit(1)
print('%dx%d' % struct.unpack('>II', head[16:24]))
EOF
}

# Starts a headless Weston whose socket lies in directory $2 (made, mode 700), logging every
# client's protocol requests to $1/weston.log; sets K4_WESTON_PID and K4_WESTON_SOCKET.
start_weston() {
  local out=$1 runtime=$2 i
  mkdir -p "$runtime"
  chmod 700 "$runtime"
  XDG_RUNTIME_DIR="$runtime" weston --backend=headless-backend.so --socket=wayland-k4pkg --idle-time=0 \
    --no-config --log="$out/weston.log" --logger-scopes=log,proto >/dev/null 2>&1 &
  K4_WESTON_PID=$!
  K4_WESTON_SOCKET="$runtime/wayland-k4pkg"
  for ((i = 0; i < 100; i++)); do
    [[ -S "$K4_WESTON_SOCKET" ]] && return 0
    sleep 0.1
  done
  echo "weston did not start: $(tail -n 5 "$out/weston.log" 2>/dev/null)" >&2
  return 1
}

# Waits up to $3 seconds for a shown Wayland toplevel titled exactly $2 in the protocol log of the
# Weston that start_weston started with output directory $1; prints its app_id.
wait_for_wayland_window() {
  local lib
  lib=$(cd "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib" && pwd)
  /usr/bin/python3 - "$lib" "$1" "$2" "$3" <<'EOF_PY'
import sys, time
sys.path.insert(0, sys.argv[1])
import k4wayland
log = k4wayland.Weston(sys.argv[2], None)
deadline = time.monotonic() + float(sys.argv[4])
while time.monotonic() < deadline:
    shown = [w for w in log.toplevels("^%s$" % sys.argv[3]) if w.shown]
    if shown:
        print(shown[0].app_id)
        sys.exit(0)
    time.sleep(0.2)
sys.exit(1)
EOF_PY
}

# The first of this machine's apt sources whose address ends in /$1 (a path such as debian or
# debian-security), from deb822 .sources files or one-line .list files; nothing when none does.
apt_source_ending() {
  local tail=$1 uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs:[[:space:]]*//p' | tr ' ' '\n' |
    grep -E "^https?://.*/$tail/?\$" | head -n1)
  [[ -n $uri ]] || uri=$(sed -n "s/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\(https\?:[^[:space:]]*\/$tail\/\?\)[[:space:]].*/\2/p" \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | head -n1)
  echo "$uri"
}

# The Debian mirror this machine's apt uses (its first source that serves the main archive), so
# that the clean roots come from the same place; K4_DEBIAN_MIRROR overrides it.
debian_mirror() {
  if [[ -n ${K4_DEBIAN_MIRROR:-} ]]; then echo "$K4_DEBIAN_MIRROR"; return; fi
  local uri
  uri=$(apt_source_ending debian)
  echo "${uri:-http://deb.debian.org/debian}"
}

# The security archive beside it: the machine's own (a source ending in /debian-security), or the
# main mirror's host with -security; K4_DEBIAN_SECURITY_MIRROR overrides it.
debian_security_mirror() {
  if [[ -n ${K4_DEBIAN_SECURITY_MIRROR:-} ]]; then echo "$K4_DEBIAN_SECURITY_MIRROR"; return; fi
  local uri
  uri=$(apt_source_ending debian-security)
  [[ -n $uri ]] || uri="$(debian_mirror | sed 's|/*$||')-security"
  echo "$uri"
}

# The number of a Debian release named by its codename (12 for bookworm), for messages.
debian_number() {
  case $1 in bookworm) echo 12 ;; trixie) echo 13 ;; forky) echo 14 ;; *) echo "$1" ;; esac
}

# Makes a minimal Debian root of release $1 (a codename) in $2 once, with the sources a fresh
# installation of that release comes with; later calls find it complete and return at once. The
# debootstrap log goes to $3. Fails (and leaves nothing behind) when the mirror cannot be reached.
bootstrap_minbase() {
  local suite=$1 base=$2 log=$3 mirror security
  [[ -f "$base/.complete" ]] && return 0
  mirror=$(debian_mirror)
  security=$(debian_security_mirror)
  rm -rf "$base"
  mkdir -p "$(dirname "$base")"
  echo "bootstrapping a minimal Debian $(debian_number "$suite") into $base"
  if ! debootstrap --variant=minbase "$suite" "$base" "$mirror" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    rm -rf "$base"
    return 1
  fi
  rm -f "$base/etc/apt/sources.list"
  cat >"$base/etc/apt/sources.list.d/debian.sources" <<EOF_SOURCES
Types: deb
URIs: $mirror
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF_SOURCES
  # A throw-away root needs no fsync after every file dpkg writes; it makes installs several
  # times faster.
  echo force-unsafe-io >"$base/etc/dpkg/dpkg.cfg.d/k4-test-unsafe-io"
  touch "$base/.complete"
}
