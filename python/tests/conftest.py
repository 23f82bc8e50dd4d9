"""Shared set-up of the package's tests.

The package is imported from this source tree. The library is the one
QZKEYWORDS_LIBRARY names (the suite names its build's), the kit the one
under QZKEYWORDS_ROOT (the suite stages its build's). Every file written
lies in a folder whose file system keeps user extended attributes, and
what the package writes is read back with os.getxattr and plistlib.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

SOURCE = os.environ.get("QZ_TEST_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QZ_TEST_BINARY_DIR")
sys.path.insert(0, os.path.join(SOURCE, "python"))

# A home of this run's own before the library is loaded: the keyword list
# lives in it, and the suite's shared test home is used by other tests at
# the same time.
_scratch_parent = os.path.join(BUILD, "test-tmp") if BUILD else None
if _scratch_parent:
    os.makedirs(_scratch_parent, exist_ok=True)
SCRATCH = tempfile.mkdtemp(prefix="python-", dir=_scratch_parent)
HOME = os.path.join(SCRATCH, "home")
os.makedirs(HOME)
os.environ["HOME"] = HOME
os.environ.setdefault("DBUS_SESSION_BUS_ADDRESS", "disabled:")

import qzkeywords  # noqa: E402

ATTRIBUTE = "user.QZKeywords"
PREFS = os.path.join(HOME, "Library/Preferences/com.qz.Tessaly.keywords.plist")


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(SCRATCH, ignore_errors=True)


def requires(*names):
    """Skips a test when the loaded library lacks one of the C calls."""
    missing = [n for n in names if not qzkeywords.available(n)]
    return pytest.mark.skipif(bool(missing), reason="the library has no " + ", ".join(missing))


@pytest.fixture
def folder():
    """An empty folder that keeps user extended attributes."""
    path = tempfile.mkdtemp(dir=SCRATCH)
    probe = os.path.join(path, ".probe")
    open(probe, "w").close()
    try:
        os.setxattr(probe, "user.probe", b"1")
    except OSError as error:
        pytest.fail(f"{path}: no user extended attributes here ({error})")
    os.remove(probe)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def make_file(folder, name, value=None, content=b"\xff\xd8\xff\xd9"):
    """A file with value (bytes or str) as its stored keywords, or none."""
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    if value is not None:
        os.setxattr(path, ATTRIBUTE, value.encode() if isinstance(value, str) else value)
    return path


def stored(path):
    """The stored keyword value as os.getxattr reads it; None without one."""
    try:
        return os.getxattr(path, ATTRIBUTE)
    except OSError as error:
        import errno
        if error.errno == errno.ENODATA:
            return None
        raise


def make_jpeg(path):
    """A small real JPEG (ImageMagick)."""
    if shutil.which("convert") is None:
        pytest.fail("ImageMagick's convert is missing: run scripts/install-deps.sh")
    subprocess.run(["convert", "-size", "8x8", "xc:red", path], check=True)
    return path
