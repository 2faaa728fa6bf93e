#include "platform/cf/case_fold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace treewatch {
namespace {

struct FoldCase {
  const char* name;
  char32_t in;
  char32_t want;
};

// Test listings show the case by its name.
void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

class SimpleCaseFold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(SimpleCaseFold, FoldsOneCodePoint) {
  EXPECT_EQ(static_cast<std::uint32_t>(simple_case_fold(GetParam().in)),
            static_cast<std::uint32_t>(GetParam().want));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimpleCaseFold,
    ::testing::Values(
        FoldCase{"capital_a", U'A', U'a'}, FoldCase{"capital_z", U'Z', U'z'},
        FoldCase{"small_a_unchanged", U'a', U'a'},
        FoldCase{"digit_0_unchanged", U'0', U'0'},
        FoldCase{"digit_9_unchanged", U'9', U'9'},
        FoldCase{"slash_unchanged", U'/', U'/'},
        FoldCase{"nul_unchanged", 0x0000, 0x0000},
        FoldCase{"e_acute", 0x00C9, 0x00E9},
        // U+0130 folds only under the full (F) and Turkic (T) rules.
        FoldCase{"dotted_capital_i_unchanged", 0x0130, 0x0130},
        // U+00DF has a full folding to "ss" only.
        FoldCase{"sharp_s_unchanged", 0x00DF, 0x00DF},
        FoldCase{"capital_sharp_s", 0x1E9E, 0x00DF},
        FoldCase{"capital_sigma", 0x03A3, 0x03C3},
        FoldCase{"final_sigma", 0x03C2, 0x03C3},
        FoldCase{"a_macron", 0x0100, 0x0101},
        FoldCase{"small_a_macron_unchanged", 0x0101, 0x0101},
        FoldCase{"kelvin_sign", 0x212A, U'k'},
        FoldCase{"cyrillic_capital_a", 0x0410, 0x0430},
        FoldCase{"deseret_long_i", 0x10400, 0x10428},
        FoldCase{"adlam_capital_alif", 0x1E900, 0x1E922},
        FoldCase{"cjk_unchanged", 0x4E00, 0x4E00},
        FoldCase{"last_code_point_unchanged", 0x10FFFF, 0x10FFFF},
        FoldCase{"beyond_unicode_unchanged", 0x110000, 0x110000}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace treewatch
