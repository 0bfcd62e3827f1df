#!/usr/bin/env python3
"""Runs twinsift-cli and the peers on each tree and prints a table.

Per tool and tree: median wall time, median CPU time (user + system, all
threads), peak resident memory (ru_maxrss), bytes read, and whether the tool
found the same duplicate files as twinsift-cli.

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
import statistics
import subprocess
import sys
import tempfile

TREES = {
    # name: (approximate bytes needed full, quick)
    "big": (12 * 256 << 20, 12 * 16 << 20),
    "photos": (2_000_000_000, 200_000_000),
    "source": (2_500_000_000, 250_000_000),
    "small": (4_500_000_000, 450_000_000),
    "middle": (900_000_000, 90_000_000),
    "collide": (360_000_000, 36_000_000),
}


def measure(argv, stdout_path, cwd):
    out = subprocess.run([MEASURE, stdout_path] + argv, cwd=cwd, check=True, capture_output=True, text=True).stdout.split()
    return {
        "wall": float(out[0]),
        "cpu": float(out[1]),
        "rss": int(out[2]),
        "rchar": int(out[3]),
        "read_bytes": int(out[4]),
        "status": int(out[5]),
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
        ("twinsift", [cli, "--quiet", "--no-names", tree], out, lambda: blank_line_groups(out)),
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--gentree", required=True)
    ap.add_argument("--measure", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--runs", type=int, default=0)
    ap.add_argument("--trees", default="big,photos,source,small,middle,collide")
    ap.add_argument("--tools", default="twinsift,jdupes,rdfind,fdupes,rmlint")
    ap.add_argument("--clean", action="store_true")
    ap.add_argument("--slow", type=float, default=60.0, help="seconds of a warm-up run beyond which one run is measured")
    args = ap.parse_args()
    global MEASURE
    MEASURE = os.path.abspath(args.measure)
    runs = args.runs or (3 if args.quick else 5)
    cli = os.path.abspath(args.cli)
    base = os.path.join(os.path.abspath(args.dir), "quick" if args.quick else "full")
    os.makedirs(base, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="twinsift-bench-out-")
    wanted_tools = args.tools.split(",")
    report = [f"Warm page cache, median of {runs} runs after one warm-up run (one run for a tool whose warm-up took over {args.slow:.0f} s); `bench/run.sh{' --quick' if args.quick else ''}`.", ""]
    for name in args.trees.split(","):
        tree = os.path.join(base, name)
        done = tree + ".done"
        if not os.path.exists(done):
            need = TREES[name][1 if args.quick else 0]
            free = shutil.disk_usage(base).free
            if free < need * 1.3:
                sys.exit(f"not enough disk for the {name} tree: {fmt_bytes(free)} free, about {fmt_bytes(need)} needed")
            shutil.rmtree(tree, ignore_errors=True)
            print(f"generating {tree} ...", file=sys.stderr)
            subprocess.run([args.gentree, name, tree] + (["--quick"] if args.quick else []), check=True)
            open(done, "w").close()
        out = os.path.join(scratch, "out.txt")
        results, dupsets = {}, {}
        for tool, argv, _, parse in tools(cli, tree, out):
            if tool not in wanted_tools or shutil.which(argv[0]) is None:
                continue
            print(f"{name}: {tool}", file=sys.stderr)
            warm = measure(argv, out, scratch)  # warm-up: fills the page cache
            # A tool that takes minutes per run is measured once more only.
            samples = [measure(argv, out, scratch) for _ in range(runs if warm["wall"] < args.slow else 1)]
            results[tool] = {k: statistics.median(s[k] for s in samples) for k in ("wall", "cpu", "rss", "rchar", "read_bytes")}
            results[tool]["status"] = max(s["status"] for s in samples)
            dupsets[tool] = canonical(parse(), base)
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
    shutil.rmtree(scratch, ignore_errors=True)
    if args.clean:
        shutil.rmtree(base, ignore_errors=True)
    print("\n".join(report))


if __name__ == "__main__":
    main()
