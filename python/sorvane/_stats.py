"""GetRecordingStats's struct, field for field as sorvane.h lays it out (all 64-bit)."""
import ctypes

_i64 = ctypes.c_int64


class SourceStats(ctypes.Structure):
    """A sound source's figures: present, the silence put in for it (ms), and when its
    first sound began after the picture started (ms, -1 before it)."""
    _fields_ = [("present", _i64), ("silence_filled_ms", _i64), ("first_sound_delay_ms", _i64)]


class OutputStats(ctypes.Structure):
    """An output's figures; status is a Status value, free_bytes -1 off a local disk."""
    _fields_ = [("present", _i64), ("bytes_written", _i64), ("frames_written", _i64), ("bit_rate", _i64),
                ("status", _i64), ("lost", _i64), ("reconnects", _i64), ("reconnecting", _i64),
                ("free_bytes", _i64)]


class Stats(ctypes.Structure):
    """The numbers behind a recording. sources: microphone, system sound, the host's
    sound; outputs: Init's output first, output_count of them in use."""
    _fields_ = [("size", _i64), ("images_received", _i64), ("frames_encoded", _i64),
                ("frames_dropped_encoder", _i64), ("frames_dropped_output", _i64), ("bytes_written", _i64),
                ("bit_rate", _i64), ("encoder_queue_ms", _i64), ("reconnects", _i64), ("reconnecting", _i64),
                ("free_bytes", _i64), ("status", _i64), ("output_count", _i64),
                ("sources", SourceStats * 3), ("outputs", OutputStats * 4)]
