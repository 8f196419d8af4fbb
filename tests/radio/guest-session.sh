#!/bin/sh
# Runs inside the guest once the virtual radio is up: starts the simulated K4 on hci1, waits until
# it advertises, runs the central under test on hci0, and exits with the central's status.
#
# Usage: guest-session.sh COMMAND [ARG...]
here=$(cd "$(dirname "$0")" && pwd)
ready=/run/k4sim.ready
rm -f $ready

export K4_RADIO_CENTRAL_INDEX=0 K4_RADIO_PERIPHERAL_INDEX=1 K4_RADIO_CTL="$here/k4ctl"
# Everything bluetoothd says on the bus, in the order it said it: the record to read when the
# central and the daemon disagree.
if [ -n "$K4RADIO_OUT" ]; then
  dbus-monitor --system "sender='org.bluez'" "destination='org.bluez'" > "$K4RADIO_OUT/bus.log" 2>&1 &
  monitor=$!
fi
# The air traffic, decoded (HCI, L2CAP, ATT), when asked for: it costs time under emulation.
if [ -n "$K4RADIO_OUT" ] && [ "${K4_RADIO_BTMON:-0}" = 1 ]; then
  btmon > "$K4RADIO_OUT/btmon.log" 2>&1 &
  btmon_pid=$!
fi
/usr/bin/python3 "$here/sim_k4.py" --adapter /org/bluez/hci1 --ready $ready &
sim=$!
export K4_RADIO_SIM_PID=$sim

i=0
while [ ! -e $ready ]; do
  if ! kill -0 $sim 2>/dev/null; then echo "session: the simulated K4 exited"; exit 70; fi
  i=$((i + 1))
  if [ $i -gt 200 ]; then echo "session: the simulated K4 did not come up"; kill $sim; exit 70; fi
  sleep 0.1
done

"$@"
rc=$?
kill $sim ${monitor:-} ${btmon_pid:-} 2>/dev/null
wait 2>/dev/null
exit $rc
