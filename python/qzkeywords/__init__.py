"""Keywords of image files, for Python programs.

A file's keywords live in its extended attribute ``user.QZKeywords``; this
package reads and edits them through libqzkeywords, the component photo
applications load, so that every edit is made under the file's item lock as
every other writer's is::

    import qzkeywords
    qzkeywords.add("photos/a.jpg", "Beach", "Sunset")
    qzkeywords.keywords("photos/a.jpg")           # ['Beach', 'Sunset']
    for path in qzkeywords.find("beach and not sunset", "photos"):
        print(path)

Paths are ``str``, ``bytes`` or path-like objects; text is ``str``.
Keywords are the same keyword when they are by the component's rule
(Unicode NFC and full case folding: :func:`same`, :func:`key`). Failures
raise :class:`QZError` or one of its subclasses, which carry the engine's
:class:`Status`, the system's ``errno`` and the library's translated
message. Every function may be called from any thread.
"""

from __future__ import annotations

import ctypes
import enum
import os
import queue
import re
import threading
from dataclasses import dataclass, field
from typing import (Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, TypeVar,
                    Union)

from . import _errors, _library, _places
from ._errors import (AlreadyExists, Cancelled, Damaged, FileBusy, InvalidArgument,
                      InvalidKeyword, ListNotWritten, ListUnreadable, NoKit, NoMemory, NoService,
                      NoSpace, NotDeletable, NotFound, NotSupported, PermissionDenied, QuerySyntax,
                      QZError, ReadOnly, SomeFailed, Stale, Status, SystemFailure, Unavailable)
from ._library import LibraryNotFound
from ._places import Place, PlaceReport, Report, Result

__all__ = [
    # keywords of files
    "keywords", "add", "remove", "set", "clear", "copy", "rename", "merge", "add_to_files",
    "remove_from_files", "EditResult",
    "RunSummary",
    # queries, walks and counts
    "Query", "find", "find_with_keywords", "FindIterator", "used",
    # other places
    "Place", "Result", "Report", "PlaceReport", "export", "import_", "read_places",
    "sidecar_path",
    # the same-keyword rule
    "same", "key", "check", "normalize", "normalize_text", "split", "is_storable",
    "KeywordProblem",
    # the keyword list
    "ListEntry", "keyword_list", "add_to_list", "album_id", "remove_from_list", "set_visible",
    "reset_list",
    "rename_in_list", "ListObserver",
    # the library
    "version", "available", "library_path", "status_message", "LibraryNotFound",
    # errors
    "Status", "QZError", "Unavailable", "InvalidArgument", "InvalidKeyword", "NotFound",
    "PermissionDenied", "FileBusy", "Stale", "NotSupported", "NoSpace", "ReadOnly",
    "SystemFailure", "NoMemory", "NoKit", "NoService", "ListUnreadable", "ListNotWritten",
    "AlreadyExists", "NotDeletable", "QuerySyntax", "Damaged", "Cancelled", "SomeFailed",
]

__version__ = "2.0.0"

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]



class KeywordProblem(enum.IntEnum):
    """Why text cannot be a keyword (:func:`check`); ``FINE`` (0) is false."""
    FINE = 0
    EMPTY = 1
    NOT_UTF8 = 2
    HAS_SEPARATOR = 3  #: holds ";", which the attribute stores between keywords
    HAS_CONTROL = 4    #: holds a control character
    TOO_LONG = 5


# --- Helpers --------------------------------------------------------------------

# Flags and kinds of the engine's edits.
EDIT_DRY_RUN = 1 << 0
EDIT_FAST = 1 << 1
COPY_REPLACE = 1 << 8
EDIT_ADD, EDIT_REMOVE, EDIT_SET, EDIT_CLEAR, EDIT_COPY, EDIT_RENAME = range(6)


def _lib() -> _library.Library:
    return _library.library()


def _path(path: StrPath) -> bytes:
    try:
        return os.fsencode(os.fspath(path))
    except TypeError:
        raise TypeError(f"a path is str, bytes or os.PathLike, not {type(path).__name__}") \
            from None


def _display(path: StrPath) -> Union[str, bytes]:
    p = os.fspath(path)
    return p


def _text(text: Union[str, bytes]) -> bytes:
    if isinstance(text, bytes):
        return text
    if not isinstance(text, str):
        raise TypeError(f"a keyword is str, not {type(text).__name__}")
    return text.encode("utf-8", "surrogateescape")


def _decode(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _array(items: Sequence[bytes]) -> Any:
    array = (ctypes.c_char_p * max(1, len(items)))(*items)
    return array


def _keyword_list(keywords: Iterable[Union[str, bytes]]) -> List[bytes]:
    if isinstance(keywords, (str, bytes)):
        raise TypeError("keywords is a list of keywords, not one keyword")
    return [_text(k) for k in keywords]


def _take_text(pointer: ctypes.c_void_p) -> str:
    """The engine's string, released."""
    lib = _lib()
    try:
        return _decode(ctypes.string_at(pointer.value)) if pointer.value else ""
    finally:
        lib.QZFree(pointer)


def _strings(strings: _library.StringList) -> List[str]:
    return [_decode(ctypes.string_at(strings.strings[i])) for i in range(strings.count)]


def _raise(status: int, path: Optional[StrPath] = None, errno: int = 0) -> None:
    if status != Status.OK:
        raise _errors.error(status, errno=errno,
                            path=_display(path) if path is not None else None)


def _keyword_error(status: int, text: Optional[Union[str, bytes]]) -> None:
    """Raises InvalidKeyword for text (with the problem check() finds), or
    the error of another failed status."""
    if status == Status.INVALID_KEYWORD:
        problem = (KeywordProblem(check(text))
                   if text is not None and _lib().has("QZKeywordCheck") else None)
        error = _errors.error(status)
        error.problem = problem  # type: ignore[attr-defined]
        error.keyword = text
        raise error
    _raise(status)


# --- The same-keyword rule ----------------------------------------------------------


def check(text: Union[str, bytes]) -> KeywordProblem:
    """Why ``text`` cannot be a keyword, or ``KeywordProblem.FINE`` (false)
    when it can be stored and read back as one keyword."""
    problem = ctypes.c_int(0)
    _lib().QZKeywordCheck(_text(text), ctypes.byref(problem))
    return KeywordProblem(problem.value)


def is_storable(text: Union[str, bytes]) -> bool:
    """Whether ``text`` is stored as one keyword and reads back as itself
    (the kit's rule: not empty, UTF-8, neither ";" nor a control character)."""
    return bool(_lib().QZKeywordIsStorable(_text(text)))


def normalize(text: Union[str, bytes]) -> str:
    """The keyword as it is stored (Unicode NFC); raises
    :class:`InvalidKeyword` for text that cannot be a keyword."""
    out = ctypes.c_void_p()
    status = _lib().QZKeywordCopyNormalized(_text(text), ctypes.byref(out))
    _keyword_error(status, text)
    return _take_text(out)


def normalize_text(text: Union[str, bytes]) -> str:
    """The Unicode NFC form of any text, a keyword or not (no keyword check:
    ";", line breaks and text too long for a keyword are normalized too).
    Raises :class:`InvalidArgument` for bytes that are not UTF-8."""
    out = ctypes.c_void_p()
    _raise(_lib().QZTextCopyNFC(_text(text), ctypes.byref(out)))
    return _take_text(out)


def key(text: Union[str, bytes]) -> str:
    """The key under which keywords are the same keyword: the canonical
    caseless form, equal for ``"Straße"``, ``"STRASSE"`` and ``"strasse"``."""
    out = ctypes.c_void_p()
    status = _lib().QZKeywordCopyKey(_text(text), ctypes.byref(out))
    _keyword_error(status, text)
    return _take_text(out)


def same(a: Union[str, bytes], b: Union[str, bytes]) -> bool:
    """Whether ``a`` and ``b`` are the same keyword (by :func:`key`)."""
    return bool(_lib().QZKeywordsAreSame(_text(a), _text(b)))


def split(value: Union[str, bytes]) -> List[str]:
    """The keywords of a stored attribute value (``"Beach;Sun;"``), as the
    kit reads them."""
    data = _text(value)
    strings = _library.StringList()
    lib = _lib()
    _raise(lib.QZKeywordValueSplit(data, len(data), ctypes.byref(strings)))
    try:
        return _strings(strings)
    finally:
        lib.QZStringListRelease(ctypes.byref(strings))


# --- One file's keywords --------------------------------------------------------------


@dataclass
class EditResult:
    """What an edit did (or, dry, would do) to one file."""
    changed: bool = False
    added: List[str] = field(default_factory=list)
    removed: List[str] = field(default_factory=list)

    def __bool__(self) -> bool:
        return self.changed


def keywords(path: StrPath) -> List[str]:
    """The file's keywords in their stored order (empty for a file without)."""
    strings = _library.StringList()
    lib = _lib()
    _raise(lib.QZFileCopyKeywords(_path(path), ctypes.byref(strings)), path)
    try:
        return _strings(strings)
    finally:
        lib.QZStringListRelease(ctypes.byref(strings))


def _edit(call: str, path: StrPath, *arguments: Any, keyword_list: Sequence[bytes] = ()) -> \
        EditResult:
    lib = _lib()
    result = _library.EditResult()
    result.size = ctypes.sizeof(result)
    status = getattr(lib, call)(_path(path), *arguments, ctypes.byref(result))
    try:
        if status != Status.OK:
            failed = _failed_keyword(result)
            if status == Status.INVALID_KEYWORD:
                _keyword_error(status, failed if failed is not None else
                               _first_refused(keyword_list))
            error = _errors.error(status, errno=result.errorNumber, path=_display(path))
            error.keyword = failed
            raise error
        return EditResult(bool(result.changed), _strings(result.added), _strings(result.removed))
    finally:
        lib.QZEditResultRelease(ctypes.byref(result))


def _failed_keyword(result: _library.EditResult) -> Optional[str]:
    """The keyword given that an edit failed on (in NFC), or None."""
    return _decode(ctypes.string_at(result.failedKeyword)) if result.failedKeyword else None


def _first_refused(keyword_list: Sequence[bytes]) -> Optional[str]:
    """The first of keyword_list that cannot be a keyword, or None."""
    return next((_decode(k) for k in keyword_list if check(k)), None)


def _flags(dry_run: bool) -> int:
    return EDIT_DRY_RUN if dry_run else 0


def add(path: StrPath, *keywords: Union[str, bytes], dry_run: bool = False) -> EditResult:
    """Adds each keyword the file does not carry yet (by the same-keyword
    rule); answers what was added. ``dry_run``: work it out, write nothing."""
    words = _keyword_list(keywords)
    return _edit("QZFileAddKeywords", path, _array(words), len(words), _flags(dry_run),
                 keyword_list=words)


def remove(path: StrPath, *keywords: Union[str, bytes], dry_run: bool = False) -> EditResult:
    """Removes every stored keyword that is the same as one of ``keywords``."""
    words = _keyword_list(keywords)
    return _edit("QZFileRemoveKeywords", path, _array(words), len(words), _flags(dry_run),
                 keyword_list=words)


def set(path: StrPath, keywords: Iterable[Union[str, bytes]], *,  # noqa: A001
        dry_run: bool = False) -> EditResult:
    """Makes the file carry exactly ``keywords``, in that order and in the
    spellings given (in NFC): a stored ``"beach"`` becomes ``"Beach"`` when
    ``"Beach"`` is given, and the result lists it as removed and added."""
    words = _keyword_list(keywords)
    return _edit("QZFileSetKeywords", path, _array(words), len(words), _flags(dry_run),
                 keyword_list=words)


def clear(path: StrPath, *, dry_run: bool = False) -> EditResult:
    """Removes every keyword of the file."""
    return _edit("QZFileClearKeywords", path, _flags(dry_run))


def copy(path: StrPath, source: StrPath, *, replace: bool = False,
         dry_run: bool = False) -> EditResult:
    """Adds the keywords of ``source`` to ``path``; with ``replace``, makes
    ``path`` carry exactly the keywords of ``source``."""
    flags = _flags(dry_run) | (COPY_REPLACE if replace else 0)
    return _edit("QZFileCopyKeywordsFrom", path, _path(source), flags)


# --- Runs over many items ---------------------------------------------------------------


@dataclass
class RunSummary:
    """What a run over many items did."""
    items: int = 0
    done: int = 0
    changed: int = 0
    unchanged: int = 0
    failed: int = 0
    cancelled: bool = False
    #: The edits went straight to the kit's per-file call (``fast`` with
    #: keywords the kit's own test decides as the same-keyword rule does):
    #: the results' lists are then empty and ``changed`` counts every file.
    direct: bool = False


class _Run:
    """Options and callbacks of one run, kept alive while it runs."""

    def __init__(self, recursive: bool, with_folders: bool, threads: int,
                 progress: Optional[Callable[[int, int], None]],
                 cancelled: Optional[Callable[[], bool]]) -> None:
        self.error: Optional[BaseException] = None
        self.stop = threading.Event()
        self.options = _library.RunOptions()
        self.options.size = ctypes.sizeof(self.options)
        self.options.threads = threads
        self.options.recursive = recursive
        self.options.withFolders = with_folders

        def on_progress(_context: Any, done: int, total: int) -> None:
            if progress is not None and self.error is None:
                try:
                    progress(done, total)
                except BaseException as error:  # stops the run; raised by the caller
                    self.error = error
                    self.stop.set()

        def on_cancelled(_context: Any) -> bool:
            if self.stop.is_set():
                return True
            if cancelled is not None:
                try:
                    return bool(cancelled())
                except BaseException as error:
                    self.error = error
                    self.stop.set()
                    return True
            return False

        self._progress = _library.ProgressCallback(on_progress)
        self._cancelled = _library.CancelledCallback(on_cancelled)
        self.options.progress = self._progress
        self.options.cancelled = self._cancelled


def _path_list(paths: Iterable[StrPath]) -> Tuple[List[bytes], List[Union[str, bytes]]]:
    shown = [_display(p) for p in paths]
    return [_path(p) for p in shown], shown


def _summary(raw: _library.RunSummary) -> RunSummary:
    return RunSummary(raw.items, raw.done, raw.changed, raw.unchanged, raw.failed,
                      bool(raw.cancelled), bool(raw.direct))


def _run_edits(call: Callable[..., int], arguments: Tuple[Any, ...], run: _Run,
               edited: Optional[Callable[[Union[str, bytes], Optional[QZError], EditResult],
                                         None]],
               want_bytes: bool, keyword_list: Sequence[bytes] = ()) -> RunSummary:
    failures: List[Tuple[Union[str, bytes], QZError]] = []

    def on_edited(_context: Any, path: int, status: int,
                  result: "ctypes._Pointer[_library.EditResult]") -> None:
        raw = ctypes.string_at(path)
        shown: Union[str, bytes] = raw if want_bytes else os.fsdecode(raw)
        error = None
        if status != Status.OK:
            number = result.contents.errorNumber if result else 0
            error = _errors.error(status, errno=number, path=shown)
            error.keyword = _failed_keyword(result.contents) if result else None
            failures.append((shown, error))
        if edited is not None and run.error is None:
            outcome = EditResult()
            if result:
                outcome = EditResult(bool(result.contents.changed),
                                     _strings(result.contents.added),
                                     _strings(result.contents.removed))
            try:
                edited(shown, error, outcome)
            except BaseException as e:
                run.error = e
                run.stop.set()

    callback = _library.EditedCallback(on_edited)
    raw = _library.RunSummary()
    raw.size = ctypes.sizeof(raw)
    status = call(*arguments, ctypes.byref(run.options), callback, None, ctypes.byref(raw))
    if run.error is not None:
        raise run.error
    summary = _summary(raw)
    if status == Status.SOME_FAILED:
        error = _errors.error(status)
        error.failures = failures  # type: ignore[attr-defined]
        error.summary = summary  # type: ignore[attr-defined]
        raise error
    if status == Status.INVALID_KEYWORD:
        _keyword_error(status, _first_refused(keyword_list))
    _raise(status)
    return summary


def rename(old: Union[str, bytes], new: Union[str, bytes], *paths: StrPath,
           recursive: bool = True, in_list: bool = True, dry_run: bool = False,
           threads: int = 0, progress: Optional[Callable[[int, int], None]] = None,
           cancelled: Optional[Callable[[], bool]] = None,
           edited: Optional[Callable[[Union[str, bytes], Optional[QZError], EditResult], None]]
           = None) -> RunSummary:
    """Renames keyword ``old`` to ``new`` in the keyword list (unless
    ``in_list`` is false) and on every file ``paths`` name (folders walked
    when ``recursive``), on a pool of ``threads`` (0: one per processor).

    ``progress(done, total)`` hears how far the run is, ``cancelled()``
    answering true stops it (:class:`Cancelled`), ``edited(path, error,
    result)`` hears of each file. Raises :class:`SomeFailed` (with its
    ``failures``) when some files failed.
    """
    return merge([old], new, *paths, recursive=recursive, in_list=in_list, dry_run=dry_run,
                 threads=threads, progress=progress, cancelled=cancelled, edited=edited)


def merge(olds: Iterable[Union[str, bytes]], new: Union[str, bytes], *paths: StrPath,
          recursive: bool = True, in_list: bool = True, dry_run: bool = False,
          threads: int = 0, progress: Optional[Callable[[int, int], None]] = None,
          cancelled: Optional[Callable[[], bool]] = None,
          edited: Optional[Callable[[Union[str, bytes], Optional[QZError], EditResult], None]]
          = None) -> RunSummary:
    """Merges keywords ``olds`` into ``new``: each file carrying one of them
    carries ``new`` instead, once, at the place of the first; as
    :func:`rename` otherwise."""
    words = _keyword_list(olds)
    newword = _text(new)
    raw_paths, shown = _path_list(paths)
    want_bytes = bool(shown) and all(isinstance(p, bytes) for p in shown)
    run = _Run(recursive, False, threads, progress, cancelled)
    lib = _lib()
    if in_list and not dry_run:
        return _run_edits(lib.QZRenameEverywhere,
                          (_array(words), len(words), newword, _array(raw_paths),
                           len(raw_paths)), run, edited, want_bytes, words + [newword])
    edit = _library.Edit()
    edit.size = ctypes.sizeof(edit)
    edit.kind = EDIT_RENAME
    keep = _array(words)
    edit.keywords = ctypes.cast(keep, ctypes.POINTER(ctypes.c_char_p))
    edit.count = len(words)
    edit.newKeyword = newword
    edit.flags = _flags(dry_run)
    return _run_edits(lib.QZEditFiles, (_array(raw_paths), len(raw_paths), ctypes.byref(edit)),
                      run, edited, want_bytes, words + [newword])


def _edit_files(kind: int, paths: Tuple[StrPath, ...], keywords: Sequence[bytes],
                recursive: bool, dry_run: bool, fast: bool, threads: int,
                progress: Optional[Callable[[int, int], None]],
                cancelled: Optional[Callable[[], bool]],
                edited: Optional[Callable[[Union[str, bytes], Optional[QZError], EditResult],
                                          None]]) -> RunSummary:
    raw_paths, shown = _path_list(paths)
    want_bytes = bool(shown) and all(isinstance(p, bytes) for p in shown)
    run = _Run(recursive, False, threads, progress, cancelled)
    edit = _library.Edit()
    edit.size = ctypes.sizeof(edit)
    edit.kind = kind
    keep = _array(keywords)
    edit.keywords = ctypes.cast(keep, ctypes.POINTER(ctypes.c_char_p))
    edit.count = len(keywords)
    edit.flags = _flags(dry_run) | (EDIT_FAST if fast else 0)
    return _run_edits(_lib().QZEditFiles,
                      (_array(raw_paths), len(raw_paths), ctypes.byref(edit)), run, edited,
                      want_bytes, keywords)


def add_to_files(paths: Iterable[StrPath], *keywords: Union[str, bytes], recursive: bool = False,
                 dry_run: bool = False, fast: bool = False, threads: int = 0,
                 progress: Optional[Callable[[int, int], None]] = None,
                 cancelled: Optional[Callable[[], bool]] = None,
                 edited: Optional[Callable[[Union[str, bytes], Optional[QZError], EditResult],
                                           None]] = None) -> RunSummary:
    """Adds ``keywords`` to every file ``paths`` name (with ``recursive``,
    the files below the folders among them), on a pool of threads; the
    callbacks and errors are those of :func:`rename`.

    ``fast``: what changed need not be known, so where the kit's own test
    decides as the same-keyword rule does each file goes straight to the
    kit's per-file call (the summary's ``direct`` tells; each file's result
    then has empty lists and ``changed`` true)."""
    return _edit_files(EDIT_ADD, tuple(paths), _keyword_list(keywords), recursive, dry_run, fast,
                       threads, progress, cancelled, edited)


def remove_from_files(paths: Iterable[StrPath], *keywords: Union[str, bytes],
                      recursive: bool = False, dry_run: bool = False, fast: bool = False,
                      threads: int = 0,
                      progress: Optional[Callable[[int, int], None]] = None,
                      cancelled: Optional[Callable[[], bool]] = None,
                      edited: Optional[Callable[[Union[str, bytes], Optional[QZError],
                                                 EditResult], None]] = None) -> RunSummary:
    """Removes ``keywords`` from every file ``paths`` name, as
    :func:`add_to_files` adds them (``fast`` as there)."""
    return _edit_files(EDIT_REMOVE, tuple(paths), _keyword_list(keywords), recursive, dry_run, fast,
                       threads, progress, cancelled, edited)


# --- Queries, walks and counts ----------------------------------------------------------


class Query:
    """A parsed query of the query language: keywords joined by ``and``,
    ``or`` and ``not``, with parentheses; a keyword is a run of words or
    ``"quoted text"``. ``Query(None)`` finds the items without keywords.

    Raises :class:`QuerySyntax` (with ``offset``, a byte offset in the
    query's UTF-8 text, and ``column``, where a caret goes on a terminal)
    when the text does not parse.
    """

    def __init__(self, text: Optional[Union[str, bytes]]) -> None:
        self._handle = ctypes.c_void_p()
        self._lib = _lib()
        self.text = text
        if text is None:
            _raise(self._lib.QZQueryCreateUntagged(ctypes.byref(self._handle)))
            return
        error = _library.QueryError()
        error.size = ctypes.sizeof(error)
        status = self._lib.QZQueryCreate(_text(text), ctypes.byref(self._handle),
                                         ctypes.byref(error))
        if status == Status.QUERY_SYNTAX:
            message = _take_text(ctypes.c_void_p(error.message)) if error.message else None
            hint = _take_text(ctypes.c_void_p(error.hint)) if error.hint else None
            e = QuerySyntax(status, message)
            e.offset = error.offset
            e.hint = hint
            e.points_at_place = bool(error.pointsAtPlace)
            e.column = error.column
            e.query = text if isinstance(text, str) else _decode(text)
            raise e
        if status == Status.INVALID_KEYWORD:
            _keyword_error(status, text)
        _raise(status)

    @property
    def literal(self) -> Optional[str]:
        """When the whole text would also be one plain keyword ("rock and
        roll"), that keyword (the query looks for it too), else None."""
        if not self._lib.has("QZQueryCopyLiteral"):
            return None
        out = ctypes.c_void_p()
        _raise(self._lib.QZQueryCopyLiteral(self._handle, ctypes.byref(out)))
        return _take_text(out) if out.value else None

    @property
    def literal_seen(self) -> bool:
        """Whether a value this query evaluated carried :attr:`literal` as one keyword."""
        return self._lib.has("QZQueryLiteralSeen") and bool(
            self._lib.QZQueryLiteralSeen(self._handle))

    def matches_value(self, value: Union[str, bytes]) -> bool:
        """Whether a stored keyword value (``"Beach;Sun;"``) is found."""
        data = _text(value)
        return bool(self._lib.QZQueryMatchesValue(self._handle, data, len(data)))

    def matches(self, path: StrPath) -> bool:
        """Whether the file's keywords are found by the query."""
        answer = ctypes.c_bool(False)
        _raise(self._lib.QZQueryMatchesFile(self._handle, _path(path), ctypes.byref(answer)),
               path)
        return answer.value

    def close(self) -> None:
        if self._handle:
            self._lib.QZQueryRelease(self._handle)
            self._handle = ctypes.c_void_p()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __enter__(self) -> "Query":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"Query({self.text!r})"


_END = object()


class _Walk:
    """What the walking thread uses; it holds no reference to the
    FindIterator, so that dropping the iterator stops the walk."""

    def __init__(self, query: Query, roots: List[bytes], threads: int, report_failures: bool,
                 with_keywords: bool) -> None:
        self.query = query
        self.roots = roots
        self.report_failures = report_failures
        self.with_keywords = with_keywords
        self.items: "queue.Queue[Any]" = queue.Queue(maxsize=256)
        self.run = _Run(True, False, threads, None, None)
        self.status = Status.OK

    def put(self, item: Any) -> None:
        while not self.run.stop.is_set():
            try:
                self.items.put(item, timeout=0.05)
                return
            except queue.Full:
                continue

    def __call__(self) -> None:
        def found(_context: Any, path: int, value: int, length: int) -> None:
            self.put(("found", ctypes.string_at(path),
                      ctypes.string_at(value, length) if self.with_keywords else b""))

        def failed(_context: Any, path: int, status: int, number: int) -> None:
            if self.report_failures:
                self.put(("failed", ctypes.string_at(path) if path else b"", status, number))

        found_callback = _library.FoundCallback(found)
        failed_callback = _library.ItemFailedCallback(failed)
        try:
            self.status = _lib().QZFind(_array(self.roots), len(self.roots), self.query._handle,
                                        ctypes.byref(self.run.options), found_callback,
                                        failed_callback, None)
        except BaseException as error:  # handed to the consumer
            self.run.error = error
        finally:
            # Returns at once when the consumer is gone (the stop is set).
            self.put(_END)


_Closing = TypeVar("_Closing", bound="_ClosedAtExit")


class _ClosedAtExit:
    """close() at the end of a ``with`` block, and when dropped unclosed."""

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self: _Closing) -> _Closing:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


class FindIterator(_ClosedAtExit):
    """The iterator :func:`find` answers. The walk runs on a thread of its
    own while the iterator is consumed and hands paths over through a
    bounded queue; :meth:`close` (or leaving a ``with`` block, or dropping
    the iterator) stops the walk through its cancelled callback and waits
    for it to end. ``cancelled`` then tells whether the walk was stopped
    before it was done."""

    def __init__(self, query: Query, roots: List[bytes], want_bytes: bool, threads: int,
                 on_error: Optional[Callable[[QZError], None]], with_keywords: bool) -> None:
        self.query = query
        self.cancelled = False
        self._want_bytes = want_bytes
        self._on_error = on_error
        self._with_keywords = with_keywords
        self._walk = _Walk(query, roots, threads, on_error is not None, with_keywords)
        self._thread: Optional[threading.Thread] = None
        self._done = False

    def __iter__(self) -> "FindIterator":
        return self

    def __next__(self) -> Any:
        if self._done:
            raise StopIteration
        if self._thread is None:
            self._thread = threading.Thread(target=self._walk, name="qzkeywords-find",
                                            daemon=True)
            self._thread.start()
        while True:
            item = self._walk.items.get()
            if item is _END:
                self._finish()
                if self._walk.run.error is not None:
                    raise self._walk.run.error
                if self._walk.status == Status.CANCELLED:
                    self.cancelled = True
                else:
                    _raise(self._walk.status)
                raise StopIteration
            if item[0] == "found":
                path = item[1] if self._want_bytes else os.fsdecode(item[1])
                if self._with_keywords:
                    return path, (split(item[2]) if item[2] else [])
                return path
            shown = item[1] if self._want_bytes else os.fsdecode(item[1])
            assert self._on_error is not None
            self._on_error(_errors.error(item[2], errno=item[3], path=shown))

    def _finish(self) -> None:
        self._done = True
        self._walk.run.stop.set()
        if self._thread is not None:
            self._thread.join()

    def close(self) -> None:
        """Stops the walk (when it is still running) and waits for it to end."""
        if self._done:
            return
        self._finish()
        self.cancelled = self._walk.status == Status.CANCELLED


def find(query: Union[str, bytes, Query, None], *roots: StrPath, threads: int = 0,
         on_error: Optional[Callable[[QZError], None]] = None) -> FindIterator:
    """The items below ``roots`` (folders walked, links below them not
    followed) whose keywords ``query`` finds, as an iterator of paths (bytes
    when every root is bytes, else str). ``query`` is query text, a
    :class:`Query`, or None for the items without keywords.

    The walk runs on a pool of ``threads`` (0: one per processor) while the
    iterator is consumed; closing the iterator or dropping it stops the walk.
    Items that could not be read are passed to ``on_error`` (as
    :class:`QZError`) and otherwise skipped, as with ``os.walk``.
    """
    return _find(query, roots, threads, on_error, False)


def find_with_keywords(query: Union[str, bytes, Query, None], *roots: StrPath,
                       threads: int = 0, on_error: Optional[Callable[[QZError], None]] = None
                       ) -> FindIterator:
    """As :func:`find`, yielding ``(path, keywords)`` pairs."""
    return _find(query, roots, threads, on_error, True)


def _find(query: Union[str, bytes, Query, None], roots: Tuple[StrPath, ...], threads: int,
          on_error: Optional[Callable[[QZError], None]], with_keywords: bool) -> FindIterator:
    if not roots:
        raise TypeError("find() needs at least one root")
    q = query if isinstance(query, Query) else Query(query)
    raw, shown = _path_list(roots)
    want_bytes = all(isinstance(p, bytes) for p in shown)
    return FindIterator(q, raw, want_bytes, threads, on_error, with_keywords)


def used(*roots: StrPath, threads: int = 0,
         on_error: Optional[Callable[[QZError], None]] = None) -> Dict[str, int]:
    """How many items below ``roots`` carry each keyword (spellings of one
    keyword counted together, under the one most items store), most used
    first: ``{"Beach": 12, "Sun": 3}``."""
    if not roots:
        raise TypeError("used() needs at least one root")
    raw, shown = _path_list(roots)
    want_bytes = all(isinstance(p, bytes) for p in shown)
    failures: List[QZError] = []

    def failed(_context: Any, path: int, status: int, number: int) -> None:
        data = ctypes.string_at(path) if path else b""
        failures.append(_errors.error(status, errno=number,
                                      path=data if want_bytes else os.fsdecode(data)))

    callback = _library.ItemFailedCallback(failed)
    run = _Run(True, False, threads, None, None)
    counts = ctypes.POINTER(_library.KeywordCount)()
    length = ctypes.c_size_t(0)
    lib = _lib()
    _raise(lib.QZCountKeywords(_array(raw), len(raw), ctypes.byref(run.options), callback, None,
                               ctypes.byref(counts), ctypes.byref(length)))
    try:
        answer = {_decode(ctypes.string_at(counts[i].keyword)): counts[i].items
                  for i in range(length.value)}
    finally:
        lib.QZKeywordCountsRelease(counts, length)
    if on_error is not None:
        for error in failures:
            on_error(error)
    return answer


# --- Other places ---------------------------------------------------------------------


_WRITE_REPLACE = 1 << 0
_WRITE_DRY_RUN = 1 << 1


def read_places(path: StrPath,
                places: Union[int, str, Iterable[Union[str, int]]] = Place.ATTRIBUTE | Place.XMP
                | Place.IPTC | Place.SIDECAR | Place.XDG_TAGS) -> Report:
    """What each of ``places`` holds for the file (nothing is written)."""
    report = _places.read(_path(path), _display(path), _places.places_of(places))
    _places._raise_for(report)
    return report


def export(path: StrPath, places: Union[int, str, Iterable[Union[str, int]]] = "xmp,iptc", *,
           replace: bool = False, dry_run: bool = False) -> Report:
    """Copies the file's keywords (its attribute) to ``places`` (names as
    ``"xmp,iptc,sidecar,xdg"`` or :class:`Place` bits): added to what is
    there, or with ``replace`` each place holds exactly those keywords.
    Files that cannot be written into (raw files) get the sidecar instead.
    Raises :class:`Damaged` for a file whose metadata cannot be parsed."""
    bits = _places.places_of(places) & ~Place.ATTRIBUTE
    raw = _path(path)
    shown = _display(path)
    current = _places.read(raw, shown, Place.ATTRIBUTE)
    _places._raise_for(current)
    attribute = current.place(Place.ATTRIBUTE)
    words = attribute.keywords if attribute is not None else []
    options = (_WRITE_REPLACE if replace else 0) | (_WRITE_DRY_RUN if dry_run else 0)
    report = _places.write(raw, shown, bits, words, options)
    _places._raise_for(report)
    return report


def import_(path: StrPath,
            places: Union[int, str, Iterable[Union[str, int]]] = "xmp,iptc,sidecar", *,
            dry_run: bool = False) -> EditResult:
    """Adds the keywords the file's ``places`` hold to its attribute (under
    the file's item lock, as :func:`add` does); answers what was added."""
    bits = _places.places_of(places) & ~Place.ATTRIBUTE
    report = _places.read(_path(path), _display(path), bits)
    _places._raise_for(report)
    words: List[str] = []
    for p in report.places:
        if p.result == Result.OK:
            words.extend(k for k in p.keywords if is_storable(k))
    if not words:
        return EditResult()
    return add(path, *words, dry_run=dry_run)


def sidecar_path(path: StrPath) -> Union[str, bytes]:
    """The XMP sidecar a write for ``path`` updates first (it need not exist)."""
    lib = _lib()
    pointer = lib.CopySidecarPathForFile(_path(path))
    if not pointer:
        raise NoMemory(Status.NO_MEMORY)
    try:
        data = ctypes.string_at(pointer)
    finally:
        _libc_free(pointer)
    return data if isinstance(os.fspath(path), bytes) else os.fsdecode(data)


def _libc_free(pointer: int) -> None:
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]
    libc.free.restype = None
    libc.free(pointer)


# --- The keyword list -----------------------------------------------------------------


@dataclass(frozen=True)
class ListEntry:
    """One entry of the user's keyword list."""
    keyword: str
    localized_name: Optional[str] = None
    album_id: Optional[str] = None
    visible: bool = True
    deletable: bool = True
    markable: bool = True


def _optional(pointer: Optional[int]) -> Optional[str]:
    return _decode(ctypes.string_at(pointer)) if pointer else None


def keyword_list() -> List[ListEntry]:
    """The entries of the user's keyword list, in its order."""
    lib = _lib()
    entries = ctypes.POINTER(_library.ListEntry)()
    count = ctypes.c_size_t(0)
    _raise(lib.QZListCopyEntries(ctypes.byref(entries), ctypes.byref(count)))
    try:
        return [ListEntry(_decode(ctypes.string_at(e.keyword)), _optional(e.localizedName),
                          _optional(e.albumID), bool(e.visible), bool(e.deletable),
                          bool(e.markable))
                for e in (entries[i] for i in range(count.value))]
    finally:
        lib.QZListEntriesRelease(entries, count)


def add_to_list(keyword: Union[str, bytes], album_id: Optional[str] = None, *,
                localized_name: Optional[str] = None, visible: bool = True,
                deletable: bool = True, markable: bool = True) -> None:
    """Adds ``keyword`` to the keyword list (an album identifier is made
    when none is given). Raises :class:`AlreadyExists` when it is there."""
    lib = _lib()
    if localized_name is None and visible and deletable and markable:
        status = lib.QZListAddKeyword(_text(keyword),
                                      _text(album_id) if album_id is not None else None)
    else:
        keep = [_text(keyword), _text(localized_name) if localized_name is not None else None,
                _text(album_id) if album_id is not None else None]
        entry = _library.ListEntry()
        entry.size = ctypes.sizeof(entry)
        entry.keyword, entry.localizedName, entry.albumID = [
            ctypes.cast(ctypes.c_char_p(k), ctypes.c_void_p).value if k is not None else None
            for k in keep]
        entry.visible, entry.deletable, entry.markable = visible, deletable, markable
        status = lib.QZListAddEntry(ctypes.byref(entry))
        del keep
    _keyword_error(status, keyword)


def album_id(keyword: Union[str, bytes]) -> str:
    """The album identifier :func:`add_to_list` makes for ``keyword`` when
    given none (``"qz.album.user.my-trip"`` for ``"My Trip"``); the keyword
    is taken as it is, unchecked. Raises :class:`InvalidArgument` for bytes
    that are not UTF-8."""
    out = ctypes.c_void_p()
    _raise(_lib().QZListCopyAlbumID(_text(keyword), ctypes.byref(out)))
    return _take_text(out)


def remove_from_list(keyword: Union[str, bytes], *, force: bool = False) -> int:
    """Removes the keyword's entry: :class:`NotFound` when there is none,
    :class:`NotDeletable` for an entry that may not be removed. With
    ``force``, removes every entry whose keyword is exactly ``keyword``
    (letter case counts), those that may not be removed too; answers how
    many entries went."""
    lib = _lib()
    if not force:
        _raise(lib.QZListRemoveKeyword(_text(keyword)))
        return 1
    removed = ctypes.c_size_t(0)
    _raise(lib.QZListRemoveEntries(_text(keyword), True, ctypes.byref(removed)))
    return removed.value


def set_visible(keyword: Union[str, bytes], visible: bool = True) -> None:
    """Shows or hides the keyword's entry."""
    _raise(_lib().QZListSetVisible(_text(keyword), bool(visible)))


def reset_list() -> None:
    """Puts the kit's factory list back."""
    _raise(_lib().QZListReset())


def rename_in_list(olds: Union[str, bytes, Iterable[Union[str, bytes]]],
                   new: Union[str, bytes]) -> None:
    """Renames (one old) or merges (several) entries of the keyword list only."""
    words = [_text(olds)] if isinstance(olds, (str, bytes)) else _keyword_list(olds)
    status = _lib().QZListRenameKeywords(_array(words), len(words), _text(new))
    _keyword_error(status, new)


class ListObserver(_ClosedAtExit):
    """Hears of changes of the keyword list, by any process, in the host's
    own main loop: watch :meth:`fileno` for reading (``selectors``,
    ``asyncio``'s ``loop.add_reader(observer.fileno(), observer.dispatch)``,
    GLib's ``unix_fd_add``), then call :meth:`dispatch`, which calls
    ``callback()`` once for each change received and never blocks.

    Raises :class:`NoService` when the session bus cannot be reached.
    Use it as a context manager, or :meth:`close` it.
    """

    def __init__(self, callback: Optional[Callable[[], None]] = None) -> None:
        self._lib = _lib()
        self.callback = callback
        self.changes = 0
        self._error: Optional[BaseException] = None

        def changed(_context: Any) -> None:
            self.changes += 1
            if self.callback is not None and self._error is None:
                try:
                    self.callback()
                except BaseException as error:
                    self._error = error

        self._changed = _library.ListChangedCallback(changed)
        self._handle = ctypes.c_void_p()
        _raise(self._lib.QZListObserverCreate(self._changed, None, ctypes.byref(self._handle)))

    def fileno(self) -> int:
        """The descriptor to watch for reading; never read or close it."""
        if not self._handle:
            raise ValueError("the observer is closed")
        return int(self._lib.QZListObserverGetDescriptor(self._handle))

    def dispatch(self) -> int:
        """Takes in what arrived and calls the callback for each change;
        answers how many changes there were. Raises :class:`NoService`
        when the connection was lost."""
        if not self._handle:
            raise ValueError("the observer is closed")
        before = self.changes
        status = self._lib.QZListObserverDispatch(self._handle)
        error, self._error = self._error, None
        if error is not None:
            raise error
        _raise(status)
        return self.changes - before

    def close(self) -> None:
        """Stops observing."""
        if self._handle:
            self._lib.QZListObserverRelease(self._handle)
            self._handle = ctypes.c_void_p()


# --- The library ----------------------------------------------------------------------


def status_message(status: Union[Status, int]) -> str:
    """The library's translated sentence for a status."""
    return _errors.status_message(status)


def available(name: str) -> bool:
    """Whether the loaded libqzkeywords has the C call ``name``
    (``"QZFileAddKeywords"``): an older library lacks the newer calls."""
    return _lib().has(name)


def library_path() -> str:
    """The path of the libqzkeywords this package loaded."""
    return _lib().path


def version() -> str:
    """The version of the loaded libqzkeywords ("1.0.0")."""
    lib = _lib()
    call = lib.version_call()
    if call is not None:
        text = call()
        if text:
            return text.decode("ascii", "replace")
    # The version of the file actually mapped: libqzkeywords.so.1.0.0.
    with open("/proc/self/maps") as maps:
        for line in maps:
            match = re.search(r"/libqzkeywords\.so\.(\d+\.\d+\.\d+)$", line.strip())
            if match:
                return match.group(1)
    return __version__
