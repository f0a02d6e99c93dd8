"""The module's version: the project's one version number. An installed module has it
in _release.py, which the build backend writes into wheels and source archives; in the
source tree it is read from the CMakeLists.txt beside python/."""
import os
import re

_PROJECT_VERSION = re.compile(r"project\(\s*Sorvane\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)[\s)]")


def source_tree_version(root):
    """The version in root/CMakeLists.txt, or None when it has none."""
    try:
        with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
            match = _PROJECT_VERSION.search(f.read())
    except OSError:
        return None
    return match.group(1) if match else None


def _version():
    try:
        from ._release import version
        return version
    except ImportError:
        pass
    tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    # A copy of the package taken out of the tree knows no version.
    return source_tree_version(tree) or "0+unknown"


version = _version()
