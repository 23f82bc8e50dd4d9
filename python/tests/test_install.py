"""The package as a reader installs it: by the project's install into a
temporary prefix and imported with only PYTHONPATH set, the example host
run against that install, and pip into a fresh virtual environment."""
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import BUILD, SCRATCH, SOURCE, make_file, stored

PYTHON = "/usr/bin/python3"

PROBE = r"""
import os, sys, qzkeywords
print(qzkeywords.__file__)
print(qzkeywords.library_path())
print(qzkeywords.version())
path = sys.argv[1]
qzkeywords.add(path, "Beach", "Sun")
print(";".join(qzkeywords.keywords(path)))
"""


def _build():
    if not BUILD:
        pytest.fail("QZ_TEST_BINARY_DIR names no build tree: run the suite (ctest)")
    return BUILD


def _clean_env(**extra):
    """The environment of a reader's shell: nothing of the suite's library."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("QZKEYWORDS_LIBRARY", "PYTHONPATH", "PYTHONHOME")}
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def installed():
    """The build installed into a temporary prefix, its kit under a root of its own."""
    build = _build()
    work = tempfile.mkdtemp(prefix="install-", dir=SCRATCH)
    prefix, root = os.path.join(work, "prefix"), os.path.join(work, "root")
    done = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                          env=_clean_env(QZKEYWORDS_ROOT=root, DESTDIR=""),
                          capture_output=True, text=True, timeout=280)
    assert done.returncode == 0, done.stdout + done.stderr
    site = os.path.join(prefix, "lib/python3/dist-packages")
    yield {"work": work, "prefix": prefix, "root": root, "site": site}
    shutil.rmtree(work, ignore_errors=True)


def test_the_install_puts_the_package_into_the_prefixs_python_path(installed):
    package = os.path.join(installed["site"], "qzkeywords")
    for name in ("__init__.py", "_library.py", "_errors.py", "_places.py", "py.typed",
                 "_paths.py"):
        assert os.path.isfile(os.path.join(package, name)), name
    paths = open(os.path.join(package, "_paths.py")).read()
    assert installed["prefix"] + "/lib/libqzkeywords.so." in paths, paths


def test_a_staged_install_puts_the_package_below_destdir_once(folder):
    build = _build()
    stage = os.path.join(folder, "stage")
    done = subprocess.run(["cmake", "--install", build, "--prefix", "/usr/local"],
                          env=_clean_env(DESTDIR=stage, QZKEYWORDS_ROOT=os.path.join(folder, "r")),
                          capture_output=True, text=True, timeout=280)
    assert done.returncode == 0, done.stdout + done.stderr
    found = []
    for top, _, files in os.walk(stage):
        if "__init__.py" in files and os.path.basename(top) == "qzkeywords":
            found.append(os.path.relpath(top, stage))
    assert len(found) == 1 and found[0].startswith("usr/local/lib/python3"), found
    paths = open(os.path.join(stage, found[0], "_paths.py")).read()
    assert "LIBRARY = '/usr/local/lib/libqzkeywords.so." in paths, paths


def test_the_installed_package_loads_the_installed_library_with_only_pythonpath(installed,
                                                                                 folder):
    photo = make_file(folder, "a.jpg")
    run = subprocess.run([PYTHON, "-c", PROBE, photo], cwd=installed["work"],
                         env=_clean_env(PYTHONPATH=installed["site"],
                                        QZKEYWORDS_ROOT=installed["root"]),
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    module, library, version, keywords = run.stdout.splitlines()
    assert module.startswith(installed["site"] + "/")
    assert os.path.realpath(library).startswith(installed["prefix"] + "/lib/")
    assert version[0].isdigit()
    assert keywords == "Beach;Sun"
    assert stored(photo) == b"Beach;Sun;"


def test_the_example_host_runs_against_the_install(installed, folder):
    host = os.path.join(SOURCE, "examples/python/qztag.py")
    env = _clean_env(PYTHONPATH=installed["site"], QZKEYWORDS_ROOT=installed["root"])
    a = make_file(folder, "photos/a.jpg")
    b = make_file(folder, "photos/b.jpg", b"Sunset;")

    def qztag(*args):
        return subprocess.run([PYTHON, host, *args], cwd=folder, env=env, capture_output=True,
                              text=True, timeout=60)

    tag = qztag("tag", "Beach", a, b)
    assert tag.returncode == 0, tag.stderr
    assert stored(a) == b"Beach;" and stored(b) == b"Sunset;Beach;"
    listed = qztag("list", a)
    assert listed.stdout == f"{a}: Beach\n"
    found = qztag("find", "beach and not sunset", os.path.join(folder, "photos"))
    assert found.returncode == 0, found.stderr
    assert found.stdout.splitlines() == [a]
    used = qztag("used", os.path.join(folder, "photos"))
    assert used.stdout.split() == ["2", "Beach", "1", "Sunset"]
    bad = qztag("find", "beach and", folder)
    assert bad.returncode == 2 and "^" in bad.stderr
    missing = qztag("list", os.path.join(folder, "missing.jpg"))
    assert missing.returncode == 3 and "missing.jpg" in missing.stderr
    # With a root that holds no kit the host says so, naming the variable.
    empty = os.path.join(folder, "no-kit")
    os.makedirs(empty)
    nokit = subprocess.run([PYTHON, host, "tag", "X", a], cwd=folder,
                           env=_clean_env(PYTHONPATH=installed["site"], QZKEYWORDS_ROOT=empty),
                           capture_output=True, text=True, timeout=60)
    assert nokit.returncode == 4, nokit.stdout + nokit.stderr
    assert "QZKEYWORDS_ROOT" in nokit.stderr
    assert stored(a) == b"Beach;"


@pytest.mark.skipif(bool(os.environ.get("QZ_TEST_SANITIZED")),
                    reason="a sanitized library does not run under valgrind")
def test_the_example_host_runs_clean_under_valgrind(installed, folder):
    if shutil.which("valgrind") is None:
        pytest.fail("valgrind is missing: run scripts/install-deps.sh")
    host = os.path.join(SOURCE, "examples/python/qztag.py")
    # Python's own allocator hides what it frees from valgrind: plain malloc.
    env = _clean_env(PYTHONPATH=installed["site"], QZKEYWORDS_ROOT=installed["root"],
                     PYTHONMALLOC="malloc")
    photos = os.path.join(folder, "photos")
    a = make_file(folder, "photos/a.jpg", b"Sunset;")
    valgrind = ["valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
                "--suppressions=" + os.path.join(os.path.dirname(__file__), "valgrind.supp")]
    for args in (["tag", "Beach", a], ["list", a], ["find", "beach", photos], ["used", photos]):
        run = subprocess.run(valgrind + [PYTHON, host] + args, cwd=folder, env=env,
                             capture_output=True, text=True, timeout=280)
        assert run.returncode == 0, f"{args}: {run.stderr}"
    assert stored(a) == b"Sunset;Beach;"


def test_pip_installs_the_package_into_a_fresh_virtual_environment(folder):
    build = _build()
    venv = os.path.join(folder, "venv")
    subprocess.run([PYTHON, "-m", "venv", venv], check=True, timeout=120)
    library = os.path.join(build, "lib", sorted(
        n for n in os.listdir(os.path.join(build, "lib")) if n.startswith("libqzkeywords.so.")
        and n.count(".") == 2)[-1])
    # No index: the package builds with its own backend, nothing downloaded.
    pip = subprocess.run([os.path.join(venv, "bin/pip"), "install", "--no-index",
                          "--disable-pip-version-check", os.path.join(SOURCE, "python")],
                         env=_clean_env(QZKEYWORDS_LIBRARY=library), capture_output=True,
                         text=True, timeout=240)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    photo = make_file(folder, "a.jpg")
    run = subprocess.run([os.path.join(venv, "bin/python"), "-c", PROBE, photo], cwd=folder,
                         env=_clean_env(QZKEYWORDS_ROOT=os.environ.get("QZKEYWORDS_ROOT", "")),
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    module, loaded, _, keywords = run.stdout.splitlines()
    assert module.startswith(venv + "/")
    assert os.path.realpath(loaded) == os.path.realpath(library)
    assert keywords == "Beach;Sun"
    assert stored(photo) == b"Beach;Sun;"
