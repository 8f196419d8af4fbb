"""Prints console lines at a steady rate, as the application's console shows a notification:
time, kind, hex and text of a 20-byte value carrying its number. Run inside xterm by bench.py:
xterm's figure includes this process, the way the application's includes its own reading.
    printer.py RATE SECONDS [DELAY]"""

import sys
import time


def main():
    rate, seconds = int(sys.argv[1]), float(sys.argv[2])
    delay = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
    time.sleep(delay)
    count = int(rate * seconds)
    pattern = bytes(range(0x41, 0x41 + 12))
    out = sys.stdout
    started = time.monotonic()
    sent = 0
    while sent < count:
        due = min(count, int((time.monotonic() - started) * rate) + 1)
        lines = []
        while sent < due:
            value = b"%08d" % sent + pattern
            now = time.time()
            stamp = time.strftime("%H:%M:%S", time.localtime(now)) + ".%03d" % int(now * 1000 % 1000)
            lines.append(f"{stamp}  data  {value.hex(' ')}  \"{value.decode('ascii')}\"\n")
            sent += 1
        out.write("".join(lines))
        out.flush()
        time.sleep(0.005)
    time.sleep(3600)  # stays open until the bench ends it, like a console left open


if __name__ == "__main__":
    main()
