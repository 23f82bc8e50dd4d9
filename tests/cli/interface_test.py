#!/usr/bin/python3
"""qzkeywords as a user meets it: the JSON of every command checked against
the schemas in tools/qzkeywords/schema, each row of the manual's exit-status
table, parse errors in three languages, the keyword list's flags, the
manual page as man renders it, and completion in a real interactive bash
and zsh under tmux. Files are read back with os.getxattr and plistlib.

    interface_test.py BUILD_DIR SOURCE_DIR
"""
import base64
import json
import os
import plistlib
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import jsonschema

BUILD = SOURCE = TOOL = None


def fail_setup(message):
    raise RuntimeError(message)


class PrivateBus:
    """A session bus of our own whose service folder is the build's, so
    that qz-finder is started by activation as after an install."""

    def __init__(self, folder):
        config = os.path.join(folder, 'bus.conf')
        with open(config, 'w') as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    '<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>'
                    '<auth>EXTERNAL</auth><servicedir>%s/share/dbus-1/services</servicedir>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/><allow user="*"/></policy>'
                    '</busconfig>\n' % BUILD)
        if shutil.which('dbus-daemon') is None:
            fail_setup('dbus-daemon is missing: run scripts/install-deps.sh')
        self.process = subprocess.Popen(
            ['dbus-daemon', '--nofork', '--nopidfile', '--config-file=' + config, '--print-address'],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            fail_setup('the private session bus did not start')

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Fixture(unittest.TestCase):
    """A temporary home, a folder of photos and a private bus per class."""

    @classmethod
    def setUpClass(cls):
        if not os.access(TOOL, os.X_OK):
            fail_setup('qzkeywords is not built: ' + TOOL)
        os.makedirs(os.path.join(BUILD, 'test-tmp'), exist_ok=True)
        # In the build tree: its file system keeps user extended attributes.
        cls.root = tempfile.mkdtemp(prefix='interface-', dir=os.path.join(BUILD, 'test-tmp'))
        cls.home = os.path.join(cls.root, 'home')
        cls.photos = os.path.join(cls.root, 'photos')
        os.makedirs(cls.home)
        os.makedirs(cls.photos)
        cls.bus = PrivateBus(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.bus.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(('LC_', 'LANG'))}
        env.update({'HOME': self.home, 'LANG': 'C.UTF-8',
                    'DBUS_SESSION_BUS_ADDRESS': self.bus.address})
        env.pop('DISPLAY', None)
        env.pop('QZKEYWORDS_ROOT', None)
        env.update(extra or {})
        return env

    def run_tool(self, *args, env=None, stdin=subprocess.DEVNULL, timeout=60):
        return subprocess.run([TOOL, *args], cwd=self.photos, env=self.env(env), stdin=stdin,
                              capture_output=True, text=True, timeout=timeout)

    def photo(self, name, keywords=None):
        path = os.path.join(self.photos, name)
        with open(path, 'wb') as f:
            f.write(b'\xff\xd8\xff\xd9')
        if keywords is not None:
            os.setxattr(path, 'user.QZKeywords', keywords.encode())
        return path

    def prefs(self):
        path = os.path.join(self.home, 'Library/Preferences/com.qz.Tessaly.keywords.plist')
        with open(path, 'rb') as f:
            return plistlib.load(f)

    def entries(self, keyword):
        return [e for e in self.prefs()['CustomKeywords'] if e.get('Keyword') == keyword]


def read_until(stream, done, timeout=60):
    """The bytes a child's pipe gives until done(bytes so far) holds, the
    pipe ends or timeout seconds pass: a test waits for what the child says,
    never for a guessed time."""
    data = b''
    deadline = time.monotonic() + timeout
    while not done(data):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream.fileno()], [], [], left)[0]:
            break
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            break
        data += chunk
    return data


def lower_case_keys(value, where='$'):
    """Keys that break the one key style (lower case, digits, '_'); the
    stored records under "entry" and "user_info" keep their own names."""
    bad = []
    if isinstance(value, dict):
        for key, item in value.items():
            if not re.fullmatch(r'[a-z][a-z0-9_]*', key):
                bad.append(where + '.' + key)
            if key not in ('entry', 'user_info'):
                bad += lower_case_keys(item, where + '.' + key)
    elif isinstance(value, list):
        for i, item in enumerate(value):
            bad += lower_case_keys(item, '%s[%d]' % (where, i))
    return bad


def schema(name):
    with open(os.path.join(SOURCE, 'tools/qzkeywords/schema', name + '.json')) as f:
        return json.load(f)


def commands_of_help(text):
    """The command names a help page lists under its commands heading."""
    names, listing = [], False
    for line in text.splitlines():
        if re.match(r'^(Commands|Subcommands):$', line):
            listing = True
        elif listing and re.match(r'^  [a-z]', line):
            names.append(line.split()[0])
        elif listing and line and not line.startswith(' '):
            listing = False
    return names


class JSONOfEveryCommand(Fixture):
    def test_every_command_prints_json_that_its_schema_accepts(self):
        a = self.photo('a.jpg', 'Beach;Sun;')
        b = self.photo('b.jpg', 'Beach;')
        self.photo('c.jpg')
        png = os.path.join(self.root, 'icon.png')
        self.assertEqual(self.run_tool('keyword', 'add', 'Strand', '--localized', 'Plage').returncode, 0)
        # (schema, arguments, exit status); run in this order on one folder.
        cases = [
            ('list', ['list', a, b], 0),
            ('has', ['has', 'beach', a], 0),
            ('is-favorite', ['is-favorite', a], 1),
            ('find', ['find', 'beach', '.'], 0),
            ('used', ['used', '.'], 0),
            ('files', ['add', 'Tide', a, b], 0),
            ('files', ['remove', 'Tide', a], 0),
            ('files', ['favorite', a], 0),
            ('files', ['unfavorite', a], 0),
            ('files', ['set', '-k', 'Beach', '-k', 'Sun', b], 0),
            ('files', ['copy', '--from', a, 'c.jpg'], 0),
            ('files', ['clear', 'c.jpg'], 0),
            ('files', ['rename', 'Sun', 'Sunny', a], 0),
            ('files', ['merge', '-k', 'Sunny', '-k', 'Tide', '--into', 'Sun', a, b], 0),
            ('keywords', ['keywords', '--all'], 0),
            ('keyword-info', ['keyword', 'info', 'plage'], 0),
            ('keyword-edit', ['keyword', 'add', 'Dunes', 'album.dunes'], 0),
            ('keyword-edit', ['keyword', 'hide', 'Dunes'], 0),
            ('keyword-edit', ['keyword', 'show', 'Dunes'], 0),
            ('keyword-edit', ['keyword', 'remove', 'Dunes'], 0),
            ('keyword-icon', ['keyword', 'icon', 'Favorites', '--out', png], 0),
            ('keyword-edit', ['keywords', 'reset'], 0),
            ('comment', ['comment', 'set', a, 'Low tide <QZKeywords>Beach;</QZKeywords>'], 0),
            ('comment', ['comment', 'append', a, ' again'], 0),
            ('comment', ['comment', 'get', a], 0),
            ('comment', ['comment', 'block', a], 0),
            ('interop', ['export', '--to', 'xdg', a], 0),
            ('interop', ['import', '--from', 'xdg', a], 0),
            ('interop', ['sync', '--places', 'xdg', a], 0),
        ]
        covered = {tuple(args[:2]) if args[0] in ('keyword', 'comment') else (args[0],)
                   for _, args, _ in cases}
        covered |= {('watch',), ('alert',), ('keywords',), ('help',)}
        for name, args, status in cases:
            with self.subTest(command=' '.join(args)):
                result = self.run_tool('--json', *args)
                self.assertEqual(result.returncode, status, result.stderr)
                value = json.loads(result.stdout)
                jsonschema.validate(value, schema(name))
                self.assertEqual(lower_case_keys(value), [])
        self.assertEqual(os.getxattr(b, 'user.QZKeywords'), b'Beach;Sun;')

        # Every command the tool lists has a case above (or one of its own below).
        top = commands_of_help(self.run_tool('--help').stdout)
        self.assertIn('list', top)
        for command in top:
            if command in ('keyword', 'comment'):
                for sub in commands_of_help(self.run_tool(command, '--help').stdout):
                    self.assertIn((command, sub), covered, 'no JSON case for %s %s' % (command, sub))
            else:
                self.assertIn((command,), covered, 'no JSON case for ' + command)

    def test_watch_prints_one_object_a_line(self):
        watcher = subprocess.Popen([TOOL, '--json', 'watch'], env=self.env(), cwd=self.photos,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = err = b''
        try:
            # Its note comes once its match rule is in place.
            err = read_until(watcher.stderr, lambda text: b'watching' in text)
            self.assertIn(b'watching', err)
            for args in (['keyword', 'add', 'Watched'], ['keyword', 'remove', 'Watched'],
                         ['keywords', 'reset']):
                self.assertEqual(self.run_tool(*args).returncode, 0)
            out = read_until(watcher.stdout, lambda text: text.count(b'\n') >= 3)
        finally:
            watcher.send_signal(signal.SIGINT)
            rest, more = watcher.communicate(timeout=20)
        out, err = (out + rest).decode(), (err + more).decode()
        self.assertEqual(watcher.returncode, 130, err)
        lines = [json.loads(line) for line in out.splitlines()]
        for line in lines:
            jsonschema.validate(line, schema('watch'))
            self.assertEqual(lower_case_keys(line), [])
        self.assertEqual([(l['change'], l['keyword']) for l in lines],
                         [('added', 'Watched'), ('removed', 'Watched'), ('reset', None)])

    def test_alert_on_a_terminal_prints_what_it_showed(self):
        # No display and no terminal: nothing shown, exit 3, no JSON.
        result = self.run_tool('--json', 'alert', 'Title', 'Message')
        self.assertEqual((result.returncode, result.stdout), (3, ''), result.stderr)
        # On a terminal (script gives one), after Enter.
        result = subprocess.run(
            ['script', '-qec', '%s --json alert Title Message' % TOOL, '/dev/null'],
            input='\n', env=self.env(), capture_output=True, text=True, timeout=60)
        text = result.stdout
        start = text.find('{')
        self.assertNotEqual(start, -1, text)
        value = json.loads(text[start:text.rfind('}') + 1])
        jsonschema.validate(value, schema('alert'))


class PathsThatAreNotUTF8(Fixture):
    """A path is bytes: --json prints one that is not UTF-8 with its exact
    bytes (path_bytes, base64), from which the file is opened again."""

    def run_bytes(self, *args):
        return subprocess.run([TOOL, *args], cwd=self.photos, env=self.env(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

    @staticmethod
    def recovered(element):
        if isinstance(element, str):
            return element.encode('utf-8')
        return base64.b64decode(element['path_bytes'], validate=True)

    def test_json_gives_back_the_exact_bytes_of_every_path(self):
        folder = os.path.join(os.fsencode(self.photos), b'odd')
        os.makedirs(folder, exist_ok=True)
        names = [b'caf\xe9.jpg', b'\xff\xfe.jpg', b'half \xe2\x82.jpg', b'surrogate \xed\xa0\x80.jpg',
                 b'plain \xc3\xa9t\xc3\xa9.jpg']
        paths = [os.path.join(folder, name) for name in names]
        for i, path in enumerate(paths):
            with open(path, 'wb') as f:
                f.write(b'\xff\xd8\xff\xd9')
            os.setxattr(path, 'user.QZKeywords', b'Beach;N%d;' % i)

        found = self.run_bytes('--json', 'find', 'beach', folder)
        self.assertEqual(found.returncode, 0, found.stderr)
        value = json.loads(found.stdout)
        jsonschema.validate(value, schema('find'))
        self.assertEqual([self.recovered(e) for e in value], sorted(paths))
        for element in value:
            path = self.recovered(element)
            # The file opens by the bytes given back, and is the one tagged.
            with open(path, 'rb') as f:
                self.assertEqual(f.read(), b'\xff\xd8\xff\xd9')
            self.assertIn(b'Beach;', os.getxattr(path, 'user.QZKeywords'))
            if isinstance(element, dict):
                self.assertIn('\ufffd', element['path'])
        self.assertEqual([isinstance(e, str) for e in value],
                         [p.endswith(names[4]) for p in sorted(paths)])

        cases = [('list', ['list', *paths], 0, lambda v: v),
                 ('is-favorite', ['is-favorite', *paths], 1, lambda v: v),
                 ('has', ['has', 'N1', paths[1]], 0, lambda v: [v]),
                 # An edit reports the files it cannot edit (the component
                 # takes UTF-8 paths), by their bytes too.
                 ('files', ['add', 'Sea', *paths], 3, lambda v: v['files']),
                 # So does a copy to other places (the stubs do not parse).
                 ('interop', ['export', '-n', '--to', 'xdg', *paths], 0, lambda v: v['files'])]
        for name, args, status, entries in cases:
            with self.subTest(command=name):
                result = self.run_bytes('--json', *args)
                self.assertEqual(result.returncode, status, result.stderr)
                value = json.loads(result.stdout)
                jsonschema.validate(value, schema(name))
                given = [self.recovered(e if 'path_bytes' in e else e['path'])
                         for e in entries(value)]
                self.assertEqual(given, paths if name != 'has' else [paths[1]])
                for entry in entries(value):
                    self.assertEqual('path_bytes' in entry, not entry['path'].endswith('\xe9t\xe9.jpg'))
                    if name == 'list':
                        path = self.recovered(entry if 'path_bytes' in entry else entry['path'])
                        self.assertEqual(entry['keywords'],
                                         os.getxattr(path, 'user.QZKeywords').decode().split(';')[:-1])


class ExitStatuses(Fixture):
    def man_statuses(self):
        text = subprocess.run(['man', '-l', os.path.join(SOURCE, 'tools/qzkeywords/qzkeywords.1')],
                              env={'MANWIDTH': '100', 'PATH': os.environ['PATH'], 'LANG': 'C.UTF-8'},
                              capture_output=True, text=True, check=True).stdout
        section = text[text.index('EXIT STATUS'):text.index('ENVIRONMENT')]
        return {int(n) for n in re.findall(r'^ {7}(\d+)(?: |$)', section, re.M)}

    def test_each_row_of_the_manual_table(self):
        a = self.photo('a.jpg', 'Beach;')
        no_kit = tempfile.mkdtemp(dir=self.root)
        rows = [
            (0, ['has', 'beach', a], {}),
            (0, ['add', 'Sun', a], {}),
            (1, ['has', 'dunes', a], {}),
            (1, ['find', 'dunes', '.'], {}),
            (1, ['keyword', 'info', 'nothing-like-it'], {}),
            (2, ['lst'], {}),
            (2, ['add', 'a;b', a], {}),
            (2, ['has', 'x', a, a], {}),
            (3, ['list', os.path.join(self.photos, 'missing.jpg')], {}),
            (4, ['list', a], {'QZKEYWORDS_ROOT': no_kit}),
            (5, ['comment', 'get', a], {'DBUS_SESSION_BUS_ADDRESS': 'unix:path=/nonexistent/bus'}),
        ]
        for status, args, env in rows:
            with self.subTest(status=status, command=' '.join(args)):
                result = self.run_tool(*args, env=env)
                self.assertEqual(result.returncode, status, result.stderr)
                if status >= 2:
                    self.assertRegex(result.stderr, r'^qzkeywords: .+\n$')
                    self.assertEqual(result.stdout, '')
        # 130: a signal stops watch.
        watcher = subprocess.Popen([TOOL, 'watch'], env=self.env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        # Once its note says it watches, it handles the signal itself.
        noted = read_until(watcher.stderr, lambda text: b'watching' in text)
        watcher.send_signal(signal.SIGINT)
        watcher.communicate(timeout=20)
        self.assertIn(b'watching', noted)
        self.assertEqual(watcher.returncode, 130)
        self.assertEqual(self.man_statuses(), {status for status, _, _ in rows} | {130})

    def test_no_service_says_what_to_check(self):
        a = self.photo('n.jpg')
        result = self.run_tool('comment', 'get', a, env={'XDG_DATA_DIRS': '/nonexistent'})
        # This bus names its service folder itself: reachable.
        self.assertEqual(result.returncode, 0, result.stderr)
        result = self.run_tool('comment', 'get', a,
                               env={'DBUS_SESSION_BUS_ADDRESS': 'unix:path=/nonexistent/bus'})
        self.assertEqual(result.returncode, 5)
        self.assertIn('XDG_DATA_DIRS', result.stderr)


class ParseErrors(Fixture):
    def test_mistakes_are_named_in_each_language(self):
        a = self.photo('p.jpg')
        dash = self.photo('-dash.jpg', 'Odd;')
        rows = [
            (['lst'], 'C.UTF-8', '"lst" is not a qzkeywords command; did you mean "list"?'),
            (['lst'], 'de_DE.UTF-8', '"lst" ist kein Befehl von qzkeywords; meinten Sie "list"?'),
            (['lst'], 'fr_FR.UTF-8', '"lst" n’est pas une commande de qzkeywords; vouliez-vous dire "list" ?'),
            (['keyword', 'inf', 'x'], 'C.UTF-8', '"inf" is not a subcommand of "keyword"; did you mean "info"?'),
            (['add', 'Odd', '-dash.jpg'], 'C.UTF-8', 'unknown option "-dash.jpg" (a name that begins with "-" goes after "--"'),
            (['add', 'Odd', '-dash.jpg'], 'de_DE.UTF-8', 'unbekannte Option "-dash.jpg" (ein Name, der mit "-" beginnt, gehört hinter "--"'),
            (['has', 'X', a, a], 'C.UTF-8', 'too many arguments: "has" takes one PATH (qzkeywords has KEYWORD PATH)'),
            (['has', 'X', a, a], 'fr_FR.UTF-8', 'trop d’arguments : "has" prend un seul PATH'),
            (['add', '--recursiv', 'X', a], 'C.UTF-8', 'did you mean "--recursive"?'),
            (['keyword'], 'C.UTF-8', '"keyword" needs a subcommand: info, add,'),
            (['alert', 'only'], 'de_DE.UTF-8', 'MESSAGE fehlt: qzkeywords alert TITLE MESSAGE'),
            (['keywords', '--all', '--visible'], 'C.UTF-8', 'cannot be given together with'),
            (['watch', 'x'], 'C.UTF-8', '"watch" takes no arguments'),
            (['help', 'lst'], 'C.UTF-8', 'did you mean "list"?'),
        ]
        for args, lang, expected in rows:
            with self.subTest(args=args, lang=lang):
                result = self.run_tool(*args, env={'LANG': lang})
                self.assertEqual(result.returncode, 2)
                self.assertIn(expected, result.stderr)
                self.assertEqual(result.stderr.count('\n'), 1, result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.home, 'Library')), 'a usage error wrote')

        # -- ends the options wherever it stands; help works as a command.
        result = self.run_tool('list', a, '--', dash)
        self.assertEqual((result.returncode, result.stdout), (0, dash + ': Odd\n'), result.stderr)
        result = self.run_tool('add', 'Odd', '--', '-dash.jpg')
        self.assertEqual(result.returncode, 0, result.stderr)
        for args, first in ((['help'], 'Tag files'), (['help', 'keyword', 'add'], 'Add a keyword'),
                            (['help', 'has'], 'Whether a file')):
            result = self.run_tool(*args)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(result.stdout.startswith(first), result.stdout)
        german = self.run_tool('help', 'has', env={'LANG': 'de_DE.UTF-8'}).stdout
        self.assertIn('Verwendung: qzkeywords has', german)
        self.assertIn('diese Hilfe zeigen', german)


class KeywordListFlags(Fixture):
    def test_the_flags_mean_what_they_say(self):
        run = self.run_tool
        self.assertEqual(run('keyword', 'add', 'Kept', '--no-deletable').returncode, 0)
        refused = run('keyword', 'remove', 'Kept')
        self.assertEqual(refused.returncode, 1)
        self.assertIn('not deletable', refused.stderr)
        self.assertIn('--force', refused.stderr)
        self.assertEqual(len(self.entries('Kept')), 1)
        self.assertEqual(run('keyword', 'remove', 'Kept', '--force').returncode, 0)
        self.assertEqual(self.entries('Kept'), [])

        before = self.prefs()
        empty = run('keyword', 'add', 'X', '')
        self.assertEqual(empty.returncode, 2)
        self.assertIn('album identifier is empty', empty.stderr)
        self.assertEqual(self.prefs(), before)

        out = os.path.join(self.root, 'none.png')
        missing = run('keyword', 'icon', 'Not-In-List', '--out', out)
        self.assertEqual(missing.returncode, 1)
        self.assertIn('"Not-In-List" is not in the keyword list', missing.stderr)
        self.assertFalse(os.path.exists(out))

    def test_a_given_localized_name_is_kept_in_every_locale(self):
        for lang in ('C.UTF-8', 'POSIX', 'ja_JP.UTF-8', 'de_DE.UTF-8', 'fr_FR.UTF-8'):
            with self.subTest(lang=lang):
                keyword = 'Strand' + re.sub(r'\W', '', lang)
                added = self.run_tool('keyword', 'add', keyword, '--localized', 'Plage' + keyword,
                                      env={'LANG': lang, 'LC_ALL': lang})
                self.assertEqual(added.returncode, 0, added.stderr)
                self.assertEqual(self.entries(keyword)[0]['Localized'], 'Plage' + keyword)
                info = self.run_tool('keyword', 'info', 'plage' + keyword.lower(),
                                     env={'LANG': lang, 'LC_ALL': lang})
                self.assertEqual(info.returncode, 0, info.stderr)


class ManualPage(Fixture):
    def test_watch_format_renders_as_written(self):
        text = subprocess.run(['man', '-l', os.path.join(SOURCE, 'tools/qzkeywords/qzkeywords.1')],
                              env={'MANWIDTH': '200', 'PATH': os.environ['PATH'], 'LANG': 'C.UTF-8'},
                              capture_output=True, text=True, check=True).stdout
        watch = text[text.index('       watch'):]
        watch = watch[:watch.index('\n\n', watch.index('interrupted'))]
        self.assertNotIn('\\', watch)
        self.assertRegex(watch, r'Added<TAB>keyword')
        self.assertIn('Reset', watch)


class Completion(Fixture):
    """Completion typed into a real interactive shell under tmux."""

    def setUp(self):
        if shutil.which('tmux') is None or shutil.which('zsh') is None:
            self.fail('tmux and zsh are needed: run scripts/install-deps.sh')
        self.socket = 'qzk-complete-%d' % os.getpid()
        self.bin = os.path.join(self.root, 'bin')
        os.makedirs(self.bin, exist_ok=True)
        link = os.path.join(self.bin, 'qzkeywords')
        if not os.path.exists(link):
            os.symlink(TOOL, link)
        self.canary = os.path.join(self.root, 'ran')
        for keyword in ('Summer 2024', 'Sunset', '$(touch %s)' % self.canary):
            added = self.run_tool('keyword', 'add', keyword)
            self.assertIn(added.returncode, (0, 3), added.stderr)  # 3: added by the other shell's test
            self.assertTrue(self.run_tool('keyword', 'info', keyword).returncode == 0)
        os.makedirs(os.path.join(self.photos, 'trip folder'), exist_ok=True)
        self.photo('my photo.jpg')

    def tearDown(self):
        subprocess.run(['tmux', '-L', self.socket, 'kill-server'], capture_output=True)

    def shell(self, argv, setup):
        env = self.env({'PATH': self.bin + ':' + os.environ['PATH'], 'TERM': 'xterm',
                        'PS1': '$ ', 'PROMPT': '$ ', 'HISTFILE': '/dev/null'})
        env.pop('TMUX', None)
        subprocess.run(['tmux', '-L', self.socket, '-f', '/dev/null', 'new-session', '-d', '-x', '200',
                        '-y', '50', '-c', self.photos, *argv], env=env, check=True)
        # The shell has run the setup once it prints the word (typed in two
        # halves, so that the echoed line does not show it), and then has
        # cleared the screen once only an empty prompt is left.
        self.type_line(setup + "; echo set''up-done")
        self.wait_for_screen(lambda rows: 'setup-done' in rows, 'the shell setup')
        self.type_line('clear')
        self.wait_for_screen(lambda rows: rows == ['$'], 'a cleared screen')

    def type_line(self, text):
        subprocess.run(['tmux', '-L', self.socket, 'send-keys', '-l', text], check=True)
        subprocess.run(['tmux', '-L', self.socket, 'send-keys', 'Enter'], check=True)

    def screen(self):
        """The pane's non-empty lines (tmux drops trailing spaces)."""
        shown = subprocess.run(['tmux', '-L', self.socket, 'capture-pane', '-p'],
                               capture_output=True, text=True, check=True).stdout
        return [row for row in shown.splitlines() if row.strip()]

    def wait_for_screen(self, shows, what, timeout=30):
        """Waits until shows(rows of the screen) holds; the rows."""
        deadline = time.monotonic() + timeout
        rows = self.screen()
        while not shows(rows):
            if time.monotonic() > deadline:
                self.fail('the screen never showed %s: %r' % (what, rows))
            time.sleep(0.05)
            rows = self.screen()
        return rows

    @staticmethod
    def prompt_line(rows):
        """The last line that starts with the prompt, without it."""
        prompts = [row for row in rows if row == '$' or row.startswith('$ ')]
        return prompts[-1][2:] if prompts else None

    def complete(self, text):
        """The line after typing text and Tab, then the line is cleared."""
        subprocess.run(['tmux', '-L', self.socket, 'send-keys', '-l', text], check=True)
        subprocess.run(['tmux', '-L', self.socket, 'send-keys', 'Tab'], check=True)
        # Done once the typed text has grown; a line that never grows (no
        # completion) is what it is after 10 s.
        deadline = time.monotonic() + 10
        line = self.prompt_line(self.screen())
        while time.monotonic() < deadline and not (
                line is not None and line.startswith(text) and len(line) > len(text)):
            time.sleep(0.05)
            line = self.prompt_line(self.screen())
        subprocess.run(['tmux', '-L', self.socket, 'send-keys', 'C-u'], check=True)
        self.wait_for_screen(lambda rows: self.prompt_line(rows) == '', 'the line cleared')
        return line if line is not None else ''


    def check_completions(self):
        rows = [
            ('qzkeywords add Sum', 'qzkeywords add Summer\\ 2024 '),
            ('qzkeywords add Summer\\ 2', 'qzkeywords add Summer\\ 2024 '),
            ('qzkeywords list my', 'qzkeywords list my\\ photo.jpg '),
            ('qzkeywords add Sunset my', 'qzkeywords add Sunset my\\ photo.jpg '),
            ('qzkeywords used tri', 'qzkeywords used trip\\ folder/'),
            ('qzkeywords lis', 'qzkeywords list '),
            ('qzkeywords keyword info Sum', 'qzkeywords keyword info Summer\\ 2024 '),
            ('qzkeywords ren', 'qzkeywords rename '),
            ('qzkeywords cop', 'qzkeywords copy '),
            ('qzkeywords merge -k Sum', 'qzkeywords merge -k Summer\\ 2024 '),
            ('qzkeywords merge --in', 'qzkeywords merge --into '),
            ('qzkeywords rename --files-o', 'qzkeywords rename --files-only '),
            ('qzkeywords copy --rep', 'qzkeywords copy --replace '),
            ('qzkeywords copy --fr', 'qzkeywords copy --from '),
            ('qzkeywords set --dry', 'qzkeywords set --dry-run '),
            ('qzkeywords add -k Sum', 'qzkeywords add -k Summer\\ 2024 '),
            ('qzkeywords list --nu', 'qzkeywords list --null '),
        ]
        for typed, expected in rows:
            with self.subTest(typed=typed):
                # (the pane shows no trailing space)
                self.assertEqual(self.complete(typed).rstrip(), expected.rstrip())
        # Nothing of the line or of the keyword list is run.
        self.complete('qzkeywords add $(touch %s)x' % self.canary)
        self.complete('qzkeywords list `touch %s`' % self.canary)
        self.complete('qzkeywords add \\$')
        time.sleep(0.5)
        self.assertFalse(os.path.exists(self.canary), 'completion ran text from the line')

    def test_bash(self):
        script = os.path.join(SOURCE, 'tools/qzkeywords/completion/qzkeywords.bash')
        self.shell(['bash', '--norc', '--noprofile', '-i'], 'source %s' % script)
        self.check_completions()

    def test_zsh(self):
        folder = os.path.join(SOURCE, 'tools/qzkeywords/completion')
        self.shell(['zsh', '-f', '-i'],
                   "PS1='$ '; fpath=(%s $fpath); autoload -Uz compinit; compinit -u -D; "
                   "zstyle ':completion:*' menu no; "
                   # zsh's own expand-or-complete would expand $(...) itself, before any
                   # completion function runs: this tests the completion alone.
                   "bindkey '^I' complete-word" % folder)
        self.check_completions()


if __name__ == '__main__':
    BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    TOOL = os.path.join(BUILD, 'bin/qzkeywords')
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
