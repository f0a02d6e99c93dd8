"""The sorvane module against the build: finding the library, checking images,
and a recording read back. Run by CTest with SORVANE_LIBRARY set to the build's
library and the module's folder on PYTHONPATH."""
import array
import base64
import ctypes
import hashlib
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
import zipfile
from pathlib import Path

import numpy as np

import sorvane
from sorvane._images import image_pointer
from sorvane._library import LibraryNotFoundError, library_name, open_library, search

LIBRARY = Path(os.environ["SORVANE_LIBRARY"]).resolve()
OUTPUT = Path(os.environ.get("SORVANE_TEST_OUTPUT", tempfile.gettempdir())) / "python"


def run_python(code, **env):
    environment = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True,
                          timeout=120)


class LibraryLookup(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = Path(self.folder.name)
        self.package = self.root / "python" / "sorvane"
        self.package.mkdir(parents=True)

    def tearDown(self):
        self.folder.cleanup()

    def make_source_tree(self):
        (self.root / "CMakeLists.txt").write_text("")
        (self.root / "include").mkdir()
        (self.root / "include" / "sorvane.h").write_text("")

    def test_finds_the_build_folder_of_its_source_tree(self):
        self.make_source_tree()
        built = self.root / "build" / "src" / library_name()
        built.parent.mkdir(parents=True)
        built.symlink_to(LIBRARY)
        _, path = open_library(environ={}, here=self.package)
        self.assertEqual(path, str(built))

    def test_prefers_the_library_beside_itself(self):
        self.make_source_tree()
        beside = self.package / library_name()
        beside.symlink_to(LIBRARY)
        _, path = open_library(environ={}, here=self.package)
        self.assertEqual(path, str(beside))

    def test_override_names_a_file_or_its_folder(self):
        for override in (str(LIBRARY), str(LIBRARY.parent)):
            with self.subTest(override=override):
                _, path = open_library(environ={"SORVANE_LIBRARY": override}, here=self.package)
                self.assertEqual(Path(path).resolve(), LIBRARY)

    def test_a_failing_override_is_the_only_place_tried(self):
        beside = self.package / library_name()
        beside.symlink_to(LIBRARY)
        missing = self.root / "nowhere" / library_name()
        with self.assertRaises(LibraryNotFoundError) as caught:
            open_library(environ={"SORVANE_LIBRARY": str(missing)}, here=self.package)
        self.assertEqual(caught.exception.places, [(f"SORVANE_LIBRARY={missing} ({missing})", "no such file")])

    def test_not_found_lists_every_place_and_why(self):
        # Not a source tree, and a file beside the module that is no library. In a fresh
        # process: once loaded here, the loader would find the library by its soname.
        (self.package / library_name()).write_text("not a library")
        code = ("import json, sys\n"
                "from sorvane._library import LibraryNotFoundError, open_library\n"
                "try:\n"
                f"    open_library(environ={{}}, here={str(self.package)!r})\n"
                "except LibraryNotFoundError as e:\n"
                "    print(json.dumps({'message': str(e), 'places': e.places}))\n")
        result = run_python(code, LD_LIBRARY_PATH="")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout, "LibraryNotFoundError not raised")
        report = json.loads(result.stdout)
        message, places = report["message"], dict(report["places"])
        beside = f"beside the module ({self.package / library_name()})"
        self.assertIn(beside, places)
        self.assertNotEqual(places[beside], "no such file")  # the loader's own reason
        self.assertTrue(any("loader's search path" in p for p in places), message)
        self.assertFalse(any("build tree" in p for p in places), message)
        self.assertTrue(message.startswith(f"{library_name()} could not be loaded; looked in:\n"), message)
        for place, reason in report["places"]:
            self.assertIn(f"  {place}: {reason}", message)
        self.assertIn("SORVANE_LIBRARY", message.splitlines()[-1])

    def test_a_host_without_the_library_gets_the_list_not_a_raw_error(self):
        result = run_python("import sorvane\nsorvane.init('out.mkv', 640, 480)",
                            SORVANE_LIBRARY=str(self.root / "missing.so"))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("sorvane._library.LibraryNotFoundError: " + library_name() + " could not be loaded; looked in:",
                      result.stderr)
        self.assertIn(f"SORVANE_LIBRARY={self.root / 'missing.so'}", result.stderr)


class Search(unittest.TestCase):
    """The places looked in, for each platform, from the environment and the folders given:
    the Windows branch can be checked here though the DLL cannot be loaded."""
    PACKAGE = r"C:\Users\ana\venv\Lib\site-packages\sorvane"
    PYTHON = r"C:\Users\ana\venv\Scripts\python.exe"

    def windows(self, environ, path=None, folders=()):
        return list(search("win32", environ, self.PACKAGE, self.PYTHON, path,
                           is_dir=lambda p: p in folders, find_library=self.fail))

    def test_windows_places(self):
        package = ("the package's folder", self.PACKAGE + r"\sorvane.dll")
        beside_python = ("the executable's folder", r"C:\Users\ana\venv\Scripts\sorvane.dll")
        cases = [
            ({}, [package, beside_python]),
            # In order, without quotes, empty entries or repeats (Windows names are caseless).
            ({"PATH": 'C:\\Windows\\system32;;"C:\\Program Files\\Game";c:\\windows\\SYSTEM32;D:\\bin\\'},
             [package, beside_python, ("PATH", r"C:\Windows\system32\sorvane.dll"),
              ("PATH", r"C:\Program Files\Game\sorvane.dll"), ("PATH", r"D:\bin\sorvane.dll")]),
            # Windows spells it Path; a plain mapping keeps the spelling.
            ({"Path": r"E:\tools"}, [package, beside_python, ("PATH", r"E:\tools\sorvane.dll")]),
            # The loader's variable of Linux means nothing here.
            ({"LD_LIBRARY_PATH": "/usr/lib"}, [package, beside_python]),
        ]
        for environ, expected in cases:
            with self.subTest(environ=environ):
                self.assertEqual(self.windows(environ), expected)

    def test_windows_override_is_the_only_place(self):
        folder = r"D:\sorvane-1.0\bin"
        cases = [
            ({"SORVANE_LIBRARY": folder, "PATH": r"C:\x"}, None,
             [(f"SORVANE_LIBRARY={folder}", folder + r"\sorvane.dll")]),
            ({"SORVANE_LIBRARY": folder + r"\my.dll"}, None,
             [(f"SORVANE_LIBRARY={folder}\\my.dll", folder + r"\my.dll")]),
            ({"SORVANE_LIBRARY": folder}, r"F:\other.dll", [("the path given", r"F:\other.dll")]),
        ]
        for environ, path, expected in cases:
            with self.subTest(environ=environ, path=path):
                self.assertEqual(self.windows(environ, path, folders={folder}), expected)

    def test_linux_places_are_as_before(self):
        here = Path("/opt/site-packages/sorvane")
        places = list(search("linux", {"PATH": "/usr/bin"}, here, "/usr/bin/python3",
                             find_library=lambda name: "libsorvane.so.0"))
        self.assertEqual(places[:3], [("beside the module", str(here / "libsorvane.so.0")),
                                      ("the system's libraries", "libsorvane.so.0"),
                                      ("the loader's search path (LD_LIBRARY_PATH, ld.so cache)", "libsorvane.so.0")])
        self.assertTrue(places[3:] and all(description == "installed" for description, _ in places[3:]), places)
        self.assertIn(("installed", "/usr/lib/libsorvane.so.0"), places)

    def test_the_message_names_each_platforms_own_places(self):
        tried = [("PATH (C:\\bin\\sorvane.dll)", "no such file")]
        windows = str(LibraryNotFoundError(library_name("win32"), tried, platform="win32"))
        self.assertTrue(windows.startswith("sorvane.dll could not be loaded; looked in:\n"), windows)
        self.assertIn("PATH", windows.splitlines()[-1])
        self.assertIn("SORVANE_LIBRARY", windows.splitlines()[-1])
        self.assertNotIn("LD_LIBRARY_PATH", windows)
        self.assertNotIn("cmake", windows)
        linux = str(LibraryNotFoundError(library_name("linux"), [], platform="linux"))
        self.assertTrue(linux.startswith("libsorvane.so.0 could not be loaded"), linux)
        self.assertIn("cmake", linux.splitlines()[-1])


W, H = 4, 2


class ImageChecks(unittest.TestCase):
    """Every accepted kind hands over a pointer to exactly its bytes; everything
    else is refused with its reason before the library sees it."""

    def expect_points_at(self, image, bpp, expected):
        pointer, keep = image_pointer(image, W, H, bpp)
        self.assertEqual(ctypes.string_at(pointer, len(expected)), expected)
        del keep

    def test_accepted_kinds(self):
        rgb = bytes(range(W * H * 3))
        rgba = bytes(range(100, 100 + W * H * 4))
        readonly = np.frombuffer(rgb, dtype=np.uint8).reshape(H, W, 3)
        self.assertFalse(readonly.flags.writeable)
        cases = [
            ("bytes", rgb, 3, rgb),
            ("bytearray", bytearray(rgb), 3, rgb),
            ("memoryview of bytes", memoryview(rgb), 3, rgb),
            ("memoryview of bytearray", memoryview(bytearray(rgba)), 4, rgba),
            ("numpy RGB", np.frombuffer(rgb, dtype=np.uint8).reshape(H, W, 3).copy(), 3, rgb),
            ("numpy RGBA", np.frombuffer(rgba, dtype=np.uint8).reshape(H, W, 4).copy(), 4, rgba),
            ("numpy read-only", readonly, 3, rgb),
            ("memoryview of numpy", memoryview(np.frombuffer(rgb, dtype=np.uint8).reshape(H, W, 3).copy()), 3, rgb),
            ("numpy slice that stays contiguous", np.frombuffer(rgb * 2, dtype=np.uint8).reshape(2 * H, W, 3)[H:],
             3, rgb),
        ]
        for name, image, bpp, expected in cases:
            with self.subTest(name):
                self.expect_points_at(image, bpp, expected)

    def test_refused_kinds(self):
        rgb = np.zeros((H, W, 3), dtype=np.uint8)
        cases = [
            ("list", [0] * (W * H * 3), TypeError, "must be bytes, bytearray, memoryview or a NumPy uint8 array, not list"),
            ("str", "x" * (W * H * 3), TypeError, "not str"),
            ("None", None, TypeError, "not NoneType"),
            ("short bytes", bytes(10), ValueError, "image has 10 bytes; this recording takes 4 x 2 x 3 = 24"),
            ("long bytearray", bytearray(25), ValueError, "image has 25 bytes"),
            ("memoryview of floats", memoryview(array.array("f", [0.0] * 6)), TypeError, "format 'f'"),
            ("strided memoryview", memoryview(bytearray(48))[::2], ValueError, "C-contiguous"),
            ("numpy float32", rgb.astype(np.float32), TypeError, "dtype uint8, not float32"),
            ("numpy uint16", rgb.astype(np.uint16), TypeError, "dtype uint8, not uint16"),
            ("numpy flat", rgb.reshape(-1), ValueError, "H x W x 3 or H x W x 4"),
            ("numpy two channels", np.zeros((H, W, 2), dtype=np.uint8), ValueError, "H x W x 3 or H x W x 4"),
            ("numpy width and height swapped", np.zeros((W, H, 3), dtype=np.uint8), ValueError,
             "has shape (4, 2, 3); this recording takes (2, 4, 3)"),
            ("numpy RGBA for RGB", np.zeros((H, W, 4), dtype=np.uint8), ValueError, "this recording takes (2, 4, 3)"),
            ("numpy Fortran order", np.asfortranarray(rgb), ValueError, "C-contiguous"),
            ("numpy mirrored view", np.zeros((H, 2 * W, 3), dtype=np.uint8)[:, ::-2], ValueError, "C-contiguous"),
        ]
        for name, image, error, text in cases:
            with self.subTest(name):
                with self.assertRaises(error) as caught:
                    image_pointer(image, W, H, 3)
                self.assertIn(text, str(caught.exception))


def probe(path, *entries):
    result = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries", ",".join(entries),
                             "-of", "default=noprint_wrappers=1", str(path)],
                            capture_output=True, text=True, check=True)
    return [line.split("=", 1) for line in result.stdout.splitlines()]


def first_frame_rgb(path, width, height):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-frames:v", "1", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype=np.uint8).reshape(height, width, 3)


class HeldPeer:
    """A TCP receiver whose reading the test holds (`reading.clear()`) and releases: while
    held, the library's writes wait in a small socket buffer and the recording cannot end."""

    def __init__(self):
        self.listener = socket.socket()
        # The accepted socket inherits it: a few KiB in flight, not megabytes.
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(60)
        self.url = f"tcp://127.0.0.1:{self.listener.getsockname()[1]}?send_buffer_size=4096"
        self.reading = threading.Event()
        self.reading.set()
        self.received = bytearray()
        self.thread = threading.Thread(target=self._receive)
        self.thread.start()

    def _receive(self):
        with self.listener:
            connection, _ = self.listener.accept()
        with connection:
            connection.settimeout(60)
            while True:
                self.reading.wait()
                data = connection.recv(4096)
                if not data:
                    break
                self.received += data

    def ended(self, timeout=10):
        """What was received, once the library closed the connection."""
        self.reading.set()
        self.thread.join(timeout)
        return None if self.thread.is_alive() else bytes(self.received)


class FakeMicrophoneList:
    """GetMicrophoneList as the header describes it, over a list that changes from one
    call to the next: each call takes the next text (the last one stays); None fails."""

    def __init__(self, texts):
        self.texts = list(texts)
        self.calls = 0

    def GetMicrophoneList(self, buffer, length):
        text = self.texts[min(self.calls, len(self.texts) - 1)]
        self.calls += 1
        if text is None:
            return -1
        data = text.encode("ascii")
        pointer = ctypes.cast(length, ctypes.POINTER(ctypes.c_int32))
        capacity = pointer.contents.value
        pointer.contents.value = len(data)
        count = data.count(b"microphone_name")
        if buffer is None:
            return count
        if capacity < len(data):
            return -2
        ctypes.memmove(buffer, data, len(data))
        return count


class MicrophoneList(unittest.TestCase):
    """microphones() asks for the size, fetches the text and asks again when the list
    grew in between."""

    TWO = '[{"microphone_name":"A"},{"microphone_name":"K\\u00e4se \\u65e5\\u672c"}]\n'
    THREE = '[{"microphone_name":"A"},{"microphone_name":"B"},{"microphone_name":"Cee"}]\n'

    def setUp(self):
        self.saved = sorvane._lib
        self.addCleanup(setattr, sorvane, "_lib", self.saved)

    def test_the_protocol(self):
        cases = [
            ("two names", [self.TWO], ["A", "K\u00e4se \u65e5\u672c"], 2),
            ("no microphone is the text null", ["null\n"], [], 2),
            ("the list grew after the size was asked", ["null\n", self.THREE], ["A", "B", "Cee"], 4),
            ("the list shrank after the size was asked", [self.THREE, self.TWO], ["A", "K\u00e4se \u65e5\u672c"], 2),
        ]
        for label, texts, names, calls in cases:
            with self.subTest(label):
                fake = FakeMicrophoneList(texts)
                sorvane._lib = fake
                self.assertEqual(sorvane.microphones(), names)
                self.assertEqual(fake.calls, calls)

    def test_failures_raise(self):
        cases = [
            ("listing fails", [None]),
            ("listing fails after the size was asked", [self.TWO, None]),
            ("the list never stops growing", ["null\n", self.TWO, self.THREE, self.TWO + " " * 40,
                                              self.THREE + " " * 80, self.TWO + " " * 120, self.THREE + " " * 160,
                                              self.TWO + " " * 200, self.THREE + " " * 240]),
        ]
        for label, texts in cases:
            with self.subTest(label):
                sorvane._lib = FakeMicrophoneList(texts)
                with self.assertRaisesRegex(OSError, "^the sound system could not be asked for its microphones$"):
                    sorvane.microphones()


SOURCE_PYTHON = Path(sorvane.__file__).resolve().parent.parent


def run_backend(tree, call):
    """Runs the build backend lying in tree/_backend: `call` is its expression to print."""
    code = f"import sys; sys.path.insert(0, '_backend'); import sorvane_build; print(sorvane_build.{call})"
    return subprocess.run([sys.executable, "-B", "-c", code], cwd=tree, capture_output=True, text=True,
                          timeout=120)


class Version(unittest.TestCase):
    """The module's version is the project's, in the tree and in what the backend builds."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.work = Path(self.folder.name)

    def tearDown(self):
        self.folder.cleanup()

    def test_the_source_tree_module_has_the_project_version(self):
        self.assertEqual(sorvane.__version__, os.environ["SORVANE_PROJECT_VERSION"])

    def test_a_source_archive_builds_a_wheel_of_the_same_version_away_from_the_tree(self):
        version = os.environ["SORVANE_PROJECT_VERSION"]
        built = run_backend(SOURCE_PYTHON, f"build_sdist({str(self.work)!r})")
        self.assertEqual(built.returncode, 0, built.stderr)
        archive = self.work / built.stdout.strip()
        self.assertEqual(archive.name, f"sorvane-{version}.tar.gz")
        with tarfile.open(archive) as sdist:
            sdist.extractall(self.work / "unpacked")
        tree = self.work / "unpacked" / f"sorvane-{version}"
        self.assertIn(f"Version: {version}\n", (tree / "PKG-INFO").read_text())
        # No CMakeLists.txt anywhere above the unpacked archive: the number travels in it.
        self.assertIsNone(next((p for p in tree.parents if (p / "CMakeLists.txt").exists()), None))
        wheel_dir = self.work / "wheel"
        wheel_dir.mkdir()
        built = run_backend(tree, f"build_wheel({str(wheel_dir)!r})")
        self.assertEqual(built.returncode, 0, built.stderr)
        wheel = wheel_dir / built.stdout.strip()
        self.assertEqual(wheel.name, f"sorvane-{version}-py3-none-any.whl")
        with zipfile.ZipFile(wheel) as w:
            self.assertIn(f"Version: {version}\n", w.read(f"sorvane-{version}.dist-info/METADATA").decode())
            w.extractall(self.work / "site")
        imported = subprocess.run([sys.executable, "-B", "-c", "import sorvane; print(sorvane.__version__)"],
                                  env=dict(os.environ, PYTHONPATH=str(self.work / "site")),
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(imported.stdout, version + "\n", imported.stderr)

    def test_a_copy_away_from_the_tree_refuses_to_build_without_a_version(self):
        copy = self.work / "python"
        shutil.copytree(SOURCE_PYTHON, copy, ignore=shutil.ignore_patterns("__pycache__"))
        built = run_backend(copy, f"build_wheel({str(self.work)!r})")
        self.assertNotEqual(built.returncode, 0)
        self.assertIn("must lie in the Sorvane source tree", built.stderr)
        self.assertEqual(list(self.work.glob("*.whl")), [])


SCRIPTS = SOURCE_PYTHON.parent / "scripts"


class WindowsPackages(unittest.TestCase):
    """The win_amd64 wheel and the Unity package, made by scripts/package-windows-bindings
    from a stand-in of the unpacked Windows zip, and scripts/check-windows-bindings, which
    build-windows runs on the real ones."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.work = Path(self.folder.name)
        self.version = os.environ["SORVANE_PROJECT_VERSION"]
        self.zip = self.work / "zip"
        (self.zip / "csharp").mkdir(parents=True)
        (self.zip / "licenses" / "common-licenses").mkdir(parents=True)
        self.files = {"sorvane.dll": b"MZ" + os.urandom(4000), "LICENSE": b"GPL\n", "THIRD-PARTY.txt": b"parts\n",
                      "licenses/ffmpeg.copyright": b"ffmpeg\n", "licenses/common-licenses/GPL-2": b"GPL-2\n"}
        for name, data in self.files.items():
            (self.zip / name).write_bytes(data)
        for source in (SOURCE_PYTHON.parent / "bindings" / "csharp").glob("*.cs"):
            shutil.copy(source, self.zip / "csharp")
        self.sources = sorted(p.name for p in (self.zip / "csharp").glob("*.cs"))
        self.dist = self.work / "dist"
        self.dist.mkdir()

    def tearDown(self):
        self.folder.cleanup()

    def package(self):
        made = subprocess.run([str(SCRIPTS / "package-windows-bindings"), str(self.zip), str(self.dist), self.version],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(made.returncode, 0, made.stderr)
        return self.dist / f"sorvane-{self.version}-py3-none-win_amd64.whl", self.dist / f"sorvane-{self.version}-unity.tgz"

    def check(self, dist):
        return subprocess.run([str(SCRIPTS / "check-windows-bindings"), str(self.zip), str(dist), self.version],
                              capture_output=True, text=True, timeout=120)

    def test_the_packages_carry_the_zips_dll_and_licences(self):
        wheel, unity = self.package()
        info = f"sorvane-{self.version}.dist-info"
        module = sorted(f"sorvane/{p.name}" for p in (SOURCE_PYTHON / "sorvane").glob("*.py"))
        with zipfile.ZipFile(wheel) as w:
            self.assertEqual(sorted(w.namelist()), sorted(
                module + ["sorvane/_release.py"] + [f"sorvane/{name}" for name in self.files] +
                [f"{info}/METADATA", f"{info}/WHEEL", f"{info}/RECORD"]))
            self.assertIn("Tag: py3-none-win_amd64\n", w.read(f"{info}/WHEEL").decode())
            self.assertEqual(w.read("sorvane/sorvane.dll"), self.files["sorvane.dll"])
            record = dict(line.split(",", 1) for line in w.read(f"{info}/RECORD").decode().splitlines())
            digest = base64.urlsafe_b64encode(hashlib.sha256(self.files["sorvane.dll"]).digest()).rstrip(b"=").decode()
            self.assertEqual(record["sorvane/sorvane.dll"], f"sha256={digest},{len(self.files['sorvane.dll'])}")
        # Where the wheel puts the DLL is the first place its module looks on Windows.
        package = r"C:\venv\Lib\site-packages\sorvane"
        self.assertEqual(next(search("win32", {}, package, r"C:\venv\Scripts\python.exe")),
                         ("the package's folder", package + "\\" + library_name("win32")))
        with tarfile.open(unity) as tgz:
            names = {m.name[len("package/"):].rstrip("/") for m in tgz.getmembers()}
            package_json = json.loads(tgz.extractfile("package/package.json").read())
            asmdef = json.loads(tgz.extractfile("package/Runtime/Sorvane.asmdef").read())
            plugin = tgz.extractfile("package/Plugins/x86_64/sorvane.dll").read()
        assets = (["package.json", "Runtime/Sorvane.asmdef", "Plugins/x86_64/sorvane.dll"] +
                  [f"Runtime/{name}" for name in self.sources] + [n for n in self.files if n != "sorvane.dll"])
        folders = ["Runtime", "Plugins", "Plugins/x86_64", "licenses", "licenses/common-licenses"]
        self.assertEqual(names, set(assets + folders + [a + ".meta" for a in assets + folders]))
        self.assertEqual((package_json["name"], package_json["version"]), ("com.sorvane.recorder", self.version))
        self.assertEqual(asmdef["name"], "Sorvane")
        self.assertEqual(plugin, self.files["sorvane.dll"])
        checked = self.check(self.dist)
        self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_the_check_finds_what_is_wrong(self):
        wheel, unity = self.package()
        info = f"sorvane-{self.version}.dist-info"

        def rewrite_wheel(dist, change):
            with zipfile.ZipFile(wheel) as w:
                members = {name: w.read(name) for name in w.namelist()}
            change(members)
            with zipfile.ZipFile(dist / wheel.name, "w") as w:
                for name, data in members.items():
                    w.writestr(name, data)
            shutil.copy(unity, dist)

        def rewrite_unity(dist, change):
            with tarfile.open(unity) as tgz:
                members = {m.name: (m, tgz.extractfile(m).read() if m.isfile() else None) for m in tgz.getmembers()}
            change(members)
            with tarfile.open(dist / unity.name, "w:gz") as tgz:
                for member, data in members.values():
                    if data is not None:
                        member.size = len(data)
                    tgz.addfile(member, io.BytesIO(data) if data is not None else None)
            shutil.copy(wheel, dist)

        def plugin_meta_for_every_platform(members):
            member, data = members["package/Plugins/x86_64/sorvane.dll.meta"]
            members[member.name] = (member, data.replace(b"Exclude Linux64: 1", b"Exclude Linux64: 0"))

        def wrong_version(members):
            member, data = members["package/package.json"]
            members[member.name] = (member, data.replace(f'"{self.version}"'.encode(), b'"9.9.9"'))

        cases = [
            ("another DLL, RECORD as it was",
             lambda dist: rewrite_wheel(dist, lambda m: m.update({"sorvane/sorvane.dll": b"MZ other"})),
             ["RECORD's hash or size of sorvane/sorvane.dll", "the wheel's sorvane/sorvane.dll is not the zip's"]),
            ("the licence left out",
             lambda dist: rewrite_wheel(dist, lambda m: m.pop("sorvane/LICENSE")),
             ["RECORD lists sorvane/LICENSE, which the wheel lacks", "the wheel's sorvane/LICENSE is not the zip's"]),
            ("a pure wheel's tag",
             lambda dist: rewrite_wheel(dist, lambda m: m.update(
                 {f"{info}/WHEEL": m[f"{info}/WHEEL"].replace(b"win_amd64", b"any")})),
             ["WHEEL lacks 'Tag: py3-none-win_amd64'"]),
            ("the DLL without its .meta",
             lambda dist: rewrite_unity(dist, lambda m: m.pop("package/Plugins/x86_64/sorvane.dll.meta")),
             ["Plugins/x86_64/sorvane.dll has no .meta", "PluginImporter"]),
            ("the DLL offered to Linux", lambda dist: rewrite_unity(dist, plugin_meta_for_every_platform),
             ["': Any' lacks 'Exclude Linux64: 1'"]),
            ("another version", lambda dist: rewrite_unity(dist, wrong_version),
             [f"package.json's version is '9.9.9', not '{self.version}'"]),
        ]
        for number, (what, tamper, messages) in enumerate(cases):
            with self.subTest(what):
                dist = self.work / f"tampered-{number}"
                dist.mkdir()
                tamper(dist)
                checked = self.check(dist)
                self.assertEqual(checked.returncode, 1, checked.stderr)
                for message in messages:
                    self.assertIn(message, checked.stderr)

    def test_a_zip_without_the_dll_makes_no_wheel(self):
        (self.zip / "sorvane.dll").unlink()
        made = subprocess.run([str(SCRIPTS / "package-windows-bindings"), str(self.zip), str(self.dist), self.version],
                              capture_output=True, text=True, timeout=120)
        self.assertNotEqual(made.returncode, 0)
        self.assertIn(f"{self.zip / 'sorvane.dll'} is missing", made.stderr)
        self.assertEqual(list(self.dist.iterdir()), [])
class StatsLayout(unittest.TestCase):
    """The struct is sorvane.h's: 64-bit fields in its order, nothing between them."""

    def test_the_layout_is_the_headers(self):
        self.assertEqual(ctypes.sizeof(sorvane.Stats), 464)
        self.assertEqual(ctypes.sizeof(sorvane.SourceStats), 24)
        self.assertEqual(ctypes.sizeof(sorvane.OutputStats), 72)
        first = ["size", "images_received", "frames_encoded", "frames_dropped_encoder", "frames_dropped_output",
                 "bytes_written"]
        self.assertEqual([getattr(sorvane.Stats, name).offset for name in first], [0, 8, 16, 24, 32, 40])
        self.assertEqual(sorvane.Stats.sources.offset, 13 * 8)
        self.assertEqual(sorvane.Stats.outputs.offset, 13 * 8 + 3 * 24)


class Recording(unittest.TestCase):
    """One recording through the module, read back; the library holds one per process."""

    @classmethod
    def setUpClass(cls):
        OUTPUT.mkdir(parents=True, exist_ok=True)
        sorvane.load()

    def test_records_every_kind_of_image_and_reads_back(self):
        self.assertEqual(Path(sorvane.library_path()).resolve(), LIBRARY)
        width, height, colour = 640, 480, (200, 40, 90, 255)
        frame = np.empty((height, width, 4), dtype=np.uint8)
        frame[:] = colour
        kinds = [frame, frame.tobytes(), bytearray(frame.tobytes()), memoryview(frame.tobytes())]
        calls = []
        path = OUTPUT / "kinds.mkv"
        sorvane.set_time_stamp_callback(lambda index, ms: calls.append((index, ms)))
        try:
            self.assertTrue(sorvane.init(path, width, height, bytes_per_pixel=4, fps=30))
            for n in range(30):
                sorvane.send_img(kinds[n % len(kinds)])
                sorvane.time.sleep(1 / 30)
            sorvane.stop()
            self.assertTrue(sorvane.wait_done(timeout=60))
        finally:
            sorvane.set_time_stamp_callback(None)
        streams = probe(path, "stream=codec_name,width,height,nb_read_packets")
        self.assertEqual([value for key, value in streams if key == "codec_name"], ["h264", "aac"])
        packets = int(next(value for key, value in streams if key == "nb_read_packets"))
        self.assertGreaterEqual(packets, 20)
        self.assertEqual(len(calls), packets)
        self.assertEqual([index for index, _ in calls], list(range(packets)))
        picture = first_frame_rgb(path, width, height).astype(int)
        self.assertLess(np.abs(picture - np.array(colour[:3])).mean(), 4)
        # The library's figures: every image taken, every frame of the file, its size.
        figures = sorvane.stats()
        self.assertEqual(figures.size, ctypes.sizeof(sorvane.Stats))
        self.assertEqual(figures.images_received, 30)
        self.assertEqual(figures.frames_encoded, packets)
        self.assertEqual(figures.outputs[0].frames_written, packets)
        self.assertLessEqual(abs(figures.bytes_written - path.stat().st_size), path.stat().st_size / 100)
        self.assertEqual(figures.status, sorvane.Status.COMPLETE)
        self.assertEqual((figures.output_count, figures.outputs[0].status), (1, sorvane.Status.COMPLETE))
        self.assertEqual([s.first_sound_delay_ms for s in figures.sources], [-1, -1, -1])

    def test_a_pause_leaves_nothing_of_itself_in_the_file(self):
        width, height = 640, 480
        dark = np.full((height, width, 4), 30, dtype=np.uint8)
        bright = np.full((height, width, 4), 230, dtype=np.uint8)
        path = OUTPUT / "paused.mkv"
        self.assertTrue(sorvane.init(path, width, height, bytes_per_pixel=4, fps=30))
        for n in range(30):
            sorvane.send_img(dark)
            sorvane.time.sleep(1 / 30)
        sorvane.pause()
        self.assertEqual(sorvane.status(), sorvane.Status.PAUSED)
        self.assertFalse(sorvane.Status.PAUSED.failed)
        sorvane.time.sleep(0.2)
        for n in range(30):
            sorvane.send_img(bright)
            sorvane.time.sleep(1 / 30)
        sorvane.send_img(dark)
        sorvane.resume()
        self.assertEqual(sorvane.status(), sorvane.Status.RUNNING)
        for n in range(30):
            sorvane.send_img(dark)
            sorvane.time.sleep(1 / 30)
        sorvane.stop()
        self.assertTrue(sorvane.wait_done(timeout=60))
        streams = probe(path, "stream=codec_name,nb_read_packets")
        packets = int(next(value for key, value in streams if key == "nb_read_packets"))
        # About two seconds recorded; the paused one is not in the file.
        self.assertLess(abs(packets - 60), 8)

    def test_separate_tracks_without_a_sound_source_leave_the_one_track(self):
        # The option reaches the library; without a source (no sound server here) the
        # recording keeps its one silent track.
        sorvane.set_separate_audio_tracks(True)
        try:
            path = OUTPUT / "one-track.mkv"
            self.assertTrue(sorvane.init(path, 640, 480, bytes_per_pixel=4, fps=30))
            frame = np.zeros((480, 640, 4), dtype=np.uint8)
            for n in range(10):
                sorvane.send_img(frame)
                sorvane.time.sleep(1 / 30)
            sorvane.stop()
            self.assertTrue(sorvane.wait_done(timeout=60))
        finally:
            sorvane.set_separate_audio_tracks(False)
        streams = probe(path, "stream=codec_type")
        self.assertEqual([value for key, value in streams if key == "codec_type"], ["video", "audio"])

    def test_an_added_output_and_split_files_reach_the_library(self):
        # Two outputs from one encode, both split every second: each in numbered parts,
        # part for part the same frames.
        for stale in OUTPUT.glob("added*"):
            stale.unlink()
        self.assertFalse(sorvane.add_output(""))
        with self.assertRaises(TypeError):
            sorvane.set_split(1, 1.5)
        self.assertTrue(sorvane.add_output(OUTPUT / "added.mp4"))
        sorvane.set_split(1, 0)
        try:
            self.assertTrue(sorvane.init(OUTPUT / "added.mkv", 320, 240, bytes_per_pixel=4, fps=30))
            frame = np.zeros((240, 320, 4), dtype=np.uint8)
            for n in range(75):
                frame[:] = n * 3
                sorvane.send_img(frame)
                sorvane.time.sleep(1 / 30)
            sorvane.stop()
            self.assertTrue(sorvane.wait_done(timeout=60))
        finally:
            sorvane.set_split(0, 0)
        self.assertEqual(sorvane.status(), sorvane.Status.COMPLETE)

        def frames(path):
            streams = probe(path, "stream=nb_read_packets")
            return int(next(value for key, value in streams if key == "nb_read_packets"))

        mkv, mp4 = sorted(OUTPUT.glob("added-*.mkv")), sorted(OUTPUT.glob("added-*.mp4"))
        # About 2.5 s of pictures: three parts, a fourth if the host ran late.
        self.assertIn(len(mkv), (3, 4))
        self.assertEqual([p.name for p in mkv], [f"added-{n:03d}.mkv" for n in range(1, len(mkv) + 1)])
        self.assertEqual([p.stem for p in mp4], [p.stem for p in mkv])
        self.assertEqual([frames(p) for p in mp4], [frames(p) for p in mkv])
        self.assertEqual([frames(p) for p in mkv[:2]], [30, 30])

    def test_a_replay_only_recording_saves_its_last_seconds(self):
        # The buffer is the only output: nothing is written until save_replay.
        self.assertFalse(sorvane.set_replay_buffer(-1))
        self.assertFalse(sorvane.save_replay(OUTPUT / "nothing.mkv"))
        self.assertTrue(sorvane.set_replay_buffer(2, 64))
        path = OUTPUT / "replay.mkv"
        try:
            self.assertTrue(sorvane.init("replay:", 320, 240, bytes_per_pixel=4, fps=30))
            frame = np.zeros((240, 320, 4), dtype=np.uint8)
            for n in range(120):
                frame[:] = n * 2
                sorvane.send_img(frame)
                sorvane.time.sleep(1 / 30)
            self.assertTrue(sorvane.save_replay(path))
            sorvane.stop()
            self.assertTrue(sorvane.wait_done(timeout=60))
        finally:
            sorvane.set_replay_buffer(0)
        packets = int(probe(path, "stream=nb_read_packets")[0][1])  # the picture's
        # 2 s, from the keyframe at or before them, within the 4 s sent.
        self.assertGreaterEqual(packets, 59)
        self.assertLessEqual(packets, 121)

    def test_the_hosts_sound_is_recorded_at_its_level(self):
        width, height, rate = 320, 240, 48000
        path = OUTPUT / "host-sound.mkv"
        image = bytes(width * height * 4)
        # The declaration before init: an empty block.
        self.assertTrue(sorvane.send_audio(np.zeros(0, dtype=np.float32), rate))
        self.assertTrue(sorvane.init(path, width, height, bytes_per_pixel=4, fps=30))
        start = sorvane.time.monotonic()
        sent, n, taken = 0, 0, []
        while sorvane.time.monotonic() - start < 2:
            sorvane.send_img(image)
            due = round((n + 1) * rate / 30)
            t = np.arange(sent, due) / rate
            tone = (0.5 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)
            # Every kind in turn: mono, stereo and interleaved bytes.
            kinds = [lambda: sorvane.send_audio(tone, rate),
                     lambda: sorvane.send_audio(np.ascontiguousarray(np.stack([tone, tone], axis=1)), rate),
                     lambda: sorvane.send_audio(np.repeat(tone, 2).tobytes(), rate, channels=2)]
            taken.append(kinds[n % 3]())
            sent, n = due, n + 1
            sorvane.time.sleep(max(0.0, start + n / 30 - sorvane.time.monotonic()))
        sorvane.stop()
        self.assertTrue(sorvane.wait_done(timeout=60))
        self.assertTrue(all(taken))
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-map", "0:a", "-ac", "2", "-f", "f32le", "-"],
                             capture_output=True, check=True).stdout
        sound = np.frombuffer(raw, dtype=np.float32)[::2][44100 // 2:-44100 // 4]  # the left channel
        self.assertGreater(len(sound), 44100)
        # A sine of 0.5 has an RMS of 0.5 / sqrt(2).
        self.assertAlmostEqual(float(np.sqrt(np.mean(sound.astype(np.float64) ** 2))), 0.5 / np.sqrt(2), delta=0.03)

    def test_send_audio_refuses_what_is_not_float32_samples(self):
        cases = [
            ("float64", np.zeros(10), TypeError, "dtype float32, not float64"),
            ("three dimensions", np.zeros((2, 2, 2), dtype=np.float32), ValueError, "(frames,) or (frames, channels)"),
            ("not contiguous", np.zeros((10, 4), dtype=np.float32)[:, ::2], ValueError, "C-contiguous"),
            ("a list", [0.0, 0.1], TypeError, "NumPy float32 array or bytes, not list"),
            ("bytes of half a frame", bytes(12), ValueError, "not a whole number of frames of 2"),
        ]
        for label, samples, error, text in cases:
            with self.subTest(label):
                with self.assertRaisesRegex(error, re.escape(text)):
                    sorvane.send_audio(samples, 48000, channels=2 if isinstance(samples, bytes) else None)
        # The library's own refusal: a rate out of range is False, not an exception.
        self.assertFalse(sorvane.send_audio(np.zeros(10, dtype=np.float32), 4000))

    def test_argument_errors_never_reach_the_library(self):
        cases = [
            ({"width": "640"}, TypeError, "width must be an int, not str"),
            ({"height": 480.0}, TypeError, "height must be an int, not float"),
            ({"fps": True}, TypeError, "fps must be an int, not bool"),
            ({"width": 2**40}, ValueError, "width 1099511627776 does not fit in 32 bits"),
            ({"output": None}, TypeError, "output must be a str, not NoneType"),
            ({"mic": 3}, TypeError, "mic must be a str, not int"),
            ({"speaker": 1}, TypeError, "speaker must be a bool, not int"),
        ]
        for change, error, text in cases:
            arguments = dict(output=str(OUTPUT / "never.mkv"), width=640, height=480)
            arguments.update(change)
            with self.subTest(change=change):
                with self.assertRaises(error) as caught:
                    sorvane.init(**arguments)
                self.assertEqual(str(caught.exception), text)
        self.assertFalse((OUTPUT / "never.mkv").exists())
        with self.assertRaises(TypeError):
            sorvane.set_time_stamp_callback(42)

    def test_microphones_without_a_sound_server_is_an_error(self):
        # CTest points PULSE_SERVER at a socket no server listens on.
        with self.assertRaisesRegex(OSError, "^the sound system could not be asked for its microphones$"):
            sorvane.microphones()

    def test_a_refused_init_returns_false(self):
        self.assertFalse(sorvane.init(str(OUTPUT / "clip.nosuchformat"), 640, 480))

    def test_images_before_any_init_are_refused(self):
        result = run_python("import sorvane\nsorvane.send_img(bytes(640 * 480 * 4))")
        self.assertIn("RuntimeError: no recording prepared: call sorvane.init first", result.stderr)

    def test_a_wrong_size_after_init_is_refused(self):
        self.assertTrue(sorvane.init(str(OUTPUT / "prepared.mkv"), 640, 480, bytes_per_pixel=3))
        try:
            with self.assertRaisesRegex(ValueError, r"image has 1228800 bytes; this recording takes 640 x 480 x 3"):
                sorvane.send_img(bytes(640 * 480 * 4))
        finally:
            sorvane.stop()  # before any image: the prepared recording ends at once
        self.assertTrue(sorvane.wait_done(timeout=30))
        self.assertIs(sorvane.status(), sorvane.Status.NOTHING_RECORDED)

    def record(self, path, seconds, width=640, height=480, frames=None, until=None):
        """Init, images at 30 fps for seconds (or until until() is true), stop, wait_done."""
        frames = frames or [bytes(width * height * 4)]
        self.assertTrue(sorvane.init(str(path), width, height, bytes_per_pixel=4, fps=30))
        start = sorvane.time.monotonic()
        n = 0
        while sorvane.time.monotonic() - start < seconds and not (until and until()):
            sorvane.send_img(frames[n % len(frames)])
            n += 1
            sorvane.time.sleep(1 / 30)
        sorvane.stop()
        return sorvane.wait_done(timeout=60)

    def record_noise_into(self, peer, encoded):
        """60 images of noise (hundreds of KiB of H.264 each, far more than the held peer's
        buffers take), the peer held from the 45th on."""
        sorvane.set_time_stamp_callback(lambda index, ms: encoded.append(index))
        self.assertTrue(sorvane.init(peer.url, 640, 480, bytes_per_pixel=3, fps=30))
        noise = np.random.default_rng(7)
        for n in range(60):
            if n == 45:
                peer.reading.clear()
            sorvane.send_img(noise.integers(0, 256, (480, 640, 3), dtype=np.uint8))
            time.sleep(1 / 30)

    def test_finish_async_returns_while_the_end_waits_for_a_held_peer(self):
        peer, encoded = HeldPeer(), []
        try:
            self.record_noise_into(peer, encoded)
            future = sorvane.finish_async(timeout=30)
            self.assertFalse(future.done(), "the finish completed while the peer was held")
            self.assertFalse(sorvane.is_done())
            peer.reading.set()
            self.assertTrue(future.result(timeout=30))
            self.assertTrue(sorvane.is_done())
            self.assertEqual(sorvane.status(), sorvane.Status.COMPLETE)
        finally:
            sorvane.set_time_stamp_callback(None)
            received = peer.ended()
        self.assertIsNotNone(received, "the peer did not see the end")
        path = OUTPUT / "finish_async.ts"
        path.write_bytes(received)
        # Every frame encoded reached the peer, the last ones after it read again.
        result = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                 "stream=codec_name,nb_read_frames", "-of", "csv=p=0", str(path)],
                                capture_output=True, text=True, check=True)
        # MPEG-TS lists the stream under its program too.
        self.assertEqual(set(result.stdout.split()), {f"h264,{len(encoded)}"})
        self.assertGreaterEqual(len(encoded), 45)

    def test_finish_async_hands_over_the_failure(self):
        # A peer that never reads again: the output is lost 5 s after stop.
        peer, encoded = HeldPeer(), []
        try:
            self.record_noise_into(peer, encoded)
            failure = sorvane.finish_async(timeout=30).exception(timeout=30)
        finally:
            sorvane.set_time_stamp_callback(None)
            peer.ended()
        self.assertIsInstance(failure, sorvane.RecordingFailedError)
        self.assertEqual(failure.status, sorvane.Status.OUTPUT_LOST)

    def test_the_log_hook_gets_the_librarys_and_ffmpegs_lines(self):
        lines = []
        sorvane.set_log_callback(lines.append)
        try:
            self.assertTrue(self.record(OUTPUT / "logged.mkv", 0.5))
        finally:
            sorvane.set_log_callback(None)
        self.assertIs(sorvane.status(), sorvane.Status.COMPLETE)
        self.assertIn("Record: No Audio", lines)
        self.assertIn("All done!", lines)
        self.assertTrue(any(line.startswith("[libx264 @ ") for line in lines), lines)
        self.assertTrue(all(isinstance(line, str) and "\n" not in line and line for line in lines), lines)
        with self.assertRaises(TypeError):
            sorvane.set_log_callback("print")

    def test_a_script_that_ends_mid_recording_with_a_log_hook_exits(self):
        # The hook is the module's first call; the script ends without stop(): the
        # module finishes the file as the interpreter exits, and the exit is clean.
        path = OUTPUT / "unfinished.mkv"
        code = ("import sorvane, time\n"
                "sorvane.set_log_callback(lambda line: None)\n"
                f"sorvane.init({str(path)!r}, 640, 480)\n"
                "for _ in range(15):\n"
                "    sorvane.send_img(bytes(640 * 480 * 4))\n"
                "    time.sleep(1 / 30)\n")
        result = run_python(code)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("Fatal Python error", result.stderr)
        duration = float(probe(path, "format=duration")[0][1])
        self.assertGreater(duration, 0.2)

    def test_a_disk_that_fills_up_raises_recording_failed(self):
        disk = OUTPUT / "small-disk"
        disk.mkdir(parents=True, exist_ok=True)
        # CI runs as root.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=6m", "tmpfs", str(disk)], check=True)
        try:
            noise = [np.random.default_rng(seed).integers(0, 256, (1080, 1920, 4), dtype=np.uint8) for seed in range(4)]
            with self.assertRaises(sorvane.RecordingFailedError) as caught:
                self.record(disk / "full.mkv", 40, 1920, 1080, noise, until=lambda: sorvane.status().failed)
            self.assertIs(caught.exception.status, sorvane.Status.DISK_FULL)
            self.assertEqual(str(caught.exception), "the recording failed: disk full")
            self.assertIs(sorvane.status(), sorvane.Status.DISK_FULL)
        finally:
            subprocess.run(["umount", "-l", str(disk)], check=True)


# A child script recording 640 x 480 at 30 fps that never calls stop(). It prints
# "recording" once it has sent images for 2 s; then "raises" and "with" raise, and
# "forever" goes on until a signal ends it.
ENDING_SCRIPT = """
import sys, time
import sorvane
path, ending = sys.argv[1], sys.argv[2]
picture = bytes(640 * 480 * 3)

def record_forever():
    start = time.monotonic()
    told = False
    while True:
        sorvane.send_img(picture)
        time.sleep(1 / 30)
        if not told and time.monotonic() - start > 2:
            told = True
            print("recording", flush=True)
            if ending in ("raises", "with"):
                raise ValueError("the host failed")

if ending == "with":
    with sorvane.recording(path, 640, 480, bytes_per_pixel=3, fps=30):
        record_forever()
else:
    assert sorvane.init(path, 640, 480, bytes_per_pixel=3, fps=30)
    record_forever()
"""


class ScriptEnd(unittest.TestCase):
    """A script that never calls stop() leaves a finished file however it ends."""

    def test_the_file_is_finished(self):
        OUTPUT.mkdir(parents=True, exist_ok=True)
        cases = [
            # (ending, signal sent once it records, the exception in its output)
            ("raises", None, "ValueError: the host failed"),
            ("with", None, "ValueError: the host failed"),
            ("forever", signal.SIGINT, "KeyboardInterrupt"),
            ("forever", signal.SIGTERM, ""),
        ]
        for ending, sent, traceback in cases:
            label = f"{ending}-{sent.name if sent else 'exception'}"
            with self.subTest(label):
                path = OUTPUT / f"ending-{label}.mp4"
                path.unlink(missing_ok=True)
                child = subprocess.Popen([sys.executable, "-c", ENDING_SCRIPT, str(path), ending],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    for line in child.stdout:
                        if line.strip() == "recording":
                            break
                    if sent:
                        child.send_signal(sent)
                    _, err = child.communicate(timeout=90)
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.wait()
                self.assertNotEqual(child.returncode, 0)
                self.assertIn(traceback, err)
                # Finished: the random access index of the trailer, and the encoders'
                # last frames (x264 holds about 1.3 s back until it is drained).
                self.assertTrue(b"mfra" in path.read_bytes()[-4096:], "no index at the end: the file is unfinished")
                video_packets = int(probe(path, "stream=nb_read_packets")[0][1])
                duration = float(probe(path, "format=duration")[0][1])
                self.assertGreaterEqual(video_packets, 55)
                self.assertGreaterEqual(duration, 1.9)


if __name__ == "__main__":
    unittest.main()
