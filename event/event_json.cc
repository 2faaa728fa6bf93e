#include "event/event_json.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "event/utf8.h"

namespace treewatch {
namespace {

constexpr std::string_view kInvalidPathMessage =
    "path contains invalid UTF-8 characters";

// JSON names, indexed by the enumerations' declaration order.
constexpr std::string_view kTagNames[] = {"any",    "access", "create",
                                          "modify", "remove", "other"};
constexpr std::string_view kAccessActionNames[] = {"any", "read", "open",
                                                   "close", "other"};
constexpr std::string_view kAccessPurposeNames[] = {"any", "execute", "read",
                                                    "write", "other"};
constexpr std::string_view kTargetNames[] = {"any", "file", "folder", "other"};
constexpr std::string_view kModifyAspectNames[] = {"any", "data", "metadata",
                                                   "rename", "other"};
constexpr std::string_view kDataAspectNames[] = {"any", "size", "content",
                                                 "other"};
constexpr std::string_view kMetadataAspectNames[] = {
    "any",       "access-time", "write-time", "permissions",
    "ownership", "extended",    "other"};
constexpr std::string_view kRenameSideNames[] = {"any", "to", "from", "both",
                                                 "other"};
constexpr std::string_view kFlagNames[] = {"Rescan"};

template <std::size_t N, class E>
constexpr std::string_view name_of(const std::string_view (&names)[N], E e) {
  return names[static_cast<std::size_t>(e)];
}

// How each byte is written inside a JSON string: empty for a byte written
// unchanged, otherwise its escape. Only the control bytes, the double quote
// and the backslash are escaped; every byte from 0x7F up, including those of
// multi-byte UTF-8 sequences, goes out as it is.
struct EscapeTable {
  std::array<std::array<char, 6>, 256> text{};
  std::array<std::uint8_t, 256> length{};
};

constexpr EscapeTable make_escape_table() {
  EscapeTable t;
  constexpr char kHex[] = "0123456789abcdef";
  for (int b = 0; b < 0x20; ++b) {
    t.text[b] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
    t.length[b] = 6;
  }
  constexpr std::pair<int, char> kShort[] = {
      {0x22, '"'}, {0x5C, '\\'}, {0x08, 'b'}, {0x09, 't'},
      {0x0A, 'n'}, {0x0C, 'f'},  {0x0D, 'r'}};
  for (const auto& [b, c] : kShort) {
    t.text[b] = {'\\', c, 0, 0, 0, 0};
    t.length[b] = 2;
  }
  return t;
}

constexpr EscapeTable kEscapes = make_escape_table();

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Copy the runs between escaped bytes in one piece each.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    const std::uint8_t len = kEscapes.length[b];
    if (len == 0) continue;
    out.append(s.data() + run, i - run);
    out.append(kEscapes.text[b].data(), len);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Writes "name" for a fixed name of the format; those need no escaping.
void write_name(std::string& out, std::string_view name) {
  out.push_back('"');
  out.append(name);
  out.push_back('"');
}

// {"<tag>":{"kind":<kind>}} or {"<tag>":{"kind":<kind>,"mode":<mode>}}. Every
// JSON name is non-empty, so an empty mode stands for a sub-kind that carries
// none.
void write_nested(std::string& out, std::string_view tag, std::string_view kind,
                  std::string_view mode = {}) {
  out.append("{\"");
  out.append(tag);
  out.append("\":{\"kind\":\"");
  out.append(kind);
  out.push_back('"');
  if (!mode.empty()) {
    out.append(",\"mode\":\"");
    out.append(mode);
    out.push_back('"');
  }
  out.append("}}");
}

void write_access(std::string& out, std::string_view tag, AccessAction a) {
  using K = AccessAction::Kind;
  const std::string_view kind = name_of(kAccessActionNames, a.kind());
  const bool has_purpose = a.kind() == K::Open || a.kind() == K::Close;
  write_nested(out, tag, kind,
               has_purpose ? name_of(kAccessPurposeNames, a.purpose())
                           : std::string_view{});
}

void write_modify(std::string& out, std::string_view tag, ModifyAspect m) {
  using K = ModifyAspect::Kind;
  std::string_view mode;
  switch (m.kind()) {
    case K::Data:
      mode = name_of(kDataAspectNames, m.data_aspect());
      break;
    case K::Metadata:
      mode = name_of(kMetadataAspectNames, m.metadata_aspect());
      break;
    case K::Rename:
      mode = name_of(kRenameSideNames, m.rename_side());
      break;
    case K::Any:
    case K::Other:
      break;
  }
  write_nested(out, tag, name_of(kModifyAspectNames, m.kind()), mode);
}

void write_kind(std::string& out, const EventKind& kind) {
  using T = EventKind::Tag;
  const std::string_view tag = name_of(kTagNames, kind.tag());
  switch (kind.tag()) {
    case T::Any:
    case T::Other:
      write_name(out, tag);
      break;
    case T::Access:
      write_access(out, tag, kind.access_action());
      break;
    case T::Create:
      write_nested(out, tag, name_of(kTargetNames, kind.create_target()));
      break;
    case T::Remove:
      write_nested(out, tag, name_of(kTargetNames, kind.remove_target()));
      break;
    case T::Modify:
      write_modify(out, tag, kind.modify_aspect());
      break;
  }
}

void write_attrs(std::string& out, const EventAttrs& attrs) {
  // A comma goes before every member but the first.
  bool first = true;
  auto key = [&](std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    write_name(out, name);
    out.push_back(':');
  };
  if (attrs.tracker) {
    key("tracker");
    char digits[20];  // the largest 64-bit value has 20 digits
    const auto [end, ec] =
        std::to_chars(digits, digits + sizeof digits, *attrs.tracker);
    static_cast<void>(ec);  // 20 digits always fit
    out.append(digits, end);
  }
  if (attrs.flag) {
    key("flag");
    write_name(out, name_of(kFlagNames, *attrs.flag));
  }
  if (attrs.info) {
    key("info");
    write_string(out, *attrs.info);
  }
  if (attrs.source) {
    key("source");
    write_string(out, *attrs.source);
  }
}

// Enough for the fixed text, the longest kind and the quotes and commas
// around the paths, so that an event whose strings need no escapes is
// written without a second allocation.
std::size_t estimated_size(const Event& event) {
  constexpr std::size_t kFixed = 128;
  std::size_t size = kFixed;
  for (const std::string& p : event.paths()) size += p.size() + 3;
  if (const EventAttrs* a = event.attributes()) {
    if (a->info) size += a->info->size() + 10;
    if (a->source) size += a->source->size() + 12;
  }
  return size;
}

}  // namespace

Result<std::string, JsonError> encode_event_json(const Event& event) {
  std::string out;
  out.reserve(estimated_size(event));
  out.append("{\"type\":");
  write_kind(out, event.kind());
  out.append(",\"paths\":[");
  bool first = true;
  for (const std::string& path : event.paths()) {
    if (!is_valid_utf8(path)) {
      return unexpected(JsonError{std::string(kInvalidPathMessage)});
    }
    if (!first) out.push_back(',');
    first = false;
    write_string(out, path);
  }
  out.append("],\"attrs\":{");
  if (const EventAttrs* attrs = event.attributes()) write_attrs(out, *attrs);
  out.append("}}");
  return out;
}

}  // namespace treewatch
