#!/usr/bin/env python3
"""Generate treewatch's Unicode tables from the Unicode character database.

Writes three C++ files, each stating the Unicode version it was made from:

  event/unicode_tables.h, event/unicode_tables.cc
      is_printable(c): false for the general categories Cc, Cf, Cs, Co, Cn,
      Zl, Zp and for Zs other than U+0020, true otherwise.
      is_grapheme_extend(c): the Grapheme_Extend property.
  platform/cf/case_fold_table.cc
      simple_case_fold(c): the simple case folding (statuses C and S).

The generated files are kept in the tree, so a build never runs this script.
Re-run it after a Unicode update, from the repository root:

    apt-get install unicode-data        # provides /usr/share/unicode
    python3 tools/gen_unicode.py
    # or: python3 tools/gen_unicode.py --ucd DIR --root REPO

DIR must hold UnicodeData.txt, DerivedCoreProperties.txt and CaseFolding.txt
of one Unicode version. The output is already in the repository's
clang-format style; the tables themselves sit between clang-format off/on
markers so that they keep several rows to a line.
"""

import argparse
import os
import re
import sys

MAX_CODE_POINT = 0x10FFFF

# Printable ranges and grapheme-extend ranges are stored as one 32-bit word
# each: the first code point in the low 21 bits and the length minus one in
# the high 11 bits. Longer ranges are split.
RANGE_LENGTH_BITS = 11
MAX_RANGE_LENGTH = 1 << RANGE_LENGTH_BITS

# A case-folding run holds code points first, first + stride, ... that all
# fold by the same delta. Stride 1 covers blocks such as A-Z, stride 2 the
# alternating upper/lower pairs of Latin Extended-A and the like.
RUN_COUNT_BITS = 10
MAX_RUN_COUNT = 1 << RUN_COUNT_BITS

NOT_PRINTABLE = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp"}


def read_version(path):
    """The version from a file's first line, e.g. '# CaseFolding-15.0.0.txt'."""
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    m = re.match(r"#\s*\S+-(\d+\.\d+\.\d+)\.txt", first)
    if not m:
        sys.exit(f"{path}: no version in the first line")
    return m.group(1)


def data_lines(path):
    """The non-comment fields of each line, split at ';' and stripped."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def general_categories(path):
    """A dict from code point to general category; absent means Cn."""
    cats = {}
    range_start = None
    for fields in data_lines(path):
        cp, name, gc = int(fields[0], 16), fields[1], fields[2]
        if name.endswith(", First>"):
            range_start = cp
        elif name.endswith(", Last>"):
            for c in range(range_start, cp + 1):
                cats[c] = gc
            range_start = None
        else:
            cats[cp] = gc
    return cats


def ranges_of(predicate):
    """Sorted, merged (first, last) ranges of the code points that pass."""
    ranges = []
    start = None
    for c in range(MAX_CODE_POINT + 2):
        inside = c <= MAX_CODE_POINT and predicate(c)
        if inside and start is None:
            start = c
        elif not inside and start is not None:
            ranges.append((start, c - 1))
            start = None
    return ranges


def printable_ranges(cats):
    def printable(c):
        gc = cats.get(c, "Cn")
        if gc in NOT_PRINTABLE:
            return False
        return gc != "Zs" or c == 0x20

    return ranges_of(printable)


def property_ranges(path, prop):
    members = set()
    for fields in data_lines(path):
        if fields[1] != prop:
            continue
        bounds = fields[0].split("..")
        first = int(bounds[0], 16)
        last = int(bounds[-1], 16)
        members.update(range(first, last + 1))
    return ranges_of(lambda c: c in members)


def split_ranges(ranges):
    out = []
    for first, last in ranges:
        while last - first + 1 > MAX_RANGE_LENGTH:
            out.append((first, first + MAX_RANGE_LENGTH - 1))
            first += MAX_RANGE_LENGTH
        out.append((first, last))
    return out


def simple_foldings(path):
    folds = {}
    for fields in data_lines(path):
        status = fields[1]
        if status in ("C", "S"):
            folds[int(fields[0], 16)] = int(fields[2], 16)
    return folds


def fold_runs(folds):
    """(first, count, stride, delta) runs covering every folding exactly."""
    runs = []
    codes = sorted(folds)
    i = 0
    while i < len(codes):
        first = codes[i]
        delta = folds[first] - first
        count = 1
        stride = 1
        if i + 1 < len(codes):
            step = codes[i + 1] - first
            if step in (1, 2) and folds[codes[i + 1]] - codes[i + 1] == delta:
                stride = step
                while (
                    i + count < len(codes)
                    and count < MAX_RUN_COUNT
                    and codes[i + count] == first + count * stride
                    and folds[codes[i + count]] - codes[i + count] == delta
                ):
                    count += 1
        runs.append((first, count, stride, delta))
        i += count
    return runs


def rows(items, per_line, indent="    "):
    lines = []
    for k in range(0, len(items), per_line):
        lines.append(indent + " ".join(items[k : k + per_line]))
    return "\n".join(lines)


def banner(version):
    return (
        "// Generated by tools/gen_unicode.py from the Unicode character\n"
        f"// database, version {version}. Do not edit; re-run the generator.\n"
    )


def tables_header(version):
    return (
        banner(version)
        + """
#pragma once

namespace treewatch {

// False for control, format, surrogate, private-use and unassigned code
// points, for line and paragraph separators and for every space but U+0020;
// true for all others.
bool is_printable(char32_t c) noexcept;

// True for combining characters that extend the grapheme before them.
bool is_grapheme_extend(char32_t c) noexcept;

}  // namespace treewatch
"""
    )


def range_items(ranges):
    return [f"range(0x{a:04X}, 0x{b:04X})," for a, b in split_ranges(ranges)]


def tables_source(version, printable, extend):
    return (
        banner(version)
        + """
#include "event/unicode_tables.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace treewatch {
namespace {

// One range per word: the first code point in the low 21 bits, the length
// minus one in the high 11. Sorted by first code point, never overlapping.
constexpr int kLengthShift = 21;
constexpr std::uint32_t kFirstMask = (1u << kLengthShift) - 1;

constexpr std::uint32_t range(std::uint32_t first, std::uint32_t last) {
  // A range too long for its field stops the compilation here.
  return last < first || last - first >= (1u << (32 - kLengthShift))
             ? throw "range does not fit"
             : first | (last - first) << kLengthShift;
}

template <std::size_t N>
bool in_ranges(const std::uint32_t (&table)[N], char32_t c) {
  const auto code = static_cast<std::uint32_t>(c);
  // The first range that starts after c; the one before it is the only
  // candidate.
  const auto* after =
      std::upper_bound(std::begin(table), std::end(table), code,
                       [](std::uint32_t key, std::uint32_t entry) {
                         return key < (entry & kFirstMask);
                       });
  if (after == std::begin(table)) return false;
  const std::uint32_t entry = *std::prev(after);
  return code - (entry & kFirstMask) <= entry >> kLengthShift;
}

// clang-format off
constexpr std::uint32_t kPrintable[] = {
"""
        + rows(range_items(printable), 3)
        + """
};

constexpr std::uint32_t kGraphemeExtend[] = {
"""
        + rows(range_items(extend), 3)
        + """
};
// clang-format on

}  // namespace

bool is_printable(char32_t c) noexcept { return in_ranges(kPrintable, c); }

bool is_grapheme_extend(char32_t c) noexcept {
  return in_ranges(kGraphemeExtend, c);
}

}  // namespace treewatch
"""
    )


def fold_source(version, runs):
    items = [
        f"run(0x{first:04X}, {count}, {stride}, {delta}),"
        for first, count, stride, delta in runs
    ]
    return (
        banner(version)
        + """
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/cf/case_fold.h"

namespace treewatch {
namespace {

// A run of code points first, first + stride, ... (count of them) that all
// fold to the code point delta above themselves. The first code point sits
// in the low 21 bits of where, stride minus one in bit 21 and count minus
// one in the bits above.
struct FoldRun {
  std::uint32_t where;
  std::int32_t delta;
};

constexpr int kStrideShift = 21;
constexpr int kCountShift = 22;
constexpr std::uint32_t kFirstMask = (1u << kStrideShift) - 1;

constexpr FoldRun run(std::uint32_t first, std::uint32_t count,
                      std::uint32_t stride, std::int32_t delta) {
  // A run that does not fit its fields stops the compilation here.
  return count == 0 || count > (1u << (32 - kCountShift)) || stride == 0 ||
                 stride > 2
             ? throw "run does not fit"
             : FoldRun{first | (stride - 1) << kStrideShift |
                           (count - 1) << kCountShift,
                       delta};
}

// clang-format off
constexpr FoldRun kFoldRuns[] = {
"""
        + rows(items, 3)
        + """
};
// clang-format on

}  // namespace

char32_t simple_case_fold(char32_t c) noexcept {
  const auto code = static_cast<std::uint32_t>(c);
  const auto* after =
      std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), code,
                       [](std::uint32_t key, const FoldRun& r) {
                         return key < (r.where & kFirstMask);
                       });
  if (after == std::begin(kFoldRuns)) return c;
  const FoldRun& r = *std::prev(after);
  const std::uint32_t offset = code - (r.where & kFirstMask);
  const std::uint32_t stride = ((r.where >> kStrideShift) & 1u) + 1;
  const std::uint32_t count = (r.where >> kCountShift) + 1;
  if (offset % stride != 0 || offset / stride >= count) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(code) + r.delta);
}

}  // namespace treewatch
"""
    )


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    print(f"wrote {path}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ucd", default="/usr/share/unicode",
                        help="directory of the Unicode data files")
    parser.add_argument("--root", default=os.path.dirname(here),
                        help="repository root to write into")
    args = parser.parse_args()

    data = os.path.join(args.ucd, "UnicodeData.txt")
    props = os.path.join(args.ucd, "DerivedCoreProperties.txt")
    folding = os.path.join(args.ucd, "CaseFolding.txt")
    for path in (data, props, folding):
        if not os.path.isfile(path):
            sys.exit(f"{path} is missing (apt-get install unicode-data)")

    # UnicodeData.txt carries no version line; the two files that do must
    # agree, and it is taken to come from the same release.
    version = read_version(props)
    if read_version(folding) != version:
        sys.exit("DerivedCoreProperties.txt and CaseFolding.txt differ in version")

    cats = general_categories(data)
    printable = printable_ranges(cats)
    extend = property_ranges(props, "Grapheme_Extend")
    runs = fold_runs(simple_foldings(folding))

    write(os.path.join(args.root, "event", "unicode_tables.h"),
          tables_header(version))
    write(os.path.join(args.root, "event", "unicode_tables.cc"),
          tables_source(version, printable, extend))
    write(os.path.join(args.root, "platform", "cf", "case_fold_table.cc"),
          fold_source(version, runs))


if __name__ == "__main__":
    main()
