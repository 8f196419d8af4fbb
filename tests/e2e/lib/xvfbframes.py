"""What an Xvfb screen shows, frame by frame, without asking the X server.

Xvfb started with `-fbdir DIR` keeps its screen in DIR/Xvfb_screen0, an XWD file that it maps and
draws into directly. Reading that mapping costs about a millisecond and never waits on the server,
so a poll loop sees each state the screen passes through (at the poll's pace), which screenshots
through the server (import, WebDriver) cannot: they are slow and miss short-lived frames.

    with FrameBuffer(fbdir) as fb:
        frame = fb.grab()                      # bytes of one whole frame
        fb.pixel(frame, x, y)                  # (r, g, b)
        fb.region_pixels(frame, box, step=4)   # sampled pixels of a box
"""

import mmap
import os
import struct

__all__ = ["FrameBuffer", "XvfbWithFrames", "is_light"]


def is_light(rgb):
    """A pixel that would read as a light fill (GTK's default window grey or white)."""
    r, g, b = rgb
    return 0.299 * r + 0.587 * g + 0.114 * b > 160


class FrameBuffer:
    """The screen of an Xvfb started with -fbdir (32 bits per pixel, depth 24)."""

    def __init__(self, fbdir, screen=0):
        self.path = os.path.join(fbdir, f"Xvfb_screen{screen}")
        self._file = None
        self._map = None

    def __enter__(self):
        self.open()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def open(self):
        self._file = open(self.path, "rb")
        self._map = mmap.mmap(self._file.fileno(), 0, access=mmap.ACCESS_READ)
        header = self._map[:100]
        fields = struct.unpack(">25I", header)
        header_size, byte_order = fields[0], fields[7]
        self.width, self.height = fields[4], fields[5]
        self.bits_per_pixel, self.bytes_per_line = fields[11], fields[12]
        ncolors = fields[19]
        if self.bits_per_pixel != 32:
            raise RuntimeError(f"unsupported Xvfb pixel size {self.bits_per_pixel}")
        self.little = byte_order == 0
        self.offset = header_size + 12 * ncolors

    def close(self):
        if self._map is not None:
            self._map.close()
            self._map = None
        if self._file is not None:
            self._file.close()
            self._file = None

    def grab(self):
        """One frame as bytes (rows of 32-bit pixels)."""
        return self._map[self.offset:self.offset + self.bytes_per_line * self.height]

    def pixel(self, frame, x, y):
        i = y * self.bytes_per_line + 4 * x
        if self.little:
            return frame[i + 2], frame[i + 1], frame[i]
        return frame[i + 1], frame[i + 2], frame[i + 3]

    def region_pixels(self, frame, box, step=4):
        """Sampled (r, g, b) pixels of box = (x, y, width, height), every `step` pixels."""
        x0, y0, w, h = box
        out = []
        for y in range(y0, y0 + h, step):
            for x in range(x0, x0 + w, step):
                out.append(self.pixel(frame, x, y))
        return out

    def row_blocks(self, frame=None, box=None, step=4, block=8):
        """The box cut into blocks of `block` pixels on every `step`-th row: a cheap fingerprint
        for comparing two frames (list of bytes). Without a frame, read from the screen as it is
        now, which skips copying the rows in between."""
        if frame is None:
            frame = self._map
            base = self.offset
        else:
            base = 0
        x0, y0, w, h = box
        out = []
        for y in range(y0, y0 + h, step):
            start = base + y * self.bytes_per_line + 4 * x0
            row = frame[start:start + 4 * w]
            out.extend(row[i:i + 4 * block] for i in range(0, len(row), 4 * block))
        return out


def matching_share(a, b):
    """Share of equal blocks between two fingerprints of the same box."""
    if not a:
        return 0.0
    return sum(1 for p, q in zip(a, b) if p == q) / len(a)


def changed_box(fb, before, after, step=4):
    """The bounding box of pixels that differ between two frames (sampled), or None."""
    xs, ys = [], []
    for y in range(0, fb.height, step):
        start = y * fb.bytes_per_line
        if before[start:start + fb.bytes_per_line] == after[start:start + fb.bytes_per_line]:
            continue
        for x in range(0, fb.width, step):
            i = start + 4 * x
            if before[i:i + 4] != after[i:i + 4]:
                xs.append(x)
                ys.append(y)
    if not xs:
        return None
    return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def XvfbWithFrames(environment_class):
    """A subclass of k4e2e.Environment whose Xvfb keeps its screen in a file (see FrameBuffer)
    and has a black root window, so anything a window draws stands out."""

    class _Env(environment_class):
        def _xvfb_options(self):
            self.fbdir = os.path.join(self.root, "fb")
            os.makedirs(self.fbdir, exist_ok=True)
            return ["-br", "-fbdir", self.fbdir]

        def frames(self):
            return FrameBuffer(self.fbdir)

    return _Env


def block_colours(blocks, little=True):
    """The first pixel of each block of a fingerprint, as (r, g, b)."""
    if little:
        return [(b[2], b[1], b[0]) for b in blocks if len(b) >= 4]
    return [(b[1], b[2], b[3]) for b in blocks if len(b) >= 4]


def light_share(blocks, little=True):
    """Share of a fingerprint's blocks that start with a light pixel."""
    colours = block_colours(blocks, little)
    return sum(1 for c in colours if is_light(c)) / len(colours) if colours else 0.0
