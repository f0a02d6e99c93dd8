"""Records what a Python host shows, through the Sorvane library (ctypes).

    import sorvane
    sorvane.init("out.mp4", 640, 480, bytes_per_pixel=3, fps=30)
    for picture in pictures:          # bytes, bytearray, memoryview or a NumPy
        sorvane.send_img(picture)     # uint8 array of 480 x 640 x 3
    sorvane.stop()
    sorvane.wait_done()               # raises RecordingFailedError if the output failed

or, stopped and waited for however the block ends:

    with sorvane.recording("out.mp4", 640, 480, bytes_per_pixel=3, fps=30):
        for picture in pictures:
            sorvane.send_img(picture)

The library holds one recording per process; these functions drive it. The library
is found on first use (see load()); it prints its progress to standard output, or
hands it to set_log_callback's function.

A script that ends without stop(), by an exception, Ctrl-C or SIGTERM, still gets a
finished file: the recording is stopped and waited for as the interpreter exits."""
import atexit
import concurrent.futures
import contextlib
import enum
import json
import os
import signal
import threading
import time
import ctypes

from ._audio import samples_pointer
from ._images import image_pointer
from ._stats import OutputStats, SourceStats, Stats
from ._library import ENV_VAR, LibraryNotFoundError, LogCallback, TimeStampCallback, library_name, open_library
from ._version import version as __version__

__all__ = ["LibraryNotFoundError", "RecordingFailedError", "Status", "load", "library_path", "init", "recording", "send_img",
           "send_img_with_time_code", "send_audio", "stop", "pause", "resume", "set_separate_audio_tracks",
           "add_output", "set_split", "set_replay_buffer", "save_replay",
           "is_done", "wait_done", "finish_async", "status", "stats", "Stats", "SourceStats", "OutputStats",
           "set_time_stamp_callback",
           "set_log_callback", "microphones", "ENV_VAR"]


class Status(enum.IntEnum):
    """How the last recording ended (GetRecordingStatus, SORVANE_STATUS_* in sorvane.h)."""
    COMPLETE = 0
    NONE = 1              # no recording yet, or the last init failed
    RUNNING = 2           # prepared or recording, nothing failed so far
    NOTHING_RECORDED = 3  # stopped before the first image
    SOURCE_LOST = 4       # whole, but a sound source was gone at the end (silence)
    OUTPUT_FAILED = 5     # writing the output failed
    DISK_FULL = 6
    OUTPUT_LOST = 7       # the network peer or the pipe's reader went away
    FAILED = 8            # the library failed (threads, memory, an encoder)
    PAUSED = 9            # recording, paused, nothing failed so far

    @property
    def failed(self):
        """True for the statuses of a recording that could not be written to its end."""
        return Status.OUTPUT_FAILED <= self <= Status.FAILED


class RecordingFailedError(RuntimeError):
    """The recording ended without being written to its end; .status says why."""

    def __init__(self, status):
        self.status = status
        super().__init__(f"the recording failed: {status.name.lower().replace('_', ' ')}")

_INT32 = (-2**31, 2**31 - 1)
_lock = threading.Lock()
_lib = None
_path = None
_size = None  # (width, height, bytes_per_pixel) of the last successful init
# Every callback ever handed to the library stays alive: the library's thread may
# still be inside the previous one while it is being replaced.
_callbacks = []
# True from a successful init until stop(): the recording the exit must finish.
_active = False
_exit_armed = False
# How long the exit waits for the library to finish the file.
_EXIT_DONE_SECONDS = 60


def load(path=None):
    """Loads the library (once) and returns where from. With a path, that file;
    otherwise SORVANE_LIBRARY, then beside this package; after that on Windows the
    executable's folder and the folders on PATH, on Linux the source tree's build
    folder, the loader's path and the installed places. Raises LibraryNotFoundError
    listing every place."""
    global _lib, _path
    with _lock:
        if _lib is None:
            _lib, _path = open_library(path=path)
        return _path


def library_path():
    """Where the library was loaded from (loading it if needed)."""
    return load()


def _library():
    if _lib is None:
        load()
    return _lib


def _int32(name, value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not _INT32[0] <= value <= _INT32[1]:
        raise ValueError(f"{name} {value} does not fit in 32 bits")
    return value


def _text(name, value):
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    if isinstance(value, bytes):
        return value
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    return value.encode("utf-8")


def init(output, width, height, bytes_per_pixel=4, flag=0, fps=30, mic="", speaker=False):
    """Prepares a recording into output (a file name or URL). Images are width x height,
    bytes_per_pixel 3 (RGB) or 4 (RGBA); flag 0 none, 1 mirror, 2 upside down, 3 rotated
    by 180 degrees; mic a name from microphones() or "" for none; speaker also records
    the system sound. Returns False when the library refused (it printed why)."""
    global _size
    args = (_text("output", output), _int32("width", width), _int32("height", height),
            _int32("bytes_per_pixel", bytes_per_pixel), _int32("flag", flag), _int32("fps", fps),
            _text("mic", mic))
    if not isinstance(speaker, bool):
        raise TypeError(f"speaker must be a bool, not {type(speaker).__name__}")
    ok = bool(_library().Init(*args, speaker))
    if ok:
        _size = (width, height, bytes_per_pixel)
        _arm_exit()
    return ok


@contextlib.contextmanager
def recording(output, width, height, bytes_per_pixel=4, flag=0, fps=30, mic="", speaker=False):
    """init with these arguments for the duration of a with block, then stop and
    wait_done however the block ends. Raises RuntimeError when the library refused."""
    if not init(output, width, height, bytes_per_pixel, flag, fps, mic, speaker):
        raise RuntimeError(f"the library refused to record into {output!r} (it printed why)")
    try:
        yield
    finally:
        stop()
        wait_done(timeout=_EXIT_DONE_SECONDS)


def _finish_at_exit():
    # The script ended, by its last line, an exception or Ctrl-C, and never stopped:
    # an unfinished file lacks its index and the encoders' last second.
    if _active:
        stop()
        wait_done(timeout=_EXIT_DONE_SECONDS)


def _exit_on_sigterm(signum, frame):
    # The default action would end the process before the exit could finish the file.
    raise SystemExit(128 + signum)


def _arm_exit():
    global _active, _exit_armed
    with _lock:
        _active = True
        if _exit_armed:
            return
        _exit_armed = True
    atexit.register(_finish_at_exit)
    # Only the main thread may set handlers; a handler the host chose stays.
    if (hasattr(signal, "SIGTERM") and threading.current_thread() is threading.main_thread()
            and signal.getsignal(signal.SIGTERM) == signal.SIG_DFL):
        signal.signal(signal.SIGTERM, _exit_on_sigterm)


def _pointer(image):
    if _size is None:
        raise RuntimeError("no recording prepared: call sorvane.init first")
    return image_pointer(image, *_size)


def send_img(image):
    """Hands over the newest picture (copied; the first one starts the recording)."""
    pointer, keep = _pointer(image)
    _library().SendImg(pointer)
    del keep


def send_img_with_time_code(image, timecode):
    """As send_img; the call that starts the recording stores timecode ("HH:MM:SS:FF")."""
    pointer, keep = _pointer(image)
    _library().SendImgWithTimeCode(pointer, _text("timecode", timecode))
    del keep


def stop():
    """Asks the recording to finish; returns at once."""
    global _active
    _active = False
    _library().Stop()


def pause():
    """Pauses the recording: nothing enters the file until resume, which continues it
    without a gap. Safe from any thread; without a recording under way it does nothing
    and the library says so once."""
    _library().Pause()


def resume():
    """Continues a paused recording where it stood."""
    _library().Resume()


def set_separate_audio_tracks(enabled):
    """From the next init on: the mix as the first audio track, then one track per
    sound source alone ("Microphone", "System sound"). Off by default."""
    _library().SetSeparateAudioTracks(bool(enabled))


def add_output(path):
    """Adds an output to the next init (up to 4 in all, init's own included): written
    from the same encode, each in its own container with its own failure. True when
    added; False when refused (the library says why). See AddOutput in sorvane.h."""
    return bool(_library().AddOutput(_text("path", path)))


def set_split(seconds=0, size=0):
    """From the next init on: a local recording continues into name-001.ext,
    name-002.ext, ... every `seconds` of picture or `size` bytes (at least 1 MiB),
    whichever comes first; 0 and 0 turn it off. See SetSplit in sorvane.h."""
    if isinstance(size, bool) or not isinstance(size, int):
        raise TypeError(f"size must be an int, not {type(size).__name__}")
    if not 0 <= size < 2**63:
        raise ValueError(f"size {size} does not fit in 63 bits")
    _library().SetSplit(_int32("seconds", seconds), size)


def set_replay_buffer(seconds, max_megabytes=1024):
    """From the next init on: keeps the last `seconds` of the recording (0 turns it
    off) in memory, at most max_megabytes, for save_replay; init("replay:", ...)
    records into the buffer only. False (after a message) for values out of range."""
    return bool(_library().SetReplayBuffer(_int32("seconds", seconds), _int32("max_megabytes", max_megabytes)))


def save_replay(path):
    """Writes what the replay buffer holds into a new file at path (the container
    follows the name); returns once it is complete. True when saved; False (after a
    message) when no recording keeps a buffer or the file could not be written."""
    return bool(_library().SaveReplay(_text("path", path)))


def send_audio(samples, sample_rate, channels=None):
    """Hands over the host's own sound (copied; returns at once): a float32 NumPy array
    of shape (frames,) or (frames, channels), or bytes of interleaved float32 samples
    (`channels` per frame, default 1), at sample_rate Hz. True when the library took
    it; False when it refused it (it says why once): out of range, not finite, or no
    recording takes the host's sound. A call before init (an empty array will do)
    makes the next recording mix the host's sound with the microphone or system sound;
    see SendAudio in sorvane.h."""
    pointer, frames, count, keep = samples_pointer(samples, channels)
    taken = bool(_library().SendAudio(pointer, _int32("frames", frames), _int32("channels", count),
                                      _int32("sample_rate", sample_rate)))
    del keep
    return taken


def is_done():
    """True once the last recording has been completely written and released."""
    return bool(_library().IsDone())


def status():
    """How the last recording ended, a Status; while one runs RUNNING (PAUSED between
    pause and resume), or its failure as soon as it happened (the recording then only
    waits for stop)."""
    value = _library().GetRecordingStatus()
    try:
        return Status(value)
    except ValueError:  # a newer library's code
        return value


def stats():
    """The numbers behind the current recording, or the last one's final figures until
    the next init: a Stats (frames encoded and dropped, bytes written, bit rate, the
    encoder's queue, reconnects, each sound source and output). Any thread."""
    figures = Stats()
    figures.size = ctypes.sizeof(Stats)
    if not _library().GetRecordingStats(ctypes.byref(figures)):
        raise RuntimeError("the library refused GetRecordingStats")
    return figures


def wait_done(timeout=None, interval=0.02):
    """Polls is_done until it is true or timeout seconds have passed; returns it.
    Raises RecordingFailedError when the recording ended without being written to
    its end (a full disk, a lost output, ...); a lost sound source is no failure:
    see status()."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while not is_done():
        if deadline is not None and time.monotonic() >= deadline:
            return False
        time.sleep(interval)
    ended = status()
    if isinstance(ended, Status) and ended.failed:
        raise RecordingFailedError(ended)
    return True


def finish_async(timeout=_EXIT_DONE_SECONDS):
    """stop(), then returns at once a concurrent.futures.Future of wait_done(timeout),
    waited for on a thread of the module's (the library has no wait of its own: it
    polls is_done). Its result is True once the file is finished, False when timeout
    passed first; RecordingFailedError when the recording failed. A script that ends
    meanwhile still waits for it (the thread is no daemon), at most timeout seconds."""
    stop()
    future = concurrent.futures.Future()
    future.set_running_or_notify_cancel()

    def wait():
        try:
            future.set_result(wait_done(timeout))
        except BaseException as error:  # handed to whoever asks the future
            future.set_exception(error)

    threading.Thread(target=wait, name="sorvane finish").start()
    return future


_log_reset_registered = False


def set_log_callback(callback):
    """Calls callback(line) with each message of the library and of FFmpeg, a str
    without its line feed, from any of the library's threads; None gives them back to
    standard output. Keep it short; what it raises is printed and dropped."""
    global _log_reset_registered
    if callback is None:
        thunk = LogCallback()
    elif callable(callback):
        thunk = LogCallback(lambda line: callback(line.decode("utf-8", "replace")))
    else:
        raise TypeError(f"callback must be callable or None, not {type(callback).__name__}")
    lib = _library()
    with _lock:
        _callbacks.append(thunk)
        if callback is not None and not _log_reset_registered:
            # A recording still finishing as the interpreter shuts down must not call
            # into it; atexit runs while Python can still take the call.
            atexit.register(lib.SetLogCallback, LogCallback())
            _log_reset_registered = True
    lib.SetLogCallback(thunk)


def set_time_stamp_callback(callback):
    """Calls callback(frame_index, milliseconds) on the library's thread for every
    encoded frame; None turns it off. Keep it short."""
    if callback is None:
        thunk = TimeStampCallback()
    elif callable(callback):
        thunk = TimeStampCallback(lambda index, ms: callback(index, ms))
    else:
        raise TypeError(f"callback must be callable or None, not {type(callback).__name__}")
    with _lock:
        _callbacks.append(thunk)
    _library().SetTimeStampCallback(thunk)


# GetMicrophoneList's result when the buffer is too small for the text.
_TOO_SMALL = -2
# A device may arrive between asking for the size and fetching the text.
_LIST_ATTEMPTS = 4


def microphones():
    """The names of the microphones the library offers (pass one to init as mic)."""
    lib = _library()
    for _ in range(_LIST_ATTEMPTS):
        length = ctypes.c_int32(0)
        count = lib.GetMicrophoneList(None, ctypes.byref(length))
        if count < 0:
            break
        buffer = ctypes.create_string_buffer(max(length.value, 1))
        count = lib.GetMicrophoneList(buffer, ctypes.byref(length))
        if count == _TOO_SMALL:
            continue
        if count < 0:
            break
        entries = json.loads(buffer.raw[:length.value].decode("utf-8", "replace"))
        # No microphone is the text "null".
        return [entry["microphone_name"] for entry in entries or []]
    raise OSError("the sound system could not be asked for its microphones")
