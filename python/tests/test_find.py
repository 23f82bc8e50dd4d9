"""Queries, find as an iterator, used counts and edits over folders."""
import gc
import os
import re
import threading

import pytest

import qzkeywords
from conftest import make_file, requires, stored

TREE = {
    "a.jpg": b"Beach;Sunset;",
    "b.jpg": b"beach;",
    "c.jpg": b"Mountain;",
    "d.jpg": None,
    "sub/e.jpg": b"BEACH;Mountain;",
    "sub/deeper/f.jpg": b"Sunset;",
    "sub/g.jpg": "Caf\u00e9 au lait;".encode(),
}


@pytest.fixture
def tree(folder):
    for name, value in TREE.items():
        make_file(folder, name, value)
    return folder


def relative(root, paths):
    return sorted(os.path.relpath(p, root) for p in paths)


@requires("QZQueryCreate", "QZFind")
@pytest.mark.parametrize("query, expected", [
    ("beach", ["a.jpg", "b.jpg", "sub/e.jpg"]),
    ("Beach and not Sunset", ["b.jpg", "sub/e.jpg"]),
    ("sunset or mountain", ["a.jpg", "c.jpg", "sub/deeper/f.jpg", "sub/e.jpg"]),
    ("(beach or sunset) and mountain", ["sub/e.jpg"]),
    ('"caf\u00e9 au lait"', ["sub/g.jpg"]),
    ("cafe\u0301 au lait", ["sub/g.jpg"]),   # words, canonically equivalent
    ("nothing", []),
])
def test_find_yields_what_the_query_finds(tree, query, expected):
    assert relative(tree, qzkeywords.find(query, tree)) == expected
    # A Query made once may be used by many walks.
    parsed = qzkeywords.Query(query)
    assert relative(tree, qzkeywords.find(parsed, tree)) == expected
    assert relative(tree, qzkeywords.find(parsed, tree)) == expected


@requires("QZQueryCreateUntagged", "QZFind")
def test_find_without_a_query_yields_the_items_without_keywords(tree):
    found = relative(tree, qzkeywords.find(None, tree))
    assert "d.jpg" in found
    assert not {"a.jpg", "b.jpg", "c.jpg", "sub/e.jpg"} & set(found)


@requires("QZFind")
def test_find_answers_bytes_for_bytes_roots_and_keywords_with_pairs(tree):
    found = list(qzkeywords.find("mountain", os.fsencode(tree)))
    assert found and all(isinstance(p, bytes) for p in found)
    pairs = dict(qzkeywords.find_with_keywords("mountain", tree))
    assert pairs[os.path.join(tree, "sub/e.jpg")] == ["BEACH", "Mountain"]


@requires("QZFind")
def test_find_over_several_roots(tree):
    found = relative(tree, qzkeywords.find("sunset", os.path.join(tree, "a.jpg"),
                                           os.path.join(tree, "sub")))
    assert found == ["a.jpg", "sub/deeper/f.jpg"]


@requires("QZFind")
def test_find_hands_over_every_item_of_a_large_walk(folder):
    for i in range(1500):
        make_file(folder, f"d{i % 7}/f{i}.jpg", b"Beach;")
    found = list(qzkeywords.find("beach", folder, threads=4))
    assert len(found) == len(set(found)) == 1500


def _walk_threads():
    return [t for t in threading.enumerate() if t.name == "qzkeywords-find"]


@requires("QZFind")
@pytest.mark.parametrize("how", ["close", "with", "drop"])
def test_an_iterator_left_early_stops_the_walk(folder, how):
    for i in range(3000):
        make_file(folder, f"d{i % 10}/f{i}.jpg", b"Beach;")
    iterator = qzkeywords.find("beach", folder, threads=2)
    if how == "with":
        with iterator:
            first = [next(iterator) for _ in range(3)]
    else:
        first = [next(iterator) for _ in range(3)]
        if how == "close":
            iterator.close()
    assert len(first) == 3
    if how == "drop":
        del iterator
        gc.collect()
    else:
        # The walk was stopped by its cancelled callback, not run to its end.
        assert iterator.cancelled
        with pytest.raises(StopIteration):
            next(iterator)
    assert _walk_threads() == []


@requires("QZFind")
def test_a_root_that_cannot_be_read_goes_to_on_error(tree):
    errors = []
    found = list(qzkeywords.find("beach", os.path.join(tree, "missing"), tree,
                                 on_error=errors.append))
    assert relative(tree, found) == ["a.jpg", "b.jpg", "sub/e.jpg"]
    assert len(errors) == 1
    assert isinstance(errors[0], qzkeywords.NotFound)
    assert errors[0].path == os.path.join(tree, "missing")


@requires("QZQueryCreate")
@pytest.mark.parametrize("text, offset", [
    ("beach and", 9),
    ("(beach", 6),
    ("and beach", 0),
    ('"open', 0),
    ("beach )", 6),
])
def test_a_query_that_does_not_parse_raises_query_syntax_with_its_offset(text, offset):
    with pytest.raises(qzkeywords.QuerySyntax) as caught:
        qzkeywords.Query(text)
    error = caught.value
    assert error.status == qzkeywords.Status.QUERY_SYNTAX
    assert error.offset == offset
    assert error.column == offset  # ASCII: one column a byte
    assert error.query == text
    assert error.message
    assert isinstance(error, ValueError)
    with pytest.raises(qzkeywords.QuerySyntax):
        list(qzkeywords.find(text, "/"))


@requires("QZQueryCreate")
@pytest.mark.parametrize("text, offset, column", [
    ("\u65e5\u672c and", 10, 8),            # wide characters take two columns
    ("e\u0301t\u00e9 and", 10, 7),          # a combining mark takes none
    ("\uff21\uff22 or (", 11, 9),           # full-width letters two
    ("caf\u00e9 and", 9, 8),                 # a composed letter one
])
def test_a_query_error_gives_the_terminal_column_of_its_place(text, offset, column):
    with pytest.raises(qzkeywords.QuerySyntax) as caught:
        qzkeywords.Query(text)
    assert (caught.value.offset, caught.value.column) == (offset, column)
    assert caught.value.points_at_place


@requires("QZQueryCreate", "QZQueryMatchesValue", "QZQueryMatchesFile")
def test_a_query_matches_values_and_files(tree):
    query = qzkeywords.Query("beach and not sunset")
    assert query.matches_value("Beach;")
    assert not query.matches_value("Beach;Sunset;")
    assert not query.matches_value("")
    assert query.matches(os.path.join(tree, "b.jpg"))
    assert not query.matches(os.path.join(tree, "a.jpg"))
    with pytest.raises(qzkeywords.NotFound):
        query.matches(os.path.join(tree, "missing.jpg"))


@requires("QZCountKeywords")
def test_used_counts_each_keyword_once_per_item_most_used_first(tree):
    counts = qzkeywords.used(tree)
    assert list(counts.items())[0][1] == 3
    assert {qzkeywords.key(k): n for k, n in counts.items()} == {
        "beach": 3, "sunset": 2, "mountain": 2, "caf\u00e9 au lait": 1}
    values = list(counts.values())
    assert values == sorted(values, reverse=True)


@requires("QZCountKeywords")
def test_used_without_a_root_is_a_type_error():
    with pytest.raises(TypeError):
        qzkeywords.used()


@requires("QZEditFiles", "QZFileRenameKeywords")
def test_rename_over_a_folder_changes_every_file_below_it(tree):
    summary = qzkeywords.rename("beach", "Shore", tree, in_list=False)
    assert summary.changed == 3 and summary.failed == 0 and not summary.cancelled
    assert stored(os.path.join(tree, "a.jpg")) == b"Shore;Sunset;"
    assert stored(os.path.join(tree, "sub/e.jpg")) == b"Shore;Mountain;"
    assert stored(os.path.join(tree, "c.jpg")) == b"Mountain;"


@requires("QZEditFiles", "QZFileRenameKeywords")
def test_merge_reports_failed_items_and_does_the_others(tree):
    missing = os.path.join(tree, "missing.jpg")
    with pytest.raises(qzkeywords.SomeFailed) as caught:
        qzkeywords.merge(["sunset", "mountain"], "View", os.path.join(tree, "a.jpg"), missing,
                         os.path.join(tree, "c.jpg"), in_list=False)
    error = caught.value
    assert [p for p, _ in error.failures] == [missing]
    assert isinstance(error.failures[0][1], qzkeywords.NotFound)
    assert error.summary.changed == 2 and error.summary.failed == 1
    assert stored(os.path.join(tree, "a.jpg")) == b"Beach;View;"
    assert stored(os.path.join(tree, "c.jpg")) == b"View;"


@requires("QZEditFiles", "QZFileRenameKeywords")
def test_a_cancelled_rename_raises_cancelled_and_leaves_each_file_whole(tree):
    with pytest.raises(qzkeywords.Cancelled):
        qzkeywords.rename("beach", "Shore", tree, in_list=False, cancelled=lambda: True)
    for name, value in TREE.items():
        renamed = value and re.sub(rb"(?i)beach", b"Shore", value)
        assert stored(os.path.join(tree, name)) in (value, renamed)


@requires("QZEditFiles", "QZFileRenameKeywords")
def test_progress_and_edited_callbacks_hear_of_the_run(tree):
    progress, edited = [], []
    qzkeywords.rename("beach", "Shore", tree, in_list=False, progress=lambda d, t:
                      progress.append((d, t)),
                      edited=lambda p, e, r: edited.append((os.path.relpath(p, tree), e, r)))
    changed = sorted(p for p, e, r in edited if r.changed)
    assert changed == ["a.jpg", "b.jpg", "sub/e.jpg"]
    assert all(e is None for _, e, _ in edited)
    assert progress and progress[-1][0] == progress[-1][1]


@requires("QZEditFiles", "QZFileRenameKeywords")
def test_an_exception_in_a_callback_stops_the_run_and_is_raised(tree):
    def boom(done, total):
        raise KeyError("from the callback")
    with pytest.raises(KeyError):
        qzkeywords.rename("beach", "Shore", tree, in_list=False, progress=boom)


@requires("QZEditFiles", "QZFileAddKeywords", "QZFileRemoveKeywords")
@pytest.mark.parametrize("recursive, changed", [
    (True, ["a.jpg", "b.jpg", "c.jpg", "d.jpg", "sub/deeper/f.jpg", "sub/e.jpg", "sub/g.jpg"]),
    (False, ["a.jpg"]),
])
def test_add_to_files_over_a_folder(tree, recursive, changed):
    paths = [tree] if recursive else [os.path.join(tree, "a.jpg"), os.path.join(tree, "sub")]
    qzkeywords.add_to_files(paths, "Album", recursive=recursive)
    tagged = sorted(n for n in TREE if b"Album;" in (stored(os.path.join(tree, n)) or b""))
    assert tagged == changed
    qzkeywords.remove_from_files([tree], "album", recursive=True)
    for name, value in TREE.items():
        assert stored(os.path.join(tree, name)) == value


@requires("QZEditFiles")
@pytest.mark.parametrize("call, fast, dry_run, direct, after", [
    (qzkeywords.add_to_files, True, False, True, b"Old;Sun;"),
    (qzkeywords.add_to_files, False, False, False, b"Old;Sun;"),
    (qzkeywords.add_to_files, True, True, False, b"Old;"),
    (qzkeywords.remove_from_files, True, False, True, None),
])
def test_a_fast_bulk_edit_says_whether_it_went_straight_to_the_kit(folder, call, fast, dry_run,
                                                                  direct, after):
    path = make_file(folder, "a.jpg", b"Old;" if call is qzkeywords.add_to_files else b"Sun;")
    results = []
    summary = call([path], "Sun", fast=fast, dry_run=dry_run,
                   edited=lambda p, error, result: results.append((error, result)))
    assert summary.direct is direct
    assert stored(path) == after
    [(error, result)] = results
    assert error is None and result.changed
    # Only an edit that knows what changed can tell it.
    changes = result.added if call is qzkeywords.add_to_files else result.removed
    assert changes == ([] if direct else ["Sun"])


@requires("QZEditFiles", "QZRenameEverywhere")
@pytest.mark.parametrize("edit, refused", [
    (lambda paths: qzkeywords.add_to_files(paths, "ok", "a;b"), "a;b"),
    (lambda paths: qzkeywords.remove_from_files(paths, "tab\there"), "tab\there"),
    (lambda paths: qzkeywords.merge(["Beach", ""], "Shore", *paths, in_list=False), ""),
    (lambda paths: qzkeywords.rename("Beach", "new\nline", *paths, in_list=False), "new\nline"),
])
def test_a_bulk_edit_names_the_keyword_it_refuses_and_writes_nothing(tree, edit, refused):
    with pytest.raises(qzkeywords.InvalidKeyword) as caught:
        edit([tree])
    assert caught.value.keyword == refused
    assert caught.value.problem == qzkeywords.check(refused) != qzkeywords.KeywordProblem.FINE
    for name, value in TREE.items():
        assert stored(os.path.join(tree, name)) == value
