"""Keywords in other programs' places: export and import, checked with
exiftool and os.getxattr."""
import json
import os
import shutil
import subprocess

import pytest

import qzkeywords
from qzkeywords import Place, Result
from conftest import make_file, make_jpeg, requires, stored


def exiftool(path, *tags):
    if shutil.which("exiftool") is None:
        pytest.fail("exiftool is missing: run scripts/install-deps.sh")
    out = subprocess.run(["exiftool", "-j", "-struct", *tags, path], check=True,
                         capture_output=True, text=True).stdout
    data = json.loads(out)[0]
    return {k: (v if isinstance(v, list) else [v]) for k, v in data.items() if k != "SourceFile"}


@pytest.mark.parametrize("places, expected", [
    ("xmp", Place.XMP),
    ("xmp,iptc", Place.XMP | Place.IPTC),
    (["sidecar", "xdg"], Place.SIDECAR | Place.XDG_TAGS),
    (Place.IPTC, Place.IPTC),
])
def test_places_by_name_or_bit(places, expected):
    from qzkeywords import _places
    assert _places.places_of(places) == expected


def test_an_unknown_place_is_an_invalid_argument(folder):
    with pytest.raises(qzkeywords.InvalidArgument):
        qzkeywords.read_places(make_file(folder, "a.jpg"), "exif")


@requires("QZFileAddKeywords")
@pytest.mark.parametrize("places, tags", [
    ("xmp", {"Subject": ["Beach", "Sun"]}),
    ("iptc", {"Keywords": ["Beach", "Sun"]}),
    ("xmp,iptc", {"Subject": ["Beach", "Sun"], "Keywords": ["Beach", "Sun"]}),
])
def test_export_writes_the_attributes_keywords_into_the_image(folder, places, tags):
    path = make_jpeg(os.path.join(folder, "a.jpg"))
    qzkeywords.add(path, "Beach", "Sun")
    report = qzkeywords.export(path, places)
    assert report.changed
    assert exiftool(path, "-XMP-dc:Subject", "-IPTC:Keywords") == tags
    assert stored(path) == b"Beach;Sun;"


def test_export_to_the_sidecar_and_the_desktops_tags(folder):
    path = make_jpeg(os.path.join(folder, "a.jpg"))
    os.setxattr(path, "user.QZKeywords", b"Beach;")
    report = qzkeywords.export(path, "sidecar,xdg")
    assert report.place(Place.SIDECAR).added == ["Beach"]
    sidecar = qzkeywords.sidecar_path(path)
    assert sidecar == path + ".xmp"
    assert exiftool(sidecar, "-XMP-dc:Subject") == {"Subject": ["Beach"]}
    assert os.getxattr(path, "user.xdg.tags") == b"Beach"


def test_a_dry_export_reports_and_writes_nothing(folder):
    path = make_jpeg(os.path.join(folder, "a.jpg"))
    os.setxattr(path, "user.QZKeywords", b"Beach;")
    before = open(path, "rb").read()
    report = qzkeywords.export(path, "xmp", dry_run=True)
    assert report.place(Place.XMP).changed and report.place(Place.XMP).added == ["Beach"]
    assert open(path, "rb").read() == before


@requires("QZFileAddKeywords")
def test_import_adds_what_the_places_hold_to_the_attribute(folder):
    path = make_jpeg(os.path.join(folder, "a.jpg"))
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-XMP-dc:Subject=Beach",
                    "-IPTC:Keywords=Sun", "-IPTC:Keywords=beach", path], check=True)
    os.setxattr(path, "user.QZKeywords", b"Old;")
    result = qzkeywords.import_(path)
    assert sorted(result.added) == ["Beach", "Sun"]
    assert stored(path) in (b"Old;Beach;Sun;", b"Old;Sun;Beach;")


def test_read_places_tells_what_each_place_holds(folder):
    path = make_jpeg(os.path.join(folder, "a.jpg"))
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-XMP-dc:Subject=Beach", path],
                   check=True)
    os.setxattr(path, "user.QZKeywords", b"Sun;")
    report = qzkeywords.read_places(path, "attribute,xmp,iptc")
    assert [p.place for p in report.places] == [Place.ATTRIBUTE, Place.XMP, Place.IPTC]
    assert report.place(Place.ATTRIBUTE).keywords == ["Sun"]
    assert report.place(Place.XMP).keywords == ["Beach"]
    assert report.place(Place.IPTC).keywords == []
    text = make_file(folder, "notes.txt", b"A;", content=b"plain text\n")
    assert qzkeywords.read_places(text, "xmp").place(Place.XMP).result == Result.NOT_CARRIED


def test_a_damaged_image_raises_damaged_and_is_left_alone(folder):
    whole = open(make_jpeg(os.path.join(folder, "whole.jpg")), "rb").read()
    path = make_file(folder, "cut.jpg", b"Beach;", content=whole[:len(whole) // 2])
    with pytest.raises(qzkeywords.Damaged) as caught:
        qzkeywords.export(path, "xmp")
    assert caught.value.path == path
    assert open(path, "rb").read() == whole[:len(whole) // 2]
    assert not os.path.exists(path + ".xmp")


def test_a_missing_file_raises_not_found(folder):
    with pytest.raises(qzkeywords.NotFound) as caught:
        qzkeywords.export(os.path.join(folder, "missing.jpg"), "xmp")
    assert caught.value.errno == 2
