#pragma once

// A second, deliberately different UTF-8 checker for the fuzz targets: it
// decodes whole code points from the bit patterns of the bytes and then
// rejects overlong forms, surrogates and values above U+10FFFF by range,
// where the library walks a table of allowed byte ranges. The two must
// agree on every input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace treewatch::fuzz {

struct RefError {
  std::size_t valid_up_to;
  // 0: the input ends inside a sequence that could still be completed.
  std::size_t error_len;
};

// The number of bytes a lead byte announces by its high bits, or 0 for a
// byte that cannot lead (a continuation byte or 0xF8 and above).
inline std::size_t announced_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

inline bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Whether some valid scalar value of n bytes has an encoding that begins
// with these k bytes (1 <= k <= n). The completions of a prefix cover one
// interval of code points, from all missing bits zero to all of them one;
// the prefix is good when that interval meets the values that n bytes may
// encode without being overlong, outside the surrogates.
inline bool good_prefix(const std::uint8_t* bytes, std::size_t k,
                        std::size_t n) {
  static constexpr std::uint32_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  std::uint32_t low = bytes[0] & kLeadBits[n];
  for (std::size_t j = 1; j < k; ++j) {
    if (!is_continuation(bytes[j])) return false;
    low = (low << 6) | (bytes[j] & 0x3Fu);
  }
  std::uint32_t high = low;
  for (std::size_t j = k; j < n; ++j) {
    low <<= 6;
    high = (high << 6) | 0x3Fu;
  }
  if (high < kMinimum[n]) return false;
  if (low > 0x10FFFF) return false;
  if (low >= 0xD800 && high <= 0xDFFF) return false;
  return true;
}

inline std::optional<RefError> reference_utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const std::size_t n = announced_length(bytes[i]);
    if (n == 0) return RefError{i, 1};
    if (n == 1) {
      ++i;
      continue;
    }
    const std::size_t available = size - i < n ? size - i : n;
    // The longest prefix of the sequence that some valid value begins with.
    std::size_t good = 0;
    for (std::size_t k = 1; k <= available; ++k) {
      if (!good_prefix(bytes + i, k, n)) break;
      good = k;
    }
    if (good == n) {
      i += n;
      continue;
    }
    if (good == available && available < n) return RefError{i, 0};
    return RefError{i, good == 0 ? 1 : good};
  }
  return std::nullopt;
}

inline bool reference_valid_utf8(std::string_view text) {
  return !reference_utf8_error(text).has_value();
}

// Encodes a scalar value; the caller passes only valid ones.
inline void append_code_point(std::string& out, std::uint32_t c) {
  auto put = [&out](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

// Any 32-bit number folded onto a valid scalar value: surrogates are moved
// above them, and the whole range wraps at U+10FFFF.
inline std::uint32_t to_scalar(std::uint32_t raw) {
  constexpr std::uint32_t kScalars = 0x110000 - 0x800;
  std::uint32_t v = raw % kScalars;
  if (v >= 0xD800) v += 0x800;
  return v;
}

}  // namespace treewatch::fuzz
