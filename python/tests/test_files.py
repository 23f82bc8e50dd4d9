"""One file's keywords: reads and edits, checked with os.getxattr."""
import errno
import os
import pathlib
import threading

import pytest

import qzkeywords
from conftest import make_file, requires, stored

EDITS = ("QZFileCopyKeywords", "QZFileAddKeywords", "QZFileRemoveKeywords", "QZFileSetKeywords",
         "QZFileClearKeywords", "QZFileCopyKeywordsFrom", "QZFileRenameKeywords")


@requires("QZFileCopyKeywords")
@pytest.mark.parametrize("value, expected", [
    (b"Beach;Sun;", ["Beach", "Sun"]),
    (b"Caf\xc3\xa9;", ["Caf\u00e9"]),
    (None, []),
])
def test_keywords_reads_the_stored_order(folder, value, expected):
    path = make_file(folder, "a.jpg", value)
    assert qzkeywords.keywords(path) == expected


@requires("QZFileCopyKeywords")
def test_paths_may_be_str_bytes_or_path_like(folder):
    path = make_file(folder, "caf\u00e9.jpg", b"Beach;")
    for form in (path, os.fsencode(path), pathlib.Path(path)):
        assert qzkeywords.keywords(form) == ["Beach"]
    with pytest.raises(TypeError):
        qzkeywords.keywords(3)


def _add(p):
    return qzkeywords.add(p, "Beach", "Sun")


# (stored before, the edit, stored after, added, removed)
CASES = [
    ("add to a file without keywords", None, _add, b"Beach;Sun;", ["Beach", "Sun"], []),
    ("add what is there in another case", b"beach;", lambda p: qzkeywords.add(p, "BEACH"),
     b"beach;", [], []),
    ("add the same keyword twice at once", None, lambda p: qzkeywords.add(p, "A", "a"),
     b"A;", ["A"], []),
    ("add keeps what is stored", b"Old;", lambda p: qzkeywords.add(p, "New"), b"Old;New;",
     ["New"], []),
    ("add stores NFC", None, lambda p: qzkeywords.add(p, "e\u0301"), "\u00e9;".encode(),
     ["\u00e9"], []),
    ("remove by the same-keyword rule", b"Stra\xc3\x9fe;Sun;",
     lambda p: qzkeywords.remove(p, "STRASSE"), b"Sun;", [], ["Stra\u00dfe"]),
    ("remove the last keyword", b"Sun;", lambda p: qzkeywords.remove(p, "sun"), None, [],
     ["Sun"]),
    ("remove what is not there", b"Sun;", lambda p: qzkeywords.remove(p, "Moon"), b"Sun;", [],
     []),
    ("set stores the spellings given", b"beach;Old;",
     lambda p: qzkeywords.set(p, ["Beach", "New"]), b"Beach;New;", ["Beach", "New"],
     ["beach", "Old"]),
    ("set stores NFC", "e\u0301;".encode(), lambda p: qzkeywords.set(p, ["e\u0301"]),
     "\u00e9;".encode(), ["\u00e9"], ["e\u0301"]),
    ("set to nothing", b"A;", lambda p: qzkeywords.set(p, []), None, [], ["A"]),
    ("clear", b"A;B;", qzkeywords.clear, None, [], ["A", "B"]),
    ("rename on one file", b"Travel;Sun;",
     lambda p: qzkeywords.rename("travel", "Trips", p, in_list=False), b"Trips;Sun;", None,
     None),
    ("merge on one file", b"A;B;C;",
     lambda p: qzkeywords.merge(["A", "c"], "D", p, in_list=False), b"D;B;", None, None),
]


@requires(*EDITS, "QZEditFiles")
@pytest.mark.parametrize("name, before, edit, after, added, removed", CASES,
                         ids=[c[0] for c in CASES])
def test_edits(folder, name, before, edit, after, added, removed):
    path = make_file(folder, "a.jpg", before)
    result = edit(path)
    assert stored(path) == after
    if added is not None:
        assert result.added == added
        assert result.removed == removed
        assert result.changed is (before != after)


@requires(*EDITS)
@pytest.mark.parametrize("replace, after", [(False, b"Y;Z;X;"), (True, b"X;Y;")])
def test_copy_from_another_file(folder, replace, after):
    source = make_file(folder, "src.jpg", b"X;Y;")
    path = make_file(folder, "dst.jpg", b"Y;Z;")
    qzkeywords.copy(path, source, replace=replace)
    assert stored(path) == after
    assert stored(source) == b"X;Y;"


@requires(*EDITS)
@pytest.mark.parametrize("edit", [
    lambda p: qzkeywords.add(p, "New", dry_run=True),
    lambda p: qzkeywords.remove(p, "Old", dry_run=True),
    lambda p: qzkeywords.set(p, ["New"], dry_run=True),
    lambda p: qzkeywords.clear(p, dry_run=True),
])
def test_a_dry_run_writes_nothing_but_tells(folder, edit):
    path = make_file(folder, "a.jpg", b"Old;")
    result = edit(path)
    assert result.changed
    assert stored(path) == b"Old;"


@requires(*EDITS)
@pytest.mark.parametrize("edit, problem", [
    (lambda p: qzkeywords.add(p, "ok", "a;b"), qzkeywords.KeywordProblem.HAS_SEPARATOR),
    (lambda p: qzkeywords.add(p, ""), qzkeywords.KeywordProblem.EMPTY),
    (lambda p: qzkeywords.set(p, ["line\nbreak"]), qzkeywords.KeywordProblem.HAS_CONTROL),
    (lambda p: qzkeywords.remove(p, b"\xff"), qzkeywords.KeywordProblem.NOT_UTF8),
])
def test_a_keyword_that_cannot_be_stored_is_refused_and_nothing_written(folder, edit, problem):
    path = make_file(folder, "a.jpg", b"Old;")
    with pytest.raises(qzkeywords.InvalidKeyword) as caught:
        edit(path)
    assert caught.value.status == qzkeywords.Status.INVALID_KEYWORD
    assert caught.value.problem == problem
    assert stored(path) == b"Old;"


@requires(*EDITS)
@pytest.mark.parametrize("call", [
    qzkeywords.keywords,
    lambda p: qzkeywords.add(p, "A"),
    lambda p: qzkeywords.clear(p),
    lambda p: qzkeywords.copy(p + ".other", p),
])
def test_a_missing_file_is_not_found(folder, call):
    missing = os.path.join(folder, "missing.jpg")
    with pytest.raises(qzkeywords.NotFound) as caught:
        call(missing)
    error = caught.value
    assert error.status == qzkeywords.Status.NOT_FOUND
    assert error.errno in (0, errno.ENOENT)
    assert isinstance(error, qzkeywords.QZError)
    assert error.message and error.message in str(error)
    assert not os.path.exists(missing)


@requires(*EDITS)
def test_a_keyword_too_long_for_the_attribute_fails_with_no_space(folder):
    # ext4 keeps values of up to a block; a keyword that large cannot fit.
    path = make_file(folder, "a.jpg", b"A;")
    big = "x" * 8000
    if qzkeywords.check(big):
        pytest.skip("the check refuses it before the file system does")
    with pytest.raises(qzkeywords.NoSpace) as caught:
        qzkeywords.add(path, big)
    # The error names the keyword that did not fit, also in a bulk edit.
    assert caught.value.keyword == big
    assert caught.value.errno == errno.ENOSPC
    assert stored(path) == b"A;"
    with pytest.raises(qzkeywords.SomeFailed) as caught:
        qzkeywords.add_to_files([path], big)
    [(failed_path, error)] = caught.value.failures
    assert (failed_path, type(error), error.keyword) == (path, qzkeywords.NoSpace, big)
    assert stored(path) == b"A;"


@requires("QZFileAddKeywords")
def test_adds_from_many_threads_lose_nothing(folder):
    path = make_file(folder, "a.jpg")
    threads, each = 8, 25
    errors = []

    def work(t):
        try:
            for i in range(each):
                qzkeywords.add(path, f"t{t}-k{i}")
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []
    value = stored(path).decode()
    kept = value.split(";")[:-1]
    assert sorted(kept) == sorted(f"t{t}-k{i}" for t in range(threads) for i in range(each))
