#!/usr/bin/env python3
"""Writes pinyin_level2_table.inc: the upper-case pinyin initial of each of the 3008 level-2
GB2312 characters (areas 56 to 87, 94 positions each) in code order, "[" where none is known.

Made once and committed; the build never runs it. Needs Python 3 and ICU's `uconv`
(Debian package icu-devtools), whose Han-Latin transliteration gives the readings.
Usage: make_pinyin_level2_table.py [output file]
"""
import subprocess
import sys
import unicodedata

AREAS = range(56, 88)
POSITIONS = range(1, 95)


def characters():
    chars = []
    for area in AREAS:
        for pos in POSITIONS:
            chars.append(bytes([area + 160, pos + 160]).decode("gb2312"))
    return chars


def initials(chars):
    text = "\n".join(chars) + "\n"
    out = subprocess.run(["uconv", "-x", "Han-Latin"], input=text.encode("utf-8"),
                         capture_output=True, check=True).stdout.decode("utf-8")
    readings = out.split("\n")[: len(chars)]
    if len(readings) != len(chars):
        raise SystemExit("uconv gave %d readings for %d characters" % (len(readings), len(chars)))
    letters = []
    for reading in readings:
        first = unicodedata.normalize("NFD", reading.strip())[:1]
        letters.append(first.upper() if first.isascii() and first.isalpha() else "[")
    return letters


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else "pinyin_level2_table.inc"
    chars = characters()
    letters = initials(chars)
    assert len(letters) == 3008
    with open(target, "w", encoding="ascii", newline="\n") as out:
        out.write("// Pinyin initials of the 3008 level-2 GB2312 characters in code order, \"[\" for\n")
        out.write("// none. Made by make_pinyin_level2_table.py; do not edit.\n")
        for area_index in range(len(AREAS)):
            row = "".join(letters[area_index * 94:(area_index + 1) * 94])
            out.write('"%s"  // area %d\n' % (row, AREAS[area_index]))
    print("%s: %d letters, %d without an initial" % (target, len(letters), letters.count("[")))


if __name__ == "__main__":
    main()
