// Watcher errors of every kind with random paths through the display text.
// The text must be the message alone without paths, and otherwise the
// message, " about " and a list whose every escape is well-formed and whose
// items read back to the paths byte for byte; for valid input the whole text
// is valid UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "event/unicode_tables.h"
#include "event/watch_error.h"
#include "fuzz/reference_utf8.h"

namespace {

using treewatch::WatcherConfig;
using treewatch::WatchError;
using treewatch::WatchErrorKind;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "error_display_fuzz: %s: %.*s\n", what,
               static_cast<int>(text.size()), text.data());
  std::abort();
}

WatcherConfig make_config(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return WatcherConfig::ongoing_events(std::nullopt);
    case 1:
      return WatcherConfig::ongoing_events(
          std::chrono::nanoseconds(in.ConsumeIntegral<std::int64_t>()));
    case 2:
      return WatcherConfig::precise_events(in.ConsumeBool());
    default:
      return WatcherConfig::notice_events(in.ConsumeBool());
  }
}

WatchErrorKind make_kind(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return WatchErrorKind::generic(in.ConsumeRandomLengthString(32));
    case 1:
      return WatchErrorKind::io(std::error_code(
          in.ConsumeIntegralInRange<int>(0, 200), std::generic_category()));
    case 2:
      return WatchErrorKind::no_such_path();
    case 3:
      return WatchErrorKind::no_such_watch();
    case 4:
      return WatchErrorKind::invalid_configuration(make_config(in));
    default:
      return WatchErrorKind::watch_limit_reached();
  }
}

int hex_value(char c, bool upper) {
  if (c >= '0' && c <= '9') return c - '0';
  if (upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (!upper && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads one quoted item of the debug list at text[pos], checking every
// escape, and returns the bytes it stands for; pos ends after the closing
// quote. saw_byte_escape tells whether a \xHH escape was used.
std::string read_item(std::string_view text, std::size_t& pos,
                      bool& saw_byte_escape) {
  if (pos >= text.size() || text[pos] != '"') fail("item not quoted", text);
  ++pos;
  std::string out;
  for (;;) {
    if (pos >= text.size()) fail("item not closed", text);
    const char c = text[pos];
    if (c == '"') {
      ++pos;
      return out;
    }
    if (c == '\'' || c == '\t' || c == '\r' || c == '\n') {
      fail("character that needs an escape written raw", text);
    }
    if (c != '\\') {
      out.push_back(c);
      ++pos;
      continue;
    }
    if (pos + 1 >= text.size()) fail("escape cut short", text);
    const char e = text[pos + 1];
    constexpr std::pair<char, char> kShort[] = {{'\\', '\\'}, {'"', '"'},
                                                {'\'', '\''}, {'t', '\t'},
                                                {'r', '\r'},  {'n', '\n'}};
    bool done = false;
    for (const auto& [letter, value] : kShort) {
      if (letter == e) {
        out.push_back(value);
        pos += 2;
        done = true;
        break;
      }
    }
    if (done) continue;
    if (e == 'x') {
      if (pos + 4 > text.size()) fail("byte escape cut short", text);
      const int hi = hex_value(text[pos + 2], true);
      const int lo = hex_value(text[pos + 3], true);
      if (hi < 0 || lo < 0) fail("byte escape not two upper-case digits", text);
      out.push_back(static_cast<char>(hi * 16 + lo));
      saw_byte_escape = true;
      pos += 4;
      continue;
    }
    if (e != 'u' || pos + 2 >= text.size() || text[pos + 2] != '{') {
      fail("unknown escape", text);
    }
    std::size_t q = pos + 3;
    std::uint32_t cp = 0;
    std::size_t digits = 0;
    while (q < text.size() && text[q] != '}') {
      const int d = hex_value(text[q], false);
      if (d < 0 || digits >= 6) fail("code point escape malformed", text);
      if (digits == 0 && d == 0 && q + 1 < text.size() && text[q + 1] != '}') {
        fail("code point escape with a leading zero", text);
      }
      cp = cp * 16 + static_cast<std::uint32_t>(d);
      ++digits;
      ++q;
    }
    if (q >= text.size() || digits == 0) fail("code point escape open", text);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      fail("code point escape out of range", text);
    }
    // Only characters that are not printable, or that combine with the one
    // before them, are escaped this way.
    const auto c32 = static_cast<char32_t>(cp);
    if (treewatch::is_printable(c32) && !treewatch::is_grapheme_extend(c32)) {
      fail("printable character escaped", text);
    }
    treewatch::fuzz::append_code_point(out, cp);
    pos = q + 1;
  }
}

// Characters written unchanged must be printable and not combining.
void check_unescaped(std::string_view item_text) {
  std::size_t i = 0;
  while (i < item_text.size()) {
    const auto lead = static_cast<std::uint8_t>(item_text[i]);
    const std::size_t n = treewatch::fuzz::announced_length(lead);
    if (n == 0 || i + n > item_text.size()) return;  // not ours to judge
    std::uint32_t cp =
        n == 1 ? lead : lead & (0xFFu >> (n + 1));  // the lead byte's bits
    for (std::size_t k = 1; k < n; ++k) {
      cp = (cp << 6) | (static_cast<std::uint8_t>(item_text[i + k]) & 0x3Fu);
    }
    if (cp != '\\') {
      const auto c32 = static_cast<char32_t>(cp);
      if (!treewatch::is_printable(c32) || treewatch::is_grapheme_extend(c32)) {
        fail("unprintable character written raw", item_text);
      }
    }
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  WatchError error(make_kind(in));
  const std::size_t path_count = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < path_count; ++i) {
    paths.push_back(in.ConsumeRandomLengthString(48));
    error.add_path(paths.back());
  }

  const std::string message = error.kind().message();
  const std::string text = error.display();
  bool inputs_valid = treewatch::fuzz::reference_valid_utf8(message);
  for (const std::string& p : paths) {
    inputs_valid = inputs_valid && treewatch::fuzz::reference_valid_utf8(p);
  }
  if (inputs_valid && !treewatch::fuzz::reference_valid_utf8(text)) {
    fail("display text of valid input is not valid UTF-8", text);
  }

  if (paths.empty()) {
    if (text != message)
      fail("without paths the text is not the message", text);
    return 0;
  }
  constexpr std::string_view kAbout = " about ";
  if (text.size() >= kAbout.size() &&
      std::string_view(text).substr(text.size() - kAbout.size()) == kAbout) {
    fail("text ends in ' about '", text);
  }
  if (text.compare(0, message.size(), message) != 0 ||
      std::string_view(text).substr(message.size(), kAbout.size()) != kAbout) {
    fail("text does not start with the message and ' about '", text);
  }
  const std::string_view list =
      std::string_view(text).substr(message.size() + kAbout.size());
  if (list != treewatch::debug_list(paths)) fail("list differs", text);
  if (list.empty() || list.front() != '[' || list.back() != ']') {
    fail("list not bracketed", text);
  }
  std::size_t pos = 1;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) {
      if (list.substr(pos, 2) != ", ") fail("items not separated", text);
      pos += 2;
    }
    const std::size_t start = pos;
    bool saw_byte_escape = false;
    const std::string back = read_item(list, pos, saw_byte_escape);
    if (back != paths[i]) fail("item does not read back to its path", text);
    const bool valid = treewatch::fuzz::reference_valid_utf8(paths[i]);
    if (valid && saw_byte_escape) fail("byte escape in a valid path", text);
    if (valid) check_unescaped(list.substr(start + 1, pos - start - 2));
  }
  if (pos + 1 != list.size()) fail("text after the last item", text);
  return 0;
}
