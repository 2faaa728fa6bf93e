// Random events through the JSON encoder. The library's UTF-8 check is
// compared with an independent decoder on every path; every text that comes
// out must parse as strict JSON, name the kind that went in and give back
// each path and attribute byte for byte; a failure must be explained by an
// invalid path.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "event/event.h"
#include "event/event_json.h"
#include "event/utf8.h"
#include "fuzz/reference_utf8.h"
#include "fuzz/strict_json.h"

namespace {

using treewatch::AccessAction;
using treewatch::AccessPurpose;
using treewatch::CreateTarget;
using treewatch::DataAspect;
using treewatch::Event;
using treewatch::EventKind;
using treewatch::MetadataAspect;
using treewatch::ModifyAspect;
using treewatch::RemoveTarget;
using treewatch::RenameSide;
using treewatch::fuzz::JsonValue;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "json_fuzz: %s %.*s\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// The kind as the documented JSON names spell it: the outer name, then the
// "kind" and "mode" values (empty when the level does not exist).
struct KindText {
  EventKind kind;
  std::string_view outer;
  std::string_view inner;
  std::string_view mode;
};

KindText make_kind(FuzzedDataProvider& in) {
  constexpr std::string_view kPurposes[] = {"any", "execute", "read", "write",
                                            "other"};
  constexpr std::string_view kTargets[] = {"any", "file", "folder", "other"};
  constexpr std::string_view kData[] = {"any", "size", "content", "other"};
  constexpr std::string_view kMetadata[] = {
      "any",       "access-time", "write-time", "permissions",
      "ownership", "extended",    "other"};
  constexpr std::string_view kSides[] = {"any", "to", "from", "both", "other"};
  const auto pick = [&in](std::size_t n) {
    return in.ConsumeIntegralInRange<std::size_t>(0, n - 1);
  };
  switch (pick(6)) {
    case 0:
      return {EventKind::any(), "any", {}, {}};
    case 1: {
      const std::size_t p = pick(5);
      const auto purpose = static_cast<AccessPurpose>(p);
      switch (pick(5)) {
        case 0:
          return {EventKind::access(AccessAction::any()), "access", "any", {}};
        case 1:
          return {
              EventKind::access(AccessAction::read()), "access", "read", {}};
        case 2:
          return {EventKind::access(AccessAction::open(purpose)), "access",
                  "open", kPurposes[p]};
        case 3:
          return {EventKind::access(AccessAction::close(purpose)), "access",
                  "close", kPurposes[p]};
        default:
          return {
              EventKind::access(AccessAction::other()), "access", "other", {}};
      }
    }
    case 2: {
      const std::size_t t = pick(4);
      return {EventKind::create(static_cast<CreateTarget>(t)),
              "create",
              kTargets[t],
              {}};
    }
    case 3: {
      switch (pick(5)) {
        case 0:
          return {EventKind::modify(ModifyAspect::any()), "modify", "any", {}};
        case 1: {
          const std::size_t a = pick(4);
          return {
              EventKind::modify(ModifyAspect::data(static_cast<DataAspect>(a))),
              "modify", "data", kData[a]};
        }
        case 2: {
          const std::size_t a = pick(7);
          return {EventKind::modify(
                      ModifyAspect::metadata(static_cast<MetadataAspect>(a))),
                  "modify", "metadata", kMetadata[a]};
        }
        case 3: {
          const std::size_t s = pick(5);
          return {EventKind::modify(
                      ModifyAspect::rename(static_cast<RenameSide>(s))),
                  "modify", "rename", kSides[s]};
        }
        default:
          return {
              EventKind::modify(ModifyAspect::other()), "modify", "other", {}};
      }
    }
    case 4: {
      const std::size_t t = pick(4);
      return {EventKind::remove(static_cast<RemoveTarget>(t)),
              "remove",
              kTargets[t],
              {}};
    }
    default:
      return {EventKind::other(), "other", {}, {}};
  }
}

// Valid UTF-8 text from the input: mostly ASCII with control bytes and the
// characters that need escaping, sometimes any scalar value.
std::string make_text(FuzzedDataProvider& in) {
  std::string text;
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 24);
  for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    const auto raw = in.ConsumeIntegral<std::uint32_t>();
    treewatch::fuzz::append_code_point(
        text, (raw & 1) != 0 ? (raw >> 1) % 0x80
                             : treewatch::fuzz::to_scalar(raw >> 1));
  }
  return text;
}

void check_type(const JsonValue& type, const KindText& want) {
  if (want.inner.empty()) {
    check(type.type == JsonValue::Type::String && type.text == want.outer,
          "one-level kind is not its name");
    return;
  }
  check(type.type == JsonValue::Type::Object && type.keys.size() == 1 &&
            type.keys[0] == want.outer,
        "kind object has the wrong outer key");
  const JsonValue& body = type.items[0];
  check(body.type == JsonValue::Type::Object, "kind body is not an object");
  check(body.keys.size() == (want.mode.empty() ? 1u : 2u),
        "kind body has the wrong number of members");
  check(body.keys[0] == "kind" &&
            body.items[0].type == JsonValue::Type::String &&
            body.items[0].text == want.inner,
        "kind member is wrong", want.inner);
  if (!want.mode.empty()) {
    check(body.keys[1] == "mode" &&
              body.items[1].type == JsonValue::Type::String &&
              body.items[1].text == want.mode,
          "mode member is wrong", want.mode);
  }
}

void check_attrs(const JsonValue& attrs, const treewatch::EventAttrs* want) {
  check(attrs.type == JsonValue::Type::Object, "attrs is not an object");
  std::vector<std::pair<std::string_view, std::string>> expected;
  if (want != nullptr) {
    if (want->tracker) {
      expected.emplace_back("tracker", std::to_string(*want->tracker));
    }
    if (want->flag) expected.emplace_back("flag", "Rescan");
    if (want->info) expected.emplace_back("info", *want->info);
    if (want->source) expected.emplace_back("source", *want->source);
  }
  check(attrs.keys.size() == expected.size(),
        "attrs has the wrong members (pid written, or one missing)");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string& key = attrs.keys[i];
    const JsonValue& value = attrs.items[i];
    check(key == expected[i].first, "attrs member out of order", key);
    const JsonValue::Type want_type =
        key == "tracker" ? JsonValue::Type::Number : JsonValue::Type::String;
    check(value.type == want_type && value.text == expected[i].second,
          "attrs member does not round-trip", key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  const KindText kind = make_kind(in);
  Event event(kind.kind);

  const std::size_t path_count = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  bool all_valid = true;
  for (std::size_t i = 0; i < path_count; ++i) {
    std::string path = in.ConsumeRandomLengthString(64);
    const std::optional<treewatch::Utf8Error> lib =
        treewatch::find_utf8_error(path);
    const std::optional<treewatch::fuzz::RefError> ref =
        treewatch::fuzz::reference_utf8_error(path);
    check(lib.has_value() == ref.has_value(), "validators disagree", path);
    check(treewatch::is_valid_utf8(path) == !ref.has_value(),
          "is_valid_utf8 disagrees with find_utf8_error", path);
    if (lib && ref) {
      check(lib->valid_up_to == ref->valid_up_to,
            "validators disagree on where the error starts", path);
      check(lib->error_len == ref->error_len,
            "validators disagree on the error length", path);
    }
    all_valid = all_valid && !ref.has_value();
    event.append_path(std::move(path));
  }

  const auto attr_bits = in.ConsumeIntegral<std::uint8_t>();
  if ((attr_bits & 1) != 0)
    event.set_tracker(in.ConsumeIntegral<std::uint64_t>());
  if ((attr_bits & 2) != 0) event.mark_rescan();
  if ((attr_bits & 4) != 0) event.set_info(make_text(in));
  if ((attr_bits & 8) != 0) event.set_source(make_text(in));
  if ((attr_bits & 16) != 0) event.set_pid(in.ConsumeIntegral<std::uint32_t>());
  // A second info text replaces the first.
  if ((attr_bits & 32) != 0) event.set_info(make_text(in));

  const auto encoded = treewatch::encode_event_json(event);
  if (!all_valid) {
    check(!encoded.has_value(), "an invalid path was encoded");
    check(encoded.error().message == "path contains invalid UTF-8 characters",
          "wrong failure message", encoded.error().message);
    return 0;
  }
  check(encoded.has_value(), "valid paths failed to encode");
  const std::string& text = encoded.value();
  std::optional<JsonValue> parsed = treewatch::fuzz::StrictJson(text).parse();
  check(parsed.has_value(), "output is not strict JSON", text);
  const JsonValue& root = *parsed;
  check(root.type == JsonValue::Type::Object && root.keys.size() == 3 &&
            root.keys[0] == "type" && root.keys[1] == "paths" &&
            root.keys[2] == "attrs",
        "top level is not type, paths, attrs", text);
  check_type(root.items[0], kind);
  const JsonValue& paths = root.items[1];
  check(paths.type == JsonValue::Type::Array &&
            paths.items.size() == event.paths().size(),
        "paths array has the wrong length", text);
  for (std::size_t i = 0; i < paths.items.size(); ++i) {
    check(paths.items[i].type == JsonValue::Type::String &&
              paths.items[i].text == event.paths()[i],
          "path does not round-trip", text);
  }
  check_attrs(root.items[2], event.attributes());
  return 0;
}
