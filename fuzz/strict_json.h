#pragma once

// A small, strict JSON reader for checking the encoder's output: RFC 8259
// grammar, but no whitespace anywhere (the encoder writes none), string
// contents that must be valid UTF-8, and escapes only in the forms the
// encoder is allowed to write, so that a byte written in any other way is
// caught as well as a text that does not parse.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/reference_utf8.h"

namespace treewatch::fuzz {

struct JsonValue {
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  // The decoded bytes of a string, the digits of a number, "true"/"false".
  std::string text;
  // An array's items, or an object's member values; keys holds the names
  // of an object's members, both in text order.
  std::vector<JsonValue> items;
  std::vector<std::string> keys;
};

class StrictJson {
 public:
  explicit StrictJson(std::string_view text) : text_(text) {}

  // The value, or nothing when the text is not one strict JSON value.
  std::optional<JsonValue> parse() {
    JsonValue v;
    if (!value(v, 0) || pos_ != text_.size()) return std::nullopt;
    return v;
  }

 private:
  static constexpr int kMaxDepth = 64;

  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(JsonValue& v, int depth) {
    if (depth > kMaxDepth || pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.type = JsonValue::Type::String;
      return string(v.text);
    }
    if (c == 't' || c == 'f') {
      v.type = JsonValue::Type::Bool;
      v.text = c == 't' ? "true" : "false";
      return literal(v.text);
    }
    if (c == 'n') {
      v.type = JsonValue::Type::Null;
      return literal("null");
    }
    v.type = JsonValue::Type::Number;
    return number(v.text);
  }

  bool object(JsonValue& v, int depth) {
    v.type = JsonValue::Type::Object;
    eat('{');
    if (eat('}')) return true;
    do {
      std::string key;
      JsonValue member;
      if (pos_ >= text_.size() || text_[pos_] != '"') return false;
      if (!string(key) || !eat(':') || !value(member, depth + 1)) return false;
      v.keys.push_back(std::move(key));
      v.items.push_back(std::move(member));
    } while (eat(','));
    return eat('}');
  }

  bool array(JsonValue& v, int depth) {
    v.type = JsonValue::Type::Array;
    eat('[');
    if (eat(']')) return true;
    do {
      JsonValue item;
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
    } while (eat(','));
    return eat(']');
  }

  bool number(std::string& out) {
    const std::size_t start = pos_;
    auto digits = [this] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        ++pos_;
      }
      return pos_ - from;
    };
    eat('-');
    if (eat('0')) {
      // No leading zeros.
    } else if (digits() == 0) {
      return false;
    }
    if (eat('.') && digits() == 0) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (digits() == 0) return false;
    }
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is not what the encoder writes
  }

  // The bytes that have a short escape; every other control byte is
  // written as \u00XX, and nothing else is escaped at all.
  static char short_escape_byte(char c) {
    constexpr std::pair<char, char> kShort[] = {
        {'"', '"'},  {'\\', '\\'}, {'b', '\b'}, {'t', '\t'},
        {'n', '\n'}, {'f', '\f'},  {'r', '\r'}};
    for (const auto& [letter, byte] : kShort) {
      if (letter == c) return byte;
    }
    return 0;
  }

  bool string(std::string& out) {
    eat('"');
    while (pos_ < text_.size()) {
      const auto b = static_cast<std::uint8_t>(text_[pos_]);
      if (b == '"') {
        ++pos_;
        return reference_valid_utf8(out);
      }
      if (b < 0x20) return false;  // raw control byte
      if (b != '\\') {
        out.push_back(static_cast<char>(b));
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= text_.size()) return false;
      const char letter = text_[pos_ + 1];
      if (const char byte = short_escape_byte(letter); byte != 0) {
        out.push_back(byte);
        pos_ += 2;
        continue;
      }
      if (letter != 'u' || pos_ + 6 > text_.size()) return false;
      if (text_[pos_ + 2] != '0' || text_[pos_ + 3] != '0') return false;
      const int high = hex_digit(text_[pos_ + 4]);
      const int low = hex_digit(text_[pos_ + 5]);
      if (high < 0 || low < 0) return false;
      const int byte = high * 16 + low;
      // Only control bytes without a short form are written this way.
      if (byte >= 0x20 || byte == '\b' || byte == '\t' || byte == '\n' ||
          byte == '\f' || byte == '\r') {
        return false;
      }
      out.push_back(static_cast<char>(byte));
      pos_ += 6;
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace treewatch::fuzz
