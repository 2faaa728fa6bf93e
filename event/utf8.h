#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace treewatch {

// Where strict UTF-8 decoding of a byte string stops.
struct Utf8Error {
  // Bytes before the first ill-formed sequence; they are all valid.
  std::size_t valid_up_to;
  // Length of the ill-formed sequence, 1 to 3: the bytes that start a
  // well-formed sequence before the byte that cannot continue it (the
  // maximal subpart). 0 means the input ends inside a sequence that could
  // still have been completed.
  std::size_t error_len;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes) noexcept;

// The first ill-formed sequence of bytes, or nothing when they are valid.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes) noexcept;

// "invalid utf-8 sequence of {n} bytes from index {i}", or for input that
// ends inside a sequence "incomplete utf-8 byte sequence from index {i}".
std::string utf8_error_message(const Utf8Error& error);

}  // namespace treewatch
