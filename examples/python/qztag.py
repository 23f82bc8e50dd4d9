#!/usr/bin/env python3
"""A small host of the qzkeywords package: tags files, lists their
keywords and finds files by a query.

    qztag.py tag KEYWORD FILE...        add KEYWORD to each FILE
    qztag.py untag KEYWORD FILE...      remove it
    qztag.py list FILE...               each file's keywords
    qztag.py find QUERY FOLDER...       files whose keywords QUERY finds
    qztag.py used FOLDER...             keywords in use, most used first
"""
import sys

import qzkeywords


def main(argv):
    if len(argv) < 3 or argv[1] not in ("tag", "untag", "list", "find", "used"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    command, rest = argv[1], argv[2:]
    try:
        if command in ("tag", "untag"):
            keyword, files = rest[0], rest[1:]
            edit = qzkeywords.add if command == "tag" else qzkeywords.remove
            for path in files:
                result = edit(path, keyword)
                print(f"{path}: {'changed' if result.changed else 'unchanged'}")
        elif command == "list":
            for path in rest:
                print(f"{path}: {', '.join(qzkeywords.keywords(path))}")
        elif command == "find":
            # find() walks while we print; stopping early (head) stops the walk.
            for path in qzkeywords.find(rest[0], *rest[1:]):
                print(path)
        else:
            for keyword, count in qzkeywords.used(*rest).items():
                print(f"{count:6} {keyword}")
    except qzkeywords.QuerySyntax as error:
        print(f"{error.query}\n{' ' * len(error.query.encode()[:error.offset].decode())}^ "
              f"{error.message}", file=sys.stderr)
        return 2
    except qzkeywords.QZError as error:
        print(f"qztag: {error}", file=sys.stderr)
        return 4 if isinstance(error, qzkeywords.NoKit) else 3
    except BrokenPipeError:
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
