#include "event/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace treewatch {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::optional<Utf8Error> want;  // nothing for valid input
};

// Test listings show the case by its name.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8Validation : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validation, FindsTheFirstError) {
  const Utf8Case& c = GetParam();
  const std::optional<Utf8Error> got = find_utf8_error(c.bytes);
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (got) {
    EXPECT_EQ(got->valid_up_to, c.want->valid_up_to);
    EXPECT_EQ(got->error_len, c.want->error_len);
  }
  EXPECT_EQ(is_valid_utf8(c.bytes), !c.want.has_value());
}

std::optional<Utf8Error> err(std::size_t valid_up_to, std::size_t len) {
  return Utf8Error{valid_up_to, len};
}

constexpr std::optional<Utf8Error> kValid = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Validation,
    ::testing::Values(
        // Valid forms.
        Utf8Case{"empty", "", kValid}, Utf8Case{"ascii", "/tmp/a.txt", kValid},
        Utf8Case{"nul_byte", std::string("a\0b", 3), kValid},
        Utf8Case{"two_byte_min_u0080", "\xC2\x80", kValid},
        Utf8Case{"two_byte_max_u07ff", "\xDF\xBF", kValid},
        Utf8Case{"three_byte_min_u0800", "\xE0\xA0\x80", kValid},
        Utf8Case{"before_surrogates_ud7ff", "\xED\x9F\xBF", kValid},
        Utf8Case{"after_surrogates_ue000", "\xEE\x80\x80", kValid},
        Utf8Case{"three_byte_max_uffff", "\xEF\xBF\xBF", kValid},
        Utf8Case{"four_byte_min_u10000", "\xF0\x90\x80\x80", kValid},
        Utf8Case{"emoji_u1f600", "\xF0\x9F\x98\x80", kValid},
        Utf8Case{"four_byte_max_u10ffff", "\xF4\x8F\xBF\xBF", kValid},
        Utf8Case{"mixed_long", "/tmp/caf\xC3\xA9/\xE2\x82\xAC/0123456789abc",
                 kValid},
        // Bytes that start no sequence.
        Utf8Case{"ff", "\xFF", err(0, 1)},
        Utf8Case{"ff_after_ascii_run", "/tmp/0123456789\xFF", err(15, 1)},
        Utf8Case{"lone_continuation", "a\x80", err(1, 1)},
        Utf8Case{"c0_overlong_slash", "\xC0\xAF", err(0, 1)},
        Utf8Case{"c1_overlong", "\xC1\xBF", err(0, 1)},
        Utf8Case{"f5_lead", "\xF5\x80\x80\x80", err(0, 1)},
        Utf8Case{"f8_lead", "\xF8\x88\x80\x80\x80", err(0, 1)},
        // Overlong, surrogate and out-of-range forms fail at the second byte.
        Utf8Case{"overlong_three_byte", "\xE0\x80\xAF", err(0, 1)},
        Utf8Case{"overlong_three_byte_max", "\xE0\x9F\xBF", err(0, 1)},
        Utf8Case{"overlong_four_byte", "\xF0\x80\x80\xAF", err(0, 1)},
        Utf8Case{"overlong_four_byte_max", "\xF0\x8F\xBF\xBF", err(0, 1)},
        Utf8Case{"surrogate_high_first", "\xED\xA0\x80", err(0, 1)},
        Utf8Case{"surrogate_low_last", "\xED\xBF\xBF", err(0, 1)},
        Utf8Case{"above_u10ffff", "\xF4\x90\x80\x80", err(0, 1)},
        Utf8Case{"overlong_e0_80_at_end", "\xE0\x80", err(0, 1)},
        // A bad continuation after a valid start: the start is the subpart.
        Utf8Case{"two_byte_then_ascii",
                 "\xC3"
                 "A",
                 err(0, 1)},
        Utf8Case{"three_byte_bad_third",
                 "\xE2\x82"
                 "A",
                 err(0, 2)},
        Utf8Case{"four_byte_bad_fourth",
                 "\xF0\x9F\x98"
                 "A",
                 err(0, 3)},
        Utf8Case{"four_byte_bad_third",
                 "x\xF0\x9F"
                 "A",
                 err(1, 2)},
        Utf8Case{"valid_then_bad", "\xC3\xA9\xE2\x28\xA1", err(2, 1)},
        // Input that ends inside a sequence.
        Utf8Case{"truncated_two_byte", "ab\xC3", err(2, 0)},
        Utf8Case{"truncated_three_byte_one", "\xE2", err(0, 0)},
        Utf8Case{"truncated_three_byte_two", "\xE2\x82", err(0, 0)},
        Utf8Case{"truncated_four_byte_three", "abc\xF0\x9F\x98", err(3, 0)},
        Utf8Case{"truncated_f4_two", "\xF4\x8F", err(0, 0)}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Utf8, ErrorAfterLongAsciiRunIsFoundAtTheRightIndex) {
  // Each offset puts the bad byte at a different place in an eight-byte word.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string s(at, 'a');
    s += '\xFF';
    s += "bbbbbbbbbbbbbbbb";
    const std::optional<Utf8Error> got = find_utf8_error(s);
    ASSERT_TRUE(got.has_value()) << at;
    EXPECT_EQ(got->valid_up_to, at);
    EXPECT_EQ(got->error_len, 1u);
  }
}

struct MessageCase {
  const char* name;
  Utf8Error error;
  const char* want;
};

// Test listings show the case by its name.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class Utf8Message : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Utf8Message, Text) {
  EXPECT_EQ(utf8_error_message(GetParam().error), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Utf8Message,
    ::testing::Values(
        MessageCase{"one_byte",
                    {4, 1},
                    "invalid utf-8 sequence of 1 bytes from index 4"},
        MessageCase{"three_bytes",
                    {0, 3},
                    "invalid utf-8 sequence of 3 bytes from index 0"},
        MessageCase{"incomplete",
                    {12, 0},
                    "incomplete utf-8 byte sequence from index 12"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace treewatch
