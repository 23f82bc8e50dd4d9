"""The user's keyword list and its observer, checked with plistlib."""
import os
import plistlib
import selectors
import shutil
import subprocess
import sys

import pytest

import qzkeywords
from conftest import PREFS, SOURCE, make_file, requires, stored


def stored_entries():
    with open(PREFS, "rb") as f:
        return {e["Keyword"]: e for e in plistlib.load(f)["CustomKeywords"]}


@pytest.fixture
def factory_list():
    qzkeywords.reset_list()
    yield
    qzkeywords.reset_list()


pytestmark = requires("QZListCopyEntries", "QZListAddKeyword", "QZListRemoveKeyword",
                      "QZListSetVisible", "QZListReset")


def test_the_list_reads_as_entries_in_the_stored_order(factory_list):
    qzkeywords.add_to_list("Zebra", "my.album.zebra")
    entries = qzkeywords.keyword_list()
    assert [e.keyword for e in entries] == list(stored_entries())
    zebra = entries[-1]
    assert zebra == qzkeywords.ListEntry("Zebra", zebra.localized_name, "my.album.zebra",
                                         True, True, True)
    assert stored_entries()["Zebra"]["AlbumID"] == "my.album.zebra"


@pytest.mark.parametrize("edit, check", [
    (lambda: qzkeywords.add_to_list("Zebra"), lambda e: "Zebra" in e),
    (lambda: qzkeywords.add_to_list("Stra\u00dfe"), lambda e: "Stra\u00dfe" in e),
    (lambda: (qzkeywords.add_to_list("Zebra"), qzkeywords.remove_from_list("Zebra")),
     lambda e: "Zebra" not in e),
    (lambda: (qzkeywords.add_to_list("Zebra"), qzkeywords.set_visible("Zebra", False)),
     lambda e: e["Zebra"]["Visible"] is False),
    (lambda: (qzkeywords.add_to_list("Zebra"), qzkeywords.set_visible("Zebra", False),
              qzkeywords.set_visible("Zebra")), lambda e: e["Zebra"]["Visible"] is True),
    (lambda: (qzkeywords.add_to_list("Zebra"), qzkeywords.reset_list()),
     lambda e: "Zebra" not in e),
])
def test_list_edits_are_stored(factory_list, edit, check):
    edit()
    assert check(stored_entries())


@requires("QZListRenameKeywords")
def test_rename_in_list_only_touches_the_list(factory_list):
    qzkeywords.add_to_list("Roadtrip")
    qzkeywords.rename_in_list("roadtrip", "Trips")
    entries = stored_entries()
    assert "Trips" in entries and "Roadtrip" not in entries


@pytest.mark.parametrize("edit, error", [
    (lambda: (qzkeywords.add_to_list("Zebra"), qzkeywords.add_to_list("ZEBRA")),
     qzkeywords.AlreadyExists),
    (lambda: qzkeywords.remove_from_list("Never there"), qzkeywords.NotFound),
    (lambda: qzkeywords.set_visible("Never there", False), qzkeywords.NotFound),
    (lambda: qzkeywords.add_to_list("a;b"), qzkeywords.InvalidKeyword),
])
def test_list_errors(factory_list, edit, error):
    with pytest.raises(error):
        edit()


@requires("QZListCopyAlbumID")
@pytest.mark.parametrize("keyword, album", [
    ("My Trip", "qz.album.user.my-trip"),
    ("a/b;c\td\ne", "qz.album.user.a-b-c-d-e"),
    ("STRASSE", "qz.album.user.strasse"),
    ("Stra\u00dfe", "qz.album.user.stra\u00dfe"),           # lower case, not folded
    ("\u0130stanbul", "qz.album.user.i\u0307stanbul"),      # full lower-casing, root locale
    ("\u03a3\u039f\u03a3", "qz.album.user.\u03c3\u03bf\u03c2"),  # final sigma
])
def test_album_id_is_the_one_the_list_makes(factory_list, keyword, album):
    assert qzkeywords.album_id(keyword) == album
    if qzkeywords.is_storable(keyword):
        qzkeywords.add_to_list(keyword)
        stored = stored_entries()
        assert stored[qzkeywords.normalize(keyword)]["AlbumID"] == album


@requires("QZListCopyAlbumID")
def test_album_id_refuses_bytes_that_are_not_utf8():
    with pytest.raises(qzkeywords.InvalidArgument):
        qzkeywords.album_id(b"caf\xe9")


def test_an_entry_that_may_not_be_removed_stays(factory_list):
    fixed = [e.keyword for e in qzkeywords.keyword_list() if not e.deletable]
    assert fixed, "the factory list has entries that may not be removed"
    with pytest.raises(qzkeywords.NotDeletable):
        qzkeywords.remove_from_list(fixed[0])
    assert fixed[0] in stored_entries()


@requires("QZListObserverCreate")
def test_an_observer_without_a_session_bus_raises_no_service(monkeypatch):
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus")
    with pytest.raises(qzkeywords.NoService):
        qzkeywords.ListObserver()


@pytest.fixture
def session_bus(monkeypatch):
    """A private session bus of the test's own."""
    if shutil.which("dbus-daemon") is None:
        pytest.fail("dbus-daemon is missing: run scripts/install-deps.sh")
    process = subprocess.Popen(
        ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = process.stdout.readline().strip()
    if not address:
        process.kill()
        pytest.fail("the private session bus did not start")
    monkeypatch.setenv("DBUS_SESSION_BUS_ADDRESS", address)
    yield address
    process.terminate()
    process.wait(10)


@requires("QZListObserverCreate", "QZListObserverDispatch")
def test_an_observer_hears_another_process_change_the_list_through_its_descriptor(
        factory_list, session_bus):
    heard = []
    with qzkeywords.ListObserver(lambda: heard.append(1)) as observer:
        assert observer.dispatch() == 0  # nothing yet, and no blocking
        # Another process changes the list.
        subprocess.run([sys.executable, "-c", "import qzkeywords; qzkeywords.add_to_list('Zebra')"],
                       check=True, env=dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python")))
        with selectors.DefaultSelector() as selector:
            selector.register(observer, selectors.EVENT_READ)
            changes = 0
            while changes == 0:
                assert selector.select(timeout=30), "no change was announced"
                changes += observer.dispatch()
        assert heard and len(heard) == changes
        assert "Zebra" in [e.keyword for e in qzkeywords.keyword_list()]
    with pytest.raises(ValueError):
        observer.fileno()


@requires("QZListObserverCreate", "QZListObserverDispatch")
def test_an_observer_works_in_an_asyncio_loop(factory_list, session_bus):
    import asyncio

    async def main():
        loop = asyncio.get_running_loop()
        changed = asyncio.Event()
        with qzkeywords.ListObserver(changed.set) as observer:
            loop.add_reader(observer.fileno(), observer.dispatch)
            try:
                await loop.run_in_executor(None, qzkeywords.add_to_list, "Okapi")
                await asyncio.wait_for(changed.wait(), 30)
            finally:
                loop.remove_reader(observer.fileno())

    asyncio.run(main())
    assert "Okapi" in stored_entries()


@requires("QZRenameEverywhere")
def test_rename_everywhere_changes_the_list_and_the_files(factory_list, folder):
    qzkeywords.add_to_list("Roadtrip")
    path = make_file(folder, "trip/a.jpg", b"Roadtrip;Sun;")
    other = make_file(folder, "trip/b.jpg", b"Sun;")
    summary = qzkeywords.rename("roadtrip", "Trips", folder)
    entries = stored_entries()
    assert "Trips" in entries and "Roadtrip" not in entries
    assert stored(path) == b"Trips;Sun;" and stored(other) == b"Sun;"
    assert summary.changed == 1 and summary.failed == 0
