"""Finding the library, its version, and the errors as exceptions."""
import errno
import os
import re
import subprocess
import sys

import pytest

import qzkeywords
from qzkeywords import Status
from conftest import BUILD, SOURCE, make_file, requires, stored

PACKAGE = os.path.join(SOURCE, "python")


def python(code, **env):
    environment = {k: v for k, v in os.environ.items() if k not in env or env[k] is not None}
    environment.update({k: v for k, v in env.items() if v is not None})
    environment["PYTHONPATH"] = PACKAGE
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True,
                          text=True, timeout=60)


def test_version_is_the_loaded_librarys():
    version = qzkeywords.version()
    assert re.fullmatch(r"\d+\.\d+\.\d+", version)
    real = os.path.realpath(qzkeywords.library_path())
    assert real.endswith(".so." + version), real


def test_a_library_named_by_the_variable_that_is_not_there_is_reported():
    run = python("import qzkeywords; qzkeywords.keywords('/')",
                 QZKEYWORDS_LIBRARY="/nonexistent/libqzkeywords.so.2")
    assert run.returncode != 0
    assert "LibraryNotFound" in run.stderr and "QZKEYWORDS_LIBRARY" in run.stderr
    assert "/nonexistent/libqzkeywords.so.2" in run.stderr


def test_from_the_source_tree_the_checkouts_build_is_found():
    if not BUILD or not os.path.realpath(BUILD).startswith(os.path.realpath(SOURCE) + "/build/"):
        pytest.skip("this build tree is not below the checkout's build/")
    run = python("import qzkeywords; print(qzkeywords.library_path())", QZKEYWORDS_LIBRARY="")
    assert run.returncode == 0, run.stderr
    assert os.path.realpath(run.stdout.strip()).startswith(os.path.realpath(SOURCE) + "/build/")


def test_a_call_the_library_lacks_raises_unavailable():
    library = qzkeywords._library.library()
    assert not qzkeywords.available("QZNoSuchCall")
    with pytest.raises(qzkeywords.Unavailable) as caught:
        library.QZNoSuchCall
    assert isinstance(caught.value, NotImplementedError)
    assert "QZNoSuchCall" in str(caught.value)


@pytest.mark.parametrize("status, cls, bases", [
    (Status.INVALID_ARGUMENT, qzkeywords.InvalidArgument, (ValueError,)),
    (Status.INVALID_KEYWORD, qzkeywords.InvalidKeyword, (ValueError,)),
    (Status.NOT_FOUND, qzkeywords.NotFound, (LookupError,)),
    (Status.PERMISSION_DENIED, qzkeywords.PermissionDenied, (PermissionError,)),
    (Status.BUSY, qzkeywords.FileBusy, ()),
    (Status.STALE, qzkeywords.Stale, ()),
    (Status.NO_SPACE, qzkeywords.NoSpace, ()),
    (Status.READ_ONLY, qzkeywords.ReadOnly, ()),
    (Status.NO_KIT, qzkeywords.NoKit, ()),
    (Status.NO_SERVICE, qzkeywords.NoService, ()),
    (Status.EXISTS, qzkeywords.AlreadyExists, ()),
    (Status.NOT_DELETABLE, qzkeywords.NotDeletable, ()),
    (Status.QUERY_SYNTAX, qzkeywords.QuerySyntax, (ValueError,)),
    (Status.DAMAGED, qzkeywords.Damaged, ()),
    (Status.CANCELLED, qzkeywords.Cancelled, ()),
    (Status.SOME_FAILED, qzkeywords.SomeFailed, ()),
])
def test_each_status_raises_its_class_with_the_librarys_message(status, cls, bases):
    error = qzkeywords._errors.error(status, errno=errno.EIO, path="/x/a.jpg")
    assert type(error) is cls
    assert isinstance(error, qzkeywords.QZError)
    for base in bases:
        assert isinstance(error, base)
    assert error.status == status and error.errno == errno.EIO and error.path == "/x/a.jpg"
    assert error.message == qzkeywords.status_message(status)
    assert str(error).startswith("/x/a.jpg: " + error.message)


def test_an_unknown_status_is_still_a_qzerror():
    error = qzkeywords._errors.error(999)
    assert type(error) is qzkeywords.QZError and error.status == 999
    assert error.message


@requires("QZStatusFromErrno")
@pytest.mark.parametrize("number, status", [
    (0, Status.OK), (errno.ENOENT, Status.NOT_FOUND), (errno.EACCES, Status.PERMISSION_DENIED),
    (errno.EBUSY, Status.BUSY), (errno.ESTALE, Status.STALE), (errno.ENOSPC, Status.NO_SPACE),
    (errno.EROFS, Status.READ_ONLY), (errno.ENOTSUP, Status.NOT_SUPPORTED),
    (errno.EIO, Status.IO_ERROR),
])
def test_errno_values_map_to_statuses(number, status):
    assert qzkeywords._errors.status_from_errno(number) == status


@requires("QZStatusMessage")
def test_messages_are_translated_for_the_users_language():
    code = "import qzkeywords; print(qzkeywords.status_message(qzkeywords.Status.BUSY))"
    english = python(code, LANGUAGE="", LC_ALL="C.UTF-8").stdout.strip()
    german = python(code, LANGUAGE="de", LC_ALL="de_DE.UTF-8").stdout.strip()
    assert english and german and english != german


@requires("QZFileAddKeywords")
def test_a_file_that_may_not_be_written_raises_permission_denied(folder):
    path = make_file(folder, "a.jpg", b"Old;")
    if subprocess.run(["chattr", "+i", path], capture_output=True).returncode != 0:
        pytest.fail("chattr +i failed: the test folder's file system has no immutable flag")
    try:
        with pytest.raises(qzkeywords.PermissionDenied) as caught:
            qzkeywords.add(path, "New")
        assert caught.value.errno in (errno.EPERM, errno.EACCES)
        assert caught.value.path == path
    finally:
        subprocess.run(["chattr", "-i", path], check=True)
    assert stored(path) == b"Old;"
