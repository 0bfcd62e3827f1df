#!/usr/bin/env python3
"""Folders that come back whole, with real interrupts: twinsift-cli moves a
folder into the trash and is killed (SIGKILL) or interrupted (SIGINT) at a
random moment; a second run finishes what the first began. Each round then
checks that the trash holds one entry for the folder, that nothing of it is
left in place, and that renaming the entry back to the place its
information file records gives back every folder and file as it was
(owner, group, mode, access and default ACLs, user attributes,
modification time, contents). Not a test: it counts outcomes.

    bench/trash_resume.py [--cli build/bin/twinsift-cli] [--rounds 200]
"""
import argparse
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.geteuid() == 0


def acl(entries):
    """A POSIX ACL as the kernel stores it in its attribute."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", t, p, i) for t, p, i in entries)


NOID = 0xFFFFFFFF
ACCESS = acl([(1, 7, NOID), (2, 5, 1234), (4, 5, NOID), (0x10, 7, NOID), (0x20, 5, NOID)])
DEFAULT = acl([(1, 7, NOID), (2, 7, 1234), (4, 5, NOID), (0x10, 7, NOID), (0x20, 0, NOID)])


def make_tree(top, folders, files):
    for d in range(folders):
        sub = os.path.join(top, f"d{d:02}")
        os.makedirs(os.path.join(sub, "deep"))
        os.makedirs(os.path.join(sub, "empty"))
        for f in range(files):
            with open(os.path.join(sub, f"f{f:03}"), "w") as out:
                out.write(f"content {d} {f}\n")
        with open(os.path.join(sub, "deep", "x"), "w") as out:
            out.write(f"deep {d}\n")


def dress(top):
    """Every kind of metadata a restore must give back, on the folders."""
    dirs = [top] + sorted(os.path.join(p, n) for p, ds, _ in os.walk(top) for n in ds)
    for k, d in enumerate(dirs):
        os.setxattr(d, "user.note", f"folder {k}".encode())
        if ROOT:
            os.chown(d, 1234 + k % 3, 5678 + k % 5)
        if k % 4 == 0:
            os.setxattr(d, "system.posix_acl_access", ACCESS)
            os.setxattr(d, "system.posix_acl_default", DEFAULT)
        os.chmod(d, [0o2775, 0o750, 0o711, 0o755][k % 4])
    for k, d in enumerate(reversed(dirs)):
        os.utime(d, ns=(1_000_000_000_000_000_000 + k * 86_400_000_000_000,) * 2)


def look(top):
    seen = {}
    for path, dirs, files in os.walk(top):
        for name in [""] + dirs + files:
            full = os.path.join(path, name) if name else path
            st = os.lstat(full)
            attrs = {a: os.getxattr(full, a, follow_symlinks=False) for a in os.listxattr(full, follow_symlinks=False)
                     if a.startswith("user.") or a.startswith("system.posix_acl_")}
            body = open(full, "rb").read() if os.path.isfile(full) else b""
            seen[os.path.relpath(full, top)] = (st.st_uid, st.st_gid, st.st_mode, st.st_mtime_ns, attrs, body)
    return seen


def run_cli(cli, env, a, b, kill_after=None, sig=None):
    proc = subprocess.Popen([cli, "--folders", "--delete", "--keep", "first", a, b], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if kill_after is not None:
        time.sleep(kill_after)
        proc.send_signal(sig)
    _, err = proc.communicate()
    return proc.returncode, err.decode(errors="replace")


def round_once(cli, base, rnd, folders, files, delay):
    tree, home = os.path.join(base, "tree"), os.path.join(base, "home")
    a, b = os.path.join(tree, "a"), os.path.join(tree, "b")
    make_tree(a, folders, files)
    make_tree(b, folders, files)
    dress(b)
    before = look(b)
    env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"))
    env.pop("XDG_DATA_HOME", None)
    sig = signal.SIGKILL if rnd % 2 == 0 else signal.SIGINT
    run_cli(cli, env, a, b, random.uniform(0, delay), sig)
    interrupted = os.path.exists(b)
    err = ""
    if interrupted:
        status, err = run_cli(cli, env, a, b)
        if status != 0:
            return interrupted, f"second run failed ({status}): {err.strip()[:300]}"
    trash = os.path.join(home, ".local/share/Trash")
    if os.path.exists(b):
        left = sorted(os.path.relpath(os.path.join(p, n), b) for p, ds, fs in os.walk(b) for n in ds + fs)
        return interrupted, f"the folder is still in place, holding {left[:6]} ({len(left)}); {err.strip()[:300]}"
    entries = sorted(os.listdir(os.path.join(trash, "files")))
    infos = sorted(os.listdir(os.path.join(trash, "info")))
    if entries != ["b"] or infos != ["b.trashinfo"]:
        return interrupted, f"entries {entries[:5]} ({len(entries)}), information files {len(infos)}"
    info = open(os.path.join(trash, "info", "b.trashinfo")).read()
    if "Unfinished" in info:
        return interrupted, "the entry is still marked unfinished"
    path = urllib.parse.unquote_to_bytes(info.split("Path=")[1].split("\n")[0])
    os.rename(os.path.join(trash, "files", "b"), path)
    after = look(b)
    if after != before:
        differ = [k for k in sorted(set(before) | set(after)) if before.get(k) != after.get(k)]
        first = differ[0]
        was, now = before.get(first), after.get(first)
        return interrupted, (f"restored folder differs at {differ[:5]} ({len(differ)}): "
                             f"{was[:4] if was else None} against {now[:4] if now else None}")
    return interrupted, None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", default="build/bin/twinsift-cli")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--folders", type=int, default=12)
    parser.add_argument("--files", type=int, default=25)
    parser.add_argument("--delay", type=float, default=0.25, help="latest interrupt, seconds after the start")
    args = parser.parse_args()
    counts = {"rounds": 0, "interrupted": 0, "whole": 0, "failed": 0}
    for rnd in range(args.rounds):
        base = tempfile.mkdtemp(prefix="twinsift-resume-")
        try:
            interrupted, failure = round_once(os.path.abspath(args.cli), base, rnd, args.folders, args.files,
                                              args.delay)
        finally:
            shutil.rmtree(base, ignore_errors=True)
        counts["rounds"] += 1
        counts["interrupted"] += interrupted
        if failure:
            counts["failed"] += 1
            print(f"round {rnd} ({'SIGKILL' if rnd % 2 == 0 else 'SIGINT'}): {failure}", file=sys.stderr)
        else:
            counts["whole"] += 1
    print(" ".join(f"{k}={v}" for k, v in counts.items()))
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
