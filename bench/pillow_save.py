#!/usr/bin/env python3
"""pillow_save.py OUT MAP...: the reference a Python user would write.

Each map is read the floor's way (the whole file through zlib's CRC-32 in
65,536-byte chunks, the header and tables in one read), every embedded
picture's pixel block is inflated with zlib and saved with Pillow's default PNG
settings to OUT/<map>/<picture>.png. Prints one line of key=value words, as
the benchmark's C++ programs do."""
import os
import struct
import sys
import zlib

from PIL import Image

IMAGE_ITEM_TYPE = 2


class MapError(Exception):
    pass


def i32(data, at):
    return struct.unpack_from("<i", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def read_map(path):
    """Yields (name, width, height, rgba bytes) for every embedded picture."""
    with open(path, "rb") as f:
        crc = 0
        while True:
            chunk = f.read(65536)
            if not chunk:
                break
            crc = zlib.crc32(chunk, crc)
        f.seek(0)
        header = f.read(36)
        if len(header) != 36 or header[:4] not in (b"DATA", b"ATAD"):
            raise MapError("not a container")
        version, _, _, types, items, blocks, item_area, data_area = struct.unpack_from("<8i", header, 4)
        if version != 4 or min(types, items, blocks, item_area, data_area) < 0:
            raise MapError("not a version-4 container")
        table_size = 12 * types + 4 * items + 8 * blocks + item_area
        tables = f.read(table_size)
        if len(tables) != table_size:
            raise MapError("short tables")
        items_at = 12 * types
        offsets_at = items_at + 4 * items
        unpacked_at = offsets_at + 4 * blocks
        area_at = unpacked_at + 4 * blocks
        data_pos = 36 + table_size
        offsets = [i32(tables, offsets_at + 4 * b) for b in range(blocks)] + [data_area]

        def block(index):
            if not 0 <= index < blocks:
                raise MapError("bad block index")
            f.seek(data_pos + offsets[index])
            packed = f.read(offsets[index + 1] - offsets[index])
            data = zlib.decompress(packed)
            if len(data) != i32(tables, unpacked_at + 4 * index):
                raise MapError("block of the wrong size")
            return data

        for t in range(types):
            if i32(tables, 12 * t) != IMAGE_ITEM_TYPE:
                continue
            first, count = i32(tables, 12 * t + 4), i32(tables, 12 * t + 8)
            for i in range(first, first + count):
                payload = area_at + i32(tables, items_at + 4 * i) + 8
                width, height = u32(tables, payload + 4), u32(tables, payload + 8)
                external = i32(tables, payload + 12)
                name = block(i32(tables, payload + 16)).split(b"\0", 1)[0].decode("utf-8", "replace")
                if not external:
                    yield name, width, height, block(i32(tables, payload + 20))


def main(argv):
    if len(argv) < 3:
        print("usage: pillow_save.py OUT MAP...", file=sys.stderr)
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    images = pixel_bytes = out_bytes = failed = 0
    for path in argv[2:]:
        folder = os.path.join(out, os.path.splitext(os.path.basename(path))[0])
        os.makedirs(folder, exist_ok=True)
        try:
            for name, width, height, rgba in read_map(path):
                target = os.path.join(folder, name + ".png")
                Image.frombytes("RGBA", (width, height), rgba).save(target)
                images += 1
                pixel_bytes += len(rgba)
                out_bytes += os.path.getsize(target)
        except (MapError, OSError, zlib.error, ValueError) as error:
            print("%s: %s" % (path, error), file=sys.stderr)
            failed += 1
    print("images=%d pixel_bytes=%d out_bytes=%d failed=%d" % (images, pixel_bytes, out_bytes, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
