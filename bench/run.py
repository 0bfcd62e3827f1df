#!/usr/bin/env python3
"""Runs twinsift-cli and the peers on each tree and prints a table.

Per tool and tree: median wall time, median CPU time (user + system, all
threads), peak resident memory (ru_maxrss), bytes read, and whether the tool
found the same duplicate files as twinsift-cli.

With --cold (root only) every run starts from an empty page cache: the
tools take turns, one run each per round, the caches dropped before each.
With --memory, twinsift-cli's peak memory per file with the content check
alone and with the name check too. With --growth, the search over synthetic
trees of 100,000 to 10,000,000 files held in memory (bench/growth.cpp): how
time and peak memory per file grow with the tree.
With --store, a second search with the store of what was read (warm, and
with --cold from an empty page cache) against the first, against a search
without the store and against the best peer; with --store-size, the store's
size per file after one search of the million-file tree.

Every other mode runs twinsift-cli with --cache=no: a search as it is without
the store, reading what it compares.

Bytes read is rchar from /proc/PID/io: the bytes that read()/pread() calls
delivered, whether from the page cache or the disk. With a warm cache it is
the measure of how much of the files a tool reads; read_bytes (what the
kernel fetched from the device) is near 0 then and is shown only for
reference. Both are taken from the finished process before it is reaped
(bench/measure.c).
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TREES = {
    # name: (approximate bytes needed full, quick)
    "big": (12 * 256 << 20, 12 * 16 << 20),
    "photos": (2_000_000_000, 200_000_000),
    "source": (2_500_000_000, 250_000_000),
    "small": (4_500_000_000, 450_000_000),
    "middle": (900_000_000, 90_000_000),
    "collide": (360_000_000, 36_000_000),
    # The first files of the source tree, for runs through --fuse.
    "source1500": (20_000_000, 20_000_000),
    "source20000": (250_000_000, 250_000_000),
}
# Trees made by gentree with more arguments than their kind.
TREE_ARGS = {"source1500": ["source", "--files", "1500"], "source20000": ["source", "--files", "20000"]}
# The npm tree is not generated: three projects' packages, installed from the
# npm registry (no install scripts run), which share many packages and
# versions as projects side by side do (about 21,000 files, 330 MB).
TREES["npm"] = (400_000_000, 400_000_000)
NPM_PROJECTS = {
    "a": ["express", "lodash", "react", "react-dom", "webpack", "typescript", "eslint"],
    "b": ["express@4", "lodash", "react@18", "react-dom@18", "webpack@5.90", "typescript@5.4", "@babel/core", "jest"],
    "c": ["vue", "vite", "rollup", "eslint@8", "prettier", "axios", "moment"],
}


def npm_tree(tree):
    for project, packages in NPM_PROJECTS.items():
        folder = os.path.join(tree, project)
        os.makedirs(folder)
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--ignore-scripts", "--silent"] + packages,
                       cwd=folder, check=True)


def measure(argv, stdout_path, cwd):
    out = subprocess.run([MEASURE, stdout_path] + argv, cwd=cwd, check=True, capture_output=True, text=True).stdout.split()
    return {
        "wall": float(out[0]),
        "cpu": float(out[1]),
        "rss": int(out[2]),
        "rchar": int(out[3]),
        "read_bytes": int(out[4]),
        "status": int(out[5]),
        "sys": float(out[6]),
    }


def blank_line_groups(path, root_prefix=""):
    groups, cur = [], []
    with open(path, "rb") as f:
        for line in f.read().split(b"\n"):
            if line:
                cur.append(os.path.join(root_prefix, line.decode("utf-8", "surrogateescape")))
            elif cur:
                groups.append(cur)
                cur = []
    if cur:
        groups.append(cur)
    return groups


def rdfind_groups(path, cwd):
    by_id = {}
    with open(path, "rb") as f:
        for line in f:
            if line.startswith(b"#"):
                continue
            parts = line.rstrip(b"\n").split(b" ", 7)
            if len(parts) < 8:
                continue
            by_id.setdefault(abs(int(parts[1])), []).append(os.path.join(cwd, parts[7].decode("utf-8", "surrogateescape")))
    return list(by_id.values())


def tools(cli, tree, out):
    # (name, argv, output file, parser). Content duplicates only, recursive,
    # empty files left out (twinsift's default), nothing removed.
    return [
        ("twinsift", [cli, "--quiet", "--no-names", "--cache=no", tree], out, lambda: blank_line_groups(out)),
        ("jdupes", ["jdupes", "-r", "-q", tree], out, lambda: blank_line_groups(out)),
        ("rdfind", ["rdfind", "-outputname", out + ".rdfind", tree], out, lambda: rdfind_groups(out + ".rdfind", os.path.dirname(tree))),
        ("fdupes", ["fdupes", "-r", "-q", "-n", tree], out, lambda: blank_line_groups(out)),
        ("rmlint", ["rmlint", "-T", "df", "-o", "fdupes:" + out + ".rmlint", tree], out, lambda: blank_line_groups(out + ".rmlint")),
    ]


def canonical(groups, cwd):
    """Groups as sets of (device, inode): a file reached by two hard-linked
    names counts once, so tools that list both names still compare."""
    files, sets = set(), set()
    names = 0
    for g in groups:
        ids = set()
        for p in g:
            p = os.path.join(cwd, p)
            st = os.lstat(p)
            ids.add((st.st_dev, st.st_ino))
            names += 1
        if len(ids) >= 2:
            sets.add(frozenset(ids))
            files |= ids
    return sets, names


def fmt_bytes(n):
    if n >= 1e9:
        return f"{n / 1e9:.2f} GB"
    if n >= 1e6:
        return f"{n / 1e6:.1f} MB"
    return f"{n / 1e3:.0f} kB"


def ensure_tree(args, base, name):
    tree = os.path.join(base, name)
    done = tree + ".done"
    if not os.path.exists(done):
        need = TREES[name][1 if args.quick else 0]
        free = shutil.disk_usage(base).free
        if free < need * 1.3:
            sys.exit(f"not enough disk for the {name} tree: {fmt_bytes(free)} free, about {fmt_bytes(need)} needed")
        shutil.rmtree(tree, ignore_errors=True)
        print(f"generating {tree} ...", file=sys.stderr)
        if name == "npm":
            npm_tree(tree)
        else:
            kind = TREE_ARGS.get(name, [name])
            subprocess.run([args.gentree, kind[0], tree] + kind[1:] + (["--quick"] if args.quick else []), check=True)
        open(done, "w").close()
    return tree


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


IO_URING_SWITCH = "/proc/sys/kernel/io_uring_disabled"


def bytes_without_io_uring(entries, out, scratch, measured):
    """twinsift reads its blocks in batches through io_uring, which rchar
    does not count; one more run with io_uring turned off (root only) reads
    the same blocks through read calls, which it does."""
    if os.geteuid() != 0 or not os.path.exists(IO_URING_SWITCH):
        return measured
    argv = next(t[1] for t in entries if t[0] == "twinsift")
    with open(IO_URING_SWITCH) as f:
        before = f.read().strip()
    try:
        with open(IO_URING_SWITCH, "w") as f:
            f.write("2\n")
        return measure(argv, out, scratch)["rchar"]
    finally:
        with open(IO_URING_SWITCH, "w") as f:
            f.write(before + "\n")


def compare(args, base, scratch, runs, cold):
    """The table of twinsift against its peers, warm or cold."""
    cli = os.path.abspath(args.cli)
    wanted_tools = args.tools.split(",")
    if cold:
        report = [f"Cold page cache: {runs} rounds, in each every tool runs once in turn after `echo 3 > /proc/sys/vm/drop_caches`; medians. `bench/run.sh --cold{' --quick' if args.quick else ''}`.", ""]
    else:
        report = [f"Warm page cache, median of {runs} runs after one warm-up run (one run for a tool whose warm-up took over {args.slow:.0f} s); `bench/run.sh{' --quick' if args.quick else ''}`.", ""]
    for name in args.trees.split(","):
        tree = ensure_tree(args, base, name)
        out = os.path.join(scratch, "out.txt")
        entries = [t for t in tools(cli, tree, out) if t[0] in wanted_tools and shutil.which(t[1][0]) is not None]
        samples, dupsets = {t[0]: [] for t in entries}, {}
        if cold:
            for round_no in range(runs):
                for tool, argv, _, parse in entries:
                    print(f"{name}: {tool}, cold round {round_no + 1}", file=sys.stderr)
                    drop_caches()
                    samples[tool].append(measure(argv, out, scratch))
                    dupsets[tool] = canonical(parse(), base)
        else:
            for tool, argv, _, parse in entries:
                print(f"{name}: {tool}", file=sys.stderr)
                warm = measure(argv, out, scratch)  # warm-up: fills the page cache
                # A tool that takes minutes per run is measured once more only.
                samples[tool] = [measure(argv, out, scratch) for _ in range(runs if warm["wall"] < args.slow else 1)]
                dupsets[tool] = canonical(parse(), base)
        results = {}
        for tool, taken in samples.items():
            results[tool] = {k: statistics.median(s[k] for s in taken) for k in ("wall", "cpu", "rss", "rchar", "read_bytes")}
            results[tool]["status"] = max(s["status"] for s in taken)
        if "twinsift" in results:
            results["twinsift"]["rchar"] = bytes_without_io_uring(entries, out, scratch, results["twinsift"]["rchar"])
        peers = [t for t in results if t != "twinsift"]
        report.append(f"**{name}** (`{os.path.relpath(tree, base)}`)")
        report.append("")
        report.append("| tool | wall | CPU | peak memory | bytes read (rchar) | from disk | wall / best peer | read / least peer | memory / leanest peer | duplicate sets | same as twinsift |")
        report.append("|---|---|---|---|---|---|---|---|---|---|---|")
        best = {k: min((results[p][k] for p in peers), default=None) for k in ("wall", "rchar", "rss")}
        ref = dupsets.get("twinsift", (set(), 0))[0]
        for tool, r in results.items():
            ratio = lambda k: f"{r[k] / best[k]:.2f}" if best[k] else "-"
            sets, names = dupsets[tool]
            same = "yes" if sets == ref else f"no ({len(sets - ref)} only here, {len(ref - sets)} missing)"
            report.append(
                f"| {tool} | {r['wall']:.2f} s | {r['cpu']:.2f} s | {r['rss'] / 2**20:.1f} MiB | {fmt_bytes(r['rchar'])} | "
                f"{fmt_bytes(r['read_bytes'])} | {ratio('wall')} | {ratio('rchar')} | {ratio('rss')} | {len(sets)} ({names} names) | {same} |")
        report.append("")
        print("\n".join(report[-len(results) - 5:]), file=sys.stderr)
    return report


def strace_counts(argv, out, scratch):
    """Calls and failing calls per system call of one run, from strace -f -c."""
    summary = os.path.join(scratch, "strace.txt")
    with open(out, "wb") as sink:
        subprocess.run(["strace", "-f", "-c", "-o", summary] + argv, cwd=scratch, stdout=sink,
                       stderr=subprocess.DEVNULL, check=False)
    counts = {}
    with open(summary) as f:
        for line in f:
            parts = line.split()
            if len(parts) not in (5, 6) or not parts[3].isdigit():
                continue
            errors = int(parts[4]) if len(parts) == 6 else 0
            counts[parts[-1]] = (int(parts[3]), errors)
    return counts


def syscalls(args, base, scratch, runs):
    """The system calls of one search (strace -f -c), twinsift against the
    peers, with each tool's system CPU time (median of runs without
    strace)."""
    cli = os.path.abspath(args.cli)
    wanted = args.tools.split(",")
    report = [f"System calls of one content-only search after a warm-up run (`strace -f -c`), and system CPU time (median of {runs} runs without strace); `bench/run.sh --syscalls`.", ""]
    for name in args.trees.split(","):
        tree = ensure_tree(args, base, name)
        files = sum(len(f) for _, _, f in os.walk(tree))
        out = os.path.join(scratch, "out.txt")
        entries = [t for t in tools(cli, tree, out) if t[0] in wanted and shutil.which(t[1][0]) is not None]
        counts, sys_time = {}, {}
        for tool, argv, _, _ in entries:
            print(f"{name}: {tool}, system calls", file=sys.stderr)
            measure(argv, out, scratch)  # warm-up
            sys_time[tool] = statistics.median(measure(argv, out, scratch)["sys"] for _ in range(runs))
            counts[tool] = strace_counts(argv, out, scratch)
        names = sorted({c for t in counts.values() for c in t if c != "total"},
                       key=lambda c: -max(t.get(c, (0, 0))[0] for t in counts.values()))
        shown = [c for c in names if max(t.get(c, (0, 0))[0] for t in counts.values()) >= 100]
        report.append(f"**{name}** (`{os.path.relpath(tree, base)}`, {files:,} files)")
        report.append("")
        report.append("| calls | " + " | ".join(counts) + " |")
        report.append("|---|" + "---|" * len(counts))

        def cell(t, c):
            calls, errors = counts[t].get(c, (0, 0))
            return f"{calls:,}" + (f" ({errors:,} failing)" if errors else "")
        for c in shown:
            report.append(f"| {c} | " + " | ".join(cell(t, c) for t in counts) + " |")
        for label, key in (("other calls", None), ("total", "total")):
            if key:
                row = [cell(t, key) for t in counts]
            else:
                row = [f"{sum(v[0] for c, v in counts[t].items() if c not in shown and c != 'total'):,}" for t in counts]
            report.append(f"| {label} | " + " | ".join(row) + " |")
        report.append("| calls per file | " + " | ".join(f"{counts[t].get('total', (0, 0))[0] / max(files, 1):.2f}" for t in counts) + " |")
        report.append("| system CPU time | " + " | ".join(f"{sys_time[t]:.2f} s" for t in counts) + " |")
        report.append("")
        print("\n".join(report[-len(shown) - 9:]), file=sys.stderr)
    return report


def opened_files(argv, out, scratch):
    """Files the program opens for reading below its search directory, from
    strace (io_uring off, so every open is a system call): the scan opens
    folders only, and files are opened relative to a folder's handle (the
    program's own files, its libraries and the store by absolute names), so
    a search that reads no file's content opens none."""
    trace = os.path.join(scratch, "opens.txt")
    with open(IO_URING_SWITCH) as f:
        before = f.read().strip()
    try:
        with open(IO_URING_SWITCH, "w") as f:
            f.write("2\n")
        with open(out, "wb") as sink:
            subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace] + argv, cwd=scratch,
                           stdout=sink, stderr=subprocess.DEVNULL, check=False)
    finally:
        with open(IO_URING_SWITCH, "w") as f:
            f.write(before + "\n")
    count = 0
    with open(trace, errors="replace") as f:
        for line in f:
            call = line.split(None, 1)[-1]
            if not call.startswith(("open(", "openat(", "openat2(")) or '"/' in call:
                continue
            if "O_DIRECTORY" not in call and "O_PATH" not in call and "= -1" not in call:
                count += 1
    return count


def new_store(db):
    """The path of a store that does not exist yet: `db`, its files gone."""
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(db + suffix):
            os.unlink(db + suffix)
    return db


def store(args, base, scratch, runs, cold):
    """A second search with the store of what was read: warm (and cold),
    against the same search's first run (the store empty), against a search
    without the store, and against the best peer in the same run."""
    cli = os.path.abspath(args.cli)
    wanted = args.tools.split(",")
    how = "from an empty page cache (`sync; echo 3 > /proc/sys/vm/drop_caches` before every run)" if cold else "warm page cache"
    report = [f"The store of what was read, {how}: median of {runs} runs; `bench/run.sh --store{' --cold' if cold else ''}`. "
              "\"First\" is a search with an empty store (it learns), \"second\" the next one (it remembers), \"no store\" "
              "`--cache=no`; \"files opened\" counts the regular files a run opens (strace, io_uring off).", ""]
    for name in args.trees.split(","):
        tree = ensure_tree(args, base, name)
        out = os.path.join(scratch, "out.txt")
        db = new_store(os.path.join(scratch, name + ".db"))
        base_argv = [cli, "--quiet", "--no-names"]
        with_store = base_argv + ["--cache-file", db, tree]
        without = base_argv + ["--cache=no", tree]
        rows = {}

        def sample(argv):
            if cold:
                drop_caches()
            return measure(argv, out, scratch)

        print(f"{name}: twinsift without the store", file=sys.stderr)
        measure(without, out, scratch)  # fills the page cache
        rows["twinsift, no store"] = [sample(without) for _ in range(runs)]
        print(f"{name}: twinsift, first search", file=sys.stderr)
        if cold:
            drop_caches()
        rows["twinsift, first (learns)"] = [measure(with_store, out, scratch)]
        first_groups = canonical(blank_line_groups(out), base)[0]
        print(f"{name}: twinsift, second searches", file=sys.stderr)
        rows["twinsift, second"] = [sample(with_store) for _ in range(runs)]
        second_groups = canonical(blank_line_groups(out), base)[0]
        opened = {}
        if os.geteuid() == 0:
            opened = {"twinsift, no store": opened_files(without, out, scratch),
                      "twinsift, second": opened_files(with_store, out, scratch)}
        rchar_second = bytes_without_io_uring([("twinsift", with_store)], out, scratch, None)
        for tool, argv, _, parse in tools(cli, tree, out):
            if tool == "twinsift" or tool not in wanted or shutil.which(argv[0]) is None:
                continue
            print(f"{name}: {tool}", file=sys.stderr)
            if not cold:
                warm = measure(argv, out, scratch)
                rows[tool] = [measure(argv, out, scratch) for _ in range(runs if warm["wall"] < args.slow else 1)]
            else:
                rows[tool] = [sample(argv) for _ in range(runs)]
        results = {t: {k: statistics.median(s[k] for s in taken) for k in ("wall", "cpu", "rss", "rchar", "read_bytes")}
                   for t, taken in rows.items()}
        if rchar_second is not None:
            results["twinsift, second"]["rchar"] = rchar_second
        peers = [t for t in results if not t.startswith("twinsift")]
        best = min((results[p]["wall"] for p in peers), default=None)
        size = os.path.getsize(db) if os.path.exists(db) else 0
        files = sum(len(f) for _, _, f in os.walk(tree))
        report.append(f"**{name}** (`{os.path.relpath(tree, base)}`, {files:,} files; store {fmt_bytes(size)}; "
                      f"second search's groups {'the same as' if second_groups == first_groups else 'NOT the same as'} the first's)")
        report.append("")
        report.append("| run | wall | CPU | peak memory | bytes read (rchar) | from disk | files opened | wall / best peer |")
        report.append("|---|---|---|---|---|---|---|---|")
        for tool, r in results.items():
            o = opened.get(tool)
            ratio = f"{r['wall'] / best:.3f}" if best else "-"
            report.append(f"| {tool} | {r['wall']:.3f} s | {r['cpu']:.3f} s | {r['rss'] / 2**20:.1f} MiB | {fmt_bytes(r['rchar'])} | "
                          f"{fmt_bytes(r['read_bytes'])} | {'-' if o is None else f'{o:,}'} | {ratio} |")
        report.append("")
        print("\n".join(report[-len(results) - 4:]), file=sys.stderr)
    return report


def store_size(args, base, scratch):
    """The store's size per file after one search of a tree."""
    import sqlite3
    cli = os.path.abspath(args.cli)
    report = ["The store of what was read after one search (`bench/run.sh --store-size`): the database file's size, "
              "by the files with an entry and by all files of the tree.", "",
              "| tree | files | entries | store | bytes an entry | bytes a file of the tree |", "|---|---|---|---|---|---|"]
    for name in args.trees.split(","):
        tree = ensure_tree(args, base, name)
        out = os.path.join(scratch, "out.txt")
        db = new_store(os.path.join(scratch, name + "-size.db"))
        print(f"{name}: one search with a new store", file=sys.stderr)
        measure([cli, "--quiet", "--no-names", "--cache-file", db, tree], out, scratch)
        files = sum(len(f) for _, _, f in os.walk(tree))
        con = sqlite3.connect(db)
        entries = con.execute("SELECT count(*) FROM contents").fetchone()[0]
        con.close()
        size = os.path.getsize(db)
        report.append(f"| {name} | {files:,} | {entries:,} | {fmt_bytes(size)} | {size / max(entries, 1):.0f} | {size / max(files, 1):.0f} |")
        print(report[-1], file=sys.stderr)
    report.append("")
    return report


def memory(args, base, scratch, runs):
    """twinsift-cli's peak memory per file found, with and without names."""
    cli = os.path.abspath(args.cli)
    report = [f"twinsift-cli's peak memory (median of {runs} runs) per file in the tree; `bench/run.sh --memory{' --quick' if args.quick else ''}`.", "",
              "| tree | files | checks | peak memory | bytes a file |", "|---|---|---|---|---|"]
    out = os.path.join(scratch, "out.txt")
    for name in args.trees.split(","):
        tree = ensure_tree(args, base, name)
        files = sum(len(f) for _, _, f in os.walk(tree))
        db = new_store(os.path.join(scratch, name + "-memory.db"))
        with_store = ["--no-names", "--cache-file", db]
        for label, extra in (("content, no store", ["--no-names", "--cache=no"]),
                             ("content, first search with an empty store", with_store),
                             ("content, second search with the store", with_store),
                             ("content and names, no store", ["--names", "--cache=no"])):
            # The first search with the store fills it, so it runs once.
            count = 1 if label.startswith("content, first") else runs
            rss = statistics.median(measure([cli, "--quiet"] + extra + [tree], out, scratch)["rss"] for _ in range(count))
            report.append(f"| {name} | {files:,} | {label} | {rss / 2**20:.1f} MiB | {rss / files:.0f} |")
        new_store(db)
    report.append("")
    return report


def growth(args, scratch, runs):
    """How the search's time and memory per file grow with the tree."""
    binary = os.path.abspath(args.growth_bin)
    sizes = [int(n) for n in args.growth_sizes.split(",")]
    out = os.path.join(scratch, "growth.txt")
    empty = statistics.median(measure([binary, "0"], out, scratch)["rss"] for _ in range(runs))
    report = [f"The search over synthetic trees held in memory (`bench/growth.cpp`, listing and reading through the file-system interface, no disk): median of {runs} runs; memory per file is the peak above that of an empty search ({empty / 2**20:.1f} MiB). `bench/run.sh --growth`.", "",
              "| files | checks | wall | CPU | peak memory | CPU per file | memory per file | CPU per file / smallest | memory per file / smallest | same duplicates |",
              "|---|---|---|---|---|---|---|---|---|---|"]
    for label, extra in (("content", []), ("content and names", ["--names"])):
        first = None
        for n in sizes:
            print(f"growth: {n} files, {label}", file=sys.stderr)
            taken = [measure([binary, str(n)] + extra, out, scratch) for _ in range(runs)]
            with open(out) as f:
                same = "yes" if "same duplicates: yes" in f.read() else "no"
            wall = statistics.median(s["wall"] for s in taken)
            cpu = statistics.median(s["cpu"] for s in taken)
            rss = statistics.median(s["rss"] for s in taken)
            per = (cpu / n * 1e6, (rss - empty) / n)
            first = first or per
            report.append(f"| {n:,} | {label} | {wall:.2f} s | {cpu:.2f} s | {rss / 2**20:.1f} MiB | {per[0]:.2f} µs | {per[1]:.0f} B | "
                          f"{per[0] / first[0]:.2f} | {per[1] / first[1]:.2f} | {same} |")
            print(report[-1], file=sys.stderr)
    report.append("")
    return report


def progress_lines(argv, out, cwd, cold):
    """Runs argv with standard error on a pseudo-terminal (200 columns) and
    hands back the progress lines it drew, each with the time it came, and
    the time the run ended."""
    import fcntl, pty, select, struct, termios, time
    if cold:
        drop_caches()
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
    with open(out, "wb") as sink:
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, cwd=cwd, stdout=sink, stderr=slave, stdin=subprocess.DEVNULL)
    os.close(slave)
    lines, pending = [], b""
    while True:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            now = time.monotonic() - t0
            pending += chunk
            parts = pending.split(b"\r")
            pending = parts.pop()
            for p in parts:
                text = p.replace(b"\x1b[K", b"").decode("utf-8", "replace").strip()
                if text:
                    lines.append((now, text))
        elif proc.poll() is not None:
            break
    proc.wait()
    end = time.monotonic() - t0
    os.close(master)
    return lines, end


def parse_left(text):
    """The time left a progress line shows, in seconds; None for "–" or
    none shown."""
    import re
    m = re.search(r"(\d+(?::\d\d)+) left", text)
    if not m:
        return None
    secs = 0
    for part in m.group(1).split(":"):
        secs = secs * 60 + int(part)
    return secs


def estimates(args, base, scratch, cold):
    """The time left that twinsift-cli's progress line shows at a tenth, a
    quarter, a half and three quarters of its comparing stage, against the
    time it really took from there."""
    cli = os.path.abspath(args.cli)
    fractions = (0.1, 0.25, 0.5, 0.75)
    report = [f"The time left on twinsift-cli's progress line ({'cold' if cold else 'warm'} page cache, standard error on a pseudo-terminal): at each fraction of the comparing stage, the last line drawn by then, its time left (shown / really left); `bench/run.sh --estimate{' --cold' if cold else ''}`.", "",
              "| tree | comparing | first estimate at | " + " | ".join(f"at {int(f * 100)} %" for f in fractions) + " |",
              "|---|---|---|" + "---|" * len(fractions)]
    out = os.path.join(scratch, "out.txt")
    for name in args.trees.split(","):
        tree = ensure_tree(args, base, name)
        argv = [cli, "--no-names", "--cache=no", tree]
        if not cold:
            measure(argv[:1] + ["--quiet"] + argv[1:], out, scratch)  # warm-up
        lines, end = progress_lines(argv, out, scratch, cold)
        comparing = [(t, x) for t, x in lines if x.startswith("Comparing Files")]
        if not comparing:
            report.append(f"| {name} | (no comparing line) | | " + " | ".join("" for _ in fractions) + " |")
            continue
        start = comparing[0][0]
        span = end - start
        first = next((t for t, x in comparing if parse_left(x) is not None), None)
        cells = []
        for f in fractions:
            at = start + f * span
            drawn = [(t, x) for t, x in comparing if t <= at]
            if not drawn:
                cells.append("no line")
                continue
            t, x = drawn[-1]
            shown = parse_left(x)
            truth = end - t
            # The line tells whole seconds: a ratio to less than a second
            # left says nothing.
            if shown is None:
                cells.append("–")
            elif truth >= 1:
                cells.append(f"{shown:.0f} s / {truth:.1f} s ({shown / truth:.2f})")
            else:
                cells.append(f"{shown:.0f} s / {truth:.1f} s")
        report.append(f"| {name} | {span:.2f} s | " + (f"{first - start:.2f} s" if first is not None else "never") + " | " + " | ".join(cells) + " |")
        print(report[-1], file=sys.stderr)
    report.append("")
    return report


def fuse_stats(path):
    stats = {}
    with open(path) as f:
        for line in f:
            key, value = line.split()
            stats[key] = float(value)
    return stats


def mounted(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def fuse(args, base, scratch):
    """Every tool cold through bench/latencyfs.c, a FUSE pass-through of the
    tree that waits a fixed time in every request: wall time, requests and
    how many were in flight."""
    delays = [float(d) for d in args.delays.split(",")]
    wanted = args.tools.split(",")
    report = [f"Cold, through `bench/latencyfs.c` (a multithreaded FUSE pass-through of the tree that waits a fixed time in every request; no kernel caching of entries or attributes), one run per tool after `echo 3 > /proc/sys/vm/drop_caches`; requests as the file system saw them; in flight: the mean while any request was, and the most; `bench/run.sh --fuse`.", ""]
    mnt = os.path.join(os.path.dirname(base), "mnt")
    os.makedirs(mnt, exist_ok=True)
    for name in args.trees.split(","):
        tree = ensure_tree(args, base, name)
        files = sum(len(f) for _, _, f in os.walk(tree))
        report.append(f"**{name}** (`{os.path.relpath(tree, base)}`, {files:,} files)")
        report.append("")
        report.append("| wait a request | tool | wall | wall / best peer | requests | in flight (mean, most) | duplicate sets | same as twinsift |")
        report.append("|---|---|---|---|---|---|---|---|")
        for delay in delays:
            out = os.path.join(scratch, "out.txt")
            entries = [t for t in tools(os.path.abspath(args.cli), mnt, out) if t[0] in wanted and shutil.which(t[1][0]) is not None]
            rows = {}
            for tool, argv, _, parse in entries:
                print(f"{name}: {tool}, {delay:g} ms a request", file=sys.stderr)
                stats_file = os.path.join(scratch, "fuse-stats.txt")
                fs = subprocess.Popen([args.latencyfs, tree, mnt, "--delay-us", str(int(delay * 1000)), "--stats", stats_file])
                for _ in range(100):
                    if mounted(mnt):
                        break
                    time.sleep(0.05)
                else:
                    fs.kill()
                    sys.exit("latencyfs did not mount")
                try:
                    drop_caches()
                    m = measure(argv, out, scratch)
                    # Names on the mount stand for the same names in the tree.
                    groups = [[p.replace(mnt, tree, 1) for p in g] for g in parse()]
                finally:
                    # Never leave the mount behind, whatever failed.
                    fs.send_signal(signal.SIGTERM)
                    try:
                        fs.wait(timeout=30)
                    except subprocess.TimeoutExpired:
                        fs.kill()
                        fs.wait()
                    if mounted(mnt):
                        subprocess.run(["umount", "-l", mnt], check=False)
                stats = fuse_stats(stats_file)
                rows[tool] = (m, stats, canonical(groups, base))
            best = min((r[0]["wall"] for t, r in rows.items() if t != "twinsift"), default=None)
            ref = rows.get("twinsift", (None, None, (set(), 0)))[2][0]
            for tool, (m, stats, (sets, names)) in rows.items():
                ratio = f"{m['wall'] / best:.3f}" if best else "-"
                same = "yes" if sets == ref else f"no ({len(sets - ref)} only here, {len(ref - sets)} missing)"
                report.append(f"| {delay:g} ms | {tool} | {m['wall']:.2f} s | {ratio} | {int(stats['requests']):,} | "
                              f"{stats['mean_in_flight_busy']:.1f}, {int(stats['most_in_flight'])} | {len(sets)} ({names} names) | {same} |")
                print(report[-1], file=sys.stderr)
        report.append("")
    return report


def read_variants(args, base):
    """bench/readvariants.cpp on each tree: ways of comparing files of
    equal size whose data is in the page cache."""
    report = ["Comparing the files of each shared size whole, data in the page cache (`bench/readvariants.cpp`, median of 5 rounds); `bench/run.sh --read-variants`.", ""]
    for name in args.trees.split(","):
        tree = ensure_tree(args, base, name)
        out = subprocess.run([os.path.abspath(args.read_variants_bin), tree, "5"], check=True, capture_output=True, text=True).stdout
        report.append(f"**{name}**")
        report.append("")
        report.append("| variant | wall | CPU | compared |")
        report.append("|---|---|---|---|")
        for line in out.strip().split("\n"):
            parts = line.split()
            report.append(f"| {parts[0]} | {parts[2]} s | {parts[5]} s | {parts[7]} MB |")
        report.append("")
    return report


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--gentree", required=True)
    ap.add_argument("--measure", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--growth-bin", help="bench/growth.cpp's program, for --growth")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--runs", type=int, default=0)
    ap.add_argument("--trees", default="")
    ap.add_argument("--tools", default="twinsift,jdupes,rdfind,fdupes,rmlint")
    ap.add_argument("--clean", action="store_true")
    ap.add_argument("--slow", type=float, default=60.0, help="seconds of a warm-up run beyond which one run is measured")
    ap.add_argument("--cold", action="store_true", help="every run from an empty page cache (root only)")
    ap.add_argument("--memory", action="store_true", help="twinsift's peak memory per file, without and with names")
    ap.add_argument("--growth", action="store_true", help="time and memory per file on synthetic trees")
    ap.add_argument("--growth-sizes", default="")
    ap.add_argument("--syscalls", action="store_true", help="system calls (strace -f -c) and system time against the peers")
    ap.add_argument("--estimate", action="store_true", help="the time left the progress line shows against the truth")
    ap.add_argument("--fuse", action="store_true", help="cold through a FUSE layer that waits in every request (root)")
    ap.add_argument("--latencyfs", help="bench/latencyfs.c's program, for --fuse")
    ap.add_argument("--delays", default="0,1,5", help="with --fuse: the wait in every request, in ms")
    ap.add_argument("--read-variants", action="store_true", help="pread, preadv2 and mmap on files in the page cache")
    ap.add_argument("--read-variants-bin", help="bench/readvariants.cpp's program, for --read-variants")
    ap.add_argument("--store", action="store_true", help="a second search with the store of what was read, against the peers")
    ap.add_argument("--store-size", action="store_true", help="the store's size per file after one search")
    args = ap.parse_args()
    global MEASURE
    MEASURE = os.path.abspath(args.measure)
    base = os.path.join(os.path.abspath(args.dir), "quick" if args.quick else "full")
    os.makedirs(base, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="twinsift-bench-out-")
    if args.cold and os.geteuid() != 0:
        sys.exit("--cold drops the page cache, which needs root")
    if args.growth:
        args.growth_sizes = args.growth_sizes or ("10000,100000,1000000" if args.quick else "100000,1000000,10000000")
        report = growth(args, scratch, args.runs or 3)
    elif args.syscalls:
        args.trees = args.trees or "source"
        if args.tools == ap.get_default("tools"):
            args.tools = "twinsift,rdfind,jdupes"
        report = syscalls(args, base, scratch, args.runs or 3)
    elif args.fuse:
        if os.geteuid() != 0:
            sys.exit("--fuse mounts a FUSE file system and drops the page cache, which needs root")
        args.trees = args.trees or "photos,source1500"
        if args.tools == ap.get_default("tools"):
            args.tools = "twinsift,jdupes,rdfind"
        report = fuse(args, base, scratch)
    elif args.read_variants:
        args.trees = args.trees or "photos,big"
        report = read_variants(args, base)
    elif args.estimate:
        args.trees = args.trees or "big,photos,source,small,middle,collide"
        report = estimates(args, base, scratch, args.cold)
    elif args.store:
        args.trees = args.trees or "photos,source"
        report = store(args, base, scratch, args.runs or 3 if args.cold else args.runs or 5, args.cold)
    elif args.store_size:
        args.trees = args.trees or "small"
        report = store_size(args, base, scratch)
    elif args.memory:
        args.trees = args.trees or "small"
        report = memory(args, base, scratch, args.runs or 3)
    else:
        args.trees = args.trees or ("source,photos" if args.cold else "big,photos,source,small,middle,collide")
        report = compare(args, base, scratch, args.runs or (3 if args.quick or args.cold else 5), args.cold)
    shutil.rmtree(scratch, ignore_errors=True)
    if args.clean:
        shutil.rmtree(base, ignore_errors=True)
    print("\n".join(report))


if __name__ == "__main__":
    main()
