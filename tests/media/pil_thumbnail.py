#!/usr/bin/python3
"""Reference cover thumbnails from Pillow, for the thumbnail tests.

usage: pil_thumbnail.py SOURCE.png OUTDIR SIDE

Writes the source as OUTDIR/source.png, OUTDIR/source.jpeg and OUTDIR/source.gif, and for each
the picture Pillow decodes from that file scaled with Image.LANCZOS to the smallest size that
covers SIDE x SIDE (short side SIDE, long side round(long * SIDE / short), halves up) and cropped
to the middle (the odd pixel cut on the right or bottom), as raw RGBA in OUTDIR/<format>.rgba.
"""
import os
import sys

from PIL import Image


def cover_crop(img, side):
    w, h = img.size
    if w <= h:
        sw, sh = side, max(side, (2 * h * side + w) // (2 * w))
    else:
        sw, sh = max(side, (2 * w * side + h) // (2 * h)), side
    x0, y0 = (sw - side) // 2, (sh - side) // 2
    return img.resize((sw, sh), Image.LANCZOS).crop((x0, y0, x0 + side, y0 + side))


def main():
    source, outdir, side = sys.argv[1], sys.argv[2], int(sys.argv[3])
    img = Image.open(source).convert("RGB")
    img.save(os.path.join(outdir, "source.png"))
    img.save(os.path.join(outdir, "source.jpeg"), quality=95)
    img.save(os.path.join(outdir, "source.gif"))
    for fmt in ("png", "jpeg", "gif"):
        decoded = Image.open(os.path.join(outdir, "source." + fmt)).convert("RGBA")
        with open(os.path.join(outdir, fmt + ".rgba"), "wb") as f:
            f.write(cover_crop(decoded, side).tobytes())


if __name__ == "__main__":
    main()
