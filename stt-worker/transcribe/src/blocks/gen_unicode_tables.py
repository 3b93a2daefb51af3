#!/usr/bin/env python3
"""Generates the engine's Unicode tables from the UCD JSON files.

Code-point classes for the pre-tokenizers (General Category and White_Space), normalisation, case
folding, digits and white space come from Unicode 15.1; grapheme-cluster data comes from Unicode 16.0
(GraphemeBreakProperty, emoji-data's Extended_Pictographic, DerivedCoreProperties'
Indic_Conjunct_Break), as the models' own tokenizers saw them.
Usage: gen_unicode_tables.py UCD_15_1_DIR UCD_16_0_DIR OUTPUT.cpp
"""
import json
import os
import sys

MAX_CPT = 0x110000

# Class flags of the pre-tokenizers, by the first letter of the General Category.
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

GRAPHEME_CLASSES = [
    "Other", "CR", "LF", "Control", "Extend", "ZWJ", "Regional_Indicator", "Prepend", "SpacingMark",
    "L", "V", "T", "LV", "LVT", "Extended_Pictographic", "Consonant",
]


def load(ucd_dir, name):
    with open(os.path.join(ucd_dir, name), encoding="utf-8") as f:
        data = json.load(f)
    return data[next(iter(data))]


def cp_range(entry):
    r = entry["range"]
    first, last = int(r[0], 16), int(r[-1], 16)
    if not (0 <= first <= last < MAX_CPT):
        raise SystemExit(f"bad range {r}")
    return first, last


def runs(values, start=0):
    """(first, last, value) for maximal runs of equal non-None values from `start` on."""
    out = []
    cur = None
    for cp in range(start, MAX_CPT):
        v = values[cp]
        if cur is not None and v == cur[2] and cp == cur[1] + 1:
            cur[1] = cp
            continue
        if cur is not None:
            out.append(tuple(cur))
            cur = None
        if v is not None:
            cur = [cp, cp, v]
    if cur is not None:
        out.append(tuple(cur))
    return out


def grapheme_tables(ucd16):
    cls = [None] * MAX_CPT
    for e in load(ucd16, "auxiliary/GraphemeBreakProperty.json"):
        a, b = cp_range(e)
        for cp in range(a, b + 1):
            cls[cp] = e["property"]
    for e in load(ucd16, "emoji/emoji-data.json"):
        if e["property"] != "Extended_Pictographic":
            continue
        a, b = cp_range(e)
        for cp in range(a, b + 1):
            if cls[cp] is None:
                cls[cp] = "Extended_Pictographic"
    linker = []
    extend = [None] * MAX_CPT
    for e in load(ucd16, "DerivedCoreProperties.json"):
        if e["property"] != "InCB":
            continue
        a, b = cp_range(e)
        kind = e["syllabicCategory"]
        for cp in range(a, b + 1):
            if kind == "Linker":
                linker.append(cp)
            elif kind == "Extend":
                extend[cp] = 1
            elif kind == "Consonant":
                if cls[cp] is not None:
                    raise SystemExit(f"InCB consonant {cp:04X} already has class {cls[cp]}")
                cls[cp] = "Consonant"
            else:
                raise SystemExit(f"unknown InCB value {kind}")
    for cp in range(0, 0x7F):
        cls[cp] = None  # ASCII is classed in code
    cat = runs(cls, 0x7F)
    ext = [(a, b) for a, b, _ in runs(extend)]
    if ext and ext[0][0] < 0x300:
        raise SystemExit("InCB Extend below U+0300")
    return cat, sorted(linker), ext


def unicode_data(ucd):
    rows = {}
    for e in load(ucd, "UnicodeData.json"):
        rows[int(e["codepoint"], 16)] = e
    return rows


def nfkd_table(rows):
    raw = {}
    for cp, e in rows.items():
        m = e.get("characterDecompositionMapping")
        if m:
            parts = m.split()
            if parts[0].startswith("<"):
                parts = parts[1:]
            raw[cp] = [int(p, 16) for p in parts]

    def expand(cp):
        if cp in raw:
            out = []
            for c in raw[cp]:
                out.extend(expand(c))
            return out
        return [cp]

    index, pool = [], []
    for cp in sorted(raw):
        full = expand(cp)
        index.append((cp, len(pool) * 256 + len(full)))
        pool.extend(full)
    return index, pool


def ccc_ranges(rows):
    ccc = [None] * MAX_CPT
    for cp, e in rows.items():
        c = int(e["canonicalCombiningClass"])
        if c:
            ccc[cp] = c
    return runs(ccc)


def compose_table(rows, ucd):
    excluded = set()
    for e in load(ucd, "DerivedNormalizationProps.json"):
        if e["property"] == "Full_Composition_Exclusion":
            a, b = cp_range(e)
            excluded.update(range(a, b + 1))
    out = []
    for cp, e in rows.items():
        m = e.get("characterDecompositionMapping")
        if not m or m.startswith("<") or cp in excluded:
            continue
        parts = [int(p, 16) for p in m.split()]
        if len(parts) == 2:
            out.append((parts[0], parts[1], cp))
    return sorted(out)


def fold_table(ucd):
    index, pool = [], []
    for e in sorted(load(ucd, "CaseFolding.json"), key=lambda e: int(e["codepoint"], 16)):
        if e["status"] not in ("C", "F"):
            continue
        cp = int(e["codepoint"], 16)
        m = [int(p, 16) for p in e["mapping"].split()]
        index.append((cp, len(pool) * 256 + len(m)))
        pool.extend(m)
    return index, pool


def general_categories(ucd):
    """Every code point's General Category; a gap in the file is an error."""
    cats = [None] * MAX_CPT
    for e in load(ucd, "extracted/DerivedGeneralCategory.json"):
        a, b = cp_range(e)
        if len(e["category"]) != 2 or (e["category"] != "Cn" and e["category"][0] not in MAJOR_CLASS_FLAGS):
            raise SystemExit(f"unknown General Category {e['category']!r}")
        for cp in range(a, b + 1):
            cats[cp] = e["category"]
    missing = sum(1 for v in cats if v is None)
    if missing:
        raise SystemExit(f"{missing} code points without a General Category")
    return cats


def starts(values):
    """(first code point, value) wherever the value changes."""
    out = [(0, values[0])]
    for cp in range(1, MAX_CPT):
        if values[cp] != values[cp - 1]:
            out.append((cp, values[cp]))
    return out


def flag_ranges(cats):
    flags = [FLAG_UNASSIGNED if c == "Cn" else MAJOR_CLASS_FLAGS[c[0]] for c in cats]
    return starts(flags) + [(MAX_CPT, 0)]


def major_ranges(cats):
    return starts([c[0] for c in cats])


def white_space(ucd):
    cps = set()
    for e in load(ucd, "PropList.json"):
        if e["property"] == "White_Space":
            a, b = cp_range(e)
            cps.update(range(a, b + 1))
    if not cps:
        raise SystemExit("no White_Space code points found")
    return sorted(cps)


def expand_ranges(rows):
    # UnicodeData lists big blocks by their first and last code points only.
    full = {}
    pending = None
    for cp in sorted(rows):
        e = rows[cp]
        name = e.get("name", "")
        if name.endswith(", First>"):
            pending = cp
        elif name.endswith(", Last>") and pending is not None:
            for c in range(pending, cp + 1):
                full[c] = rows[pending]
            pending = None
        else:
            full[cp] = e
    return full


def digit_ranges(rows):
    digit = [None] * MAX_CPT
    for cp, e in rows.items():
        if "decimalDigitValue" in e or "digitValue" in e:
            digit[cp] = 1
    return [(a, b) for a, b, _ in runs(digit)]


def py_space(rows):
    out = []
    for cp, e in sorted(rows.items()):
        if e["bidirectionalCategory"] in ("WS", "B", "S") or e["category"] == "Zs":
            out.append(cp)
    return out


def emit_u32(lines, name, values, per_line=12):
    lines.append(f"extern const uint32_t {name}[] = {{")
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(f"0x{v:X}" for v in values[i:i + per_line]) + ",")
    lines.append("};")
    lines.append(f"extern const size_t {name}_count = {len(values)};")


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    ucd15, ucd16, out_path = sys.argv[1:]
    cats = general_categories(ucd15)
    flags = flag_ranges(cats)
    white = white_space(ucd15)
    cat, linker, ext = grapheme_tables(ucd16)
    rows15 = expand_ranges(unicode_data(ucd15))
    nfkd_index, nfkd_pool = nfkd_table(rows15)
    ccc = ccc_ranges(rows15)
    compose = compose_table(rows15, ucd15)
    fold_index, fold_pool = fold_table(ucd15)
    major = major_ranges(cats)
    digits = digit_ranges(rows15)
    spaces = py_space(rows15)

    lines = [
        "// Generated at build time by gen_unicode_tables.py from the UCD; do not edit.",
        "#include \"blocks/unicode_data.h\"",
        "#include \"blocks/unicode_tables.h\"",
        "",
        "namespace transcribe::unicode::data {",
        "",
        "const FlagRange flag_ranges[] = {",
    ]
    lines += [f"    {{0x{first:06X}, 0x{value:03X}}}," for first, value in flags]
    lines += ["};", f"const size_t n_flag_ranges = {len(flags)};", ""]
    lines.append("const uint32_t white_space[] = {")
    lines += [f"    0x{cp:04X}," for cp in white]
    lines += ["};", f"const size_t n_white_space = {len(white)};", "",
              "} // namespace transcribe::unicode::data", "",
              "namespace transcribe::unicode::tables {", ""]
    flat = []
    for a, b, c in cat:
        flat += [a, b, GRAPHEME_CLASSES.index(c)]
    emit_u32(lines, "kGraphemeCat", flat)
    emit_u32(lines, "kInCBLinker", linker)
    emit_u32(lines, "kInCBExtend", [v for r in ext for v in r])
    emit_u32(lines, "kPySpace", spaces)
    emit_u32(lines, "kNfkdIndex", [v for r in nfkd_index for v in r])
    emit_u32(lines, "kNfkdData", nfkd_pool)
    emit_u32(lines, "kCcc", [v for r in ccc for v in r])
    emit_u32(lines, "kCompose", [v for r in compose for v in r])
    emit_u32(lines, "kFoldIndex", [v for r in fold_index for v in r])
    emit_u32(lines, "kFoldData", fold_pool)
    emit_u32(lines, "kMajorStart", [a for a, _ in major])
    lines.append("extern const char kMajorClass[] = \"" + "".join(c for _, c in major) + "\";")
    emit_u32(lines, "kPyDigit", [v for r in digits for v in r])
    lines += ["", "} // namespace transcribe::unicode::tables", ""]
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main()
