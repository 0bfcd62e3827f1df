#!/usr/bin/python3
"""Scores the similar-pictures search against its peers on a labelled set
(makeset.py), in one run: pair precision and recall on the set's test split
(and on the tune split, where the levels' thresholds were chosen), and
pictures a second.

usage: run.py SETDIR TWINSIFT_CLI [--tools twinsift,phash,dhash,dupeguru]
"""
import itertools, json, os, resource, subprocess, sys, tempfile, time

SET, CLI = sys.argv[1], sys.argv[2]
TOOLS = sys.argv[sys.argv.index("--tools") + 1].split(",") if "--tools" in sys.argv else \
    ["twinsift", "phash", "dhash", "dupeguru"]
labels = {}
for line in open(os.path.join(SET, "labels.tsv")):
    name, group, split, kind = line.rstrip("\n").split("\t")
    labels[os.path.join(SET, name)] = (int(group), split, kind)
files = sorted(labels)


def truth(split):
    return {frozenset(p) for p in itertools.combinations(files, 2)
            if labels[p[0]][1] == split and labels[p[1]][1] == split and labels[p[0]][0] == labels[p[1]][0]}


def score(found, split):
    found = {p for p in found if all(labels[f][1] == split for f in p)}
    true = truth(split)
    hit = len(found & true)
    precision = hit / len(found) if found else 1.0
    return precision, hit / len(true), len(found - true)


def pairs_of_groups(groups):
    return {frozenset(p) for g in groups for p in itertools.combinations(sorted(g), 2)}


def cpu():
    """CPU seconds of this process and its finished children."""
    me, kids = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


def twinsift(level, extra=()):
    t = time.time()
    out = subprocess.run([CLI, f"--similar-pictures={level}", "--no-content", "--format", "json", *extra, SET],
                         capture_output=True, check=False).stdout
    elapsed = time.time() - t
    groups = [[f["path"] + f["name"] for f in g["files"]] for g in json.loads(out)["groups"]
              if g["kind"] == "similar-pictures"]
    return pairs_of_groups(groups), elapsed


def imagehash_like(kind):
    import numpy as np
    from PIL import Image
    from scipy.fft import dct
    t = time.time()
    hashes = {}
    for f in files:
        try:
            im = Image.open(f).convert("L")
        except Exception:
            continue
        if kind == "phash":
            a = np.asarray(im.resize((32, 32), Image.Resampling.LANCZOS), dtype=float)
            c = dct(dct(a, axis=0, norm="ortho"), axis=1, norm="ortho")[:8, :8]
            bits = (c > np.median(c)).flatten()
        else:
            a = np.asarray(im.resize((9, 8), Image.Resampling.LANCZOS), dtype=float)
            bits = (a[:, 1:] > a[:, :-1]).flatten()
        hashes[f] = np.packbits(bits)
    names = list(hashes)
    packed = np.array([int.from_bytes(hashes[n].tobytes(), "big") for n in names], dtype=object)
    found = set()
    for i in range(len(names)):
        for j in range(i + 1, len(names)):
            if bin(packed[i] ^ packed[j]).count("1") <= 10:
                found.add(frozenset((names[i], names[j])))
    return found, time.time() - t


def dupeguru(match_scaled, threshold):
    # dupeGuru's picture engine without its window: its Qt photo class
    # reads the pictures, its block matcher compares them.
    code = f"""
import sys, json, tempfile, logging
sys.path[:0] = ['/usr/share/dupeguru', '/usr/lib/dupeguru']
logging.disable(logging.CRITICAL)
from pathlib import Path
from qt.pe.photo import File
from core.pe import matchblock
files = [File(Path(p)) for p in json.load(sys.stdin)]
for f in files:
    f.is_ref = False
with tempfile.TemporaryDirectory() as d:
    matches = matchblock.getmatches(files, cache_path=d + '/cache.db', threshold={threshold}, match_scaled={match_scaled})
print(json.dumps([[str(m.first.path), str(m.second.path)] for m in matches]))
"""
    t = time.time()
    out = subprocess.run(["/usr/bin/python3", "-c", code], input=json.dumps(files).encode(), capture_output=True,
                         env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    elapsed = time.time() - t
    if out.returncode != 0:
        print("dupeguru failed:", out.stderr.decode()[-400:], file=sys.stderr)
        return set(), elapsed
    return {frozenset(p) for p in json.loads(out.stdout)}, elapsed


def report(name, found, elapsed, cpu_seconds):
    tp, tr, tfp = score(found, "tune")
    p, r, fp = score(found, "test")
    print(f"| {name} | {p:.3f} | {r:.3f} | {fp} | {tp:.3f} | {tr:.3f} | {len(files) / elapsed:.0f} | "
          f"{len(files) / cpu_seconds:.0f} |", flush=True)


def measured(run, *args):
    before = cpu()
    found, elapsed = run(*args)
    return found, elapsed, cpu() - before


print(f"{len(files)} files; true pairs: test {len(truth('test'))}, tune {len(truth('tune'))}")
print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
print("| tool | precision (test) | recall (test) | false pairs (test) | precision (tune) | recall (tune) | pictures/s | pictures/CPU-s |")
print("|---|---|---|---|---|---|---|---|")
if "twinsift" in TOOLS:
    for level in ("strict", "normal", "loose"):
        report(f"twinsift-cli --similar-pictures={level}", *measured(twinsift, level, ["--cache", "no"]))
    with tempfile.TemporaryDirectory() as d:
        first = twinsift("normal", ["--cache-file", d + "/store.db"])[1]
        second = twinsift("normal", ["--cache-file", d + "/store.db"])[1]
        print(f"\nstore: first search {first:.2f} s, second {second:.2f} s, ratio {second / first:.3f}\n")
for kind in ("phash", "dhash"):
    if kind in TOOLS:
        report(f"{kind} (imagehash's), Hamming <= 10", *measured(imagehash_like, kind))
if "dupeguru" in TOOLS:
    report("dupeGuru picture mode, defaults (95, same dimensions)", *measured(dupeguru, False, 95))
    for threshold in (90, 80):
        report(f"dupeGuru, other dimensions compared, threshold {threshold}", *measured(dupeguru, True, threshold))
