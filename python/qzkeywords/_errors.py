"""The engine's statuses as Python exceptions."""

from __future__ import annotations

import enum
import errno as _errno
import os
from typing import Dict, Optional, Sequence, Tuple, Type, Union


class Status(enum.IntEnum):
    """What a call of the engine came to (``OK`` is 0)."""
    OK = 0
    INVALID_ARGUMENT = 1
    INVALID_KEYWORD = 2
    NOT_FOUND = 3
    PERMISSION_DENIED = 4
    BUSY = 5
    STALE = 6
    NOT_SUPPORTED = 7
    NO_SPACE = 8
    READ_ONLY = 9
    IO_ERROR = 10
    NO_MEMORY = 11
    NO_KIT = 12
    NO_SERVICE = 13
    LIST_UNREADABLE = 14
    LIST_NOT_WRITTEN = 15
    EXISTS = 16
    NOT_DELETABLE = 17
    QUERY_SYNTAX = 18
    DAMAGED = 19
    CANCELLED = 20
    SOME_FAILED = 21


class QZError(Exception):
    """A call of the component failed.

    ``status`` is the engine's :class:`Status` (an ``int`` for a status this
    package does not know), ``errno`` the system's error number when a system
    call failed (else 0), ``path`` the file the call was about (or None),
    ``message`` the translated sentence the library gives for the status and
    ``keyword``, for an edit that failed on one of the keywords given (a
    keyword the attribute has no room for), that keyword, else None.
    """

    status: Union[Status, int]
    keyword: Optional[Union[str, bytes]] = None

    def __init__(self, status: Union[Status, int], message: Optional[str] = None, *,
                 errno: int = 0, path: Optional[Union[str, bytes]] = None) -> None:
        try:
            status = Status(status)
        except ValueError:
            pass
        if message is None:
            message = status_message(status)
        text = message
        if path is not None:
            text = f"{os.fsdecode(path)}: {text}"
        if errno:
            text += f" ({os.strerror(errno)})"
        super().__init__(text)
        # After the base's constructor: OSError's (PermissionDenied) sets errno.
        self.status = status
        self.errno = errno
        self.path = path
        self.message = message


class Unavailable(QZError, NotImplementedError):
    """The loaded libqzkeywords has no such call (an older library)."""

    def __init__(self, name: str, library: str) -> None:
        self.name = name
        self.library = library
        super().__init__(Status.NOT_SUPPORTED,
                         f"{library} has no {name}: a newer libqzkeywords is needed")


class InvalidArgument(QZError, ValueError):
    """A malformed argument."""


class InvalidKeyword(QZError, ValueError):
    """Text that cannot be a keyword: ``keyword`` is the one refused and
    ``problem`` (a :class:`qzkeywords.KeywordProblem`) tells why, when known."""
    problem: Optional[int] = None


class NotFound(QZError, LookupError):
    """No such file, or no such entry in the keyword list."""


class PermissionDenied(QZError, PermissionError):
    """The file or the list may not be read or written."""


class FileBusy(QZError):
    """Another writer held the file's lock too long."""


class Stale(QZError):
    """The file was replaced while it was worked on; try again."""


class NotSupported(QZError):
    """The file system or the item cannot carry keywords."""


class NoSpace(QZError):
    """No room left for the keywords."""


class ReadOnly(QZError):
    """A read-only file system."""


class SystemFailure(QZError):
    """Another failure of the system; ``errno`` tells."""


class NoMemory(QZError, MemoryError):
    """Out of memory."""


class NoKit(QZError):
    """The kit bundle is not installed (see QZKEYWORDS_ROOT)."""


class NoService(QZError):
    """The file-manager service or the session bus is not reachable."""


class ListUnreadable(QZError):
    """The keyword list's file cannot be read as a keyword list."""


class ListNotWritten(QZError):
    """The keyword list could not be written."""


class AlreadyExists(QZError):
    """The keyword list already has that entry."""


class NotDeletable(QZError):
    """The entry may not be removed from the keyword list."""


class QuerySyntax(QZError, ValueError):
    """The query does not parse; ``offset`` is the byte offset in the
    query's UTF-8 text the error is about (worth showing when
    ``points_at_place``), ``column`` the terminal column of that place (wide
    characters two, combining marks none: print ``" " * column + "^"``
    under the query), ``query`` the query, ``hint`` a translated hint for
    the user (how to write a keyword holding an operator word) or None."""
    offset: int = 0
    column: int = 0
    query: str = ""
    hint: Optional[str] = None
    points_at_place: bool = True


class Damaged(QZError):
    """The file's content is damaged; it was left as it was."""


class Cancelled(QZError):
    """Stopped by the caller's cancellation."""


class SomeFailed(QZError):
    """A run over many items in which some failed: ``failures`` lists each
    failed item's path and error, ``summary`` counts the run."""
    failures: Sequence[Tuple[Union[str, bytes], QZError]] = ()
    summary: object = None


_CLASSES: Dict[int, Type[QZError]] = {
    Status.INVALID_ARGUMENT: InvalidArgument,
    Status.INVALID_KEYWORD: InvalidKeyword,
    Status.NOT_FOUND: NotFound,
    Status.PERMISSION_DENIED: PermissionDenied,
    Status.BUSY: FileBusy,
    Status.STALE: Stale,
    Status.NOT_SUPPORTED: NotSupported,
    Status.NO_SPACE: NoSpace,
    Status.READ_ONLY: ReadOnly,
    Status.IO_ERROR: SystemFailure,
    Status.NO_MEMORY: NoMemory,
    Status.NO_KIT: NoKit,
    Status.NO_SERVICE: NoService,
    Status.LIST_UNREADABLE: ListUnreadable,
    Status.LIST_NOT_WRITTEN: ListNotWritten,
    Status.EXISTS: AlreadyExists,
    Status.NOT_DELETABLE: NotDeletable,
    Status.QUERY_SYNTAX: QuerySyntax,
    Status.DAMAGED: Damaged,
    Status.CANCELLED: Cancelled,
    Status.SOME_FAILED: SomeFailed,
}

_ERRNO_STATUS = {
    _errno.ENOENT: Status.NOT_FOUND, _errno.ENOTDIR: Status.NOT_FOUND,
    _errno.EACCES: Status.PERMISSION_DENIED, _errno.EPERM: Status.PERMISSION_DENIED,
    _errno.EBUSY: Status.BUSY, _errno.ENOLCK: Status.BUSY, _errno.ESTALE: Status.STALE,
    _errno.ENOTSUP: Status.NOT_SUPPORTED, _errno.ENOSPC: Status.NO_SPACE,
    _errno.EDQUOT: Status.NO_SPACE, _errno.E2BIG: Status.NO_SPACE,
    _errno.EROFS: Status.READ_ONLY, _errno.ENOMEM: Status.NO_MEMORY,
    _errno.EINVAL: Status.INVALID_ARGUMENT,
}


def exception_class(status: int) -> Type[QZError]:
    """The exception class of a status (QZError for an unknown one)."""
    return _CLASSES.get(status, QZError)


def status_message(status: int) -> str:
    """The library's translated sentence for status."""
    from ._library import library
    function = library().find("QZStatusMessage")
    if function is not None:
        text = function(int(status))
        if text:
            return text.decode("utf-8", "replace")
    try:
        return Status(status).name.replace("_", " ").lower()
    except ValueError:
        return f"status {int(status)}"


def status_from_errno(number: int) -> Status:
    """The status of a system error number."""
    from ._library import library
    function = library().find("QZStatusFromErrno")
    if function is not None:
        try:
            return Status(function(number))
        except ValueError:
            return Status.IO_ERROR
    if number == 0:
        return Status.OK
    return _ERRNO_STATUS.get(number, Status.IO_ERROR)


def error(status: int, *, errno: int = 0, path: Optional[Union[str, bytes]] = None,
          message: Optional[str] = None) -> QZError:
    """The exception for a failed status."""
    return exception_class(status)(status, message, errno=errno, path=path)


def check(status: int, *, errno: int = 0, path: Optional[Union[str, bytes]] = None) -> None:
    """Raises the exception of status unless it is OK."""
    if status != Status.OK:
        raise error(status, errno=errno, path=path)
