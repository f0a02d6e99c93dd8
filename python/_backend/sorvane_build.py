"""The module's own build backend (PEP 517 and PEP 660), standard library only.

pip builds a project in an isolated environment holding just the backend's
requirements; with none to fetch, `pip install ./python` needs no package index.

With the config setting windows-zip=FOLDER (the unpacked Windows zip), build_wheel
makes the win_amd64 wheel, which carries the zip's sorvane.dll and its licence files
beside the module (scripts/package-windows-bindings).
"""

import base64
import hashlib
import importlib.util
import io
import os
import re
import tarfile
import zipfile

try:
    import tomllib
except ImportError:  # before Python 3.11
    tomllib = None

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "sorvane"


# Written into wheels and source archives: the version of an installed module.
_RELEASE = "_release.py"


def _version():
    """The project's one version number: in an unpacked source archive, the one it was
    made with; in the source tree, the one in CMakeLists.txt beside python/."""
    release = os.path.join(_ROOT, _PACKAGE, _RELEASE)
    if os.path.isfile(release):
        scope = {}
        with open(release, encoding="utf-8") as f:
            exec(f.read(), scope)
        return scope["version"]
    found = importlib.util.spec_from_file_location("_sorvane_version", os.path.join(_ROOT, _PACKAGE, "_version.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    version = module.source_tree_version(os.path.dirname(_ROOT))
    if version is None:
        raise RuntimeError(f"no version: {_ROOT} must lie in the Sorvane source tree, beside its CMakeLists.txt "
                           "(the project's version is kept there)")
    return version


def _project():
    path = os.path.join(_ROOT, "pyproject.toml")
    if tomllib:
        with open(path, "rb") as f:
            project = dict(tomllib.load(f)["project"])
    else:
        # The [project] table's plain string keys are all this backend reads.
        project, section = {}, None
        with open(path, encoding="utf-8") as f:
            for line in f:
                header = re.match(r"\s*\[([^\]]+)\]", line)
                if header:
                    section = header.group(1).strip()
                    continue
                pair = re.match(r'\s*([A-Za-z0-9_-]+)\s*=\s*"([^"]*)"', line)
                if section == "project" and pair:
                    project[pair.group(1)] = pair.group(2)
    project["version"] = _version()
    return project


def _metadata(project):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project.get('description', '')}",
    ]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    return "\n".join(lines) + "\n"


def _dist_info(project):
    return f"{project['name']}-{project['version']}.dist-info"


def _write_wheel(wheel_directory, files, tag="py3-none-any"):
    """`files` maps archive names to bytes; the dist-info's RECORD is added last."""
    project = _project()
    name = f"{project['name']}-{project['version']}-{tag}.whl"
    info = _dist_info(project)
    files = dict(files)
    files[f"{info}/METADATA"] = _metadata(project).encode()
    # A wheel with a native library belongs in the platform's site-packages.
    purelib = "true" if tag.endswith("-any") else "false"
    files[f"{info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: sorvane_build\nRoot-Is-Purelib: {purelib}\nTag: {tag}\n"
    ).encode()
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            wheel.writestr(path, data)
    return name


# The config setting naming the unpacked Windows zip (scripts/build-windows' stage):
# the wheel then carries its DLL, tagged for 64-bit Windows.
WINDOWS_ZIP = "windows-zip"
WINDOWS_TAG = "py3-none-win_amd64"
# What of the zip the wheel carries beside the module: the DLL, and the licence and
# notices that go with it wherever it is distributed (THIRD-PARTY.txt names
# licenses/ by its place beside it).
_WINDOWS_FILES = ["sorvane.dll", "LICENSE", "THIRD-PARTY.txt"]
_WINDOWS_FOLDERS = ["licenses"]


def _windows_files(zip_folder):
    files = {}
    for entry in _WINDOWS_FILES:
        path = os.path.join(zip_folder, entry)
        if not os.path.isfile(path):
            raise RuntimeError(f"{path} is missing: {WINDOWS_ZIP} must name the unpacked Windows zip "
                               "(scripts/build-windows)")
        with open(path, "rb") as f:
            files[f"{_PACKAGE}/{entry}"] = f.read()
    for folder in _WINDOWS_FOLDERS:
        top = os.path.join(zip_folder, folder)
        if not os.path.isdir(top):
            raise RuntimeError(f"{top} is missing: {WINDOWS_ZIP} must name the unpacked Windows zip "
                               "(scripts/build-windows)")
        for parent, dirs, names in os.walk(top):
            dirs.sort()
            for entry in sorted(names):
                path = os.path.join(parent, entry)
                relative = os.path.relpath(path, zip_folder).replace(os.sep, "/")
                with open(path, "rb") as f:
                    files[f"{_PACKAGE}/{relative}"] = f.read()
    return files


def _package_files():
    files = {}
    for entry in sorted(os.listdir(os.path.join(_ROOT, _PACKAGE))):
        if entry.endswith(".py") and entry != _RELEASE:
            with open(os.path.join(_ROOT, _PACKAGE, entry), "rb") as f:
                files[f"{_PACKAGE}/{entry}"] = f.read()
    files[f"{_PACKAGE}/{_RELEASE}"] = f'version = "{_version()}"\n'.encode()
    return files


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    zip_folder = (config_settings or {}).get(WINDOWS_ZIP)
    if zip_folder:
        files = _package_files()
        files.update(_windows_files(zip_folder))
        return _write_wheel(wheel_directory, files, WINDOWS_TAG)
    return _write_wheel(wheel_directory, _package_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The source folder on the path: edits take effect without reinstalling.
    return _write_wheel(wheel_directory, {f"_{_PACKAGE}_editable.pth": (_ROOT + "\n").encode()})


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = f"{project['name']}-{project['version']}"
    name = f"{base}.tar.gz"
    members = {}
    for member in ["pyproject.toml", "README.md", "_backend/sorvane_build.py"]:
        with open(os.path.join(_ROOT, member), "rb") as f:
            members[member] = f.read()
    members.update(_package_files())
    members["PKG-INFO"] = _metadata(project).encode()
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for member, data in members.items():
            info = tarfile.TarInfo(f"{base}/{member}")
            info.size = len(data)
            info.mode = 0o644
            sdist.addfile(info, io.BytesIO(data))
    return name
