"""Finding libqzkeywords and declaring its C calls for ctypes.

The library is looked for, in this order:

1. the file named by the environment variable ``QZKEYWORDS_LIBRARY``;
2. the file named in the generated module ``qzkeywords._paths``, which the
   project's install (and a ``pip install`` made with ``QZKEYWORDS_LIBRARY``
   set) writes beside the package;
3. ``PREFIX/lib`` (and ``PREFIX/lib/<multiarch>``) of the prefix the
   package lies in (``PREFIX/lib/python3/dist-packages/qzkeywords``);
4. the build trees of the checkout the package lies in
   (``<checkout>/build/*/lib``), for use straight from the source tree;
5. the system's search (``ctypes.util.find_library``).

A call the loaded library does not have (an older library) is bound lazily:
using it raises :class:`qzkeywords.Unavailable`, and :func:`available`
tells beforehand.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import glob
import os
import sysconfig
import threading
from ctypes import (CFUNCTYPE, POINTER, Structure, c_bool, c_char_p, c_int, c_long, c_size_t,
                    c_uint, c_uint8, c_uint32, c_void_p)
from typing import Any, Callable, Dict, List, Optional, Tuple

LIBRARY_NAME = "libqzkeywords.so"


def _library_files(folder: str) -> List[str]:
    """libqzkeywords.so.N in folder, newest interface first, then the
    development link."""
    def major(path: str) -> int:
        try:
            return int(path.rsplit(".so.", 1)[1])
        except (IndexError, ValueError):
            return -1
    files = sorted(glob.glob(os.path.join(folder, LIBRARY_NAME + ".[0-9]")) +
                   glob.glob(os.path.join(folder, LIBRARY_NAME + ".[0-9][0-9]")),
                   key=major, reverse=True)
    link = os.path.join(folder, LIBRARY_NAME)
    if os.path.exists(link):
        files.append(link)
    return files

# --- Structures of the engine -------------------------------------------------


class StringList(Structure):
    _fields_ = [("count", c_size_t), ("strings", POINTER(c_void_p))]


class EditResult(Structure):
    _fields_ = [("size", c_size_t), ("changed", c_bool), ("added", StringList),
                ("removed", StringList), ("errorNumber", c_int), ("failedKeyword", c_void_p)]


class QueryError(Structure):
    _fields_ = [("size", c_size_t), ("offset", c_size_t), ("message", c_void_p),
                ("hint", c_void_p), ("pointsAtPlace", c_bool), ("column", c_size_t)]


ProgressCallback = CFUNCTYPE(None, c_void_p, c_size_t, c_size_t)
CancelledCallback = CFUNCTYPE(c_bool, c_void_p)
FoundCallback = CFUNCTYPE(None, c_void_p, c_void_p, c_void_p, c_size_t)
ItemFailedCallback = CFUNCTYPE(None, c_void_p, c_void_p, c_int, c_int)
EditedCallback = CFUNCTYPE(None, c_void_p, c_void_p, c_int, POINTER(EditResult))
JobCallback = CFUNCTYPE(c_int, c_void_p, c_void_p, c_size_t)
ListChangedCallback = CFUNCTYPE(None, c_void_p)


class RunOptions(Structure):
    _fields_ = [("size", c_size_t), ("threads", c_uint), ("recursive", c_bool),
                ("withFolders", c_bool), ("progress", ProgressCallback),
                ("cancelled", CancelledCallback), ("context", c_void_p), ("ordered", c_bool),
                ("withSidecars", c_bool)]


class RunSummary(Structure):
    _fields_ = [("size", c_size_t), ("items", c_size_t), ("done", c_size_t),
                ("changed", c_size_t), ("unchanged", c_size_t), ("failed", c_size_t),
                ("cancelled", c_bool), ("direct", c_bool)]


class KeywordCount(Structure):
    _fields_ = [("keyword", c_void_p), ("items", c_size_t)]


class Edit(Structure):
    _fields_ = [("size", c_size_t), ("kind", c_int), ("keywords", POINTER(c_char_p)),
                ("count", c_size_t), ("newKeyword", c_char_p), ("source", c_char_p),
                ("flags", c_uint)]


class ListEntry(Structure):
    _fields_ = [("size", c_size_t), ("keyword", c_void_p), ("localizedName", c_void_p),
                ("albumID", c_void_p), ("visible", c_bool), ("deletable", c_bool),
                ("markable", c_bool)]


# --- Structures of the interop calls ----------------------------------------

PLACE_COUNT = 5


class PlaceReport(Structure):
    _fields_ = [("place", c_uint), ("result", c_int), ("errorNumber", c_int),
                ("keywords", c_void_p), ("added", c_void_p), ("removed", c_void_p),
                ("refused", c_void_p), ("changed", c_uint8), ("message", c_void_p),
                ("kept", c_void_p)]


class KeywordReport(Structure):
    """The report of the interop calls named without a prefix."""
    _fields_ = [("result", c_int), ("errorNumber", c_int), ("message", c_void_p),
                ("sidecarInstead", c_uint), ("count", c_uint),
                ("places", PlaceReport * PLACE_COUNT)]


class SizedKeywordReport(Structure):
    """The report of the QZ-prefixed interop calls, which begins with its size."""
    _fields_ = [("size", c_size_t), ("result", c_int), ("errorNumber", c_int),
                ("message", c_void_p), ("sidecarInstead", c_uint), ("count", c_uint),
                ("places", PlaceReport * PLACE_COUNT)]


# --- Declarations --------------------------------------------------------------

S = c_int  # QZStatus
P = c_char_p
PP = POINTER(c_char_p)
OUT_TEXT = POINTER(c_void_p)

# name -> (result type, argument types); a tuple of names is looked up in
# order (the newer name first).
_DECLARATIONS: Dict[Any, Tuple[Any, List[Any]]] = {
    "QZFree": (None, [c_void_p]),
    "QZStringListRelease": (None, [POINTER(StringList)]),
    "QZStatusFromErrno": (S, [c_int]),
    "QZStatusMessage": (c_char_p, [S]),
    "QZStatusName": (c_char_p, [S]),
    "QZKeywordCheck": (S, [P, POINTER(c_int)]),
    "QZKeywordCopyNormalized": (S, [P, OUT_TEXT]),
    "QZKeywordCopyKey": (S, [P, OUT_TEXT]),
    "QZKeywordsAreSame": (c_bool, [P, P]),
    "QZTextCopyNFC": (S, [P, OUT_TEXT]),
    "QZKeywordValueSplit": (S, [c_char_p, c_size_t, POINTER(StringList)]),
    "QZEditResultRelease": (None, [POINTER(EditResult)]),
    "QZFileCopyKeywords": (S, [P, POINTER(StringList)]),
    "QZFileAddKeywords": (S, [P, PP, c_size_t, c_uint, POINTER(EditResult)]),
    "QZFileRemoveKeywords": (S, [P, PP, c_size_t, c_uint, POINTER(EditResult)]),
    "QZFileSetKeywords": (S, [P, PP, c_size_t, c_uint, POINTER(EditResult)]),
    "QZFileClearKeywords": (S, [P, c_uint, POINTER(EditResult)]),
    "QZFileCopyKeywordsFrom": (S, [P, P, c_uint, POINTER(EditResult)]),
    "QZFileRenameKeywords": (S, [P, PP, c_size_t, P, c_uint, POINTER(EditResult)]),
    "QZQueryCreate": (S, [P, POINTER(c_void_p), POINTER(QueryError)]),
    "QZQueryCreateUntagged": (S, [POINTER(c_void_p)]),
    "QZQueryRelease": (None, [c_void_p]),
    "QZQueryMatchesValue": (c_bool, [c_void_p, c_char_p, c_size_t]),
    "QZQueryMatchesFile": (S, [c_void_p, P, POINTER(c_bool)]),
    "QZFind": (S, [PP, c_size_t, c_void_p, POINTER(RunOptions), FoundCallback,
                   ItemFailedCallback, c_void_p]),
    "QZCountKeywords": (S, [PP, c_size_t, POINTER(RunOptions), ItemFailedCallback, c_void_p,
                            POINTER(POINTER(KeywordCount)), POINTER(c_size_t)]),
    "QZKeywordCountsRelease": (None, [POINTER(KeywordCount), c_size_t]),
    "QZEditFiles": (S, [PP, c_size_t, POINTER(Edit), POINTER(RunOptions), EditedCallback,
                        c_void_p, POINTER(RunSummary)]),
    "QZRunFiles": (S, [PP, c_size_t, POINTER(RunOptions), JobCallback, ItemFailedCallback,
                       c_void_p, POINTER(RunSummary)]),
    "QZRunThreadsFor": (c_uint, [c_size_t, c_uint, c_size_t]),
    "QZRenameEverywhere": (S, [PP, c_size_t, P, PP, c_size_t, POINTER(RunOptions),
                               EditedCallback, c_void_p, POINTER(RunSummary)]),
    "QZListCopyEntries": (S, [POINTER(POINTER(ListEntry)), POINTER(c_size_t)]),
    "QZListEntriesRelease": (None, [POINTER(ListEntry), c_size_t]),
    "QZListAddKeyword": (S, [P, P]),
    "QZListCopyAlbumID": (S, [P, OUT_TEXT]),
    "QZListRemoveKeyword": (S, [P]),
    "QZListAddEntry": (S, [POINTER(ListEntry)]),
    "QZListRemoveEntries": (S, [P, c_bool, POINTER(c_size_t)]),
    "QZQueryCopyLiteral": (S, [c_void_p, OUT_TEXT]),
    "QZQueryLiteralSeen": (c_bool, [c_void_p]),
    "QZListSetVisible": (S, [P, c_bool]),
    "QZListReset": (S, []),
    "QZListRenameKeywords": (S, [PP, c_size_t, P]),
    "QZListObserverCreate": (S, [ListChangedCallback, c_void_p, POINTER(c_void_p)]),
    "QZListObserverGetDescriptor": (c_int, [c_void_p]),
    "QZListObserverDispatch": (S, [c_void_p]),
    "QZListObserverRelease": (None, [c_void_p]),
    # The kit's keyword rule and the interop calls.
    "QZKeywordIsStorable": (c_uint8, [P]),
    ("QZCopyKeywordMatchKey", "CopyKeywordMatchKey"): (c_void_p, [P]),
    ("QZCopySidecarPathForFile", "CopySidecarPathForFile"): (c_void_p, [P]),
    ("QZReadKeywordsFromPlaces", "ReadKeywordsFromPlaces"): (c_int, [P, c_uint, c_void_p]),
    ("QZWriteKeywordsToPlaces", "WriteKeywordsToPlaces"):
        (c_int, [P, c_uint, c_void_p, c_uint, c_void_p]),
    ("QZReleaseKeywordReport", "ReleaseKeywordReport"): (None, [c_void_p]),
}

# The platform layer's calls the interop reports need (its strings and
# arrays), under the names the platform library may export them by.
_PLATFORM: Dict[str, Tuple[Any, List[Any]]] = {
    "CFRelease": (None, [c_void_p]),
    "CFArrayCreate": (c_void_p, [c_void_p, POINTER(c_void_p), c_long, c_void_p]),
    "CFArrayGetCount": (c_long, [c_void_p]),
    "CFArrayGetValueAtIndex": (c_void_p, [c_void_p, c_long]),
    "CFStringCreateWithBytes": (c_void_p, [c_void_p, c_char_p, c_long, c_uint32, c_uint8]),
    "CFStringGetLength": (c_long, [c_void_p]),
    "CFStringGetMaximumSizeForEncoding": (c_long, [c_long, c_uint32]),
    "CFStringGetCString": (c_uint8, [c_void_p, c_void_p, c_long, c_uint32]),
}
_PLATFORM_PREFIXES = ("qzp_", "", "QZ")

# Version calls, newest name first; each answers a string or is absent.
_VERSION_CALLS = ("QZKeywordsGetVersion", "QZKeywordsVersionString", "QZKeywordsVersion",
                  "QZGetVersion", "QZVersionString", "QZVersion")


class LibraryNotFound(OSError):
    """libqzkeywords could not be found or loaded."""


def _package_folder() -> str:
    return os.path.dirname(os.path.abspath(__file__))


def _candidates() -> List[Tuple[str, str]]:
    """(how it was found, path) in the order they are tried."""
    found: List[Tuple[str, str]] = []
    named = os.environ.get("QZKEYWORDS_LIBRARY")
    if named:
        return [("QZKEYWORDS_LIBRARY", named)]
    try:
        from . import _paths  # type: ignore[attr-defined]
        library = getattr(_paths, "LIBRARY", None)
        if library:
            found.append(("installed location", library))
    except ImportError:
        pass
    package = _package_folder()
    # PREFIX/lib/python3/dist-packages/qzkeywords, PREFIX/lib/python3.11/site-packages/...
    prefix = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(package))))
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    for lib in ("lib", os.path.join("lib", multiarch) if multiarch else None, "lib64"):
        if lib:
            found.extend(("the package's prefix", f)
                         for f in _library_files(os.path.join(prefix, lib)))
    # <checkout>/python/qzkeywords: the build trees of the checkout.
    checkout = os.path.dirname(os.path.dirname(package))
    if os.path.isfile(os.path.join(checkout, "engine", "QZEngine.h")):
        trees = sorted(glob.glob(os.path.join(checkout, "build", "*", "lib")),
                       key=os.path.getmtime, reverse=True)
        for tree in trees:
            found.extend(("the build tree", f) for f in _library_files(tree))
    system = ctypes.util.find_library("qzkeywords")
    if system:
        found.append(("the system's search", system))
    return found


class Library:
    """The loaded library and its calls, bound on first use."""

    def __init__(self, path: str, how: str) -> None:
        self.path = path
        self.how = how
        self.dll = ctypes.CDLL(path, mode=ctypes.RTLD_LOCAL)
        self._bound: Dict[str, Optional[Callable[..., Any]]] = {}
        self._lock = threading.Lock()

    def _lookup(self, names: Tuple[str, ...], result: Any, arguments: List[Any]) -> Any:
        for name in names:
            try:
                function = getattr(self.dll, name)
            except AttributeError:
                continue
            function.restype = result
            function.argtypes = arguments
            function.qz_name = name
            return function
        return None

    def find(self, name: str) -> Optional[Callable[..., Any]]:
        """The call of that name (or of its newer or older name), or None."""
        with self._lock:
            if name in self._bound:
                return self._bound[name]
            function = None
            for key, (result, arguments) in _DECLARATIONS.items():
                names = key if isinstance(key, tuple) else (key,)
                if name in names:
                    function = self._lookup(names, result, arguments)
                    break
            else:
                if name in _PLATFORM:
                    result, arguments = _PLATFORM[name]
                    function = self._lookup(tuple(p + name for p in _PLATFORM_PREFIXES),
                                            result, arguments)
                else:
                    function = self._lookup((name,), c_char_p, [])
            self._bound[name] = function
            return function

    def has(self, name: str) -> bool:
        return self.find(name) is not None

    def __getattr__(self, name: str) -> Callable[..., Any]:
        function = self.find(name)
        if function is None:
            from ._errors import Unavailable
            raise Unavailable(name, self.path)
        return function

    def version_call(self) -> Optional[Callable[..., Any]]:
        for name in _VERSION_CALLS:
            try:
                function = getattr(self.dll, name)
            except AttributeError:
                continue
            function.restype = c_char_p
            function.argtypes = []
            return function
        return None


_library: Optional[Library] = None
_library_lock = threading.Lock()


def library() -> Library:
    """The library, loaded on first use."""
    global _library
    if _library is not None:
        return _library
    with _library_lock:
        if _library is None:
            tried = []
            for how, path in _candidates():
                if os.sep in path and not os.path.exists(path):
                    tried.append(f"{path} ({how}): no such file")
                    continue
                try:
                    _library = Library(path, how)
                    break
                except OSError as error:
                    tried.append(f"{path} ({how}): {error}")
            else:
                raise LibraryNotFound(
                    "libqzkeywords was not found; set QZKEYWORDS_LIBRARY to its path"
                    + ("".join("\n  tried " + t for t in tried) if tried else ""))
    return _library
