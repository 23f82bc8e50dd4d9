#!/usr/bin/python3
"""The reference of this build: Doxygen ran without a warning over the
public headers, every C call of them has a manual page, and the pages a
host developer starts from are there.

    reference_test.py BUILD_DIR SOURCE_DIR
"""
import os
import re
import sys
import unittest

BUILD = SOURCE = None

# The headers whose every declaration must be documented.
PUBLIC = ['kit', 'keyword_handler', 'interop', 'finder_comments', 'engine', 'platform/appkit',
          'platform/carbon', 'platform/corefoundation', 'platform/foundation']


def docs(*parts):
    return os.path.join(BUILD, 'docs', *parts)


class Reference(unittest.TestCase):
    def test_doxygen_ran_without_a_warning(self):
        log = docs('doxygen-warnings.log')
        self.assertTrue(os.path.exists(log), 'the reference was not built: ' + log)
        with open(log) as f:
            warnings = [line.replace(SOURCE + '/', '') for line in f if 'warning:' in line]
        self.assertEqual(warnings, [], '%d warnings:\n%s' % (len(warnings), ''.join(warnings)))

    def test_every_exported_c_function_has_a_manual_page(self):
        # The names as the headers declare them, read here without Doxygen.
        declared = set()
        pattern = re.compile(r'^(?:QZ_EXPORT|CF_EXPORT)\s+[^;(]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*\(',
                             re.M)
        for folder in PUBLIC:
            for name in os.listdir(os.path.join(SOURCE, folder)):
                if name.endswith('.h') and not name.endswith('_p.h'):
                    with open(os.path.join(SOURCE, folder, name)) as f:
                        declared.update(pattern.findall(f.read()))
        self.assertIn('AddKeywordToFile', declared)
        self.assertIn('QZStatusFromErrno', declared)
        man3 = docs('man', 'man3')
        missing = sorted(n for n in declared if not os.path.exists(os.path.join(man3, n + '.3')))
        self.assertEqual(missing, [], 'no manual page for: ' + ' '.join(missing))

    def test_the_pages_a_host_developer_starts_from(self):
        with open(docs('html', 'index.html')) as f:
            main = f.read()
        for text in ('find_package(QZKeywords', 'pkg-config', 'QZEngine_8h.html', 'errors.html'):
            self.assertTrue(text in main, text + ' is not on the main page')
        self.assertTrue(os.path.exists(docs('html', 'errors.html')))


if __name__ == '__main__':
    BUILD, SOURCE = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
