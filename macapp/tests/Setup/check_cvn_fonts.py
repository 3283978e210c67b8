#!/usr/bin/env python3
"""Reads the built CVN Sans UI fonts back: each of the five files the
workspace registers is a TrueType font of the family "CVN Sans UI" with the
face its registration names, and the licence ships beside them.

Usage: check_cvn_fonts.py <fonts folder>
"""

import os
import sys

from fontTools.ttLib import TTFont

FAMILY = "CVN Sans UI"
# file: (legacy family, typographic subfamily, weight class)
EXPECTED = {
    "cvnsansui.ttf": ("CVN Sans UI", "Regular", 400),
    "cvnsansuib.ttf": ("CVN Sans UI", "Bold", 700),
    "cvnsansuil.ttf": ("CVN Sans UI Light", "Light", 300),
    "cvnsansuisl.ttf": ("CVN Sans UI Semilight", "Semilight", 350),
    "cvnsansuisb.ttf": ("CVN Sans UI Semibold", "Semibold", 600),
}


def windows_name(font, name_id):
    record = font["name"].getName(name_id, 3, 1, 0x409)
    return record.toUnicode() if record else None


def check(folder):
    failures = []
    for file_name, (legacy_family, subfamily, weight) in EXPECTED.items():
        path = os.path.join(folder, file_name)
        if not os.path.isfile(path):
            failures.append(f"{file_name}: missing")
            continue
        with open(path, "rb") as raw:
            if raw.read(4) != b"\x00\x01\x00\x00":
                failures.append(f"{file_name}: not a TrueType file")
        font = TTFont(path)
        if "glyf" not in font or "CFF " in font:
            failures.append(f"{file_name}: outlines are not TrueType")
            continue
        typographic_family = windows_name(font, 16) or windows_name(font, 1)
        typographic_subfamily = windows_name(font, 17) or windows_name(font, 2)
        if typographic_family != FAMILY:
            failures.append(f"{file_name}: family {typographic_family!r}")
        if windows_name(font, 1) != legacy_family:
            failures.append(f"{file_name}: legacy family {windows_name(font, 1)!r}")
        if typographic_subfamily != subfamily:
            failures.append(f"{file_name}: face {typographic_subfamily!r}")
        if font["OS/2"].usWeightClass != weight:
            failures.append(f"{file_name}: weight {font['OS/2'].usWeightClass}")
        # Every glyph outline decodes, and the UI's basic Latin is there.
        glyf = font["glyf"]
        for name in font.getGlyphOrder():
            glyf[name].expand(glyf)
        cmap = font.getBestCmap()
        missing = [chr(c) for c in range(0x20, 0x7F) if c not in cmap]
        if missing:
            failures.append(f"{file_name}: no glyphs for {''.join(missing)!r}")
        if any(n.nameID in (1, 4, 6, 16) and "Inter" in n.toUnicode() for n in font["name"].names):
            failures.append(f"{file_name}: still named after its source")
    licence = os.path.join(folder, "OFL.txt")
    if not os.path.isfile(licence) or "SIL OPEN FONT LICENSE Version 1.1" not in open(licence).read():
        failures.append("OFL.txt: missing or not the Open Font License")
    return failures


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    failures = check(argv[0])
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
