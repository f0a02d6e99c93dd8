"""Finds the native library and declares its functions."""
import ctypes
import ctypes.util
import os
import sys
import sysconfig
from pathlib import Path, PureWindowsPath

ENV_VAR = "SORVANE_LIBRARY"

TimeStampCallback = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_int64)
LogCallback = ctypes.CFUNCTYPE(None, ctypes.c_char_p)


class LibraryNotFoundError(OSError):
    """The library could not be loaded from any of the places in `places`."""

    def __init__(self, name, places, platform=None):
        self.places = places
        lines = [f"{name} could not be loaded; looked in:"]
        lines += [f"  {place}: {reason}" for place, reason in places]
        if (sys.platform if platform is None else platform) == "win32":
            lines.append(f"Install the win_amd64 wheel (it carries {name}), put {name} beside the program "
                         f"or in a folder on PATH, or set {ENV_VAR} to the library's path.")
        else:
            lines.append(f"Build it (cmake -S . -B build && cmake --build build), install it, "
                         f"or set {ENV_VAR} to the library's path.")
        super().__init__("\n".join(lines))


def library_name(platform=None):
    return "sorvane.dll" if (sys.platform if platform is None else platform) == "win32" else "libsorvane.so.0"


def _source_root(here):
    """The source tree this package lies in (python/sorvane/ of it), or None."""
    root = here.parent.parent
    if (root / "CMakeLists.txt").is_file() and (root / "include" / "sorvane.h").is_file():
        return root
    return None


def _installed_dirs():
    dirs = [Path(sys.prefix) / "lib", Path("/usr/local/lib")]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        dirs += [Path("/usr/local/lib") / multiarch, Path("/usr/lib") / multiarch]
    dirs.append(Path("/usr/lib"))
    return list(dict.fromkeys(dirs))


def _windows_path_folders(environ):
    """The folders of PATH in order, without quotes, empty entries or repeats. A plain
    mapping may spell the name in any case, as Windows does."""
    value = next((v for k, v in environ.items() if k.upper() == "PATH"), "")
    folders, seen = [], set()
    for entry in value.split(";"):
        entry = entry.strip().strip('"')
        if entry and entry.lower() not in seen:
            seen.add(entry.lower())
            folders.append(entry)
    return folders


def search(platform, environ, here, executable, path=None, is_dir=os.path.isdir, find_library=None):
    """Yields the places to load the library from on `platform` (sys.platform's
    values), in order: (description, path or name). Nothing here depends on the
    running system but `is_dir` (for an override that names a folder) and, on Linux,
    the source tree check and `find_library` (asked only when reached).

    A path given, or else SORVANE_LIBRARY (the file, or the folder holding it), is the
    only place then. Otherwise, on Windows: the package's folder (the win_amd64 wheel
    carries the DLL there), the executable's folder, then each folder on PATH, which
    Python's loader does not search by itself (3.8 and later). On Linux: beside this
    package, the build tree of the source tree it lies in, the system's libraries, the
    loader's search path and the installed places."""
    windows = platform == "win32"
    folder = PureWindowsPath if windows else Path
    here = folder(here)
    name = library_name(platform)
    if path is not None:
        override, description = os.fspath(path), "the path given"
    else:
        override = environ.get(ENV_VAR)
        description = f"{ENV_VAR}={override}"
    if override:
        file = folder(override)
        if is_dir(override):
            file = file / name
        yield description, str(file)
        return
    if windows:
        yield "the package's folder", str(here / name)
        if executable:
            yield "the executable's folder", str(folder(executable).parent / name)
        for entry in _windows_path_folders(environ):
            yield "PATH", str(folder(entry) / name)
        return
    yield "beside the module", str(here / name)
    root = _source_root(here)
    if root is not None:
        yield "the build tree", str(root / "build" / "src" / name)
    # Asked only when the places above failed: it may run ldconfig or a compiler.
    found = (find_library or ctypes.util.find_library)("sorvane")
    if found:
        yield "the system's libraries", found
    yield "the loader's search path (LD_LIBRARY_PATH, ld.so cache)", name
    for installed in _installed_dirs():
        yield "installed", str(installed / name)


def candidates(environ=None, here=None, path=None):
    """The places of search() for this process: its platform, environment, executable
    and this package's folder unless given."""
    environ = os.environ if environ is None else environ
    here = Path(__file__).resolve().parent if here is None else here
    return search(sys.platform, environ, here, sys.executable, path)


def open_library(environ=None, here=None, path=None):
    """Loads the library from the first place that works; LibraryNotFoundError
    lists every place tried and why it failed."""
    tried = []
    for description, target in candidates(environ, here, path):
        is_path = os.sep in target or (os.altsep and os.altsep in target)
        if is_path and not os.path.exists(target):
            tried.append((f"{description} ({target})", "no such file"))
            continue
        try:
            return _declare(ctypes.CDLL(target)), target
        except OSError as error:
            tried.append((f"{description} ({target})", str(error)))
    raise LibraryNotFoundError(library_name(), tried)


def _declare(lib):
    # Imported here: the search above stays a module of its own (the wheel's check loads it alone).
    from ._stats import Stats

    lib.Init.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                         ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p, ctypes.c_bool]
    lib.Init.restype = ctypes.c_bool
    lib.SendImg.argtypes = [ctypes.c_void_p]
    lib.SendImg.restype = None
    lib.SendImgWithTimeCode.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.SendImgWithTimeCode.restype = None
    lib.SetTimeStampCallback.argtypes = [TimeStampCallback]
    lib.SetTimeStampCallback.restype = None
    lib.Stop.argtypes = []
    lib.Stop.restype = None
    lib.Pause.argtypes = []
    lib.Pause.restype = None
    lib.Resume.argtypes = []
    lib.Resume.restype = None
    lib.SetSeparateAudioTracks.argtypes = [ctypes.c_bool]
    lib.SetSeparateAudioTracks.restype = None
    lib.SendAudio.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32]
    lib.SendAudio.restype = ctypes.c_bool
    lib.AddOutput.argtypes = [ctypes.c_char_p]
    lib.AddOutput.restype = ctypes.c_bool
    lib.SetSplit.argtypes = [ctypes.c_int32, ctypes.c_int64]
    lib.SetSplit.restype = None
    lib.SetReplayBuffer.argtypes = [ctypes.c_int32, ctypes.c_int32]
    lib.SetReplayBuffer.restype = ctypes.c_bool
    lib.SaveReplay.argtypes = [ctypes.c_char_p]
    lib.SaveReplay.restype = ctypes.c_bool
    lib.IsDone.argtypes = []
    lib.IsDone.restype = ctypes.c_bool
    lib.GetMicrophoneList.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int32)]
    lib.GetMicrophoneList.restype = ctypes.c_int32
    lib.SetLogCallback.argtypes = [LogCallback]
    lib.SetLogCallback.restype = None
    lib.GetRecordingStatus.argtypes = []
    lib.GetRecordingStatus.restype = ctypes.c_int32
    lib.GetRecordingStats.argtypes = [ctypes.POINTER(Stats)]
    lib.GetRecordingStats.restype = ctypes.c_bool
    return lib
