#!/usr/bin/env python3
"""A host in Python: records two seconds of a moving bar through the sorvane module.

    python3 examples/python_host.py OUTPUT [LIBRARY]

Runs from the source tree right after the build (the module finds build/src/), or
with the module installed (pip install ./python). LIBRARY, or SORVANE_LIBRARY, names
the library's file when it lies elsewhere."""
import os
import sys
import time

try:
    import sorvane
except ImportError:  # not installed: the module beside this source tree's examples
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import sorvane

WIDTH, HEIGHT, FPS, SECONDS = 640, 480, 30, 2
BAR = 40


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        sorvane.load(sys.argv[2] if len(sys.argv) > 2 else None)
    except sorvane.LibraryNotFoundError as error:
        print(error, file=sys.stderr)
        return 3
    frames = []
    sorvane.set_time_stamp_callback(lambda index, ms: frames.append(index))
    if not sorvane.init(sys.argv[1], WIDTH, HEIGHT, bytes_per_pixel=3, fps=FPS):
        return 3
    row = bytearray(WIDTH * 3)
    for n in range(FPS * SECONDS):
        row[:] = bytes(WIDTH * 3)
        x = (n * 8) % WIDTH
        end = min(x + BAR, WIDTH)
        row[x * 3:end * 3] = b"\xff\x80\x00" * (end - x)
        sorvane.send_img(bytes(row) * HEIGHT)
        time.sleep(1 / FPS)
    sorvane.stop()
    sorvane.wait_done()
    sorvane.set_time_stamp_callback(None)
    print(f"recorded {len(frames)} frames to {sys.argv[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
