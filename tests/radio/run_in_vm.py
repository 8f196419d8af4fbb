#!/usr/bin/python3
"""Runs one command inside a throw-away virtual machine that has a real Bluetooth stack on a
virtual radio, and exits with that command's exit status.

The guest boots Debian's own kernel under qemu (software emulation: no KVM needed) on this
machine's root file system, shared read-only, so the command and every path it names are given
as absolute host paths. The guest's exit status and logs come back through a shared result
directory; the console is streamed here with timestamps for the reader.

    run_in_vm.py [--work DIR] [--timeout S] [--attempts N] -- COMMAND [ARG...]
"""
import argparse
import ctypes
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
VM = os.path.join(HERE, 'vm')
PR_SET_PDEATHSIG = 1


def log(msg):
    print('radio: ' + msg, flush=True)


def die_with_parent():
    # qemu must not outlive us when ctest gives up on the test and kills this driver.
    ctypes.CDLL('libc.so.6', use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def prepare_kernel(work):
    res = subprocess.run([os.path.join(VM, 'prepare.sh'), work], stdout=subprocess.PIPE, text=True)
    if res.returncode != 0:
        raise SystemExit('radio: preparing the guest kernel failed (rc=%d)' % res.returncode)
    kdir = res.stdout.strip().splitlines()[-1]
    with open(os.path.join(kdir, '.ready')) as f:
        return kdir, f.read().strip()


def write_job(out, command, env):
    lines = ['#!/bin/sh', '# written by run_in_vm.py for one guest run']
    lines += ['export %s=%s' % (k, shlex.quote(v)) for k, v in sorted(env.items())]
    lines.append('exec ' + ' '.join(shlex.quote(c) for c in command))
    with open(os.path.join(out, 'job.sh'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


def qemu_command(kdir, kver, out):
    modules = os.path.join(kdir, 'root', 'lib', 'modules')
    append = ' '.join([
        'console=ttyS0', 'panic=-1', 'loglevel=4', 'rdinit=/init',
        'k4radio.stage2=' + os.path.join(VM, 'guest-init.sh'),
        'k4radio.modules=' + modules,
    ] + (['k4radio.btd_debug=1'] if os.environ.get('K4_RADIO_BTD_DEBUG') == '1' else []))
    accel = os.environ.get('K4_RADIO_ACCEL', 'tcg')
    return [
        'qemu-system-x86_64', '-accel', accel, '-smp', '1',
        '-m', os.environ.get('K4_RADIO_MEM', '640'), '-machine', 'q35',
        '-nographic', '-no-reboot', '-nodefaults', '-display', 'none', '-vga', 'none',
        '-monitor', 'none', '-serial', 'stdio',
        '-kernel', os.path.join(kdir, 'root', 'boot', 'vmlinuz-' + kver),
        '-initrd', os.path.join(kdir, 'initramfs.cpio.gz'),
        '-append', append,
        '-fsdev', 'local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap',
        '-device', 'virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot',
        '-fsdev', 'local,id=k4out,path=%s,security_model=none,multidevs=remap' % out,
        '-device', 'virtio-9p-pci,fsdev=k4out,mount_tag=k4out',
    ]


def boot_once(kdir, kver, out, timeout):
    """One guest run. Returns the guest's status line ('rc=N', 'infra=WHAT') or None."""
    t0 = time.monotonic()
    proc = subprocess.Popen(qemu_command(kdir, kver, out), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            preexec_fn=die_with_parent)
    timed_out = threading.Event()

    def on_timeout():
        timed_out.set()
        proc.kill()

    timer = threading.Timer(timeout, on_timeout)
    timer.start()
    try:
        for raw in iter(proc.stdout.readline, b''):
            line = raw.decode('utf-8', 'replace').rstrip('\r\n')
            print('%7.2f %s' % (time.monotonic() - t0, line), flush=True)
        proc.wait()
    finally:
        timer.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    log('guest ran %.1f s' % (time.monotonic() - t0))
    if timed_out.is_set():
        log('the guest did not finish within %d s; stopped it' % timeout)
    try:
        with open(os.path.join(out, 'status')) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def show_log(out, name, lines=40):
    path = os.path.join(out, name)
    if os.path.exists(path):
        with open(path, errors='replace') as f:
            tail = f.read().splitlines()[-lines:]
        log('--- last lines of %s ---' % name)
        for line in tail:
            print('    ' + line)


def prune_runs(runs, keep=3):
    old = sorted((os.path.join(runs, d) for d in os.listdir(runs)), key=os.path.getmtime)
    for d in old[:-keep]:
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--work', default=os.environ.get('K4_RADIO_WORK', os.path.join(HERE, '.work')))
    ap.add_argument('--timeout', type=int, default=240, help='seconds per guest run at most')
    ap.add_argument('--budget', type=int, default=0,
                    help='seconds for everything, kernel preparation and every guest run included')
    ap.add_argument('--attempts', type=int, default=3,
                    help='guest runs at most, when the virtual radio fails to come up')
    ap.add_argument('--env', action='append', default=[], metavar='NAME=VALUE',
                    help='environment for the command in the guest')
    ap.add_argument('command', nargs='+')
    args = ap.parse_args()

    for path in [HERE] + args.command[:1]:
        if ' ' in path:
            raise SystemExit('radio: paths with blanks cannot cross the kernel command line: ' + path)
    if shutil.which('qemu-system-x86_64') is None:
        raise SystemExit('radio: qemu-system-x86_64 is missing (scripts/setup installs it)')
    env = dict(e.split('=', 1) for e in args.env)

    work = os.path.abspath(args.work)
    t0 = time.monotonic()
    kdir, kver = prepare_kernel(work)
    log('kernel %s ready after %.1f s' % (kver, time.monotonic() - t0))
    runs = os.path.join(work, 'runs')
    os.makedirs(runs, exist_ok=True)

    status = out = None
    for attempt in range(1, args.attempts + 1):
        timeout = args.timeout
        if args.budget:
            timeout = min(timeout, int(args.budget - (time.monotonic() - t0)))
            if timeout < 30:
                log('no time left for another guest run')
                break
        out = tempfile.mkdtemp(prefix='run-', dir=runs)
        write_job(out, args.command, env)
        status = boot_once(kdir, kver, out, timeout)
        if status == 'infra=btvirt' and attempt < args.attempts:
            # The only failure worth another boot: the virtual controllers never came up.
            log('virtual radio did not come up (attempt %d); booting again' % attempt)
            continue
        break

    prune_runs(runs)
    log('total %.1f s' % (time.monotonic() - t0))
    if status is not None and status.startswith('rc='):
        rc = int(status[3:])
        if rc != 0:
            show_log(out, 'bluetoothd.log', 80)
            log('the command failed in the guest (exit %d); logs in %s' % (rc, out))
        return rc
    if out:
        show_log(out, 'bluetoothd.log')
    log('no result from the guest (%s); logs in %s' % (status or 'no status file', out))
    return 1


if __name__ == '__main__':
    sys.exit(main())
