#!/usr/bin/python3
"""Makes N small pictures for the similar-pictures scale run: windows of
random place and size cut from Debian's packaged photographs (the set's
originals, makeset.py) and shrunk to 96-256 pixels, as JPEG, ten folders
of N/10 (so the first folder, three, or all ten give 10 %, 30 %, 100 %).

usage: scale.py SETDIR OUTDIR N
"""
import os, random, sys
from multiprocessing import Pool
from PIL import Image

SET, OUT, N = sys.argv[1], sys.argv[2], int(sys.argv[3])
SOURCES = sorted(os.path.join(SET, l.split("\t")[0]) for l in open(os.path.join(SET, "labels.tsv"))
                 if l.rstrip("\n").split("\t")[3] == "original")


def make(part):
    rng = random.Random(part)
    folder = os.path.join(OUT, f"{part:02d}")
    os.makedirs(folder, exist_ok=True)
    images = []
    for p in SOURCES:
        im = Image.open(p).convert("RGB")
        im.thumbnail((640, 640), Image.Resampling.BOX)
        images.append(im)
    for i in range(N // 10):
        im = images[rng.randrange(len(images))]
        w, h = im.size
        cw, ch = int(w * rng.uniform(0.2, 1.0)), int(h * rng.uniform(0.2, 1.0))
        x, y = rng.randrange(w - cw + 1), rng.randrange(h - ch + 1)
        side = rng.randint(96, 256)
        window = im.crop((x, y, x + cw, y + ch))
        window.thumbnail((side, side), Image.Resampling.BILINEAR)
        window.save(os.path.join(folder, f"{i:05d}.jpg"), quality=85)


with Pool(2) as pool:
    pool.map(make, range(10))
