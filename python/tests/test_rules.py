"""The same-keyword rule and the keyword checks, as the package hands them on."""
import unicodedata

import pytest

import qzkeywords
from qzkeywords import KeywordProblem
from conftest import requires


@requires("QZKeywordsAreSame", "QZKeywordCopyKey")
@pytest.mark.parametrize("a, b, expected", [
    ("Beach", "beach", True),
    ("Straße", "STRASSE", True),           # full case folding
    ("e\u0301t\u00e9", "\u00e9t\u00e9", True),  # canonically equivalent spellings
    ("ﬁsh", "FISH", True),                 # a ligature folds to its letters
    ("Beach", "Beaches", False),
    ("Beach", "Beach ", False),            # white space is part of the keyword
    ("İ", "i", False),                     # no Turkish rule
])
def test_same_and_key_agree(a, b, expected):
    assert qzkeywords.same(a, b) is expected
    assert (qzkeywords.key(a) == qzkeywords.key(b)) is expected


@requires("QZKeywordsAreSame")
def test_text_that_is_not_utf8_is_the_same_only_as_its_own_bytes():
    assert qzkeywords.same(b"\xff", b"\xff")
    assert not qzkeywords.same(b"\xff", b"\xfe")


@requires("QZKeywordCheck")
@pytest.mark.parametrize("text, problem", [
    ("Beach", KeywordProblem.FINE),
    ("Sommer 2024 – Côte d’Azur", KeywordProblem.FINE),
    ("", KeywordProblem.EMPTY),
    ("a;b", KeywordProblem.HAS_SEPARATOR),
    ("a\nb", KeywordProblem.HAS_CONTROL),
    ("tab\there", KeywordProblem.HAS_CONTROL),
    (b"\xc3(", KeywordProblem.NOT_UTF8),
    ("x" * 70000, KeywordProblem.TOO_LONG),
])
def test_check_tells_why_text_cannot_be_a_keyword(text, problem):
    assert qzkeywords.check(text) == problem
    assert bool(qzkeywords.check(text)) is (problem != KeywordProblem.FINE)


@pytest.mark.parametrize("text, storable", [("Beach", True), ("a;b", False), ("", False),
                                            ("a\x7fb", False)])
def test_is_storable_follows_the_kit(text, storable):
    assert qzkeywords.is_storable(text) is storable


@requires("QZKeywordCopyNormalized")
def test_normalize_stores_nfc_and_refuses_what_cannot_be_a_keyword():
    assert qzkeywords.normalize("e\u0301") == "\u00e9"
    with pytest.raises(qzkeywords.InvalidKeyword) as caught:
        qzkeywords.normalize("a;b")
    assert caught.value.status == qzkeywords.Status.INVALID_KEYWORD
    assert caught.value.problem == KeywordProblem.HAS_SEPARATOR
    assert isinstance(caught.value, ValueError)


@requires("QZTextCopyNFC")
@pytest.mark.parametrize("text", [
    "e\u0301",                      # composed
    "Caf\u00e9",                    # already NFC: as it is
    "a;b\nc\u0301",                # no keyword check: ";" and a line break stay
    "\u1100\u1161\u11a8",         # Hangul jamo compose to one syllable
    "A\u030a\u0323",               # marks put in canonical order, then composed
    "x" * 70000 + "e\u0301",        # longer than any keyword
    "",
])
def test_normalize_text_is_nfc_of_any_text(text):
    assert qzkeywords.normalize_text(text) == unicodedata.normalize("NFC", text)


@requires("QZTextCopyNFC")
def test_normalize_text_refuses_bytes_that_are_not_utf8():
    assert qzkeywords.normalize_text(b"e\xcc\x81") == "\u00e9"
    with pytest.raises(qzkeywords.InvalidArgument):
        qzkeywords.normalize_text(b"caf\xe9")


@requires("QZKeywordValueSplit")
@pytest.mark.parametrize("value, keywords", [
    (b"Beach;Sun;", ["Beach", "Sun"]),
    (b"", []),
    ("Caf\u00e9;", ["Caf\u00e9"]),
])
def test_split_reads_a_stored_value(value, keywords):
    assert qzkeywords.split(value) == keywords


def test_keywords_are_text():
    with pytest.raises(TypeError):
        qzkeywords.same(1, "a")
