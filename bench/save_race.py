#!/usr/bin/env python3
"""The save race: an editor saves over files' names while twinsift-cli acts on
them; counts the new versions that are lost. Run through bench/save-race.sh.

Each mode first runs the program once on its tree with nobody saving
(`saverace record`), to learn the events the program itself causes just before
it acts on each file (opens, the trash's information files, the moves of the
files before). Every following run uses a fresh copy of the same tree (so the
same order): the editor (`saverace race`) saves over each file's name on the
event one or two before the act on it, after a random busy wait of up to a few
microseconds, so the saves land all around the program's last check and its
act. Nothing slows the program down.

After each run every new version must be somewhere: under its name (a save
that came after the act makes the name anew), else it is lost. A new version
found anywhere but under its name (in the trash, under a name of the
program's own) is counted as misplaced. The program's report is read for the
files it kept as "changed since the search", which are the saves it caught.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import time

IN_OPEN, IN_CLOSE_WRITE, IN_CLOSE_NOWRITE = 0x20, 0x08, 0x10
IN_CREATE, IN_DELETE, IN_MOVED_FROM, IN_MOVED_TO = 0x100, 0x200, 0x40, 0x80
# Names of the program's own temporary entries, different in every run.
OWN_PREFIXES = (".twinsift-link-", ".twinsift-")

MODES = {
    # name: (folders, arguments)
    "groups-for-good": (False, ["--delete", "--permanent"]),
    "groups-to-trash": (False, ["--delete"]),
    "folders-for-good": (True, ["--folders", "--delete", "--permanent"]),
    "folders-to-trash": (True, ["--folders", "--delete"]),
    "hard-link": (False, ["--link", "hard"]),
}


def write(path, data, mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def original(tag, size):
    body = ("orig-%s-" % tag).encode()
    return (body * (size // len(body) + 1))[:size]


def make_tree(root, folders, count):
    """Members (the copies that go) and their folders: keep/ newer, dup/ older
    for file groups; pNN/a newer and pNN/b older for folders."""
    shutil.rmtree(root, ignore_errors=True)
    members = []
    old = 1000000000
    if not folders:
        for i in range(count):
            data = original("f%04d" % i, 1000 + 7 * i)
            write(os.path.join(root, "keep", "f%04d" % i), data)
            write(os.path.join(root, "dup", "f%04d" % i), data, old)
            members.append(os.path.join(root, "dup", "f%04d" % i))
    else:
        for p in range(count):
            for side in ("a", "b"):
                for j, rel in enumerate(("f0", "f1", "f2", "s/f3", "s/f4")):
                    data = original("p%02d-%s" % (p, rel), 900 + 13 * p + 5 * j)
                    path = os.path.join(root, "p%02d" % p, side, rel)
                    write(path, data, old if side == "b" else None)
                    if side == "b":
                        members.append(path)
            for side in ("a", "b"):
                for d in ("s", ""):
                    if side == "b":
                        os.utime(os.path.join(root, "p%02d" % p, side, d), (old, old))
    return members


def folders_below(root):
    out = []
    for d, dirs, _ in os.walk(root):
        out.append(d)
    return sorted(out)


def own_name(name):
    for prefix in OWN_PREFIXES:
        if name.startswith(prefix):
            return prefix + "*"
    return name


def start_saver(cmd):
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if line.strip() != "ready":
        raise SystemExit("saverace did not start: %r" % line)
    return proc


def stop_saver(proc):
    proc.terminate()
    out, _ = proc.communicate(timeout=30)
    return out


def run_cli(cli, args, root, env):
    cmd = [cli, "--quiet", "--cache=no"] + args + [root]
    p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def reset_trash(home):
    trash = os.path.join(home, ".local", "share", "Trash")
    shutil.rmtree(trash, ignore_errors=True)
    for d in ("files", "info"):
        os.makedirs(os.path.join(trash, d), mode=0o700)
    return [trash, os.path.join(trash, "files"), os.path.join(trash, "info")]


def learn(args, mode, work, env):
    """The events before each member's act, from one run with nobody saving:
    {member: [(index, mask, count, name), ...]}, nearest first."""
    folders, cli_args = MODES[mode]
    root, home = os.path.join(work, "tree"), os.path.join(work, "home")
    members = make_tree(root, folders, args.count)
    watched = folders_below(root) + reset_trash(home)
    proc = start_saver([args.saver, "record"] + watched)
    run_cli(args.cli, cli_args, root, env)
    time.sleep(0.2)
    events = []
    for line in stop_saver(proc).splitlines():
        parts = line.split(" ", 2) + [""]
        events.append((int(parts[0]), int(parts[1]), own_name(parts[2])))
    by_place = {}
    for m in members:
        by_place[(watched.index(os.path.dirname(m)), os.path.basename(m))] = m
    seen = {}
    counts = []  # occurrence number of each event, by its (index, mask, name)
    for e in events:
        seen[e] = seen.get(e, 0) + 1
        counts.append(seen[e])
    before = {}
    for k, (index, mask, name) in enumerate(events):
        m = by_place.get((index, name))
        if m is None or m in before or not mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE):
            continue
        # The program's own events before the act, nearest first, leaving
        # out those whose names differ from run to run.
        cands = [(events[j][0], events[j][1], counts[j], events[j][2]) for j in range(k - 1, max(k - 12, -1), -1)
                 if events[j][2] and not events[j][2].endswith("*")]
        before[m] = cands[:args.lags]
    return members, watched, before


def contents_below(*dirs):
    found = {}
    for top in dirs:
        for d, _, files in os.walk(top):
            for f in files:
                p = os.path.join(d, f)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                with open(p, "rb") as fh:
                    found.setdefault(fh.read(), []).append(p)
    return found


def race(args, mode, work, env, members, watched, before, run):
    folders, cli_args = MODES[mode]
    root, home = os.path.join(work, "tree"), os.path.join(work, "home")
    make_tree(root, folders, args.count)
    trash = reset_trash(home)
    plan = ["W " + d for d in watched]
    versions = {}
    rng = random.Random(run * 7919 + len(mode))
    targets = members
    if folders:
        # One file a folder: a folder's removal stops at its first change.
        by_folder = {}
        for m in members:
            if m in before:
                by_folder.setdefault(m.split(os.sep + "b" + os.sep)[0], []).append(m)
        targets = [rng.choice(v) for v in by_folder.values()]
    for m in targets:
        cands = before.get(m)
        if not cands:
            continue
        index, mask, count, name = cands[rng.randrange(len(cands))]
        version = "new-%s-%d-%s" % (mode, run, os.path.relpath(m, root).replace("/", "_"))
        versions[m] = version
        plan.append("T %d %d %d %s %s %s %d" % (index, mask, count, name, m, version, rng.randrange(args.spin_ns + 1)))
    plan_path = os.path.join(work, "plan")
    with open(plan_path, "w") as f:
        f.write("\n".join(plan) + "\n")
    saves = os.path.join(work, "saves")
    shutil.rmtree(saves, ignore_errors=True)
    os.makedirs(saves)
    proc = start_saver([args.saver, "race", plan_path, saves])
    rc, out, err = run_cli(args.cli, cli_args, root, env)
    time.sleep(0.05)
    saved = set()
    for line in stop_saver(proc).splitlines():
        if line.startswith("saved "):
            saved.add(line[len("saved "):])
    found = contents_below(root, trash[0])
    lost, misplaced, caught = [], [], 0
    for m in saved:
        v = versions[m].encode()
        at_name = os.path.isfile(m) and not os.path.islink(m) and open(m, "rb").read() == v
        if at_name:
            continue
        (misplaced if v in found else lost).append(m)
    for line in err.splitlines():
        if "changed since the search" in line:
            caught += 1
    own_left = [p for ps in found.values() for p in ps if os.path.basename(p).startswith(".twinsift-")]
    return {"saves": len(saved), "lost": lost, "misplaced": misplaced, "caught": caught, "own_left": own_left,
            "rc": rc, "stderr": err}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cli", required=True)
    ap.add_argument("--saver", required=True)
    ap.add_argument("--dir", required=True, help="scratch folder (its trash, HOME and XDG_DATA_HOME too)")
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--count", type=int, default=20, help="files (or folders) a run")
    ap.add_argument("--spin-ns", type=int, default=10000, help="the longest busy wait before a save")
    ap.add_argument("--lags", type=int, default=3, help="how many of the program's events before an act may time a save")
    ap.add_argument("--modes", default=",".join(MODES))
    args = ap.parse_args()
    work = os.path.abspath(args.dir)
    os.makedirs(work, exist_ok=True)
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), LC_ALL="C.UTF-8")
    print("| mode | runs | new versions saved | lost | misplaced | kept as changed | own names left |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    failed = False
    for mode in args.modes.split(","):
        members, watched, before = learn(args, mode, work, env)
        if not before:
            raise SystemExit("%s: no act seen in the learning run" % mode)
        total = {"saves": 0, "lost": 0, "misplaced": 0, "caught": 0, "own_left": 0}
        for run in range(args.runs):
            r = race(args, mode, work, env, members, watched, before, run)
            for k in total:
                total[k] += r[k] if isinstance(r[k], int) else len(r[k])
            for m in r["lost"]:
                print("  %s run %d: lost the new version of %s" % (mode, run, m), file=sys.stderr)
            for m in r["misplaced"]:
                print("  %s run %d: new version of %s not under its name" % (mode, run, m), file=sys.stderr)
            for p in r["own_left"]:
                print("  %s run %d: left behind %s" % (mode, run, p), file=sys.stderr)
        failed |= total["lost"] > 0 or total["misplaced"] > 0
        print("| %s | %d | %d | %d | %d | %d | %d |" % (mode, args.runs, total["saves"], total["lost"],
                                                        total["misplaced"], total["caught"], total["own_left"]))
        sys.stdout.flush()
    shutil.rmtree(os.path.join(work, "tree"), ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
