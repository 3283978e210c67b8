#!/usr/bin/env python3
"""Builds the five faces of the "CVN Sans UI" family that the workspace uses
in place of Segoe UI and Microsoft Sans Serif.

The faces are Inter (SIL Open Font License 1.1, no Reserved Font Name), with
their PostScript outlines converted to TrueType outlines (Wine's font
registration names .ttf files) and renamed. Each face other than Regular and
Bold is its own legacy family ("CVN Sans UI Light", ...) with "CVN Sans UI" as
its typographic family, the way Windows names the Segoe UI faces, so the
workspace's font substitutes can name every face.

The output is reproducible: the source's time stamps are kept, so the same
sources give byte-identical files (the workspace compares them by SHA-256).

Usage: make_cvn_fonts.py --source-dir DIR --out-dir DIR --licence FILE
"""

import argparse
import os
import shutil
import sys

from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable

FAMILY = "CVN Sans UI"
POSTSCRIPT_FAMILY = "CVNSansUI"
LICENCE_FILE_NAME = "OFL.txt"

# (output file, source face, legacy family, legacy subfamily,
#  typographic subfamily, weight class, bold)
# Inter has no face between Light and Regular; Semilight takes Light's
# outlines with the 350 weight class of its name.
FACES = [
    ("cvnsansui.ttf", "Inter-Regular.otf", FAMILY, "Regular", "Regular", 400, False),
    ("cvnsansuib.ttf", "Inter-Bold.otf", FAMILY, "Bold", "Bold", 700, True),
    ("cvnsansuil.ttf", "Inter-Light.otf", FAMILY + " Light", "Regular", "Light", 300, False),
    ("cvnsansuisl.ttf", "Inter-Light.otf", FAMILY + " Semilight", "Regular", "Semilight", 350, False),
    ("cvnsansuisb.ttf", "Inter-SemiBold.otf", FAMILY + " Semibold", "Regular", "Semibold", 600, False),
]

# Name records that carry the source's family or face name.
RENAMED_IDS = (1, 2, 3, 4, 6, 16, 17, 18, 21, 22, 25)

# Largest distance, in font units, of a quadratic curve from the cubic it
# replaces; one unit is invisible at any UI size (2048 units per em).
MAX_CURVE_ERROR = 1.0

FS_SELECTION_ITALIC = 1 << 0
FS_SELECTION_BOLD = 1 << 5
FS_SELECTION_REGULAR = 1 << 6
GASP_GREY_SYMMETRIC = 0x0002 | 0x0008
MAC_STYLE_BOLD = 1 << 0
MAC_STYLE_ITALIC = 1 << 1


def to_truetype_outlines(font):
    """Replaces the CFF outlines with quadratic glyf outlines."""
    glyph_order = font.getGlyphOrder()
    glyph_set = font.getGlyphSet()
    glyphs = {}
    for name in glyph_order:
        tt_pen = TTGlyphPen(glyph_set)
        # PostScript contours run counter-clockwise, TrueType ones clockwise.
        glyph_set[name].draw(Cu2QuPen(tt_pen, MAX_CURVE_ERROR, reverse_direction=True))
        glyphs[name] = tt_pen.glyph()

    font["loca"] = newTable("loca")
    glyf = font["glyf"] = newTable("glyf")
    glyf.glyphOrder = glyph_order
    glyf.glyphs = glyphs
    del font["CFF "]
    if "VORG" in font:
        del font["VORG"]
    glyf.compile(font)

    # TrueType keeps each glyph's left side bearing equal to its xMin.
    hmtx = font["hmtx"]
    for name, glyph in glyf.glyphs.items():
        if hasattr(glyph, "xMin"):
            hmtx[name] = (hmtx[name][0], glyph.xMin)

    maxp = font["maxp"] = newTable("maxp")
    maxp.tableVersion = 0x00010000
    maxp.maxZones = 1
    maxp.maxTwilightPoints = 0
    maxp.maxStorage = 0
    maxp.maxFunctionDefs = 0
    maxp.maxInstructionDefs = 0
    maxp.maxStackElements = 0
    maxp.maxSizeOfInstructions = 0
    maxp.maxComponentElements = 0
    maxp.maxComponentDepth = 0

    # Unhinted outlines: smooth greyscale rendering at every size.
    gasp = font["gasp"] = newTable("gasp")
    gasp.version = 1
    gasp.gaspRange = {0xFFFF: GASP_GREY_SYMMETRIC}

    post = font["post"]
    post.formatType = 2.0
    post.extraNames = []
    post.mapping = {}
    post.glyphOrder = glyph_order
    font.sfntVersion = "\x00\x01\x00\x00"


def rename(font, legacy_family, legacy_subfamily, typographic_subfamily, weight, bold):
    name = font["name"]
    version = name.getDebugName(5) or "Version 1.0"
    name.names = [record for record in name.names if record.nameID not in RENAMED_IDS]

    postscript = POSTSCRIPT_FAMILY + "-" + typographic_subfamily
    full = FAMILY if typographic_subfamily == "Regular" else FAMILY + " " + typographic_subfamily
    records = {
        1: legacy_family,
        2: legacy_subfamily,
        3: version.split(";")[0].replace("Version ", "") + ";" + postscript,
        4: full,
        6: postscript,
    }
    if legacy_family != FAMILY:
        records[16] = FAMILY
        records[17] = typographic_subfamily
    for name_id, text in records.items():
        # Windows (Unicode BMP, US English) and Macintosh (Roman, English).
        name.setName(text, name_id, 3, 1, 0x409)
        name.setName(text, name_id, 1, 0, 0)

    os2 = font["OS/2"]
    os2.usWeightClass = weight
    selection = os2.fsSelection & ~(FS_SELECTION_ITALIC | FS_SELECTION_BOLD | FS_SELECTION_REGULAR)
    os2.fsSelection = selection | (FS_SELECTION_BOLD if bold else FS_SELECTION_REGULAR)
    head = font["head"]
    head.macStyle = (head.macStyle & ~(MAC_STYLE_BOLD | MAC_STYLE_ITALIC)) | (MAC_STYLE_BOLD if bold else 0)


def build_face(source_path, out_path, legacy_family, legacy_subfamily, typographic_subfamily, weight, bold):
    font = TTFont(source_path, recalcTimestamp=False)
    if "CFF " in font:
        to_truetype_outlines(font)
    elif "glyf" not in font:
        raise SystemExit(f"{source_path}: neither CFF nor TrueType outlines")
    rename(font, legacy_family, legacy_subfamily, typographic_subfamily, weight, bold)
    temporary = out_path + ".tmp"
    font.save(temporary)
    os.replace(temporary, out_path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", required=True, help="folder holding the Inter .otf faces")
    parser.add_argument("--out-dir", required=True, help="folder that receives the .ttf files")
    parser.add_argument("--licence", required=True, help="licence text shipped beside the fonts")
    args = parser.parse_args(argv)

    os.makedirs(args.out_dir, exist_ok=True)
    for out_name, source_name, legacy_family, legacy_subfamily, typographic_subfamily, weight, bold in FACES:
        source_path = os.path.join(args.source_dir, source_name)
        if not os.path.isfile(source_path):
            raise SystemExit(f"missing source face {source_path} (Debian package fonts-inter)")
        build_face(source_path, os.path.join(args.out_dir, out_name), legacy_family, legacy_subfamily,
                   typographic_subfamily, weight, bold)
    shutil.copyfile(args.licence, os.path.join(args.out_dir, LICENCE_FILE_NAME))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
