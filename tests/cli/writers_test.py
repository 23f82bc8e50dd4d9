#!/usr/bin/python3
"""Writers of one file meet wherever they come from: qzkeywords run from a
desktop session and from a cron-like environment, by two users of one
group-writable file, export beside tagging, and another program writing the
file's attributes while export replaces the file. Everything is read back
with os.getxattr and exiftool; the users are real unprivileged users made
for the run.

    writers_test.py BUILD_DIR SOURCE_DIR
"""
import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = SOURCE = TOOL = None
# Names of this run's own, so that runs side by side never share them.
USERS = ('qzkwa%d' % os.getpid(), 'qzkwb%d' % os.getpid())
GROUP = 'qzkwg%d' % os.getpid()


def keywords_of(path):
    try:
        value = os.getxattr(path, 'user.QZKeywords').decode()
    except OSError:
        return []
    return [k for k in value.split(';') if k]


def settled(read, least, patience=2.0):
    """What read() gives once it gives least or more, or after patience
    seconds: a replacement that finds another program's change in the file
    it was about to replace takes its own file back, and a reader may see
    that file for the moment in between; what must never be is a change
    undone for good."""
    deadline = time.monotonic() + patience
    seen = read()
    while seen < least and time.monotonic() < deadline:
        time.sleep(0.005)
        seen = read()
    return seen


def make_jpeg(path):
    subprocess.run(['convert', '-size', '32x24', 'xc:skyblue', path], check=True)


class Writers(unittest.TestCase):
    def setUp(self):
        os.makedirs(os.path.join(BUILD, 'test-tmp'), exist_ok=True)
        # In the build tree: its file system keeps user extended attributes.
        self.root = tempfile.mkdtemp(prefix='writers-', dir=os.path.join(BUILD, 'test-tmp'))
        os.chmod(self.root, 0o777)
        self.photos = os.path.join(self.root, 'photos')
        os.makedirs(self.photos)
        os.chmod(self.photos, 0o777)
        self.failures = []

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self, home, extra=None):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(('LC_', 'LANG', 'XDG_RUNTIME_DIR', 'TMPDIR', 'DBUS'))}
        env.update({'HOME': home, 'LANG': 'C.UTF-8', 'QZ_ITEM_LOCK_TIMEOUT_MS': '5000'})
        env.pop('DISPLAY', None)
        env.pop('QZKEYWORDS_ROOT', None)  # the kit of the build tree
        env.update(extra or {})
        return env

    def home(self, name, uid=None, gid=None):
        path = os.path.join(self.root, 'home-' + name)
        os.makedirs(path, exist_ok=True)
        if uid is not None:
            os.chown(path, uid, gid)
        return path

    def tool(self, args, env, user=None):
        who = {}
        if user is not None:
            entry = pwd.getpwnam(user)
            who = {'user': entry.pw_uid, 'group': entry.pw_gid, 'extra_groups': [GROUP]}
        return subprocess.run([TOOL, *args], env=env, cwd=self.photos, capture_output=True,
                              text=True, timeout=120, **who)

    def add_side_by_side(self, path, writers, each):
        """Runs the writers at once, each (env, user) adding its own each
        keywords with a run of the tool apiece; notes every run that did not
        say it stored its keyword, and answers all the keywords added."""
        wanted = []
        threads = []
        for i, (env, user) in enumerate(writers):
            names = ['W%d-%d' % (i, n) for n in range(each)]
            wanted += names

            def run(names=names, env=env, user=user):
                for name in names:
                    r = self.tool(['add', '-k', name, path], env, user)
                    if r.returncode != 0:
                        self.failures.append('%s: exit %d: %s' %
                                             (name, r.returncode, r.stderr.strip()))
            threads.append(threading.Thread(target=run))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return wanted

    def expect_all_stored(self, path, wanted):
        self.assertEqual(self.failures, [])
        stored = keywords_of(path)
        missing = sorted(set(wanted) - set(stored))
        self.assertEqual(missing, [], 'reported stored, then lost')
        self.assertEqual(len(stored), len(set(stored)), 'a keyword stored twice')

    def test_a_desktop_session_and_a_cron_job_exclude_each_other(self):
        path = os.path.join(self.photos, 'beach.jpg')
        make_jpeg(path)
        runtime = os.path.join(self.root, 'runtime')
        os.makedirs(runtime, mode=0o700)
        desktop = self.env(self.home('desktop'), {'XDG_RUNTIME_DIR': runtime})
        cron = self.env(self.home('cron'), {'TMPDIR': os.path.join(self.root)})
        wanted = self.add_side_by_side(path, [(desktop, None), (cron, None)] * 4, 50)
        self.expect_all_stored(path, wanted)

    def test_two_users_of_one_group_writable_file_exclude_each_other(self):
        if os.geteuid() != 0:
            self.fail('needs root to make the users of this test')
        make_users()
        gid = grp.getgrnam(GROUP).gr_gid
        path = os.path.join(self.photos, 'shared.jpg')
        make_jpeg(path)
        os.chown(path, pwd.getpwnam(USERS[0]).pw_uid, gid)
        os.chmod(path, 0o664)
        writers = []
        for user in USERS:
            entry = pwd.getpwnam(user)
            writers.append((self.env(self.home(user, entry.pw_uid, entry.pw_gid)), user))
        wanted = self.add_side_by_side(path, writers * 4, 50)
        self.expect_all_stored(path, wanted)

    def test_nothing_another_user_plants_blocks_tagging(self):
        if os.geteuid() != 0:
            self.fail('needs root to make the users of this test')
        make_users()
        victim = pwd.getpwnam(USERS[0])
        shared_tmp = os.path.join(self.root, 'tmp')
        os.makedirs(shared_tmp)
        os.chmod(shared_tmp, 0o1777)
        path = os.path.join(self.photos, 'mine.jpg')
        make_jpeg(path)
        os.chown(path, victim.pw_uid, victim.pw_gid)
        env = self.env(self.home(USERS[0], victim.pw_uid, victim.pw_gid), {'TMPDIR': shared_tmp})
        planted = os.path.join(shared_tmp, 'qzkeywords-%d' % victim.pw_uid)
        for kind in ('folder', 'file', 'fifo', 'link'):
            with self.subTest(kind):
                if kind == 'folder':
                    os.mkdir(planted, 0o700)
                elif kind == 'file':
                    open(planted, 'w').close()
                elif kind == 'fifo':
                    os.mkfifo(planted, 0o600)
                else:
                    os.symlink('/nonexistent', planted)
                try:
                    os.lchown(planted, pwd.getpwnam(USERS[1]).pw_uid, -1)
                    r = self.tool(['add', '-k', 'Planted-' + kind, path], env, USERS[0])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertIn('Planted-' + kind, keywords_of(path))
                finally:
                    if os.path.isdir(planted) and not os.path.islink(planted):
                        os.rmdir(planted)
                    else:
                        os.unlink(planted)

    def test_export_beside_tagging_loses_no_keyword(self):
        path = os.path.join(self.photos, 'busy.jpg')
        make_jpeg(path)
        env = self.env(self.home('exporter'))
        stop = threading.Event()
        export_errors = []

        def exporter():
            while not stop.is_set():
                r = self.tool(['export', '--to', 'xmp,iptc', path], env)
                if r.returncode not in (0, 3):
                    export_errors.append(r.stderr)
        exporters = [threading.Thread(target=exporter) for _ in range(2)]
        for t in exporters:
            t.start()
        wanted = self.add_side_by_side(path, [(env, None)] * 8, 20)
        stop.set()
        for t in exporters:
            t.join()
        self.assertEqual(export_errors, [])
        self.expect_all_stored(path, wanted)
        # No temporary of a replacement is left linked to the file.
        self.assertEqual(os.stat(path).st_nlink, 1)

    def test_a_replaced_file_keeps_its_inode_flags(self):
        path = os.path.join(self.photos, 'flagged.jpg')
        make_jpeg(path)
        os.setxattr(path, 'user.QZKeywords', b'Beach;')
        # no dump (d) and no access times (A): flags any owner may set
        subprocess.run(['chattr', '+dA', path], check=True)
        inode = os.stat(path).st_ino
        r = self.tool(['export', '--to', 'xmp', path], self.env(self.home('flags')))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotEqual(os.stat(path).st_ino, inode, 'the file was not replaced')
        flags = subprocess.run(['lsattr', '-d', path], capture_output=True, text=True,
                               check=True).stdout.split()[0]
        self.assertIn('d', flags)
        self.assertIn('A', flags)

    def replacing_exports(self, path, env):
        """Two loops of export --replace on path until the returned event is
        set; then join the threads it gives."""
        stop = threading.Event()
        self.exports = 0

        def exporter(keyword):
            # Each round changes the attribute, so that each export has
            # something to write and replaces the file.
            while not stop.is_set():
                self.tool(['add', '-k', keyword, path], env)
                self.tool(['export', '--replace', '--to', 'xmp,iptc', path], env)
                self.tool(['remove', '-k', keyword, path], env)
                self.tool(['export', '--replace', '--to', 'xmp,iptc', path], env)
                self.exports += 2
        threads = [threading.Thread(target=exporter, args=('Round%d' % i,)) for i in range(2)]
        for t in threads:
            t.start()
        return stop, threads

    def exporting(self, least=200):
        """Whether the exports of replacing_exports have yet to make least."""
        return self.exports < least

    def test_another_programs_attribute_writes_survive_replacing_exports(self):
        path = os.path.join(self.photos, 'commented.jpg')
        make_jpeg(path)
        os.setxattr(path, 'user.QZKeywords', b'Beach;Sun;')
        stop, threads = self.replacing_exports(path, self.env(self.home('replacer')))
        undone = []
        try:
            n = 0
            while self.exporting():
                n += 1
                # Another program: its own attribute, written by path as it
                # finds the file at that moment, then read back.
                os.setxattr(path, 'user.xdg.comment', b'%d' % n)
                seen = settled(lambda: int(os.getxattr(path, 'user.xdg.comment')), n)
                if seen < n:
                    undone.append((n, seen))
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(undone, [], "an export undid another program's writes")
        self.assertEqual(os.getxattr(path, 'user.xdg.comment'), b'%d' % n)
        self.assertEqual(sorted(keywords_of(path)), ['Beach', 'Sun'])
        self.tool(['export', '--replace', '--to', 'xmp,iptc', path], self.env(self.home('replacer')))
        out = subprocess.run(['exiftool', '-s3', '-XMP-dc:Subject', path], capture_output=True,
                             text=True, check=True).stdout
        self.assertEqual(out.strip(), 'Beach, Sun')

    def test_another_programs_saves_survive_replacing_exports(self):
        path = os.path.join(self.photos, 'edited.jpg')
        make_jpeg(path)
        with open(path, 'rb') as f:
            plain = f.read()
        os.setxattr(path, 'user.QZKeywords', b'Beach;')
        stop, threads = self.replacing_exports(path, self.env(self.home('saver')))
        reverted = []
        try:
            n = 0
            while self.exporting(600):
                n += 1
                # An editor's save: the new version written beside the file
                # and renamed over it (a comment segment tells the versions).
                text = b'version %06d' % n
                segment = b'\xff\xfe' + (len(text) + 2).to_bytes(2, 'big') + text
                temporary = path + '.saving'
                with open(temporary, 'wb') as f:
                    f.write(plain[:2] + segment + plain[2:])
                os.setxattr(temporary, 'user.QZKeywords', b'Beach;')
                os.rename(temporary, path)

                def version():
                    with open(path, 'rb') as f:
                        now = f.read()
                    at = now.find(b'version ')
                    return int(now[at + 8:at + 14]) if at >= 0 else -1
                seen = settled(version, n)
                if seen < n:
                    reverted.append((n, seen))
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(reverted, [], "an export put back an older version of the file")


def make_users():
    try:
        grp.getgrnam(GROUP)
    except KeyError:
        subprocess.run(['groupadd', '--system', GROUP], check=True)
    for user in USERS:
        try:
            pwd.getpwnam(user)
        except KeyError:
            subprocess.run(['useradd', '--system', '--no-create-home', '--shell', '/usr/sbin/nologin',
                            '--groups', GROUP, user], check=True)


def remove_users():
    for user in USERS:
        subprocess.run(['userdel', user], stderr=subprocess.DEVNULL)
    subprocess.run(['groupdel', GROUP], stderr=subprocess.DEVNULL)


if __name__ == '__main__':
    BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    TOOL = os.path.join(BUILD, 'bin', 'qzkeywords')
    if not os.access(TOOL, os.X_OK):
        sys.exit('qzkeywords is not built: ' + TOOL)
    try:
        unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
    finally:
        if os.geteuid() == 0:
            remove_users()
