"""The package's build backend (PEP 517 and PEP 660), with nothing but the
standard library: `pip install ./python` needs no download and no compiler,
in a fresh virtual environment too.

When QZKEYWORDS_LIBRARY names the library at build time
(``QZKEYWORDS_LIBRARY=build/dev/lib/libqzkeywords.so.1 pip install ./python``),
the wheel carries a qzkeywords/_paths.py naming it, so that the installed
package loads that library without the variable.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import tarfile
import zipfile
from typing import Dict, List, Optional

NAME = "qzkeywords"
VERSION = "2.0.0"
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIST_INFO = f"{NAME}-{VERSION}.dist-info"
TAG = "py3-none-any"


def _metadata() -> str:
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {VERSION}\n"
            "Summary: Keywords of image files through libqzkeywords (ctypes, pure Python)\n"
            "Requires-Python: >=3.9\nClassifier: Programming Language :: Python :: 3\n"
            "Classifier: Operating System :: POSIX :: Linux\nClassifier: Typing :: Typed\n"
            "Description-Content-Type: text/markdown\n\n" + readme)


def _wheel_file() -> str:
    return ("Wheel-Version: 1.0\nGenerator: qzkeywords_build\nRoot-Is-Purelib: true\n"
            f"Tag: {TAG}\n")


def _package_files() -> Dict[str, bytes]:
    files: Dict[str, bytes] = {}
    folder = os.path.join(HERE, NAME)
    for name in sorted(os.listdir(folder)):
        if (name.endswith(".py") or name == "py.typed") and name != "_paths.py":
            with open(os.path.join(folder, name), "rb") as f:
                files[f"{NAME}/{name}"] = f.read()
    library = os.environ.get("QZKEYWORDS_LIBRARY")
    if library:
        files[f"{NAME}/_paths.py"] = (
            "# Written when the package was built: the library named then.\n"
            f"LIBRARY = {os.path.abspath(library)!r}\n").encode()
    return files


def _digest(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=") \
        .decode()


def _write_wheel(folder: str, files: Dict[str, bytes]) -> str:
    files = dict(files)
    files[f"{DIST_INFO}/METADATA"] = _metadata().encode()
    files[f"{DIST_INFO}/WHEEL"] = _wheel_file().encode()
    record = [f"{path},{_digest(data)},{len(data)}" for path, data in files.items()]
    record.append(f"{DIST_INFO}/RECORD,,")
    files[f"{DIST_INFO}/RECORD"] = ("\n".join(record) + "\n").encode()
    name = f"{NAME}-{VERSION}-{TAG}.whl"
    with zipfile.ZipFile(os.path.join(folder, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            info = zipfile.ZipInfo(path, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return name


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


get_requires_for_build_sdist = get_requires_for_build_wheel
get_requires_for_build_editable = get_requires_for_build_wheel


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Optional[dict] = None) -> str:
    folder = os.path.join(metadata_directory, DIST_INFO)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata())
    with open(os.path.join(folder, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(_wheel_file())
    return DIST_INFO


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory: str, config_settings: Optional[dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    return _write_wheel(wheel_directory, _package_files())


def build_editable(wheel_directory: str, config_settings: Optional[dict] = None,
                   metadata_directory: Optional[str] = None) -> str:
    # A path file: the package is imported from the source tree.
    return _write_wheel(wheel_directory, {f"_{NAME}_editable.pth": (HERE + "\n").encode()})


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    base = f"{NAME}-{VERSION}"
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) \
            as sdist:
        for path in ["pyproject.toml", "README.md", "build_backend/qzkeywords_build.py"] + \
                [p for p in _package_files() if not p.endswith("_paths.py")]:
            sdist.add(os.path.join(HERE, path), arcname=f"{base}/{path}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)
        sdist.addfile(info, io.BytesIO(data))
    return name
