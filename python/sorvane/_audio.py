"""Checks the host's sound and gives the pointer, frames and channels to hand over."""
import ctypes


def samples_pointer(samples, channels=None):
    """(pointer, frames, channels, keep-alive) for float32 samples given as a NumPy array
    of shape (frames,) or (frames, channels), or as bytes of interleaved float32 (then
    `channels`, default 1, says how many per frame); TypeError or ValueError otherwise."""
    if isinstance(samples, (bytes, bytearray, memoryview)):
        data = bytes(samples)
        count = channels if channels is not None else 1
        if not isinstance(count, int) or isinstance(count, bool):
            raise TypeError(f"channels must be an int, not {type(count).__name__}")
        if count < 1:
            raise ValueError(f"channels must be at least 1, not {count}")
        if len(data) % (4 * count):
            raise ValueError(f"samples has {len(data)} bytes, not a whole number of frames of "
                             f"{count} float32 samples")
        return ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p), len(data) // (4 * count), count, data
    interface = getattr(samples, "__array_interface__", None)
    if not isinstance(interface, dict):
        raise TypeError(f"samples must be a NumPy float32 array or bytes, not {type(samples).__name__}")
    if interface.get("typestr") != "<f4":
        dtype = getattr(samples, "dtype", interface.get("typestr"))
        raise TypeError(f"samples array must have dtype float32, not {dtype}")
    shape = tuple(interface["shape"])
    if len(shape) not in (1, 2):
        raise ValueError(f"samples array must be of shape (frames,) or (frames, channels), not {shape}")
    count = 1 if len(shape) == 1 else shape[1]
    if channels is not None and channels != count:
        raise ValueError(f"samples array has {count} channels, not {channels}")
    strides = interface.get("strides")
    if strides is not None and tuple(strides) != tuple(4 * n for n in ((count, 1) if len(shape) == 2 else (1,))):
        raise ValueError("samples array must be C-contiguous (numpy.ascontiguousarray makes it so)")
    data = interface.get("data")
    if not isinstance(data, tuple):
        raise TypeError("samples array must expose its data as a pointer (a NumPy array does)")
    return ctypes.c_void_p(data[0]), shape[0], count, samples
