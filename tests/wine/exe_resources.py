#!/usr/bin/env python3
"""What pictorake.exe carries besides its code, read back from the file with
the mingw binutils (x86_64-w64-mingw32-objdump) and icoutils (wrestool,
icotool):

  imports   every DLL it imports is one that Windows itself ships;
  header    no link time stamp, no symbol table, no debug sections;
  icon      one icon group with 16 to 256 pixels, 32 bits, whose pixels are
            packaging/pictorake.svg drawn by rsvg-convert at each size;
  version   the fixed version 1.5.0.0 and the texts Explorer's Details show;
  manifest  common controls 6, Windows 7 to 11, per-monitor DPI awareness,
            long paths, UTF-8 as the ANSI code page, no elevation.

  exe_resources.py --exe EXE --svg SVG --copyright FILE --version X.Y
                   --objdump P --wrestool P --icotool P --rsvg-convert P
                   --png-pixels PNG_PIXELS_PY

Runs every check and prints one line per check; exit status 0 when all
passed, 1 otherwise."""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

# DLLs that every supported Windows ships in its system folder. A DLL of a
# toolchain (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll,
# zlib1.dll) is not among them: the exe must run from the zip alone.
SYSTEM_DLLS = {
    "advapi32.dll", "comctl32.dll", "comdlg32.dll", "gdi32.dll", "kernel32.dll",
    "msvcrt.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "uxtheme.dll", "version.dll",
}
ICON_SIZES = [16, 24, 32, 48, 64, 256]

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPAT = "urn:schemas-microsoft-com:compatibility.v1"
SMI_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
SMI_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
SMI_2019 = "http://schemas.microsoft.com/SMI/2019/WindowsSettings"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}


class Failure(Exception):
    pass


def expect(condition, text):
    if not condition:
        raise Failure(text)


def run(argv, binary=False):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise Failure("%s exited with %d: %s" % (" ".join(argv), result.returncode,
                                                  result.stderr.decode(errors="replace").strip()))
    return result.stdout if binary else result.stdout.decode()


def resource(args, kind):
    """The raw bytes of the one resource of the given type (wrestool's number)."""
    listing = run([args.wrestool, "--list", "--type=%d" % kind, args.exe])
    expect(len(listing.strip().splitlines()) == 1, "one resource of type %d expected, found:\n%s" % (kind, listing))
    return run([args.wrestool, "--extract", "--raw", "--type=%d" % kind, args.exe], binary=True)


def check_imports(args):
    text = run([args.objdump, "-p", args.exe])
    dlls = [line.split(":", 1)[1].strip() for line in text.splitlines() if line.strip().startswith("DLL Name:")]
    expect(dlls, "no imported DLL listed")
    foreign = sorted(d for d in dlls if d.lower() not in SYSTEM_DLLS)
    expect(not foreign, "imports DLLs that Windows does not ship: %s" % ", ".join(foreign))
    return "imports " + ", ".join(sorted(dlls))


def check_header(args):
    with open(args.exe, "rb") as f:
        data = f.read()
    expect(data[:2] == b"MZ", "no MZ header")
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    expect(data[pe:pe + 4] == b"PE\0\0", "no PE header")
    _, sections, stamp, symbols_at, symbols, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    expect(stamp == 0, "the header holds a link time stamp (%d): two builds differ" % stamp)
    expect(symbols_at == 0 and symbols == 0, "the exe holds a symbol table: not stripped")
    table = pe + 24 + optional_size
    names = [data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode() for i in range(sections)]
    # Long section names (/4, /19, ...) point into the string table, which a
    # stripped exe no longer has; they are the debug sections.
    debug = [n for n in names if n.startswith(".debug") or n.startswith("/")]
    expect(not debug, "debug sections left in: %s" % ", ".join(debug))
    return "no time stamp, stripped, sections " + " ".join(names)


def rgba_digest(args, png):
    line = run([sys.executable, args.png_pixels, png]).split()
    return line[1], line[2]


def check_icon(args):
    with tempfile.TemporaryDirectory() as work:
        ico = os.path.join(work, "group.ico")
        listing = run([args.wrestool, "--list", "--type=14", args.exe])
        expect(len(listing.strip().splitlines()) == 1, "one icon group expected, found:\n" + listing)
        with open(ico, "wb") as f:
            f.write(run([args.wrestool, "--extract", "--type=14", args.exe], binary=True))
        entries = []
        for line in run([args.icotool, "--list", ico]).splitlines():
            fields = dict(re.findall(r"--([a-z-]+)=(\d+)", line))
            entries.append((int(fields["width"]), int(fields["height"]), int(fields["bit-depth"])))
        expect(sorted(entries) == [(s, s, 32) for s in ICON_SIZES],
               "icon sizes %s, expected %s at 32 bits" % (sorted(entries), ICON_SIZES))
        run([args.icotool, "--extract", "--output=" + work, ico])
        for size in ICON_SIZES:
            drawn = os.path.join(work, "drawn-%d.png" % size)
            run([args.rsvg_convert, "--width=%d" % size, "--height=%d" % size, "--format=png",
                 "--output=" + drawn, args.svg])
            held = [os.path.join(work, n) for n in os.listdir(work) if n.startswith("group_") and "_%dx%dx32" % (size, size) in n]
            expect(len(held) == 1, "no %dx%d picture extracted from the icon" % (size, size))
            expect(rgba_digest(args, held[0]) == rgba_digest(args, drawn),
                   "the %dx%d icon is not pictorake.svg drawn at that size" % (size, size))
    return "icon group of %s pixels, each the SVG's drawing" % "/".join(str(s) for s in ICON_SIZES)


def version_nodes(data, at, end):
    """The VS_VERSIONINFO tree: (key, value bytes, value type, children)."""
    nodes = []
    while at + 6 <= end:
        length, value_length, value_type = struct.unpack_from("<HHH", data, at)
        expect(length >= 6 and at + length <= end, "version information cut short")
        key_end = at + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_bytes = value_length * 2 if value_type == 1 else value_length
        value = data[value_at:value_at + value_bytes]
        children_at = (value_at + value_bytes + 3) & ~3
        nodes.append((key, value, value_type, version_nodes(data, children_at, at + length)))
        at = (at + length + 3) & ~3
    return nodes


def check_version(args):
    data = resource(args, 16)
    (root,) = version_nodes(data, 0, len(data))
    key, fixed, _, children = root
    expect(key == "VS_VERSION_INFO", "version information without its root")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIIIII", fixed)
    expect(signature == 0xFEEF04BD, "no fixed version information")
    major, minor = (int(p) for p in args.version.split("."))
    expect((file_ms, file_ls) == (major << 16 | minor, 0) and (product_ms, product_ls) == (file_ms, file_ls),
           "fixed version %d.%d.%d.%d, expected %s.0.0" % (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF, args.version))
    blocks = {k: c for k, _, _, c in children}
    expect("StringFileInfo" in blocks and "VarFileInfo" in blocks, "string or translation block missing")
    tables = blocks["StringFileInfo"]
    expect([t[0] for t in tables] == ["040904B0"], "one string table for U.S. English, Unicode, expected")
    strings = {k: v.decode("utf-16-le").rstrip("\0") for k, v, _, _ in tables[0][3]}
    (translation,) = blocks["VarFileInfo"]
    expect(translation[0] == "Translation" and struct.unpack("<HH", translation[1]) == (0x0409, 1200),
           "the translation does not name U.S. English, Unicode")

    with open(args.copyright, encoding="utf-8") as f:
        line = next(l.strip() for l in f if l.startswith("Copyright "))
    copyright_line = line.rstrip(".")
    holder = re.match(r"Copyright \(C\) [0-9, -]+ (?:the )?(.+)$", copyright_line).group(1)
    expected = {
        "ProductName": "Pictorake",
        "ProductVersion": args.version,
        "FileVersion": args.version,
        "OriginalFilename": "pictorake.exe",
        "InternalName": "pictorake",
        "LegalCopyright": copyright_line,
        "CompanyName": holder,
    }
    for name, value in expected.items():
        expect(strings.get(name) == value, "%s is %r, expected %r" % (name, strings.get(name), value))
    expect(strings.get("FileDescription", "").startswith("Pictorake"), "no file description")
    return "version %s, %s, %r" % (strings["ProductVersion"], strings["LegalCopyright"], strings["FileDescription"])


def check_manifest(args):
    listing = run([args.wrestool, "--list", "--type=24", args.exe])
    expect("--name=1 " in listing, "the manifest is not resource 1 (the one a process is started with)")
    root = ET.fromstring(resource(args, 24))
    expect(root.tag == "{%s}assembly" % ASM_V1, "the manifest is not an assembly")

    dependencies = [i.attrib for i in root.iter("{%s}assemblyIdentity" % ASM_V1)
                    if i.attrib.get("name") == "Microsoft.Windows.Common-Controls"]
    expect(len(dependencies) == 1 and dependencies[0].get("version") == "6.0.0.0"
           and dependencies[0].get("publicKeyToken") == "6595b64144ccf1df", "no dependency on common controls 6")

    supported = {e.get("Id") for e in root.iter("{%s}supportedOS" % COMPAT)}
    expect(supported == set(SUPPORTED_OS), "supported systems %s, expected %s" % (sorted(supported), sorted(SUPPORTED_OS)))

    def setting(namespace, name):
        found = [e.text.strip() for e in root.iter("{%s}%s" % (namespace, name))]
        expect(len(found) == 1, "no single %s setting" % name)
        return found[0]

    expect(setting(SMI_2016, "dpiAwareness").split(",")[0].strip() == "PerMonitorV2", "not per-monitor DPI aware (v2) first")
    expect(setting(SMI_2005, "dpiAware") == "true/pm", "no per-monitor DPI awareness for systems before Windows 10 1607")
    expect(setting(SMI_2016, "longPathAware") == "true", "not long path aware")
    expect(setting(SMI_2019, "activeCodePage") == "UTF-8", "UTF-8 is not the active code page")
    levels = [e.get("level") for e in root.iter("{%s}requestedExecutionLevel" % ASM_V3)]
    expect(levels == ["asInvoker"], "the execution level is not asInvoker")
    return "manifest: common controls 6, %s, PerMonitorV2, long paths, UTF-8, asInvoker" % ", ".join(SUPPORTED_OS.values())


CHECKS = [
    ("imports", check_imports),
    ("header", check_header),
    ("icon", check_icon),
    ("version", check_version),
    ("manifest", check_manifest),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("exe", "svg", "copyright", "version", "objdump", "wrestool", "icotool", "rsvg-convert", "png-pixels"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    failed = 0
    for name, check in CHECKS:
        try:
            print("passed  %-9s %s" % (name, check(args)))
        except Failure as failure:
            failed += 1
            print("FAILED  %-9s %s" % (name, failure))
    print("%d passed, %d failed" % (len(CHECKS) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
