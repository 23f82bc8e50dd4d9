#!/usr/bin/python3
"""The hosts of examples/ built as their READMEs say, against an install of
this build in a temporary prefix (the kit under a temporary root named by
QZKEYWORDS_ROOT), and run: plain, with AddressSanitizer's leak check, and
under valgrind. What they write is read back with getfattr and exiftool.
The installed reference is looked up with man.

    examples_test.py BUILD_DIR SOURCE_DIR CC CXX plain|sanitized docs|nodocs
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = SOURCE = CC = CXX = None
SANITIZED = False
DOCS = True
WORK = PREFIX = ROOT = None

# Each way a host is built and run. A sanitized build's libraries need the
# sanitizer runtime loaded first, so its hosts are built with it too, and
# valgrind cannot run them.
ASAN_FLAGS = '-fsanitize=address -fno-omit-frame-pointer'
VALGRIND = ['valgrind', '--quiet', '--error-exitcode=99', '--leak-check=full',
            '--show-leak-kinds=definite,indirect', '--errors-for-leak-kinds=definite,indirect',
            '--track-origins=yes']


def ways():
    if SANITIZED:
        return ['asan']
    return ['plain', 'asan', 'valgrind']


def run(args, env=None, cwd=None, timeout=300):
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run(args, env=full, cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)


def need(tool):
    if shutil.which(tool) is None:
        raise RuntimeError(tool + ' is missing: run scripts/install-deps.sh')


def setUpModule():
    global WORK, PREFIX, ROOT
    for tool in ('cmake', 'pkg-config', 'make', 'getfattr', 'exiftool', 'convert', 'man',
                 'valgrind'):
        need(tool)
    os.makedirs(os.path.join(BUILD, 'test-tmp'), exist_ok=True)
    # In the build tree: its file system keeps user extended attributes.
    WORK = tempfile.mkdtemp(prefix='examples-', dir=os.path.join(BUILD, 'test-tmp'))
    PREFIX = os.path.join(WORK, 'prefix')
    ROOT = os.path.join(WORK, 'root')
    os.makedirs(os.path.join(WORK, 'home'))
    # The README's install step, with the kit under a root of its own.
    done = run(['cmake', '--install', BUILD, '--prefix', PREFIX],
               {'QZKEYWORDS_ROOT': ROOT, 'DESTDIR': ''})
    if done.returncode != 0:
        raise RuntimeError('install failed:\n' + done.stdout + done.stderr)


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


def host_env():
    """What a host runs with: the kit's root, a home of its own, no session
    bus (nothing here edits the keyword list), leak checks on."""
    return {
        'QZKEYWORDS_ROOT': ROOT,
        'HOME': os.path.join(WORK, 'home'),
        'ASAN_OPTIONS': 'detect_leaks=1:abort_on_error=0:exitcode=98',
        'LSAN_OPTIONS': '',
        'PKG_CONFIG_PATH': os.path.join(PREFIX, 'lib', 'pkgconfig'),
    }


def flags_for(way):
    if SANITIZED:
        # The libraries' own sanitizers: their runtimes come with the host.
        return '-fsanitize=address,undefined -fno-omit-frame-pointer'
    return ASAN_FLAGS if way == 'asan' else ''


def c_link_flags_for(way):
    """A C host of sanitized C++ libraries needs the C++ part of the
    sanitizer runtimes too, which clang links for C++ programs only."""
    flags = flags_for(way)
    if SANITIZED and 'clang' in os.path.basename(CC):
        flags += ' -fsanitize-link-c++-runtime -lstdc++'
    return flags


def build_with_cmake(example, way):
    """configure and build as the example's README says."""
    source = os.path.join(WORK, way, example)
    shutil.copytree(os.path.join(SOURCE, 'examples', example), source)
    flags = flags_for(way)
    configure = run(['cmake', '-S', source, '-B', os.path.join(source, 'build'),
                     '-DCMAKE_PREFIX_PATH=' + PREFIX, '-DCMAKE_C_COMPILER=' + CC,
                     '-DCMAKE_CXX_COMPILER=' + CXX, '-DCMAKE_C_FLAGS=' + flags,
                     '-DCMAKE_CXX_FLAGS=' + flags,
                     '-DCMAKE_EXE_LINKER_FLAGS=' + c_link_flags_for(way)],
                    host_env())
    if configure.returncode != 0:
        raise AssertionError('configure failed:\n' + configure.stdout + configure.stderr)
    built = run(['cmake', '--build', os.path.join(source, 'build')], host_env())
    if built.returncode != 0:
        raise AssertionError('build failed:\n' + built.stdout + built.stderr)
    return os.path.join(source, 'build')


def build_with_make(example, way):
    source = os.path.join(WORK, way, example)
    shutil.copytree(os.path.join(SOURCE, 'examples', example), source)
    flags = flags_for(way)
    built = run(['make', '-C', source, 'CC=' + CC, 'CFLAGS=' + flags,
                 'LDFLAGS=' + c_link_flags_for(way)],
                host_env())
    if built.returncode != 0:
        raise AssertionError('make failed:\n' + built.stdout + built.stderr)
    return source


def run_host(way, args):
    command = (VALGRIND if way == 'valgrind' else []) + args
    return run(command, host_env(), timeout=600)


def photo(way, name):
    folder = os.path.join(WORK, way, 'photos')
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    made = run(['convert', '-size', '16x12', 'xc:#3070c0', path])
    if made.returncode != 0:
        raise RuntimeError('convert failed: ' + made.stderr)
    return path


def attribute(path):
    read = run(['getfattr', '--only-values', '--absolute-names', '-n', 'user.QZKeywords', path])
    return read.stdout if read.returncode == 0 else None


def exif_subjects(path):
    read = run(['exiftool', '-s3', '-sep', '|', '-XMP-dc:Subject', path])
    return [k for k in read.stdout.rstrip('\n').split('|') if k]


class Hosts(unittest.TestCase):
    def check_clean(self, ran, way):
        """Exit 0 and, from ASan or valgrind, no report."""
        self.assertEqual(ran.returncode, 0, '%s run:\n%s%s' % (way, ran.stdout, ran.stderr))
        for sign in ('ERROR: AddressSanitizer', 'ERROR: LeakSanitizer', 'definitely lost',
                     'Invalid read', 'Invalid write', 'uninitialised'):
            self.assertNotIn(sign, ran.stderr)

    def test_handler_host_tags_a_photo_reads_it_back_and_sees_the_keyword_list(self):
        for way in ways():
            with self.subTest(way=way):
                host = os.path.join(build_with_cmake('handler-cpp', way), 'tag-photo')
                path = photo(way, 'handler.jpg')
                ran = run_host(way, [host, path, 'Beach', 'Sommer 2024', 'beach'])
                self.check_clean(ran, way)
                # "beach" matches the Beach already there: stored once.
                self.assertEqual(attribute(path), 'Beach;Sommer 2024;')
                self.assertEqual(ran.stdout, 'Beach\nSommer 2024\n')
                # The kit's factory list, as the installed kit holds it.
                self.assertRegex(ran.stderr, r'the keyword list has [1-9][0-9]* entries')

    def test_handler_host_without_the_kit_says_so(self):
        host = os.path.join(build_with_cmake('handler-cpp', 'nokit'), 'tag-photo')
        path = photo('nokit', 'a.jpg')
        env = host_env()
        env['QZKEYWORDS_ROOT'] = os.path.join(WORK, 'no-such-root')
        ran = run([host, path, 'Beach'], env)
        self.assertEqual(ran.returncode, 4, ran.stderr)
        self.assertIn('QZKEYWORDS_ROOT', ran.stderr)
        self.assertIsNone(attribute(path))

    def test_kit_host_adds_a_keyword_once_and_lists_the_file_s_keywords(self):
        for way in ways():
            with self.subTest(way=way):
                host = os.path.join(build_with_make('kit-c', way), 'kit-host')
                path = photo(way, 'kit.jpg')
                first = run_host(way, [host, path, 'Beach'])
                self.check_clean(first, way)
                self.assertEqual(first.stdout, 'Beach\n')
                again = run_host(way, [host, path, 'BEACH'])
                self.check_clean(again, way)
                second = run_host(way, [host, path, 'Sun'])
                self.check_clean(second, way)
                self.assertEqual(second.stdout, 'Beach\nSun\n')
                self.assertEqual(attribute(path), 'Beach;Sun;')

    def test_kit_host_refuses_what_it_cannot_do(self):
        host = os.path.join(build_with_make('kit-c', 'refusals'), 'kit-host')
        path = photo('refusals', 'a.jpg')
        cases = [
            ([os.path.join(WORK, 'missing.jpg'), 'Beach'], 3),
            ([path, 'a;b'], 2),
            ([path], 2),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                ran = run([host] + args, host_env())
                self.assertEqual(ran.returncode, status, ran.stderr)
        self.assertIsNone(attribute(path))
        # A stored value that is not UTF-8 is another writer's: left alone.
        odd = photo('refusals', 'odd.jpg')
        os.setxattr(odd, 'user.QZKeywords', b'\xff\x80;')
        ran = run([host, odd, 'Beach'], host_env())
        self.assertEqual(ran.returncode, 1, ran.stderr)
        self.assertIn('nothing written', ran.stderr)
        self.assertEqual(os.getxattr(odd, 'user.QZKeywords'), b'\xff\x80;')

    def test_interop_host_writes_xmp_keywords_and_reads_them_back(self):
        for way in ways():
            with self.subTest(way=way):
                host = os.path.join(build_with_cmake('interop-c', way), 'interop-host')
                path = photo(way, 'interop.jpg')
                ran = run_host(way, [host, path, 'Beach', 'Sea'])
                self.check_clean(ran, way)
                self.assertEqual(ran.stdout, 'added: Beach Sea\nxmp: Beach Sea\n')
                self.assertEqual(exif_subjects(path), ['Beach', 'Sea'])
                # Added to what is there: a second run adds only what is new.
                more = run_host(way, [host, path, 'sea', 'Sand'])
                self.check_clean(more, way)
                self.assertEqual(more.stdout, 'added: Sand\nxmp: Beach Sea Sand\n')
                self.assertEqual(exif_subjects(path), ['Beach', 'Sea', 'Sand'])
                # Still an image of the same size.
                size = run(['identify', '-format', '%wx%h', path])
                self.assertEqual(size.stdout, '16x12')

    def test_interop_host_reports_a_file_that_is_not_an_image(self):
        host = os.path.join(build_with_cmake('interop-c', 'notimage'), 'interop-host')
        path = os.path.join(WORK, 'notimage', 'text.jpg')
        with open(path, 'w') as f:
            f.write('not a JPEG\n')
        ran = run([host, path, 'Beach'], host_env())
        self.assertEqual(ran.returncode, 1, ran.stdout + ran.stderr)
        self.assertIn(path + ':', ran.stderr)
        with open(path) as f:
            self.assertEqual(f.read(), 'not a JPEG\n')


class InstalledReference(unittest.TestCase):
    """The reference the install put under the prefix, as a reader finds it."""

    def setUp(self):
        if not DOCS:
            self.skipTest('configured with QZ_BUILD_DOCS=OFF')

    def man(self, *args):
        return run(['man'] + list(args), {'MANPATH': os.path.join(PREFIX, 'share', 'man'),
                                          'MANPAGER': 'cat', 'PAGER': 'cat', 'MANWIDTH': '100'})

    def test_manual_pages_of_headers_and_of_c_calls(self):
        cases = [
            ('QZEngine.h', 'QZFileAddKeywords'),
            ('QZFileAddKeywords', 'QZFileAddKeywords'),
            ('QZStatusFromErrno', 'QZStatusMessage'),
            ('AddKeywordToFile', 'GetKeywordsForFile'),
            ('QZWriteKeywordsToPlaces', 'QZReleaseKeywordReport'),
            ('QZKeywordReport', 'sidecarInstead'),
            ('QZKeywordHandler', 'sharedKeywordMarker'),
        ]
        for page, shows in cases:
            with self.subTest(page=page):
                shown = self.man('3', page)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertIn(shows, shown.stdout)
        # As the README has it: with PREFIX/bin on PATH, man finds the pages
        # without MANPATH.
        env = {k: v for k, v in os.environ.items() if k != 'MANPATH'}
        env['PATH'] = os.path.join(PREFIX, 'bin') + ':' + env.get('PATH', '/usr/bin:/bin')
        found = subprocess.run(['man', '-w', '3', 'QZFileAddKeywords'], env=env,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertEqual(found.stdout.strip(),
                         os.path.join(PREFIX, 'share', 'man', 'man3', 'QZEngine.h.3'))
        # Struct fields and class members get no page that would shadow
        # another library's (error(3) is glibc's).
        for name in ('error', 'count', 'release', 'message'):
            with self.subTest(name=name):
                found = run(['ls', os.path.join(PREFIX, 'share', 'man', 'man3', name + '.3')])
                self.assertNotEqual(found.returncode, 0, name + '.3 is installed')

    def test_html_reference_with_the_errors_page(self):
        html = os.path.join(PREFIX, 'share', 'doc', 'qzkeywords', 'html')
        with open(os.path.join(html, 'index.html')) as f:
            self.assertIn('QZ Keywords', f.read())
        pages = os.listdir(html)
        errors = [p for p in pages if p.endswith('.html') and 'errors' in p.lower()]
        self.assertTrue(errors, 'no Errors page among ' + ' '.join(sorted(pages)[:20]))
        with open(os.path.join(html, errors[0])) as f:
            text = f.read()
        for name in ('QZStatusFromErrno', 'ESTALE', 'kQZKeywordResultSystemError',
                     'QZKeywordListLastWriteOutcome', '255'):
            self.assertIn(name, text)


if __name__ == '__main__':
    BUILD, SOURCE, CC, CXX, kind, docs = sys.argv[1:7]
    SANITIZED = kind == 'sanitized'
    DOCS = docs == 'docs'
    unittest.main(argv=[sys.argv[0]] + sys.argv[7:], verbosity=2)
