#include "platform/cf/utf8_decode.h"

namespace treewatch {
namespace {

struct LeadForm {
  unsigned char mask;   // bits that must match value in the lead byte
  unsigned char value;  // the lead byte's marker bits
  int trail;            // number of continuation bytes
  char32_t min;         // smallest code point this length may encode
};

// One row per encoded length; a lead byte matching none is invalid.
constexpr LeadForm kLeadForms[] = {
    {0x80, 0x00, 0, 0x0},
    {0xE0, 0xC0, 1, 0x80},
    {0xF0, 0xE0, 2, 0x800},
    {0xF8, 0xF0, 3, 0x10000},
};

}  // namespace

std::optional<char32_t> decode_utf8(std::string_view text,
                                    std::size_t& pos) noexcept {
  if (pos >= text.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[pos]);
  for (const LeadForm& form : kLeadForms) {
    if ((lead & form.mask) != form.value) continue;
    if (text.size() - pos <= static_cast<std::size_t>(form.trail)) {
      return std::nullopt;  // the sequence runs past the end
    }
    char32_t c = lead & static_cast<unsigned char>(~form.mask);
    for (int i = 1; i <= form.trail; ++i) {
      const auto b = static_cast<unsigned char>(text[pos + i]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (b & 0x3F);
    }
    if (c < form.min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      return std::nullopt;
    }
    pos += 1 + static_cast<std::size_t>(form.trail);
    return c;
  }
  return std::nullopt;
}

bool is_utf8_text(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!decode_utf8(text, pos)) return false;
  }
  return true;
}

}  // namespace treewatch
