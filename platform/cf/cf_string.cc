// CFString: immutable UTF-8 text.
#include <cstring>
#include <string_view>

#include "platform/cf/case_fold.h"
#include "platform/cf/cf_object.h"
#include "platform/cf/utf8_decode.h"

namespace {

std::string_view view_of(CFStringRef string) noexcept {
  return string == nullptr ? std::string_view() : string->text;
}

// Strings are validated when made, so the replacement character is only a
// guard that keeps every loop below moving forward.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
  if (auto c = treewatch::decode_utf8(text, pos)) return *c;
  ++pos;
  return 0xFFFD;
}

}  // namespace

namespace treewatch {

const std::string& string_text(CFStringRef string) noexcept {
  return string->text;
}

}  // namespace treewatch

CFStringRef CFStringCreateWithCString(CFAllocatorRef /*allocator*/,
                                      const char* text,
                                      CFStringEncoding encoding) {
  // Like the platform, a string is made only from bytes that are valid in
  // the encoding asked for; UTF-8 is the only one we hold.
  if (text == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
  std::string_view bytes(text);
  if (!treewatch::is_utf8_text(bytes)) return nullptr;
  return new CFStringObject(std::string(bytes));
}

// The length in UTF-16 code units, as the platform counts it.
CFIndex CFStringGetLength(CFStringRef string) {
  const std::string_view text = view_of(string);
  CFIndex units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    units += next_code_point(text, pos) >= 0x10000 ? 2 : 1;
  }
  return units;
}

// One UTF-16 unit never needs more than three UTF-8 bytes (a surrogate pair,
// two units, needs four).
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length,
                                          CFStringEncoding encoding) {
  if (encoding != kCFStringEncodingUTF8 || length < 0) return -1;
  return length * 3;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size,
                           CFStringEncoding encoding) {
  if (string == nullptr || buffer == nullptr ||
      encoding != kCFStringEncodingUTF8) {
    return 0;
  }
  const std::string_view text = view_of(string);
  if (size <= 0 || static_cast<std::size_t>(size) <= text.size()) return 0;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return 1;
}

// Compares code point by code point; with kCFCompareCaseInsensitive each
// code point is first replaced by its simple case folding, so "É" equals "é"
// and "Σ" equals "σ". A string that is a prefix of the other sorts first.
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b,
                                   CFStringCompareFlags options) {
  const std::string_view x = view_of(a);
  const std::string_view y = view_of(b);
  const bool fold = (options & kCFCompareCaseInsensitive) != 0;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < x.size() && j < y.size()) {
    char32_t cx = next_code_point(x, i);
    char32_t cy = next_code_point(y, j);
    if (fold) {
      cx = treewatch::simple_case_fold(cx);
      cy = treewatch::simple_case_fold(cy);
    }
    if (cx != cy) return cx < cy ? kCFCompareLessThan : kCFCompareGreaterThan;
  }
  if (i < x.size()) return kCFCompareGreaterThan;
  if (j < y.size()) return kCFCompareLessThan;
  return kCFCompareEqualTo;
}
