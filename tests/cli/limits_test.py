#!/usr/bin/python3
"""qzkeywords under real resource limits (prlimit): a small address space,
few open descriptors (soft below hard, and soft equal to hard), and a -j far
beyond the machine. Every run ends with success or exit status 3 and a
message that names what was short, never an abort or a signal; every file
a run reports done holds its keywords, read back with os.getxattr and
exiftool.

    limits_test.py BUILD_DIR SOURCE_DIR [plain|sanitized]

A sanitized build (AddressSanitizer reserves terabytes of address space for
its shadow) cannot run under a limit on the address space: that case is
skipped there, and said so.
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = SOURCE = TOOL = None
SANITIZED = False
FILES = 400


def keywords_of(path):
    try:
        value = os.getxattr(path, 'user.QZKeywords').decode()
    except OSError:
        return []
    return [k for k in value.split(';') if k]


class UnderLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(TOOL, os.X_OK):
            raise RuntimeError('qzkeywords is not built: ' + TOOL)
        if shutil.which('prlimit') is None or shutil.which('exiftool') is None:
            raise RuntimeError('prlimit and exiftool are needed: run scripts/install-deps.sh')
        os.makedirs(os.path.join(BUILD, 'test-tmp'), exist_ok=True)
        # In the build tree: its file system keeps user extended attributes.
        cls.root = tempfile.mkdtemp(prefix='limits-', dir=os.path.join(BUILD, 'test-tmp'))
        cls.home = os.path.join(cls.root, 'home')
        os.makedirs(cls.home)
        cls.image = os.path.join(cls.root, 'image.jpg')
        subprocess.run(['convert', '-size', '64x48', 'xc:skyblue', cls.image], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def folder(self, name, files=FILES):
        path = os.path.join(self.root, name)
        os.makedirs(path)
        for i in range(files):
            shutil.copyfile(self.image, os.path.join(path, 'img%04d.jpg' % i))
        return path

    def run_limited(self, limits, *args, timeout=300):
        env = {k: v for k, v in os.environ.items() if not k.startswith(('LC_', 'LANG'))}
        env.update({'HOME': self.home, 'LANG': 'C.UTF-8'})
        env.pop('DISPLAY', None)
        return subprocess.run(['prlimit', *limits, '--', TOOL, *args], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              errors='replace', timeout=timeout)

    def check_ending(self, result, shortage):
        """Success, or exit status 3 with the shortage named; never a signal
        or an abort."""
        self.assertFalse('terminate called' in result.stderr, result.stderr[-2000:])
        self.assertIn(result.returncode, (0, 3), result.stderr[-2000:])
        if result.returncode == 3:
            self.assertTrue(shortage in result.stderr.lower(), result.stderr[-2000:])

    def done_files(self, result):
        """The files the run's JSON reports done (not failed)."""
        if not result.stdout.strip():
            return []
        report = json.loads(result.stdout)
        return [f['path'] for f in report['files'] if not f['failed']]

    def xmp_subjects(self, paths):
        if not paths:
            return {}
        out = subprocess.run(['exiftool', '-j', '-XMP-dc:Subject', *paths], capture_output=True,
                             text=True, check=True).stdout
        found = {}
        for item in json.loads(out):
            subject = item.get('Subject', [])
            found[item['SourceFile']] = subject if isinstance(subject, list) else [subject]
        return found

    def test_a_small_address_space_ends_in_success_or_out_of_memory(self):
        if SANITIZED:
            self.skipTest('AddressSanitizer reserves terabytes of address space: no limit on it '
                          'can be tried in a sanitized build')
        for megabytes in (60, 100, 150, 250, 400):
            with self.subTest(address_space='%d MB' % megabytes):
                folder = self.folder('as%d' % megabytes)
                limit = ['--as=%d' % (megabytes * 1000 * 1000)]
                added = self.run_limited(limit, '--json', 'add', '-r', '-k', 'Beach', '-k',
                                         'Sun', folder)
                self.check_ending(added, 'out of memory')
                for path in self.done_files(added):
                    self.assertEqual(keywords_of(path), ['Beach', 'Sun'], path)
                exported = self.run_limited(limit, '--json', 'export', '-r', folder)
                self.check_ending(exported, 'out of memory')
                done = [p for p in self.done_files(exported) if keywords_of(p)]
                subjects = self.xmp_subjects(done)
                for path in done:
                    self.assertEqual(subjects.get(path), ['Beach', 'Sun'], path)
                if megabytes >= 250:
                    self.assertEqual(exported.returncode, 0, exported.stderr[-2000:])
                    self.assertEqual(len(done), FILES)

    def test_few_open_descriptors_end_in_success_or_too_many_open_files(self):
        # (soft, hard): the tool raises the soft limit to the hard one, and
        # fits its workers to what it has.
        for soft, hard, all_done in ((20, 4096, True), (64, 64, True), (20, 20, False),
                                     (12, 12, False)):
            with self.subTest(nofile='%d:%d' % (soft, hard)):
                folder = self.folder('nofile%d-%d' % (soft, hard))
                limit = ['--nofile=%d:%d' % (soft, hard)]
                added = self.run_limited(limit, '--json', 'add', '-r', 'Beach', folder)
                self.check_ending(added, 'too many open files')
                self.assertFalse('cannot be locked' in added.stderr, added.stderr[-2000:])
                for path in self.done_files(added):
                    self.assertEqual(keywords_of(path), ['Beach'], path)
                exported = self.run_limited(limit, '--json', 'export', '-r', folder)
                self.check_ending(exported, 'too many open files')
                done = [p for p in self.done_files(exported) if keywords_of(p)]
                subjects = self.xmp_subjects(done)
                for path in done:
                    self.assertEqual(subjects.get(path), ['Beach'], path)
                if all_done:
                    self.assertEqual(added.returncode, 0, added.stderr[-2000:])
                    self.assertEqual(exported.returncode, 0, exported.stderr[-2000:])
                    self.assertEqual(len(done), FILES)

    def test_a_huge_jobs_count_starts_a_sane_number_of_threads(self):
        folder = self.folder('jobs', 2000)
        self.assertEqual(self.run_limited([], '-q', 'add', '-r', 'Beach', folder).returncode, 0)
        # The workers (at most four a processor), the main thread and the
        # layer's own pool that syncs replaced files.
        most = 4 * os.cpu_count() + 1 + 40
        env = {k: v for k, v in os.environ.items() if not k.startswith(('LC_', 'LANG'))}
        env.update({'HOME': self.home, 'LANG': 'C.UTF-8'})
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        process = subprocess.Popen([TOOL, 'export', '-q', '-r', '-j', '20000', folder], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        threads = []

        def sample():
            while process.poll() is None:
                try:
                    with open('/proc/%d/status' % process.pid) as f:
                        for line in f:
                            if line.startswith('Threads:'):
                                threads.append(int(line.split()[1]))
                except OSError:
                    break
                time.sleep(0.005)

        sampler = threading.Thread(target=sample)
        sampler.start()
        _, err = process.communicate(timeout=300)
        sampler.join()
        self.assertEqual(process.returncode, 0, err[-2000:])
        self.assertTrue(threads, 'the run was never seen')
        self.assertLessEqual(max(threads), most)
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        if peak > before:
            # 20,000 threads took 1.26 GB; the sanitizer's shadow and
            # quarantine take their own share.
            self.assertLess(peak, (1000 if SANITIZED else 300) * 1024, 'kB resident at most')
        subjects = self.xmp_subjects([os.path.join(folder, n) for n in sorted(os.listdir(folder))])
        self.assertEqual(len(subjects), 2000)
        for path, subject in subjects.items():
            self.assertEqual(subject, ['Beach'], path)

    def test_help_names_the_bound_of_jobs(self):
        result = self.run_limited([], 'export', '--help')
        self.assertEqual(result.returncode, 0)
        self.assertTrue('at most four for each processor' in ' '.join(result.stdout.split()),
                        result.stdout)
        with open(os.path.join(SOURCE, 'tools/qzkeywords/qzkeywords.1')) as f:
            self.assertTrue('at most four for each processor' in ' '.join(f.read().split()))


if __name__ == '__main__':
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    TOOL = os.path.join(BUILD, 'bin', 'qzkeywords')
    rest = sys.argv[3:]
    if rest and rest[0] in ('plain', 'sanitized'):
        SANITIZED = rest.pop(0) == 'sanitized'
    unittest.main(argv=[sys.argv[0], '-v', *rest])
