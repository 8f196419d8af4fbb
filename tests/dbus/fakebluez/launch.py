#!/usr/bin/python3
'''Starts a private system bus with the fake BlueZ on it, and stops both again.

  launch.py [--params JSON | --scenario NAME] -- COMMAND [ARG...]
      runs COMMAND with DBUS_SYSTEM_BUS_ADDRESS pointing at the private bus; exits with its status.
  launch.py [--params JSON | --scenario NAME] --print
      prints "DBUS_SYSTEM_BUS_ADDRESS=<address>" on one line once the fake answers, then keeps
      both running until its standard input closes or it gets SIGTERM / SIGINT.

Parameters: see bluez_params.py. Scenarios: "empty" (one powered adapter, no device), "k4" (one
adapter and one K4 "PV_K4-TEST"), "demo" (one K4 "PV_K4-DEMO" that echoes data writes and reports
its battery level). Everything it starts lives in a temporary directory and is stopped, by process
id, when it ends.
'''

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import bluez_params

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, 'k4bluez.py')
PYTHON = '/usr/bin/python3'

K4 = {'adapter': 'hci0', 'address': 'C0:FF:EE:00:00:01', 'name': 'PV_K4-TEST', 'rssi': -55,
      'services': ['data', 'ota', 'battery']}
SCENARIOS = {
    'empty': {'adapters': [{'name': 'hci0', 'address': '00:1A:7D:DA:71:13'}], 'devices': []},
    'k4': {'adapters': [{'name': 'hci0', 'address': '00:1A:7D:DA:71:13'}], 'devices': [K4]},
    'demo': {'adapters': [{'name': 'hci0', 'address': '00:1A:7D:DA:71:13'}],
             'devices': [dict(K4, name='PV_K4-DEMO', address='C0:FF:EE:00:DE:30', echo=True,
                              battery_every_ms=5000)]},
}

BUS_CONFIG = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
'''


class FakeBluez:
    def __init__(self, params):
        self.dir = tempfile.mkdtemp(prefix='k4-fakebluez-')
        self.daemon = None
        self.fake = None
        try:
            self._start(params)
        except BaseException:
            self.stop()
            raise

    def _start(self, params):
        config = os.path.join(self.dir, 'bus.conf')
        with open(config, 'w', encoding='utf-8') as f:
            f.write(BUS_CONFIG.format(socket=os.path.join(self.dir, 'bus')))
        self.daemon = subprocess.Popen(
            ['dbus-daemon', '--config-file=' + config, '--nofork', '--print-address=1'],
            stderr=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.address = self.daemon.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError('dbus-daemon did not start')
        # The template imports its parts (bluez_*.py) from beside it.
        path = os.pathsep.join(p for p in (HERE, os.environ.get('PYTHONPATH', '')) if p)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address, PYTHONPATH=path)
        self.log = os.path.join(self.dir, 'fake.log')
        self.fake = subprocess.Popen(
            [PYTHON, '-m', 'dbusmock', '--system', '--template', TEMPLATE,
             '-p', json.dumps(params), '-l', self.log],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self._wait_ready(env)

    def _wait_ready(self, env):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.fake.poll() is not None:
                # The log goes with the temporary directory: its end is the message.
                with open(self.log, encoding='utf-8', errors='replace') as f:
                    tail = f.read()[-2000:]
                raise RuntimeError('the fake BlueZ exited early:\n' + tail)
            probe = subprocess.run(
                ['gdbus', 'call', '--system', '--dest', 'org.bluez', '--object-path', '/',
                 '--method', 'org.freedesktop.DBus.ObjectManager.GetManagedObjects'],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            if probe.returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError('the fake BlueZ did not answer within 30 s')

    def stop(self):
        for proc in (self.fake, self.daemon):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if os.environ.get('K4_FAKEBLUEZ_KEEP_LOG') and os.path.exists(os.path.join(self.dir, 'fake.log')):
            shutil.copy(os.path.join(self.dir, 'fake.log'), os.environ['K4_FAKEBLUEZ_KEEP_LOG'])
        shutil.rmtree(self.dir, ignore_errors=True)


def stop_group(child):
    '''Stops the process group of `child` (TERM, then KILL after 5 s); returns its status.'''
    for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
        try:
            os.killpg(child.pid, sig)
        except ProcessLookupError:
            break
        try:
            child.wait(timeout=wait)
            # Children of the command may outlive it for a moment: give them the same signal.
            time.sleep(0.2)
        except subprocess.TimeoutExpired:
            continue
    try:
        os.killpg(child.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    return child.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--params', help='JSON parameters of the fake (see k4bluez.py)')
    parser.add_argument('--scenario', choices=sorted(SCENARIOS), default='k4')
    parser.add_argument('--print', action='store_true', help='print the address and wait')
    parser.add_argument('command', nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ['--'] else args.command
    if not args.print and not command:
        parser.error('give --print or a command after --')
    try:
        params = bluez_params.normalize(json.loads(args.params) if args.params else SCENARIOS[args.scenario])
    except ValueError as e:
        parser.error(f'--params: {e}')

    stop = {'now': False}

    def on_signal(signum, _frame):
        stop['now'] = True
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    fake = FakeBluez(params)
    status = 0
    try:
        if args.print:
            print('DBUS_SYSTEM_BUS_ADDRESS=' + fake.address, flush=True)
            while sys.stdin.read(4096):
                pass
        else:
            # A process group of its own, so that stopping it reaches whatever it started too
            # (dbus-run-session and xvfb-run leave their children behind when terminated).
            child = subprocess.Popen(command, env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=fake.address),
                                     start_new_session=True)
            try:
                status = child.wait()
            except KeyboardInterrupt:
                status = stop_group(child)
            else:
                stop_group(child)
    except KeyboardInterrupt:
        status = 130 if not stop['now'] else 0
    finally:
        fake.stop()
    return status


if __name__ == '__main__':
    sys.exit(main())
