#include "event/unicode_tables.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace treewatch {
namespace {

struct CharCase {
  const char* name;
  char32_t c;
  bool printable;
  bool grapheme_extend;
};

// Test listings show the case by its name.
void PrintTo(const CharCase& c, std::ostream* os) { *os << c.name; }

class CharProperties : public ::testing::TestWithParam<CharCase> {};

TEST_P(CharProperties, PrintableAndGraphemeExtend) {
  EXPECT_EQ(is_printable(GetParam().c), GetParam().printable);
  EXPECT_EQ(is_grapheme_extend(GetParam().c), GetParam().grapheme_extend);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CharProperties,
    ::testing::Values(
        CharCase{"nul_cc", 0x0000, false, false},
        CharCase{"unit_separator_cc", 0x001F, false, false},
        CharCase{"space", 0x0020, true, false},
        CharCase{"tilde", 0x007E, true, false},
        CharCase{"delete_cc", 0x007F, false, false},
        CharCase{"c1_control_cc", 0x0085, false, false},
        CharCase{"no_break_space_zs", 0x00A0, false, false},
        CharCase{"soft_hyphen_cf", 0x00AD, false, false},
        CharCase{"e_acute", 0x00E9, true, false},
        CharCase{"combining_acute_mn", 0x0301, true, true},
        CharCase{"unassigned_0378", 0x0378, false, false},
        CharCase{"enclosing_circle_me", 0x20DD, true, true},
        CharCase{"ideographic_space_zs", 0x3000, false, false},
        CharCase{"zero_width_space_cf", 0x200B, false, false},
        // ZWNJ is a format character that also extends graphemes.
        CharCase{"zwnj_cf", 0x200C, false, true},
        CharCase{"line_separator_zl", 0x2028, false, false},
        CharCase{"paragraph_separator_zp", 0x2029, false, false},
        CharCase{"surrogate_cs", 0xD800, false, false},
        CharCase{"private_use_co", 0xE000, false, false},
        CharCase{"cjk_first", 0x4E00, true, false},
        CharCase{"hangul_last", 0xD7A3, true, false},
        CharCase{"variation_selector_16", 0xFE0F, true, true},
        CharCase{"bom_cf", 0xFEFF, false, false},
        CharCase{"noncharacter_ffff", 0xFFFF, false, false},
        CharCase{"emoji_grinning", 0x1F600, true, false},
        CharCase{"emoji_skin_tone_modifier_sk", 0x1F3FB, true, false},
        CharCase{"cjk_ext_b_middle", 0x25000, true, false},
        CharCase{"tag_space_cf", 0xE0020, false, true},
        CharCase{"supplementary_private_use", 0x10FFFD, false, false},
        CharCase{"beyond_unicode", 0x110000, false, false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace treewatch
