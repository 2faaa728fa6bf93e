#include "event/watch_error.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "event/unicode_tables.h"
#include "event/utf8.h"

namespace treewatch {
namespace {

constexpr std::string_view kOptionNames[] = {"OngoingEvents", "PreciseEvents",
                                             "NoticeEvents"};

// Seconds with as many decimals as the value needs, then "s": 1.5s, 0s,
// 0.000000001s, -2s.
std::string duration_text(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  // Negating in unsigned arithmetic keeps the smallest value in range.
  const std::uint64_t magnitude = count < 0
                                      ? 0 - static_cast<std::uint64_t>(count)
                                      : static_cast<std::uint64_t>(count);
  constexpr std::uint64_t kPerSecond = 1'000'000'000;
  std::string text = count < 0 ? "-" : "";
  text += std::to_string(magnitude / kPerSecond);
  if (std::uint64_t fraction = magnitude % kPerSecond; fraction != 0) {
    std::string digits = std::to_string(fraction);
    digits.insert(0, 9 - digits.size(), '0');
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.';
    text += digits;
  }
  text += 's';
  return text;
}

void append_code_point_escape(std::string& out, char32_t c) {
  constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  auto v = static_cast<std::uint32_t>(c);
  do {
    digits[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  out.append("\\u{");
  while (n > 0) out.push_back(digits[--n]);
  out.push_back('}');
}

void append_byte_escape(std::string& out, unsigned char b) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out.append("\\x");
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// The characters with a short escape of their own.
struct ShortEscape {
  char32_t c;
  std::string_view text;
};
constexpr ShortEscape kShortEscapes[] = {
    {U'\\', "\\\\"}, {U'"', "\\\""}, {U'\'', "\\'"},
    {U'\t', "\\t"},  {U'\r', "\\r"}, {U'\n', "\\n"},
};

void append_char(std::string& out, char32_t c, std::string_view utf8) {
  for (const ShortEscape& e : kShortEscapes) {
    if (e.c == c) {
      out.append(e.text);
      return;
    }
  }
  if (!is_printable(c) || is_grapheme_extend(c)) {
    append_code_point_escape(out, c);
    return;
  }
  out.append(utf8);
}

// Length of the sequence that starts with a lead byte of valid UTF-8.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Decodes one sequence of text already known to be valid UTF-8.
char32_t decode(std::string_view seq) {
  constexpr unsigned char kLeadMask[] = {0x7F, 0x1F, 0x0F, 0x07};
  auto c = static_cast<char32_t>(static_cast<unsigned char>(seq[0]) &
                                 kLeadMask[seq.size() - 1]);
  for (std::size_t k = 1; k < seq.size(); ++k) {
    c = c << 6 | (static_cast<unsigned char>(seq[k]) & 0x3F);
  }
  return c;
}

void append_valid(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len =
        sequence_length(static_cast<unsigned char>(text[i]));
    const std::string_view seq = text.substr(i, len);
    append_char(out, decode(seq), seq);
    i += len;
  }
}

// A double quote, the text with its escapes, a double quote.
void append_debug_form(std::string& out, std::string_view path) {
  out.push_back('"');
  while (!path.empty()) {
    const std::optional<Utf8Error> error = find_utf8_error(path);
    if (!error) {
      append_valid(out, path);
      break;
    }
    append_valid(out, path.substr(0, error->valid_up_to));
    // Every byte of an ill-formed sequence is shown on its own; at the end of
    // the text that is all that is left.
    const std::size_t bad = error->error_len == 0
                                ? path.size() - error->valid_up_to
                                : error->error_len;
    for (std::size_t k = 0; k < bad; ++k) {
      append_byte_escape(
          out, static_cast<unsigned char>(path[error->valid_up_to + k]));
    }
    path.remove_prefix(error->valid_up_to + bad);
  }
  out.push_back('"');
}

}  // namespace

WatcherConfig WatcherConfig::ongoing_events(
    std::optional<std::chrono::nanoseconds> every) {
  return {Option::OngoingEvents, every, false};
}

WatcherConfig WatcherConfig::precise_events(bool on) {
  return {Option::PreciseEvents, std::nullopt, on};
}

WatcherConfig WatcherConfig::notice_events(bool on) {
  return {Option::NoticeEvents, std::nullopt, on};
}

std::string WatcherConfig::debug_text() const {
  std::string text(kOptionNames[static_cast<std::size_t>(option_)]);
  text += '(';
  if (option_ == Option::OngoingEvents) {
    text += duration_ ? "Some(" + duration_text(*duration_) + ")" : "None";
  } else {
    text += flag_ ? "true" : "false";
  }
  text += ')';
  return text;
}

WatchErrorKind WatchErrorKind::generic(std::string text) {
  return WatchErrorKind(Payload(std::in_place_index<0>, std::move(text)));
}

WatchErrorKind WatchErrorKind::io(std::error_code error) {
  return WatchErrorKind(Payload(std::in_place_index<1>, error));
}

WatchErrorKind WatchErrorKind::no_such_path() {
  return WatchErrorKind(Payload(std::in_place_index<2>));
}

WatchErrorKind WatchErrorKind::no_such_watch() {
  return WatchErrorKind(Payload(std::in_place_index<3>));
}

WatchErrorKind WatchErrorKind::invalid_configuration(WatcherConfig config) {
  return WatchErrorKind(Payload(std::in_place_index<4>, config));
}

WatchErrorKind WatchErrorKind::watch_limit_reached() {
  return WatchErrorKind(Payload(std::in_place_index<5>));
}

WatchErrorKind::Tag WatchErrorKind::tag() const {
  return static_cast<Tag>(payload_.index());
}

std::string WatchErrorKind::message() const {
  switch (tag()) {
    case Tag::Generic:
      return std::get<0>(payload_);
    case Tag::Io:
      return std::get<1>(payload_).message();
    case Tag::NoSuchPath:
      return "No path was found.";
    case Tag::NoSuchWatch:
      return "No watch was found.";
    case Tag::InvalidConfiguration:
      return "Invalid configuration: " + std::get<4>(payload_).debug_text();
    case Tag::WatchLimitReached:
      return "OS file watch limit reached.";
  }
  return {};
}

std::string WatchError::display() const {
  std::string text = kind_.message();
  if (!paths_.empty()) {
    text += " about ";
    text += debug_list(paths_);
  }
  return text;
}

std::string debug_list(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) out += ", ";
    append_debug_form(out, paths[i]);
  }
  out += ']';
  return out;
}

}  // namespace treewatch
