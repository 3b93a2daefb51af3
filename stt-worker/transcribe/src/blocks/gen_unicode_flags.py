#!/usr/bin/env python3
"""Generates the code-point class table of the engine's Unicode helpers from the UCD JSON files.

Reads extracted/DerivedGeneralCategory.json (every code point's General Category) and
PropList.json (White_Space) of one UCD version, and writes a C++ source with:
  - the range table: first code point and class flags, adjacent equal ranges merged,
    closed by a range at 0x110000 with flags 0;
  - the White_Space code points.
Usage: gen_unicode_flags.py UCD_DIR OUTPUT.cpp
"""
import json
import os
import sys

MAX_CPT = 0x110000

MAJOR_CLASS_FLAGS = {
    "N": 0x002,
    "L": 0x004,
    "Z": 0x008,
    "M": 0x010,
    "P": 0x020,
    "S": 0x040,
    "C": 0x080,
}
FLAG_UNASSIGNED = 0x001


def parse_range(entry):
    r = entry["range"]
    first = int(r[0], 16)
    last = int(r[-1], 16)
    if not (0 <= first <= last < MAX_CPT):
        raise SystemExit(f"bad range {r}")
    return first, last


def category_flags(category):
    if category == "Cn":
        return FLAG_UNASSIGNED
    flags = MAJOR_CLASS_FLAGS.get(category[:1])
    if flags is None or len(category) != 2:
        raise SystemExit(f"unknown General Category {category!r}")
    return flags


def load_flags(ucd_dir):
    with open(os.path.join(ucd_dir, "extracted", "DerivedGeneralCategory.json"), encoding="utf-8") as f:
        entries = json.load(f)["DerivedGeneralCategory"]
    flags = [None] * MAX_CPT
    for entry in entries:
        first, last = parse_range(entry)
        value = category_flags(entry["category"])
        for cpt in range(first, last + 1):
            flags[cpt] = value
    missing = sum(1 for v in flags if v is None)
    if missing:
        raise SystemExit(f"{missing} code points without a General Category")
    return flags


def load_white_space(ucd_dir):
    with open(os.path.join(ucd_dir, "PropList.json"), encoding="utf-8") as f:
        entries = json.load(f)["PropList"]
    cpts = []
    for entry in entries:
        if entry["property"] != "White_Space":
            continue
        first, last = parse_range(entry)
        cpts.extend(range(first, last + 1))
    if not cpts:
        raise SystemExit("no White_Space code points found")
    return sorted(set(cpts))


def merged_ranges(flags):
    ranges = [(0, flags[0])]
    for cpt in range(1, MAX_CPT):
        if flags[cpt] != flags[cpt - 1]:
            ranges.append((cpt, flags[cpt]))
    ranges.append((MAX_CPT, 0))
    return ranges


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    ucd_dir, out_path = sys.argv[1], sys.argv[2]
    ranges = merged_ranges(load_flags(ucd_dir))
    white = load_white_space(ucd_dir)

    lines = [
        "// Generated at build time from the Unicode Character Database; do not edit.",
        '#include "blocks/unicode_data.h"',
        "",
        "namespace transcribe::unicode::data {",
        "",
        "const FlagRange flag_ranges[] = {",
    ]
    for first, value in ranges:
        lines.append(f"    {{0x{first:06X}, 0x{value:03X}}},")
    lines += [
        "};",
        f"const size_t n_flag_ranges = {len(ranges)};",
        "",
        "const uint32_t white_space[] = {",
    ]
    for cpt in white:
        lines.append(f"    0x{cpt:04X},")
    lines += [
        "};",
        f"const size_t n_white_space = {len(white)};",
        "",
        "} // namespace transcribe::unicode::data",
        "",
    ]
    text = "\n".join(lines)
    tmp = out_path + ".tmp"
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
