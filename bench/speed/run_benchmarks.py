#!/usr/bin/env python3
"""Side-by-side benchmarks of qzkeywords and the component against their
peers and against bare-C floors, in one run, on trees made for the run.

Every job is timed beside what it is compared with, the sides taking turns
in each repetition (interleaved, order rotated), and the table gives ratios
of medians, so that the load of a shared machine hits both sides alike. Peak
memory is each process's own maximum resident set (wait4); system calls per
file come from `strace -f -c`, the count of an empty run taken off.

Run through bench/run-benchmarks.sh; see bench/README.md.
"""

import argparse
import json
import os
import plistlib
import shutil
import statistics
import subprocess
import sys
import tempfile

SIZES = {"1k": 1_000, "10k": 10_000, "100k": 100_000, "1M": 1_000_000}
KEYWORD_ATTRIBUTE = "user.QZKeywords"
TAGGED_VALUE = b"Beach;Sun;"
PREFS = "Library/Preferences/com.qz.Tessaly.keywords.plist"


class BenchError(Exception):
    pass


def fail(message):
    raise BenchError(message)


# --- Running and timing --------------------------------------------------------


class Runner:
    def __init__(self, env, work, launcher):
        self.env = env
        self.work = work
        self.launcher = launcher

    def run(self, argv, stdout=subprocess.DEVNULL, ok=(0,), what=None):
        """Runs argv to its end through the launcher, which times it and
        takes its peak memory apart from this driver's: (wall seconds, peak
        resident KiB)."""
        err_path = os.path.join(self.work, "last-stderr")
        result_path = os.path.join(self.work, "last-result")
        with open(err_path, "wb") as err:
            launched = subprocess.run([self.launcher, result_path] + argv, stdout=stdout,
                                      stderr=err, env=self.env)
        with open(err_path, "rb") as err:
            text = err.read().decode(errors="replace")[-2000:]
        if launched.returncode != 0:
            fail(f"{what or argv[0]} could not be run: {' '.join(argv)}\n{text}")
        with open(result_path) as result:
            wall, peak, code = result.read().split()
        if ok is not None and int(code) not in ok:
            fail(f"{what or argv[0]} exited {code}: {' '.join(argv)}\n{text}")
        return float(wall), int(peak)

    def output(self, argv, ok=(0,)):
        result = subprocess.run(argv, env=self.env, capture_output=True)
        if ok is not None and result.returncode not in ok:
            fail(f"{' '.join(argv)} exited {result.returncode}: "
                 f"{result.stderr.decode(errors='replace')[-2000:]}")
        return result.stdout


class Side:
    """One side of a comparison: a command, what to do untimed before each
    run (put the tree back), and which exit statuses count as done."""

    def __init__(self, name, argv, before=None, ok=(0,), reps=None):
        self.name = name
        self.argv = argv
        self.before = before
        self.ok = ok
        self.reps = reps
        self.walls = []
        self.rss = []

    @property
    def wall(self):
        return statistics.median(self.walls)

    @property
    def peak_kib(self):
        return statistics.median(self.rss)


def interleaved(runner, sides, reps, warm=True):
    """Runs every side reps times, taking turns, after one untimed warm-up
    run each (warm cache, and a check that each side does its job)."""
    if warm:
        for side in sides:
            if side.before:
                side.before()
            runner.run(side.argv, ok=side.ok, what=side.name)
    for rep in range(reps):
        shift = rep % len(sides)
        for side in sides[shift:] + sides[:shift]:
            if side.reps is not None and rep >= side.reps:
                continue
            if side.before:
                side.before()
            wall, rss = runner.run(side.argv, ok=side.ok, what=side.name)
            side.walls.append(wall)
            side.rss.append(rss)
    return sides


def syscalls(runner, argv, out_name):
    """Counts of each system call of argv and its children (strace -f -c)."""
    out = os.path.join(runner.work, out_name)
    runner.run(["strace", "-f", "-c", "-o", out] + argv, ok=None)
    counts = {}
    with open(out) as summary:
        for line in summary:
            fields = line.split()
            if len(fields) in (5, 6) and fields[-1] != "total" and fields[3].isdigit():
                counts[fields[-1]] = int(fields[3])
    if not counts:
        fail(f"strace counted nothing for {' '.join(argv)}")
    return counts


# --- The table -----------------------------------------------------------------


class Table:
    def __init__(self):
        self.rows = []

    def add(self, job, figure, detail=""):
        self.rows.append((job, figure, detail))
        print(f"  {job}: {figure}  {detail}", file=sys.stderr, flush=True)

    def ratio(self, job, ours, theirs):
        self.add(job, f"{ours.wall / theirs.wall:.3g}×",
                 f"({ours.name} {fmt_time(ours.wall)} ÷ {theirs.name} {fmt_time(theirs.wall)}, "
                 f"medians of {len(ours.walls)}/{len(theirs.walls)})")

    def markdown(self):
        lines = ["| job | figure | measured |", "|---|---|---|"]
        for job, figure, detail in self.rows:
            lines.append(f"| {job} | {figure} | {detail} |")
        return "\n".join(lines)


def fmt_time(seconds):
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.0f} µs"


def fmt_kib(kib):
    return f"{kib / 1024:.1f} MB"


# --- Trees and files -----------------------------------------------------------


def expected_matches(files):
    return (files + 99) // 100


def check_value(path, want, who):
    try:
        got = os.getxattr(path, KEYWORD_ATTRIBUTE, follow_symlinks=False)
    except OSError as error:
        got = f"<{error.strerror}>".encode()
    if got != want:
        fail(f"{who} left {path} with {got!r}, not {want!r}")


def make_keyword_list(home, entries):
    """The keyword list of the home: entries entries of the project's format."""
    keywords = []
    for i in range(entries):
        keywords.append({
            "Keyword": f"Keyword {i}",
            "AlbumID": f"qz.album.{i}",
            "Deletable": True,
            "Visible": i % 3 != 0,
            "Markable": True,
            "Localized": f"Keyword {i}",
        })
    path = os.path.join(home, PREFS)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        plistlib.dump({"CustomKeywords": keywords}, out, fmt=plistlib.FMT_XML)
    return path


def make_jpegs(runner, folder, count):
    seed = os.path.join(runner.work, "seed.jpg")
    runner.run(["convert", "-size", "64x48", "gradient:red-blue", "-quality", "85", seed])
    for i in range(count):
        sub = os.path.join(folder, f"d{i % 10}")
        os.makedirs(sub, exist_ok=True)
        shutil.copyfile(seed, os.path.join(sub, f"i{i:05d}.jpg"))


def remove_tree(path):
    if os.path.exists(path):
        subprocess.run(["rm", "-rf", "--", path], check=False)


# --- The benchmark -------------------------------------------------------------


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.source = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
        self.bin = os.path.join(self.build, "bin")
        self.table = Table()
        self.tag_rss = {}

    def tool(self, name):
        path = os.path.join(self.bin, name)
        if not os.access(path, os.X_OK):
            fail(f"no {path}: build {self.build} with the benchmarks first")
        return path

    def setup(self, work):
        for need in ("strace", "setfattr", "getfattr", "exiftool", "convert", "plistutil", "xargs"):
            if shutil.which(need) is None:
                fail(f"{need} is needed (scripts/install-deps.sh installs it)")
        self.qz = self.tool("qzkeywords")
        self.walk = self.tool("qz_floor_walk")
        self.tag = self.tool("qz_floor_tag")
        self.tree = self.tool("qz_bench_tree")
        self.hello = self.tool("qz_bench_hello")
        self.handler_bench = self.tool("handler_bench")
        launcher = self.tool("qz_bench_run")
        root = os.path.join(self.build, "root")
        if not os.path.isdir(root):
            fail(f"no staged kit under {root}")
        home = os.path.join(work, "home")
        run = os.path.join(work, "run")
        tmp = os.path.join(work, "tmp")
        for folder in (home, tmp):
            os.makedirs(folder)
        os.mkdir(run, 0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("LC_", "LANGUAGE", "DBUS_", "QZ_"))}
        env.update({
            "HOME": home,
            "QZKEYWORDS_ROOT": root,
            "TMPDIR": tmp,
            "XDG_RUNTIME_DIR": run,
            # No session bus: nothing of the run can reach the user's.
            "DBUS_SESSION_BUS_ADDRESS": f"unix:path={work}/no-bus",
            "LC_ALL": "C.UTF-8",
        })
        self.home = home
        self.runner = Runner(env, work, launcher)
        probe = os.path.join(work, "probe")
        open(probe, "w").close()
        try:
            os.setxattr(probe, "user.qzbench", b"1")
        except OSError as error:
            fail(f"{work} keeps no user extended attributes ({error.strerror}): "
                 "use --work-dir on a file system that does")

    # Start-up and list reads -------------------------------------------------

    def startup(self):
        r = self.runner
        print("start-up and list reads", file=sys.stderr)
        tagged = os.path.join(r.work, "tagged.jpg")
        open(tagged, "w").close()
        os.setxattr(tagged, KEYWORD_ATTRIBUTE, TAGGED_VALUE)
        if r.output([self.qz, "list", tagged]) != b"Beach\nSun\n":
            fail("qzkeywords list does not print the file's keywords")
        prefs = make_keyword_list(self.home, 1000)
        with open(prefs, "rb") as f:
            before = f.read()
        shown = r.output([self.qz, "keywords"]).count(b"\n")
        if shown < 600:
            fail(f"qzkeywords keywords shows {shown} keywords of a 1,000-entry list")
        list_, getfattr, hello, keywords, plistutil = interleaved(r, [
            Side("list", [self.qz, "list", tagged]),
            Side("getfattr", ["getfattr", "-n", KEYWORD_ATTRIBUTE, tagged]),
            Side("hello", [self.hello]),
            Side("keywords", [self.qz, "keywords"]),
            Side("plistutil", ["plistutil", "-i", prefs]),
        ], self.args.startup_reps)
        with open(prefs, "rb") as f:
            if f.read() != before:
                fail("qzkeywords keywords changed the keyword list")
        self.table.ratio("`list FILE`, start to exit, ÷ `getfattr -n user.QZKeywords FILE`",
                         list_, getfattr)
        self.table.ratio("C++ hello world ÷ `getfattr -n`", hello, getfattr)
        self.table.ratio("`keywords`, 1,000-entry list, ÷ `plistutil -i FILE`", keywords,
                         plistutil)

    def list_queries(self):
        print("list queries (handler_bench)", file=sys.stderr)
        folder = os.path.join(self.runner.work, "handler")
        os.mkdir(folder)
        env = dict(self.runner.env, QZ_BENCH_DIR=folder)
        argv = [self.handler_bench,
                "--benchmark_filter=^BM_(IsKeywordPresent|VisibleKeywords|ParseFloor_libplist)/1000$",
                f"--benchmark_repetitions={self.args.reps}",
                "--benchmark_enable_random_interleaving=true",
                "--benchmark_format=json"]
        if self.args.smoke:
            argv.append("--benchmark_min_time=0.01")
        result = subprocess.run(argv, env=env, capture_output=True)
        if result.returncode != 0:
            fail(f"handler_bench exited {result.returncode}: {result.stderr.decode()[-2000:]}")
        times = {}
        for entry in json.loads(result.stdout)["benchmarks"]:
            if entry.get("error_occurred"):
                fail(f"handler_bench: {entry['name']}: {entry.get('error_message')}")
            if entry.get("run_type", "iteration") == "iteration":
                times.setdefault(entry["run_name"], []).append(entry["real_time"])
        medians = {name: statistics.median(values) for name, values in times.items()}
        floor = medians.get("BM_ParseFloor_libplist/1000")
        for name, label in (("BM_IsKeywordPresent/1000", "`isKeywordPresent`"),
                            ("BM_VisibleKeywords/1000", "`visibleKeywords`")):
            if floor is None or name not in medians:
                fail(f"handler_bench gave no {name} beside the libplist parse")
            self.table.add(f"{label}, 1,000 entries, ÷ the libplist parse alone",
                           f"{medians[name] / floor:.3g}×",
                           f"({medians[name] / 1e3:.0f} µs ÷ {floor / 1e3:.0f} µs, "
                           f"medians of {len(times[name])}, interleaved)")

    # Tagging -----------------------------------------------------------------

    def exiftool(self):
        r = self.runner
        count = self.args.jpegs
        print(f"tagging {count} JPEGs beside exiftool", file=sys.stderr)
        pristine = os.path.join(r.work, "jpegs-pristine")
        folder = os.path.join(r.work, "jpegs")
        make_jpegs(r, pristine, count)

        def restore():
            remove_tree(folder)
            shutil.copytree(pristine, folder)

        first = os.path.join(folder, "d0", "i00000.jpg")
        sides = [
            Side("add -r", [self.qz, "add", "-r", "K", folder], before=restore),
            Side("exiftool", ["exiftool", "-q", "-r", "-overwrite_original",
                              "-XMP-dc:Subject+=K", folder], before=restore,
                 reps=min(self.args.reps, 3)),
        ]
        # Each side, once, does the job.
        restore()
        r.run(sides[0].argv, what="add -r")
        check_value(first, b"K;", "add -r")
        restore()
        r.run(sides[1].argv, what="exiftool")
        with open(first, "rb") as f:
            if b"<rdf:li>K</rdf:li>" not in f.read():
                fail("exiftool wrote no dc:subject K")
        ours, theirs = interleaved(r, sides, self.args.reps, warm=False)
        remove_tree(folder)
        remove_tree(pristine)
        self.table.add(f"`add -r K`, {count} small JPEGs, ÷ `exiftool -XMP-dc:Subject+=K` on them",
                       f"{ours.wall / theirs.wall:.3g}×",
                       f"(per file {fmt_time(ours.wall / count)} ÷ {fmt_time(theirs.wall / count)}, "
                       f"medians of {len(ours.walls)}/{len(theirs.walls)})")

    # Keywords of one file -------------------------------------------------

    def many_keywords(self):
        """import -n and sync -n of one PNG whose XMP holds few and eight
        times as many keywords: linear work gives a ratio near 8 (the
        start-up of the tool, the same on both sides, pulls it under)."""
        r = self.runner
        small, large = self.args.keywords, self.args.keywords * 8
        print(f"one PNG with {small:,} and {large:,} XMP keywords", file=sys.stderr)
        seed = os.path.join(r.work, "keywords-seed.png")
        r.run(["convert", "-size", "64x48", "gradient:red-blue", seed])
        images = {}
        for count in (small, large):
            packet = os.path.join(r.work, f"keywords-{count}.xmp")
            items = "".join(f"<rdf:li>Zürich {i:07d}</rdf:li>" for i in range(count))
            with open(packet, "w", encoding="utf-8") as out:
                out.write('<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>'
                          '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf='
                          '"http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description '
                          'rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/">'
                          f"<dc:subject><rdf:Bag>{items}</rdf:Bag></dc:subject>"
                          '</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end="w"?>')
            image = os.path.join(r.work, f"keywords-{count}.png")
            shutil.copyfile(seed, image)
            r.output(["exiftool", "-q", "-q", "-overwrite_original", f"-xmp<={packet}", image])
            os.remove(packet)
            # The side does its job: every keyword would be added.
            report = json.loads(r.output([self.qz, "--json", "import", "-n", image]))
            added = report["files"][0].get("attribute", {}).get("added", [])
            if len(added) != count:
                fail(f"import -n found {len(added)} of the {count} keywords of {image}")
            images[count] = image
        for name, argv in (("import -n", ["import", "-n"]),
                           ("sync -n", ["sync", "-n", "--places", "xmp,iptc,xdg"])):
            few = Side(f"{small:,}", [self.qz, "-q"] + argv + [images[small]])
            many = Side(f"{large:,}", [self.qz, "-q"] + argv + [images[large]])
            many, few = interleaved(r, [many, few], self.args.reps)
            self.table.add(f"`{name}` of one PNG, {large:,} ÷ {small:,} XMP keywords (8 is linear)",
                           f"{many.wall / few.wall:.3g}×",
                           f"({fmt_time(many.wall)} ÷ {fmt_time(few.wall)}, "
                           f"medians of {len(many.walls)}/{len(few.walls)}; "
                           f"peak {fmt_kib(many.peak_kib)} ÷ {fmt_kib(few.peak_kib)})")
        for image in images.values():
            os.remove(image)
        os.remove(seed)

    def tagging(self, tree, files, label):
        r = self.runner
        print(f"tagging {label} files", file=sys.stderr)

        def reset():
            r.run([self.tree, "reset", tree], what="tree reset")

        sample_plain = os.path.join(tree, "d0000", "f0000001")
        sample_tagged = os.path.join(tree, "d0000", "f0000000")
        sides = [
            Side("add -r", [self.qz, "add", "-r", "K", tree], before=reset),
            Side("setfattr", ["sh", "-c", 'find "$1" -type f -print0 | '
                              'xargs -0 setfattr -n user.QZKeywords -v "$2"', "sh", tree, "K;"],
                 before=reset),
            Side("floor 1 thread", [self.tag, "-j1", "K", tree], before=reset),
            Side(f"floor {os.cpu_count()} threads", [self.tag, "K", tree], before=reset),
        ]
        # Each side, once, does the job.
        for side in sides:
            reset()
            r.run(side.argv, ok=side.ok, what=side.name)
            check_value(sample_plain, b"K;", side.name)
            if side.name != "setfattr":
                check_value(sample_tagged, TAGGED_VALUE + b"K;", side.name)
        qz, setfattr, floor1, floorn = interleaved(r, sides, self.args.reps, warm=False)
        reset()
        self.tag_rss[files] = qz.peak_kib
        job = f"`add -r K DIR`, {label} files"
        self.table.ratio(f"{job}, ÷ `setfattr` (xargs)", qz, setfattr)
        self.table.ratio(f"designed calls in bare C, 1 thread, {label}, ÷ `setfattr`", floor1,
                         setfattr)
        self.table.ratio(f"designed calls in bare C, {os.cpu_count()} threads, {label}, "
                         "÷ `setfattr`", floorn, setfattr)
        self.table.ratio(f"{job}, ÷ the designed calls on all cores", qz, floorn)
        self.table.add(f"peak memory of `add -r`, {label} files", fmt_kib(qz.peak_kib),
                       f"(median of {len(qz.rss)})")

    def tagging_syscalls(self, tree, files, label):
        r = self.runner
        print(f"system calls of tagging {label} files", file=sys.stderr)
        empty = os.path.join(r.work, "empty")
        os.makedirs(empty, exist_ok=True)
        rows = [("add -r", [self.qz, "add", "-r", "K"]),
                ("designed calls (floor, 1 thread)", [self.tag, "-j1", "K"]),
                ("setfattr (xargs)", ["sh", "-c", 'find "$1" -type f -print0 | '
                                      'xargs -0 -r setfattr -n user.QZKeywords -v K\\;', "sh"])]
        for name, argv in rows:
            r.run([self.tree, "reset", tree])
            full = syscalls(r, argv + [tree], "strace-tree")
            base = syscalls(r, argv + [empty], "strace-empty")
            per_file = {call: (n - base.get(call, 0)) / files for call, n in full.items()}
            total = sum(per_file.values())
            top = sorted(((n, call) for call, n in per_file.items() if n >= 0.05), reverse=True)
            detail = ", ".join(f"{call} {n:.2f}" for n, call in top)
            self.table.add(f"system calls per file when tagging, {name}, {label} files",
                           f"{total:.1f}", f"({detail})")
        r.run([self.tree, "reset", tree])

    # Search ------------------------------------------------------------------

    def search(self, tree, files, label):
        r = self.runner
        print(f"search over {label} files", file=sys.stderr)
        want = expected_matches(files)
        for name, argv in (("find", [self.qz, "find", "beach", tree]),
                           ("bare walk", [self.walk, "beach", tree])):
            found = r.output(argv).count(b"\n")
            if found != want:
                fail(f"{name} found {found} files of {want}")
        find, walk, getfattr = interleaved(r, [
            Side("find", [self.qz, "find", "beach", tree]),
            Side("bare walk", [self.walk, "beach", tree]),
            Side("getfattr -R", ["getfattr", "-R", "-n", KEYWORD_ATTRIBUTE, tree], ok=None,
                 reps=min(self.args.reps, 3) if files >= 1_000_000 else None),
        ], self.args.reps)
        self.table.ratio(f"`find`, {label} files, ÷ the bare parallel walk", find, walk)
        self.table.ratio(f"`find`, {label} files, ÷ `getfattr -R`", find, getfattr)
        self.table.add(f"peak memory of `find`, {label} files, ÷ the bare walk's",
                       f"{find.peak_kib / walk.peak_kib:.3g}×",
                       f"({fmt_kib(find.peak_kib)} ÷ {fmt_kib(walk.peak_kib)})")

    # The run -----------------------------------------------------------------

    def run(self):
        base = self.args.work_dir or self.build
        work = tempfile.mkdtemp(prefix="qz-bench-", dir=base)
        try:
            self.setup(work)
            self.header()
            self.startup()
            self.list_queries()
            self.exiftool()
            self.many_keywords()
            sizes = sorted({SIZES[s] for s in self.args.sizes})
            labels = {v: k for k, v in SIZES.items()}
            for files in sizes:
                label = labels[files]
                tree = os.path.join(work, f"tree-{label}")
                print(f"making {label} files", file=sys.stderr)
                self.runner.run([self.tree, "make", tree, str(files)], what="tree make")
                self.runner.run([self.walk, "beach", tree])  # warm the cache
                if files <= self.args.tag_max:
                    self.tagging(tree, files, label)
                    if files == sizes[0]:
                        self.tagging_syscalls(tree, files, label)
                self.search(tree, files, label)
                remove_tree(tree)
            tagged = sorted(self.tag_rss)
            if len(tagged) >= 2:
                small, large = tagged[-2], tagged[-1]
                per_file = (self.tag_rss[large] - self.tag_rss[small]) * 1024 / (large - small)
                self.table.add(f"peak memory of `add -r`, ({labels[large]} − {labels[small]} files)"
                               f" ÷ {large - small:,}", f"{per_file:.0f} B per file",
                               f"({fmt_kib(self.tag_rss[large])} − {fmt_kib(self.tag_rss[small])})")
        finally:
            if self.args.keep:
                print(f"kept {work}", file=sys.stderr)
            else:
                remove_tree(work)
        print(self.table.markdown())
        if self.args.out:
            with open(self.args.out, "w") as out:
                out.write(self.heading + "\n\n" + self.table.markdown() + "\n")

    def header(self):
        build_type = "?"
        source = self.source
        try:
            with open(os.path.join(self.build, "CMakeCache.txt")) as cache:
                for line in cache:
                    if line.startswith("CMAKE_BUILD_TYPE:"):
                        build_type = line.split("=", 1)[1].strip()
                    elif line.startswith("CMAKE_HOME_DIRECTORY:"):
                        source = line.split("=", 1)[1].strip()
        except OSError:
            pass
        # The commit of the sources the build was made from (as they are now).
        git = ["git", "-C", source]
        commit = subprocess.run(git + ["rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True).stdout.strip() or "?"
        if subprocess.run(git + ["status", "--porcelain", "--untracked-files=no"],
                          capture_output=True, text=True).stdout.strip():
            commit += " with changes"
        load = " ".join(f"{x:.1f}" for x in os.getloadavg())
        self.heading = (f"qzkeywords benchmarks: commit {commit}, {build_type} build, "
                        f"{os.cpu_count()} cores, load {load}, repetitions {self.args.reps}, "
                        f"sizes {','.join(self.args.sizes)}")
        print(self.heading)
        if build_type != "Release":
            print("note: not a Release build; the figures are not the project's", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", help="the build tree (Release, with the benchmarks)")
    parser.add_argument("--sizes", default="10k",
                        help="comma-separated tree sizes of 1k, 10k, 100k, 1M (default 10k)")
    parser.add_argument("--full", action="store_true", help="the sizes 10k,100k,1M")
    parser.add_argument("--reps", type=int, default=5, help="timed runs of each side (default 5)")
    parser.add_argument("--startup-reps", type=int, default=31,
                        help="timed runs of each start-up side (default 31)")
    parser.add_argument("--jpegs", type=int, default=1000,
                        help="small JPEGs for the exiftool row (default 1000)")
    parser.add_argument("--keywords", type=int, default=8000,
                        help="XMP keywords of the smaller PNG of the keyword rows; the larger "
                             "holds 8 times as many (default 8000)")
    parser.add_argument("--tag-max", type=int, default=100_000,
                        help="largest tree that is tagged (default 100000)")
    parser.add_argument("--work-dir", help="where the temporary folder goes (default: the build)")
    parser.add_argument("--out", help="also write the table to this file")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("--smoke", action="store_true",
                        help="the smallest run: 1k files, one repetition (checks, not figures)")
    args = parser.parse_args()
    if args.smoke:
        args.sizes, args.reps, args.startup_reps, args.jpegs = "1k", 1, 3, 10
        args.keywords = 1000
    if args.full:
        args.sizes = "10k,100k,1M"
    args.sizes = [s.strip() for s in args.sizes.split(",") if s.strip()]
    for size in args.sizes:
        if size not in SIZES:
            parser.error(f"unknown size {size} (1k, 10k, 100k, 1M)")
    if args.reps < 1 or args.startup_reps < 1 or args.jpegs < 1:
        parser.error("repetitions and JPEGs must be at least 1")
    try:
        Bench(args).run()
    except BenchError as error:
        print(f"run-benchmarks: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
