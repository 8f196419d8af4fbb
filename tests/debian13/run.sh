#!/usr/bin/env bash
# Builds this tree in a clean Debian 13 root and runs its unit, dbus and e2e layers there, the way
# a newcomer on a fresh Debian 13 would: scripts/setup installs every package from the archive
# and the npm packages, then `scripts/test --quick` builds and tests.
#
# The minimal root (debootstrap, about half a minute) and apt's downloaded packages are kept in
# CACHE_DIR between runs; every run works in a fresh copy of the root, inside a mount namespace
# of its own, and removes it afterwards. Logs stay in CACHE_DIR/last-run/.
#
# usage: run.sh SOURCE_DIR CACHE_DIR
# Exits 77 (skipped) when not root or when the Debian mirror cannot be reached.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"
source_dir=$(cd "$1" && pwd)
mkdir -p "$2"
cache=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../package/lib.sh"

if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: a clean Debian 13 root needs root (debootstrap, chroot, mounts)"
  exit 77
fi

logs="$cache/last-run"
rm -rf "$logs"
mkdir -p "$logs" "$cache/archives/partial" "$cache/npm"
echo "[$SECONDS s] the clean Debian 13 root"
if ! bootstrap_minbase trixie "$cache/trixie-minbase" "$logs/debootstrap.log"; then
  echo "SKIP: the Debian mirror $(debian_mirror) could not be reached"
  exit 77
fi

# A run that was killed leaves its copy behind (its mounts went with its namespace).
for stale in "$cache"/run.*; do [[ -d $stale ]] && remove_tree "$stale"; done
work=$(mktemp -d "$cache/run.XXXXXX")
root="$work/root"
inside_pid=
cleanup() {
  if [[ -n $inside_pid ]] && kill -0 "$inside_pid" 2>/dev/null; then
    kill -- "-$inside_pid" 2>/dev/null || true
    stop_pid "$inside_pid"
  fi
  remove_tree "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

echo "[$SECONDS s] copying the root and the tree"
cp -a "$cache/trixie-minbase" "$root"
mkdir -p "$root/src"
# The tree as it stands: tracked files and new ones not ignored, without any build output.
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$root/src"
else
  tar -C "$source_dir" --exclude='./build*' --exclude=node_modules --exclude=.git -cf - . | tar -xf - -C "$root/src"
fi
# The machine's trusted certificates, so that npm in the root reaches its registry wherever the
# machine itself does (behind a proxy that re-signs TLS, for one).
cat /etc/ssl/certs/ca-certificates.crt ${NODE_EXTRA_CA_CERTS:+"$NODE_EXTRA_CA_CERTS"} \
  >"$root/etc/k4-machine-ca.crt" 2>/dev/null || true
pass_env=()
for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  [[ -n ${!name:-} ]] && pass_env+=("$name=${!name}")
done
[[ -s "$root/etc/k4-machine-ca.crt" ]] && pass_env+=(NODE_EXTRA_CA_CERTS=/etc/k4-machine-ca.crt)

cat >"$work/inside.sh" <<EOF_INSIDE
set -euo pipefail
# The root a mount point of its own, as on a real system: tests in there that make mount
# namespaces of their own change its propagation.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
mkdir -p "$root/root/.npm"
mount --bind "$cache/npm" "$root/root/.npm"
exec chroot "$root" env -i PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive ${pass_env[*]@Q} \
  bash -c 'set -euo pipefail
    cd /src
    echo "--- [\$SECONDS s] scripts/setup"
    bash scripts/setup >/tmp/setup.log 2>&1 || { tail -n 40 /tmp/setup.log; echo "FAIL: scripts/setup"; exit 20; }
    echo "--- [\$SECONDS s] scripts/test --quick"
    bash scripts/test --quick'
EOF_INSIDE

# A process group of its own, so that cleanup can stop everything started in the root.
set +e
setsid unshare -m --propagation private bash "$work/inside.sh" >"$logs/inside.log" 2>&1 &
inside_pid=$!
wait "$inside_pid"
status=$?
set -e
inside_pid=
cat "$logs/inside.log"
cp "$root/tmp/setup.log" "$logs/" 2>/dev/null || true
if [[ -d "$root/src/build/Testing/Temporary" ]]; then
  cp "$root/src/build/Testing/Temporary/LastTest.log" "$logs/" 2>/dev/null || true
fi
echo "[$SECONDS s] done (logs in $logs)"
if ((status != 0)); then
  echo "FAIL: building or testing the tree in the clean Debian 13 root failed ($status)" >&2
  exit 1
fi
echo "the tree builds and its unit, dbus and e2e layers pass in a clean Debian 13 root"
