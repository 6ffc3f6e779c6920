#!/usr/bin/env python3
"""Checks a Debian copyright file in the machine-readable format (DEP-5):
  dep5_check.py COPYRIGHT LICENSE
The header names the format; every paragraph is made of fields; the Files: *
paragraph gives Pictorake's copyright line and licence as LICENSE has them;
every licence that a Files paragraph names has its text in a standalone
License paragraph; and the Expat text is LICENSE's, word for word. Exit status
0 when all holds, 1 with the reasons on standard error otherwise."""
import re
import sys

FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def paragraphs(text):
    """The file's paragraphs, each a list of (field, value) in order; a
    continuation line (leading space) joins its field's value, ' .' an empty
    line. Raises ValueError on a line that is neither."""
    result = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields = []
        for line in block.split("\n"):
            if line.startswith((" ", "\t")):
                if not fields:
                    raise ValueError("a continuation line opens a paragraph: %r" % line)
                name, value = fields[-1]
                fields[-1] = (name, value + "\n" + ("" if line.strip() == "." else line[1:]))
            else:
                match = re.match(r"([A-Za-z][A-Za-z0-9-]*):[ \t]?(.*)$", line)
                if not match:
                    raise ValueError("not a field: %r" % line)
                fields.append((match.group(1), match.group(2)))
        names = [name.lower() for name, _ in fields]
        if len(set(names)) != len(names):
            raise ValueError("a field appears twice in the paragraph beginning %r" % block.split("\n")[0])
        result.append(fields)
    return result


def words(text):
    return " ".join(text.split())


def main():
    copyright_path, license_path = sys.argv[1:3]
    problems = []
    with open(copyright_path, encoding="utf-8") as f:
        text = f.read()
    with open(license_path, encoding="utf-8") as f:
        licence = f.read()
    try:
        parsed = paragraphs(text)
    except ValueError as error:
        print("FAILED: %s is not in the machine-readable format: %s" % (copyright_path, error), file=sys.stderr)
        return 1

    header = dict((k.lower(), v) for k, v in parsed[0])
    if header.get("format") != FORMAT:
        problems.append("the header's Format is %r" % header.get("format"))
    if header.get("upstream-name") != "Pictorake":
        problems.append("the header's Upstream-Name is %r" % header.get("upstream-name"))

    files = [dict((k.lower(), v) for k, v in p) for p in parsed[1:] if p[0][0].lower() == "files"]
    standalone = {}
    for p in parsed[1:]:
        if p[0][0].lower() == "license":
            name, _, body = p[0][1].partition("\n")
            if not body.strip():
                problems.append("the License paragraph %s has no text" % name)
            standalone[name.strip()] = body

    everything = [p for p in files if p["files"].split() == ["*"]]
    if len(everything) != 1:
        problems.append("expected one 'Files: *' paragraph, found %d" % len(everything))
    else:
        holder_line = next(l for l in licence.split("\n") if l.startswith("Copyright "))
        expected = re.sub(r"^Copyright \([Cc]\) ", "", holder_line)
        if words(everything[0].get("copyright", "")) != expected:
            problems.append("Files: * gives the copyright %r, LICENSE %r" % (everything[0].get("copyright"), expected))
        if everything[0].get("license", "").split("\n")[0] != "Expat":
            problems.append("Files: * is under %r, not Expat (the MIT licence)" % everything[0].get("license"))

    for p in files:
        if "copyright" not in p or "license" not in p:
            problems.append("the paragraph for %s lacks Copyright or License" % p["files"])
            continue
        expression, _, body = p["license"].partition("\n")
        for name in re.split(r"\s+(?:or|and)\s+", expression.strip()):
            if name not in standalone and not body.strip():
                problems.append("the licence %s of %s has no text" % (name, p["files"]))

    permission = licence[licence.index("Permission is hereby granted"):]
    if words(standalone.get("Expat", "")) != words(permission):
        problems.append("the Expat text differs from LICENSE's")

    for problem in problems:
        print("FAILED: %s: %s" % (copyright_path, problem), file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
