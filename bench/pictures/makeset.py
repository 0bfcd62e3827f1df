#!/usr/bin/python3
"""Makes a labelled set of photographs for the similar-pictures benchmark.

Originals are Debian's packaged photographs (lomiri-wallpapers-20.04's
backgrounds cut into parts that share no pixel, and python3-skimage's data
photographs). Each original gets 2-4 variants that show the same picture
(resized, recompressed, converted, EXIF-turned, cropped, stamped, lightened);
negatives that must not be grouped with it are mirrors, halves and the
skimage motorcycle stereo pair; the parts of one wallpaper are look-alikes of
one another. labels.tsv lists each file with its group (files of one group
show the same picture) and its split (tune: thresholds may be chosen on it;
test: reported).

usage: makeset.py OUTDIR [SEED]
"""
import io, os, random, subprocess, sys, zlib
from PIL import Image, ImageDraw, ImageEnhance, ImageOps, ImageStat

OUT = sys.argv[1]
SEED = int(sys.argv[2]) if len(sys.argv) > 2 else 1
rng = random.Random(SEED)

WALLPAPERS = "/usr/share/backgrounds"
TILES = {  # wallpaper: (columns, rows)
    "Kleiber_by_Lukas_Baubkus.jpg": (5, 3),
    "Infinite-Sea_by_Aury88.jpg": (3, 3),
    "Painting-Colors_by__herobrine7gamer.jpg": (4, 3),
    "Fossa_by_Jasper_Roks.jpg": (3, 2),
}
SKIMAGE = ["astronaut.png", "brick.png", "camera.png", "cell.png", "chelsea.png", "clock_motion.png",
           "coffee.png", "coins.png", "grass.png", "gravel.png", "hubble_deep_field.jpg", "ihc.png",
           "moon.png", "motorcycle_left.png", "motorcycle_right.png", "retina.jpg", "rocket.jpg"]


def originals():
    for name, (cols, rows) in TILES.items():
        path = os.path.join(WALLPAPERS, name)
        if not os.path.exists(path):
            continue
        im = Image.open(path).convert("RGB")
        w, h = im.size
        tw, th = w // cols, h // rows
        for r in range(rows):
            for c in range(cols):
                part = im.crop((c * tw, r * th, (c + 1) * tw, (r + 1) * th))
                # A part of nearly one colour (clear sky) shows nothing a
                # picture could be told by: not an original.
                if ImageStat.Stat(part.convert("L").resize((32, 32), Image.Resampling.BOX)).stddev[0] < 8:
                    continue
                yield f"{name.split('_')[0]}-{r}{c}", part
    try:
        import skimage
        data = os.path.join(os.path.dirname(skimage.__file__), "data")
        for name in SKIMAGE:
            path = os.path.join(data, name)
            if os.path.exists(path):
                yield "sk-" + name.split(".")[0], Image.open(path).convert("RGB")
    except ImportError:
        pass


def save(im, path, **kw):
    im.save(path, **kw)
    return path


def vips_save(im, path, options=""):
    tmp = path + ".src.png"
    im.save(tmp)
    subprocess.run(["vips", "copy", tmp, path + options], check=True)
    os.unlink(tmp)
    return path


def exif_turned(im, path):
    # Pixels stored turned a quarter anticlockwise; tag 6 says "turn a
    # quarter clockwise to show".
    turned = im.transpose(Image.Transpose.ROTATE_90)
    exif = Image.Exif()
    exif[0x0112] = 6
    return save(turned, path, quality=90, exif=exif.tobytes())


def stamped(im):
    im = im.copy()
    d = ImageDraw.Draw(im)
    w, h = im.size
    bw, bh = max(8, w // 6), max(6, h // 14)
    x0, y0 = w - bw - w // 50, h - bh - h // 50
    d.rectangle((x0, y0, x0 + bw, y0 + bh), fill=(255, 200, 0))
    d.text((x0 + 3, y0 + 1), "2023-06-01 12:34", fill=(0, 0, 0))
    return im


def cropped(im):
    w, h = im.size
    side = rng.choice("lrtb")
    cw, ch = int(w * 0.05), int(h * 0.05)
    box = {"l": (cw, 0, w, h), "r": (0, 0, w - cw, h), "t": (0, ch, w, h), "b": (0, 0, w, h - ch)}[side]
    return im.crop(box)


def resized(im, long_side):
    w, h = im.size
    s = long_side / max(w, h)
    return im.resize((max(1, round(w * s)), max(1, round(h * s))), Image.Resampling.LANCZOS)


def variants(im, base):
    w, h = im.size
    all_kinds = {
        "quarter": lambda p: save(resized(im, max(w, h) // 4), p + ".jpg", quality=85),
        "k1000": lambda p: save(resized(im, 1000), p + ".jpg", quality=80),
        "q30": lambda p: save(im, p + ".jpg", quality=30),
        "png": lambda p: save(im, p + ".png"),
        "webp": lambda p: save(im, p + ".webp", quality=75),
        "heic": lambda p: vips_save(resized(im, 1000), p + ".heic", "[Q=60]"),
        "tiff": lambda p: save(im, p + ".tif"),
        "bmp": lambda p: save(resized(im, 800), p + ".bmp"),
        "gif": lambda p: save(resized(im, 600).convert("P", palette=Image.Palette.ADAPTIVE), p + ".gif"),
        "exif": lambda p: exif_turned(im, p + ".jpg"),
        "crop5": lambda p: save(cropped(im), p + ".jpg", quality=88),
        "stamp": lambda p: save(stamped(im), p + ".jpg", quality=88),
        "bright": lambda p: save(ImageEnhance.Brightness(im).enhance(rng.choice([0.9, 1.1])), p + ".jpg", quality=88),
        "contrast": lambda p: save(ImageEnhance.Contrast(im).enhance(rng.choice([0.9, 1.1])), p + ".jpg", quality=88),
    }
    kinds = rng.sample(sorted(all_kinds), rng.randint(2, 4))
    for k in kinds:
        yield k, all_kinds[k](f"{base}-{k}")


def main():
    os.makedirs(OUT, exist_ok=True)
    labels = []
    group = 0
    for name, im in originals():
        # The split goes by the photograph a part was cut from, so parts of
        # one wallpaper never tune and test at once.
        if name.startswith("sk-"):
            split = "tune" if zlib.crc32(name.encode()) % 2 == 0 else "test"
        else:
            split = "test" if name.split("-")[0] in ("Kleiber", "Fossa") else "tune"
        group += 1
        base = os.path.join(OUT, name)
        labels.append((save(im, base + ".jpg", quality=95), group, split, "original"))
        for kind, path in variants(im, base):
            labels.append((path, group, split, kind))
        # Negatives: a mirror of the picture, and (for one in three) its
        # left half, each a picture of its own.
        group += 1
        labels.append((save(ImageOps.mirror(im), base + "-mirror.jpg", quality=90), group, split, "mirror"))
        if rng.random() < 0.34:
            w, h = im.size
            group += 1
            labels.append((save(im.crop((0, 0, w // 2, h)), base + "-half.jpg", quality=90), group, split, "half"))
    with open(os.path.join(OUT, "labels.tsv"), "w") as f:
        for path, g, split, kind in labels:
            f.write(f"{os.path.basename(path)}\t{g}\t{split}\t{kind}\n")
    print(f"{len(labels)} files, {group} pictures, in {OUT}")


main()
