"""Checks an image against the recording's size and gives the pointer to hand over."""
import ctypes


def image_pointer(image, width, height, bytes_per_pixel):
    """(pointer, keep-alive) for a height x width x bytes_per_pixel image given as
    bytes, bytearray, memoryview or a NumPy uint8 array; TypeError or ValueError
    when it is none of these or not of that size."""
    expected = width * height * bytes_per_pixel
    if isinstance(image, bytes):
        _check_length(len(image), width, height, bytes_per_pixel)
        return ctypes.cast(ctypes.c_char_p(image), ctypes.c_void_p), image
    if isinstance(image, bytearray):
        _check_length(len(image), width, height, bytes_per_pixel)
        buffer = (ctypes.c_char * expected).from_buffer(image)
        return ctypes.c_void_p(ctypes.addressof(buffer)), buffer
    if isinstance(image, memoryview):
        if image.itemsize != 1 or image.format not in ("B", "b", "c"):
            raise TypeError(f"image memoryview must hold bytes (format 'B'), not format {image.format!r}")
        if not image.c_contiguous:
            raise ValueError("image memoryview must be C-contiguous")
        _check_length(image.nbytes, width, height, bytes_per_pixel)
        if image.readonly:
            # ctypes points only into writable buffers; the library copies the image anyway.
            data = image.tobytes()
            return ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p), data
        view = image.cast("B")
        buffer = (ctypes.c_char * expected).from_buffer(view)
        return ctypes.c_void_p(ctypes.addressof(buffer)), (buffer, view)
    interface = getattr(image, "__array_interface__", None)
    if isinstance(interface, dict):
        return _array_pointer(image, interface, width, height, bytes_per_pixel)
    raise TypeError("image must be bytes, bytearray, memoryview or a NumPy uint8 array, "
                    f"not {type(image).__name__}")


def _array_pointer(image, interface, width, height, bytes_per_pixel):
    if interface.get("typestr") not in ("|u1", "<u1", ">u1"):
        dtype = getattr(image, "dtype", interface.get("typestr"))
        raise TypeError(f"image array must have dtype uint8, not {dtype}")
    shape = tuple(interface["shape"])
    if len(shape) != 3 or shape[2] not in (3, 4):
        raise ValueError(f"image array must be H x W x 3 or H x W x 4, not of shape {shape}")
    if shape != (height, width, bytes_per_pixel):
        raise ValueError(f"image array has shape {shape}; this recording takes "
                         f"{(height, width, bytes_per_pixel)}")
    strides = interface.get("strides")
    if strides is not None and tuple(strides) != (width * bytes_per_pixel, bytes_per_pixel, 1):
        raise ValueError("image array must be C-contiguous (numpy.ascontiguousarray makes it so)")
    data = interface.get("data")
    if not isinstance(data, tuple):
        raise TypeError("image array must expose its data as a pointer (a NumPy array does)")
    return ctypes.c_void_p(data[0]), image


def _check_length(length, width, height, bytes_per_pixel):
    expected = width * height * bytes_per_pixel
    if length != expected:
        raise ValueError(f"image has {length} bytes; this recording takes "
                         f"{width} x {height} x {bytes_per_pixel} = {expected}")
