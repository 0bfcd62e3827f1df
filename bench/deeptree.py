#!/usr/bin/env python3
"""Makes a folder DEPTH levels deep, for measuring how the search's memory
grows with depth:

    bench/deeptree.py ROOT DEPTH

ROOT/d/d/.../d/bottom (DEPTH folders named "d") and ROOT/top-copy, a copy
of bottom. Each level is made relative to the one above it, so the tree may
be far deeper than the longest path the system resolves at once. Remove it
with `rm -rf ROOT`.
"""
import os
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: deeptree.py ROOT DEPTH")
    root, depth = sys.argv[1], int(sys.argv[2])
    data = b"deep twin\n" * 100
    os.makedirs(root)
    with open(os.path.join(root, "top-copy"), "wb") as f:
        f.write(data)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    out = os.open("bottom", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
    os.write(out, data)
    os.close(out)
    os.close(fd)


if __name__ == "__main__":
    main()
