#pragma once

// A strict UTF-8 decoder for the string calls: shortest forms only, no
// surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <optional>
#include <string_view>

namespace treewatch {

// Decodes the code point at text[pos] and advances pos past it, or gives
// nothing (pos unchanged) when the bytes there are not valid UTF-8.
std::optional<char32_t> decode_utf8(std::string_view text,
                                    std::size_t& pos) noexcept;

bool is_utf8_text(std::string_view text) noexcept;

}  // namespace treewatch
