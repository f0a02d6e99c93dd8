#!/usr/bin/env python3
"""A host in Python through ctypes: records two seconds of a moving bar.

    python3 python_host.py OUTPUT [LIBRARY]

LIBRARY defaults to libsorvane.so.0 on the loader's path."""
import ctypes
import sys
import time

WIDTH, HEIGHT, FPS, SECONDS = 640, 480, 30, 2

TimeStampCallback = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_int64)


def load(path):
    lib = ctypes.CDLL(path)
    lib.Init.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                         ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p, ctypes.c_bool]
    lib.Init.restype = ctypes.c_bool
    lib.SendImg.argtypes = [ctypes.c_char_p]
    lib.SendImg.restype = None
    lib.SetTimeStampCallback.argtypes = [TimeStampCallback]
    lib.SetTimeStampCallback.restype = None
    lib.Stop.restype = None
    lib.IsDone.restype = ctypes.c_bool
    return lib


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    lib = load(sys.argv[2] if len(sys.argv) > 2 else "libsorvane.so.0")
    frames = []
    on_frame = TimeStampCallback(lambda index, ms: frames.append(index))
    lib.SetTimeStampCallback(on_frame)  # keep on_frame alive while recording
    if not lib.Init(sys.argv[1].encode(), WIDTH, HEIGHT, 3, 0, FPS, b"", False):
        return 3
    row = bytearray(WIDTH * 3)
    for n in range(FPS * SECONDS):
        row[:] = bytes(WIDTH * 3)
        x = (n * 8) % WIDTH
        row[x * 3:(x + 40) * 3] = b"\xff\x80\x00" * len(range(x, min(x + 40, WIDTH)))
        lib.SendImg(bytes(row) * HEIGHT)
        time.sleep(1 / FPS)
    lib.Stop()
    while not lib.IsDone():
        time.sleep(0.02)
    lib.SetTimeStampCallback(TimeStampCallback())
    print(f"recorded {len(frames)} frames to {sys.argv[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
