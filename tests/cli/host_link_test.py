#!/usr/bin/python3
"""qzkeywords is a host of libqzkeywords' public interface alone: its sources
include no private header (no "*_p.h", nothing of engine/ but the public
headers), and the built tool holds none of the library's code. What the
library exports is not defined again in the tool (it would be a second
engine, called instead of the library's), no symbol of the engine's own
namespaces is defined in it, and it imports no internal name from any
library. Nor does it carry Unicode code of its own (ICU or its loader). Read with
nm and readelf, from outside.

    host_link_test.py BUILD_DIR SOURCE_DIR
"""
import os
import re
import subprocess
import sys
import unittest

BUILD = SOURCE = TOOL = LIBRARY = None

PUBLIC_ENGINE_HEADERS = {'engine/QZEngine.h', 'engine/QZStatus.h', 'engine/QZListObserver.h'}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)


def symbols(*arguments, copies=True):
    """(type, name) of each symbol nm lists, names with their version cut.
    Without copies, the tool's copies of a library's data (a copy
    relocation, listed with the library's version) are left out: they are
    the library's own, not defined again."""
    result = subprocess.run(['nm', *arguments], capture_output=True, text=True, check=True)
    out = []
    for line in result.stdout.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        kind, name = fields[-2], fields[-1]
        if not copies and '@' in name:
            continue
        out.append((kind, name.split('@')[0]))
    return out


def demangled(names):
    result = subprocess.run(['c++filt'], input='\n'.join(names), capture_output=True, text=True,
                            check=True)
    return result.stdout.splitlines()


class ToolSources(unittest.TestCase):
    def test_include_only_public_headers_of_the_library(self):
        folder = os.path.join(SOURCE, 'tools', 'qzkeywords')
        sources = [name for name in sorted(os.listdir(folder))
                   if name.endswith(('.h', '.cpp', '.hpp', '.cc'))]
        self.assertTrue(sources, folder)
        wrong = []
        for name in sources:
            with open(os.path.join(folder, name), encoding='utf-8') as f:
                for included in INCLUDE.findall(f.read()):
                    private = re.search(r'_p\.h$', included) is not None
                    engine = included.startswith('engine/') and included not in PUBLIC_ENGINE_HEADERS
                    if private or engine:
                        wrong.append(f'{name}: {included}')
        self.assertEqual(wrong, [])


class ToolBinary(unittest.TestCase):
    def setUp(self):
        for path in (TOOL, LIBRARY):
            self.assertTrue(os.path.isfile(path), path)

    def test_links_the_library_and_defines_nothing_it_exports(self):
        dynamic = subprocess.run(['readelf', '-d', TOOL], capture_output=True, text=True,
                                 check=True).stdout
        self.assertIn('[libqzkeywords.so', dynamic)
        exported = {name for kind, name in symbols('-D', '--defined-only', LIBRARY)
                    if kind in 'TtWwDdBbRrVvi'}
        self.assertIn('QZEditFiles', exported)  # the nm output was read
        defined = symbols('--defined-only', TOOL, copies=False)
        self.assertTrue(defined, 'the tool has no symbol table: built stripped?')
        again = sorted({name for kind, name in defined if name in exported})
        self.assertEqual(again, [])

    def test_holds_and_imports_no_internal_name_of_the_engine(self):
        defined = [name for _, name in symbols('--defined-only', TOOL)]
        inside = [name for name in demangled(defined)
                  if re.search(r'qzk::(engine|kitmatch)::|qzk::(normalizeNFC|foldCase|'
                               r'canonicalFoldCase|lowercase|kitDecidesAsKey)\b', name)]
        self.assertEqual(inside, [])
        imported = [name for kind, name in symbols('-D', '--undefined-only', TOOL)]
        self.assertTrue(any(name.startswith('QZ') for name in imported), imported[:20])
        internal = [name for name in demangled(imported) if re.match(r'(qz|qzk)::', name)]
        self.assertEqual(internal, [])

    def test_needs_no_unicode_library_of_its_own(self):
        # The library's calls do the Unicode work: no ICU loader or ICU in
        # the tool.
        defined = [name for _, name in symbols('--defined-only', TOOL, copies=False)]
        self.assertEqual([name for name in defined if re.match(r'u_|unorm2_|ucol_', name)], [])
        dynamic = subprocess.run(['readelf', '-d', TOOL], capture_output=True, text=True,
                                 check=True).stdout
        self.assertNotIn('libicu', dynamic)


if __name__ == '__main__':
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    TOOL = os.path.join(BUILD, 'bin', 'qzkeywords')
    LIBRARY = os.path.join(BUILD, 'lib', 'libqzkeywords.so')
    unittest.main(argv=[sys.argv[0], '-v', *sys.argv[3:]])
