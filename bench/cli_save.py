#!/usr/bin/env python3
"""cli_save.py vips|magick OUT MAP...: other encoders' default 8-bit RGBA saves.

Each map is read as pillow_save.py reads it; every embedded picture's pixels
are written raw to a file and saved from there, one process per picture, on
one thread, with the encoder's default settings:
  vips    libvips's command-line tool: `vips rawload RAW OUT.png W H 4`
          (the .png suffix takes pngsave with its defaults), VIPS_CONCURRENCY=1;
  magick  ImageMagick: `convert -size WxH -depth 8 rgba:RAW PNG32:OUT.png`
          (PNG32: 8-bit RGBA whatever the pixels), MAGICK_THREAD_LIMIT=1.
Prints one line of key=value words: images, pixel_bytes, out_bytes,
save_seconds (the wall time of the save processes alone, the raw files being
written beforehand), start_seconds (what each process costs before any pixel:
the median wall time of the same save of a 1x1 picture, nine times) and
encode_seconds (save_seconds less a start for each picture, never below 0:
about what the encoder would take inside a program of its own)."""
import os
import subprocess
import sys
import time
import zlib

from pillow_save import MapError, read_map

VIPS = "/usr/bin/vips"
CONVERT = "/usr/bin/convert-im6.q16"


def command(kind, raw, target, width, height):
    if kind == "vips":
        return [VIPS, "rawload", raw, target, str(width), str(height), "4"]
    return [CONVERT, "-size", "%dx%d" % (width, height), "-depth", "8", "rgba:" + raw, "PNG32:" + target]


def environment(kind):
    env = dict(os.environ)
    if kind == "vips":
        env["VIPS_CONCURRENCY"] = "1"
    else:
        env["MAGICK_THREAD_LIMIT"] = "1"
    return env


def save(kind, env, raw, target, width, height):
    """The wall time of one save; raises OSError when it fails."""
    start = time.perf_counter()
    done = subprocess.run(command(kind, raw, target, width, height), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if done.returncode != 0 or not os.path.exists(target):
        raise OSError("%s failed on %s: %s" % (kind, raw, done.stderr.decode("utf-8", "replace").strip()))
    return seconds


def main(argv):
    if len(argv) < 4 or argv[1] not in ("vips", "magick"):
        print("usage: cli_save.py vips|magick OUT MAP...", file=sys.stderr)
        return 2
    kind, out = argv[1], argv[2]
    env = environment(kind)
    os.makedirs(out, exist_ok=True)
    raw = os.path.join(out, "picture.raw")

    with open(raw, "wb") as f:
        f.write(bytes(4))
    starts = []
    for _ in range(9):
        starts.append(save(kind, env, raw, os.path.join(out, "one.png"), 1, 1))
    os.remove(os.path.join(out, "one.png"))

    images = pixel_bytes = out_bytes = failed = 0
    times = []
    for path in argv[3:]:
        folder = os.path.join(out, os.path.splitext(os.path.basename(path))[0])
        os.makedirs(folder, exist_ok=True)
        try:
            for name, width, height, rgba in read_map(path):
                with open(raw, "wb") as f:
                    f.write(rgba)
                target = os.path.join(folder, name + ".png")
                times.append(save(kind, env, raw, target, width, height))
                images += 1
                pixel_bytes += len(rgba)
                out_bytes += os.path.getsize(target)
        except (MapError, OSError, zlib.error, ValueError) as error:
            print("%s: %s" % (path, error), file=sys.stderr)
            failed += 1
    if os.path.exists(raw):
        os.remove(raw)
    start = sorted(starts)[len(starts) // 2]
    encode = max(0.0, sum(times) - len(times) * start)
    print("images=%d pixel_bytes=%d out_bytes=%d save_seconds=%.3f start_seconds=%.4f encode_seconds=%.3f failed=%d" %
          (images, pixel_bytes, out_bytes, sum(times), start, encode, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
