"""Keywords in the places other programs read (XMP, IPTC, sidecars,
user.xdg.tags), through the library's interop calls and the platform
layer's strings and arrays."""

from __future__ import annotations

import ctypes
import enum
import os
from dataclasses import dataclass, field
from typing import Iterable, List, Optional, Sequence, Tuple, Union

from . import _errors
from ._library import KeywordReport, Library, SizedKeywordReport, library

UTF8 = 0x08000100

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Place(enum.IntFlag):
    """The places keywords are kept in; they combine (``Place.XMP | Place.IPTC``)."""
    ATTRIBUTE = 1 << 0  #: user.QZKeywords, the component's own place
    XMP = 1 << 1        #: XMP dc:subject inside the file
    IPTC = 1 << 2       #: IPTC Keywords (2:25) inside the file
    SIDECAR = 1 << 3    #: dc:subject of the XMP sidecar NAME.EXT.xmp
    XDG_TAGS = 1 << 4   #: user.xdg.tags, the desktop's tags


_PLACE_NAMES = {"attribute": Place.ATTRIBUTE, "xmp": Place.XMP, "iptc": Place.IPTC,
                "sidecar": Place.SIDECAR, "xdg": Place.XDG_TAGS, "xdg-tags": Place.XDG_TAGS,
                "xdg_tags": Place.XDG_TAGS}


class Result(enum.IntEnum):
    """What happened at a place (or to a file)."""
    OK = 0
    NOT_CARRIED = 1   #: the file cannot hold this place
    UNPARSABLE = 2    #: the file's metadata cannot be parsed
    SYSTEM_ERROR = 3  #: a system call failed; errno tells
    BAD_ARGUMENT = 4


def places_of(places: Union[int, str, Iterable[Union[str, int]]]) -> Place:
    """Place bits from a Place, an int, a name ("xmp") or names ("xmp,iptc"
    or ["xmp", "iptc"])."""
    if isinstance(places, int):
        return Place(places)
    if isinstance(places, str):
        places = [p for p in places.replace(" ", "").split(",") if p]
    bits = Place(0)
    for p in places:
        if isinstance(p, int):
            bits |= Place(p)
            continue
        try:
            bits |= _PLACE_NAMES[p.lower()]
        except KeyError:
            raise _errors.InvalidArgument(_errors.Status.INVALID_ARGUMENT,
                                          f"no such place: {p!r} (attribute, xmp, iptc, "
                                          "sidecar, xdg)") from None
    return bits


@dataclass
class PlaceReport:
    """What one place held and what a write did to it."""
    place: Place
    result: Result
    errno: int = 0
    keywords: List[str] = field(default_factory=list)  #: held before a write
    added: List[str] = field(default_factory=list)
    removed: List[str] = field(default_factory=list)
    refused: List[str] = field(default_factory=list)  #: keywords this place cannot hold
    kept: List[str] = field(default_factory=list)
    changed: bool = False
    message: Optional[str] = None


@dataclass
class Report:
    """What a read or a write of places did to one file."""
    path: Union[str, bytes]
    result: Result
    errno: int = 0
    message: Optional[str] = None
    sidecar_instead: Place = Place(0)  #: in-file places that went to the sidecar
    places: List[PlaceReport] = field(default_factory=list)

    def place(self, place: Place) -> Optional[PlaceReport]:
        """The report of one place, or None when it was not asked for."""
        for p in self.places:
            if p.place == place:
                return p
        return None

    @property
    def changed(self) -> bool:
        return any(p.changed for p in self.places)


def _text(pointer: Optional[int]) -> Optional[str]:
    if not pointer:
        return None
    return ctypes.string_at(pointer).decode("utf-8", "replace")


def _string(lib: Library, cf: int) -> str:
    length = lib.CFStringGetLength(cf)
    size = lib.CFStringGetMaximumSizeForEncoding(length, UTF8) + 1
    buffer = ctypes.create_string_buffer(size)
    if not lib.CFStringGetCString(cf, buffer, size, UTF8):
        return ""
    return buffer.value.decode("utf-8", "surrogateescape")


def _strings(lib: Library, array: Optional[int]) -> List[str]:
    if not array:
        return []
    return [_string(lib, lib.CFArrayGetValueAtIndex(array, i))
            for i in range(lib.CFArrayGetCount(array))]


class _Array:
    """A platform array of strings made from Python strings, released on exit."""

    def __init__(self, lib: Library, keywords: Sequence[str]) -> None:
        self.lib = lib
        self.strings = []
        for k in keywords:
            data = k.encode("utf-8", "surrogateescape") if isinstance(k, str) else bytes(k)
            s = lib.CFStringCreateWithBytes(None, data, len(data), UTF8, 0)
            if not s:
                self.close()
                raise _errors.InvalidKeyword(_errors.Status.INVALID_KEYWORD,
                                             f"not UTF-8 text: {k!r}")
            self.strings.append(s)
        values = (ctypes.c_void_p * max(1, len(self.strings)))(*self.strings)
        self.array = lib.CFArrayCreate(None, values, len(self.strings), None)
        if not self.array:
            self.close()
            raise _errors.NoMemory(_errors.Status.NO_MEMORY)

    def close(self) -> None:
        for s in self.strings:
            self.lib.CFRelease(s)
        self.strings = []
        if getattr(self, "array", None):
            self.lib.CFRelease(self.array)
            self.array = None

    def __enter__(self) -> "_Array":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


_sized: Optional[bool] = None


def _report_is_sized(lib: Library) -> bool:
    """Whether the loaded library's report begins with a size field: asked
    once, with a read of no path, which a library without the field answers
    by storing kQZKeywordResultBadArgument in the report's first field."""
    global _sized
    if _sized is None:
        probe = (ctypes.c_uint8 * 1024)()
        lib.ReadKeywordsFromPlaces(None, int(Place.ATTRIBUTE), probe)
        _sized = ctypes.c_int.from_buffer(probe, 0).value != Result.BAD_ARGUMENT
        if not _sized:
            lib.ReleaseKeywordReport(probe)
    return _sized


def _new_report(lib: Library) -> Tuple[ctypes.Structure, bool]:
    """A report of the layout the loaded library's calls fill."""
    if _report_is_sized(lib):
        report = SizedKeywordReport()
        report.size = ctypes.sizeof(SizedKeywordReport)
        return report, True
    return KeywordReport(), False


def _convert(lib: Library, path: Union[str, bytes], raw: ctypes.Structure) -> Report:
    report = Report(path=path, result=_result(raw.result), errno=raw.errorNumber,
                    message=_text(raw.message), sidecar_instead=Place(raw.sidecarInstead))
    for i in range(min(raw.count, len(raw.places))):
        p = raw.places[i]
        report.places.append(PlaceReport(
            place=Place(p.place), result=_result(p.result), errno=p.errorNumber,
            keywords=_strings(lib, p.keywords), added=_strings(lib, p.added),
            removed=_strings(lib, p.removed), refused=_strings(lib, p.refused),
            kept=_strings(lib, p.kept), changed=bool(p.changed), message=_text(p.message)))
    return report


def _result(value: int) -> Result:
    try:
        return Result(value)
    except ValueError:
        return Result.SYSTEM_ERROR


def _raise_for(report: Report) -> None:
    """Raises for a file that could not be read or written as a whole."""
    if report.result == Result.UNPARSABLE:
        raise _errors.Damaged(_errors.Status.DAMAGED, report.message, path=report.path)
    if report.result == Result.BAD_ARGUMENT:
        raise _errors.InvalidArgument(_errors.Status.INVALID_ARGUMENT, report.message,
                                      path=report.path)
    if report.result == Result.SYSTEM_ERROR:
        failed = [p for p in report.places if p.result == Result.SYSTEM_ERROR]
        number = report.errno or (failed[0].errno if failed else 0)
        status = _errors.status_from_errno(number) if number else _errors.Status.IO_ERROR
        error = _errors.error(status, errno=number, path=report.path, message=report.message)
        error.report = report  # type: ignore[attr-defined]
        raise error


def read(path: bytes, display: Union[str, bytes], places: Place) -> Report:
    lib = library()
    raw, _ = _new_report(lib)
    lib.ReadKeywordsFromPlaces(path, int(places), ctypes.byref(raw))
    try:
        return _convert(lib, display, raw)
    finally:
        lib.ReleaseKeywordReport(ctypes.byref(raw))


def write(path: bytes, display: Union[str, bytes], places: Place, keywords: Sequence[str],
          options: int) -> Report:
    lib = library()
    raw, _ = _new_report(lib)
    with _Array(lib, keywords) as array:
        lib.WriteKeywordsToPlaces(path, int(places), array.array, options, ctypes.byref(raw))
    try:
        return _convert(lib, display, raw)
    finally:
        lib.ReleaseKeywordReport(ctypes.byref(raw))
