"""The package's ctypes declarations against the C headers they mirror.

The structs are laid out by a C compiler from the headers themselves (a
small program prints sizeof and offsetof of every member), their member
names read from the headers' text; the calls' prototypes are read from the
headers too. A member or call added to a header, or a type changed, fails
here until the package follows.
"""
import ctypes
import os
import re
import shutil
import subprocess

import pytest

from conftest import BUILD, SOURCE
import qzkeywords
from qzkeywords import _library

HEADERS = ["engine/QZStatus.h", "engine/QZEngine.h", "engine/QZListObserver.h",
           "interop/KeywordInterop.h"]
CALL_HEADERS = ["engine/QZStatus.h", "engine/QZEngine.h", "engine/QZListObserver.h"]
# Of these the package declares only the calls it uses.
USED_CALL_HEADERS = ["interop/KeywordInterop.h", "kit/QZKeywordsKit.h"]

# C struct -> the package's ctypes mirror of it.
STRUCTS = {
    "QZStringList": _library.StringList,
    "QZEditResult": _library.EditResult,
    "QZQueryError": _library.QueryError,
    "QZRunOptions": _library.RunOptions,
    "QZRunSummary": _library.RunSummary,
    "QZKeywordCount": _library.KeywordCount,
    "QZEdit": _library.Edit,
    "QZListEntry": _library.ListEntry,
    "QZKeywordPlaceReport": _library.PlaceReport,
    "QZKeywordReport": _library.SizedKeywordReport,
}


def _header_text(name):
    with open(os.path.join(SOURCE, name), encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def _members(body):
    """The member names of a struct body, in order."""
    names = []
    for declaration in body.split(";"):
        declaration = " ".join(declaration.split())
        if not declaration:
            continue
        pointer = re.search(r"\(\s*\*\s*(\w+)\s*\)", declaration)
        if pointer:  # a function pointer: void (*name)(...)
            names.append(pointer.group(1))
            continue
        declarators = declaration.split(",")
        for declarator in declarators:
            declarator = re.sub(r"\[[^\]]*\]", "", declarator).replace("*", " ").split()
            names.append(declarator[-1])
    return names


def _compile_and_run(tmp_path_factory, lines):
    """The output lines of the C program lines, built against the headers."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    assert compiler, "no C compiler to read the headers with"
    folder = tmp_path_factory.mktemp("headers")
    source = folder / "program.c"
    source.write_text("\n".join(lines) + "\n")
    program = folder / "program"
    includes = [SOURCE, os.path.join(SOURCE, "platform")]
    if BUILD:
        includes.append(os.path.join(BUILD, "include"))
    subprocess.run([compiler, "-std=c11", "-Wall", "-Werror", "-o", str(program), str(source)]
                   + [f"-I{i}" for i in includes], check=True)
    return subprocess.run([str(program)], check=True, capture_output=True,
                          text=True).stdout.splitlines()


def header_structs():
    found = {}
    for header in HEADERS:
        for match in re.finditer(r"typedef\s+struct\s+(\w+)\s*\{(.*?)\}\s*(\w+)\s*;",
                                 _header_text(header), flags=re.S):
            found[match.group(3)] = _members(match.group(2))
    return found


def test_every_public_struct_has_a_mirror():
    assert sorted(header_structs()) == sorted(STRUCTS)


@pytest.mark.parametrize("name", sorted(STRUCTS))
def test_a_mirror_has_the_structs_members_in_order(name):
    assert [f[0] for f in STRUCTS[name]._fields_] == header_structs()[name]


@pytest.fixture(scope="module")
def c_layout(tmp_path_factory):
    """{struct: (size, {member: (offset, size)})} as the C compiler lays them out."""
    lines = ["#include <stdio.h>", "#include <stddef.h>"]
    lines += [f'#include "{h}"' for h in HEADERS]
    lines.append("int main(void) {")
    for name, members in header_structs().items():
        lines.append(f'  printf("{name} %zu\\n", sizeof({name}));')
        for member in members:
            lines.append(f'  printf("{name}.{member} %zu %zu\\n", offsetof({name}, {member}), '
                         f"sizeof((({name} *)0)->{member}));")
    lines += ["  return 0;", "}"]
    layout = {}
    for line in _compile_and_run(tmp_path_factory, lines):
        key, *numbers = line.split()
        if "." in key:
            struct, member = key.split(".")
            layout[struct][1][member] = tuple(int(n) for n in numbers)
        else:
            layout[key] = (int(numbers[0]), {})
    return layout


@pytest.mark.parametrize("name", sorted(STRUCTS))
def test_a_mirror_has_the_c_structs_size_and_offsets(c_layout, name):
    mirror = STRUCTS[name]
    size, members = c_layout[name]
    assert ctypes.sizeof(mirror) == size
    for field in mirror._fields_:
        descriptor = getattr(mirror, field[0])
        assert (descriptor.offset, descriptor.size) == members[field[0]], field[0]


# --- The calls ---------------------------------------------------------------------

def header_calls(headers=CALL_HEADERS):
    """{name: (result type, [argument types])} of the exported calls, as C text."""
    calls = {}
    for header in headers:
        text = " ".join(_header_text(header).split())
        for match in re.finditer(r"QZ_EXPORT\s+([^;(]*?)\b(\w+)\s*\((.*?)\)\s*;", text):
            result, name, arguments = match.groups()
            # The arguments, split at the commas outside parentheses.
            parts, depth, current = [], 0, ""
            for c in arguments:
                depth += (c == "(") - (c == ")")
                if c == "," and depth == 0:
                    parts.append(current)
                    current = ""
                else:
                    current += c
            parts.append(current)
            parts = [p.strip() for p in parts if p.strip() and p.strip() != "void"]
            calls[name] = (result.strip(), parts)
    return calls


def _c_kind(declaration):
    if "*" in declaration or "(" in declaration or re.search(r"Callback|Ref\b", declaration):
        return "pointer"
    words = declaration.replace("const", " ").split()
    base = words[0]
    return {"size_t": "size_t", "unsigned": "unsigned", "bool": "bool", "int": "int",
            "QZStatus": "int", "QZKeywordResult": "int", "Boolean": "uint8",
            "void": "void"}[base]


def _ctypes_kind(t):
    if t is None:
        return "void"
    for ctype, kind in ((ctypes.c_size_t, "size_t"), (ctypes.c_uint, "unsigned"),
                        (ctypes.c_bool, "bool"), (ctypes.c_int, "int"),
                        (ctypes.c_uint8, "uint8")):
        if t is ctype:
            return kind
    if t in (ctypes.c_void_p, ctypes.c_char_p) or hasattr(t, "_type_") and \
            isinstance(t._type_, type) or hasattr(t, "_flags_"):
        return "pointer"
    return repr(t)


def _declaration(name):
    for key, value in _library._DECLARATIONS.items():
        if name == key or (isinstance(key, tuple) and name in key):
            return value
    return None


def test_every_call_of_the_headers_is_declared():
    missing = [n for n in header_calls() if _declaration(n) is None]
    assert missing == []


CALLS = {**{n: c for n, c in header_calls(USED_CALL_HEADERS).items() if _declaration(n)},
         **header_calls()}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_a_declaration_has_the_calls_result_and_argument_types(name):
    result, arguments = CALLS[name]
    declared = _declaration(name)
    assert declared is not None, f"{name} is not declared"
    declared_result, declared_arguments = declared
    assert _ctypes_kind(declared_result) == _c_kind(result)
    assert [_ctypes_kind(a) for a in declared_arguments] == [_c_kind(a) for a in arguments]


# --- The constants -------------------------------------------------------------------

def _squeeze(name):
    return name.replace("_", "").lower()


# (the header's prefix of the names, {squeezed name: value} of the package)
CONSTANTS = {
    "kQZStatus": {_squeeze(s.name): int(s) for s in qzkeywords.Status},
    "kQZKeyword": {_squeeze(p.name): int(p) for p in qzkeywords.KeywordProblem},
    "kQZEdit": {_squeeze(n[len("EDIT_"):]): getattr(qzkeywords, n)
                for n in dir(qzkeywords) if n.startswith("EDIT_")},
    "kQZCopy": {"replace": qzkeywords.COPY_REPLACE},
}
ENUM_HEADER = ["engine/QZStatus.h", "engine/QZEngine.h"]


def header_constants(prefix):
    names = []
    for header in ENUM_HEADER:
        for body in re.findall(r"enum\s*\w*\s*\{(.*?)\}", _header_text(header), flags=re.S):
            names += re.findall(r"\b(" + prefix + r"[A-Z]\w*)\s*=", body)
    return names


@pytest.fixture(scope="module")
def c_constants(tmp_path_factory):
    """{name: value} of the headers' enumerators, as the C compiler sees them."""
    names = [n for prefix in CONSTANTS for n in header_constants(prefix)]
    lines = [f'#include "{h}"' for h in ENUM_HEADER] + ["#include <stdio.h>", "int main(void) {"]
    lines += [f'  printf("{n} %lld\\n", (long long){n});' for n in names]
    lines += ["  return 0;", "}"]
    return dict((name, int(value)) for name, value in
                (line.split() for line in _compile_and_run(tmp_path_factory, lines)))


@pytest.mark.parametrize("prefix", sorted(CONSTANTS))
def test_the_packages_constants_have_the_headers_values(c_constants, prefix):
    header = {_squeeze(n[len(prefix):]): c_constants[n] for n in header_constants(prefix)}
    assert CONSTANTS[prefix] == header
