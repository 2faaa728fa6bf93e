#include "event/utf8.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace treewatch {
namespace {

// The well-formed byte sequences, by their lead byte: how many continuation
// bytes follow, and the range the first of them must lie in. The narrow
// ranges after E0, ED, F0 and F4 are what rule out overlong forms,
// surrogates and code points above U+10FFFF; every later continuation byte
// lies in 80..BF. A lead with no continuations and an empty range (80..BF,
// C0, C1, F5..FF) starts no sequence at all.
struct LeadRule {
  std::uint8_t continuations;
  std::uint8_t low;
  std::uint8_t high;
};

constexpr std::array<LeadRule, 256> make_lead_rules() {
  std::array<LeadRule, 256> rules{};
  for (int b = 0x00; b <= 0x7F; ++b) rules[b] = {0, 0x80, 0xBF};
  for (int b = 0x80; b <= 0xFF; ++b) rules[b] = {0, 0xFF, 0x00};
  for (int b = 0xC2; b <= 0xDF; ++b) rules[b] = {1, 0x80, 0xBF};
  rules[0xE0] = {2, 0xA0, 0xBF};
  for (int b = 0xE1; b <= 0xEF; ++b) rules[b] = {2, 0x80, 0xBF};
  rules[0xED] = {2, 0x80, 0x9F};
  rules[0xF0] = {3, 0x90, 0xBF};
  for (int b = 0xF1; b <= 0xF3; ++b) rules[b] = {3, 0x80, 0xBF};
  rules[0xF4] = {3, 0x80, 0x8F};
  return rules;
}

constexpr std::array<LeadRule, 256> kLeadRules = make_lead_rules();

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint8_t byte_at(std::string_view s, std::size_t i) noexcept {
  return static_cast<std::uint8_t>(s[i]);
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) noexcept {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Paths are mostly ASCII: skip eight such bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & kHighBits) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t lead = byte_at(bytes, i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const LeadRule rule = kLeadRules[lead];
    if (rule.continuations == 0) return Utf8Error{i, 1};
    // Bytes consumed so far by this sequence; each accepted byte extends the
    // maximal subpart by one.
    std::size_t taken = 1;
    std::uint8_t low = rule.low;
    std::uint8_t high = rule.high;
    while (taken <= rule.continuations) {
      if (i + taken >= n) return Utf8Error{i, 0};
      const std::uint8_t b = byte_at(bytes, i + taken);
      if (b < low || b > high) return Utf8Error{i, taken};
      ++taken;
      low = 0x80;
      high = 0xBF;
    }
    i += taken;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  return !find_utf8_error(bytes).has_value();
}

std::string utf8_error_message(const Utf8Error& error) {
  if (error.error_len == 0) {
    return "incomplete utf-8 byte sequence from index " +
           std::to_string(error.valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(error.error_len) +
         " bytes from index " + std::to_string(error.valid_up_to);
}

}  // namespace treewatch
