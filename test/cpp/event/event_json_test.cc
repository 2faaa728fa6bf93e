#include "event/event_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "event/event.h"

namespace treewatch {
namespace {

const char kInvalidPath[] = "path contains invalid UTF-8 characters";

std::string json_of(const Event& e) {
  auto r = encode_event_json(e);
  if (!r.has_value()) return "<error: " + r.error().message + ">";
  return r.value();
}

// Whole texts for whole events, each written out in full.
struct TextCase {
  const char* name;
  std::function<Event()> make;
  const char* want;
};

// Test listings show the case by its name.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class WholeText : public ::testing::TestWithParam<TextCase> {};

TEST_P(WholeText, EncodesExactly) {
  EXPECT_EQ(json_of(GetParam().make()), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, WholeText,
    ::testing::Values(
        TextCase{
            "create_file",
            [] {
              Event e(EventKind::create(CreateTarget::File));
              e.append_path("/tmp/a.txt");
              return e;
            },
            R"({"type":{"create":{"kind":"file"}},"paths":["/tmp/a.txt"],"attrs":{}})"},
        TextCase{
            "other_rescan",
            [] {
              Event e(EventKind::other());
              e.append_path("/tmp/w").mark_rescan().set_info(
                  "rescan: user dropped");
              return e;
            },
            R"({"type":"other","paths":["/tmp/w"],"attrs":{"flag":"Rescan","info":"rescan: user dropped"}})"},
        TextCase{
            "rename_from",
            [] {
              Event e(
                  EventKind::modify(ModifyAspect::rename(RenameSide::From)));
              e.append_path("/tmp/a.txt");
              return e;
            },
            R"({"type":{"modify":{"kind":"rename","mode":"from"}},"paths":["/tmp/a.txt"],"attrs":{}})"},
        TextCase{
            "ownership_pid_only",
            [] {
              Event e(EventKind::modify(
                  ModifyAspect::metadata(MetadataAspect::Ownership)));
              e.append_path("/tmp/a.txt").set_pid(4321);
              return e;
            },
            R"({"type":{"modify":{"kind":"metadata","mode":"ownership"}},"paths":["/tmp/a.txt"],"attrs":{}})"},
        TextCase{
            "create_other_symlink",
            [] {
              Event e(EventKind::create(CreateTarget::Other));
              e.append_path("/tmp/link").set_info("is: symlink");
              return e;
            },
            R"({"type":{"create":{"kind":"other"}},"paths":["/tmp/link"],"attrs":{"info":"is: symlink"}})"},
        TextCase{
            "open_write_all_attrs",
            [] {
              Event e(
                  EventKind::access(AccessAction::open(AccessPurpose::Write)));
              // Set in an order unlike the text's, which is fixed.
              e.append_path("/tmp/a.txt").append_path("/tmp/b.txt");
              e.set_source("x").set_info("note").mark_rescan();
              e.set_tracker(42).set_pid(9);
              return e;
            },
            R"({"type":{"access":{"kind":"open","mode":"write"}},"paths":["/tmp/a.txt","/tmp/b.txt"],"attrs":{"tracker":42,"flag":"Rescan","info":"note","source":"x"}})"},
        TextCase{"any_no_paths", [] { return Event(EventKind::any()); },
                 R"({"type":"any","paths":[],"attrs":{}})"},
        TextCase{
            "size_escapes",
            [] {
              Event e(EventKind::modify(ModifyAspect::data(DataAspect::Size)));
              e.append_path("/tmp/q\"b\\s\tx\x01");
              return e;
            },
            R"({"type":{"modify":{"kind":"data","mode":"size"}},"paths":["/tmp/q\"b\\s\tx\u0001"],"attrs":{}})"},
        TextCase{"content_utf8",
                 [] {
                   Event e(EventKind::modify(
                       ModifyAspect::data(DataAspect::Content)));
                   e.append_path("/tmp/caf\xC3\xA9.txt");
                   return e;
                 },
                 "{\"type\":{\"modify\":{\"kind\":\"data\",\"mode\":"
                 "\"content\"}},\"paths\":[\"/tmp/caf\xC3\xA9.txt\"],"
                 "\"attrs\":{}}"}),
    [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Attributes, WholeText,
    ::testing::Values(
        TextCase{"tracker_zero",
                 [] {
                   Event e(EventKind::any());
                   e.set_tracker(0);
                   return e;
                 },
                 R"({"type":"any","paths":[],"attrs":{"tracker":0}})"},
        TextCase{
            "tracker_max",
            [] {
              Event e(EventKind::any());
              e.set_tracker(std::numeric_limits<std::uint64_t>::max());
              return e;
            },
            R"({"type":"any","paths":[],"attrs":{"tracker":18446744073709551615}})"},
        TextCase{"tracker_ten",
                 [] {
                   Event e(EventKind::any());
                   e.set_tracker(10);
                   return e;
                 },
                 R"({"type":"any","paths":[],"attrs":{"tracker":10}})"},
        TextCase{
            "tracker_and_source_only",
            [] {
              Event e(EventKind::any());
              e.set_source("src").set_tracker(7);
              return e;
            },
            R"({"type":"any","paths":[],"attrs":{"tracker":7,"source":"src"}})"},
        TextCase{"flag_only",
                 [] {
                   Event e(EventKind::any());
                   e.mark_rescan();
                   return e;
                 },
                 R"({"type":"any","paths":[],"attrs":{"flag":"Rescan"}})"},
        TextCase{"info_line_break_and_quotes",
                 [] {
                   Event e(EventKind::other());
                   e.set_info("say \"hi\"\nthen /go \xC3\xA9");
                   return e;
                 },
                 "{\"type\":\"other\",\"paths\":[],\"attrs\":{\"info\":"
                 "\"say \\\"hi\\\"\\nthen /go \xC3\xA9\"}}"},
        TextCase{"empty_info",
                 [] {
                   Event e(EventKind::other());
                   e.set_info("");
                   return e;
                 },
                 R"({"type":"other","paths":[],"attrs":{"info":""}})"},
        TextCase{"empty_source",
                 [] {
                   Event e(EventKind::other());
                   e.set_source("");
                   return e;
                 },
                 R"({"type":"other","paths":[],"attrs":{"source":""}})"},
        TextCase{"source_escaped",
                 [] {
                   Event e(EventKind::other());
                   e.set_source("a\\b\rc");
                   return e;
                 },
                 R"({"type":"other","paths":[],"attrs":{"source":"a\\b\rc"}})"},
        TextCase{"pid_only",
                 [] {
                   Event e(EventKind::other());
                   e.set_pid(1);
                   return e;
                 },
                 R"({"type":"other","paths":[],"attrs":{}})"},
        TextCase{"empty_path",
                 [] {
                   Event e(EventKind::other());
                   e.append_path("");
                   return e;
                 },
                 R"({"type":"other","paths":[""],"attrs":{}})"}),
    [](const auto& p) { return std::string(p.param.name); });

// The "type" value of every complete kind.
struct KindCase {
  const char* name;
  EventKind kind;
  const char* want;
};

// Test listings show the case by its name.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class KindText : public ::testing::TestWithParam<KindCase> {};

TEST_P(KindText, TypeValue) {
  const std::string want = std::string("{\"type\":") + GetParam().want +
                           ",\"paths\":[],\"attrs\":{}}";
  EXPECT_EQ(json_of(Event(GetParam().kind)), want);
}

using AA = AccessAction;
using AP = AccessPurpose;
using MA = ModifyAspect;
using K = EventKind;

INSTANTIATE_TEST_SUITE_P(
    AllKinds, KindText,
    ::testing::Values(
        KindCase{"any", K::any(), R"("any")"},
        KindCase{"other", K::other(), R"("other")"},
        KindCase{"access_any", K::access(AA::any()),
                 R"({"access":{"kind":"any"}})"},
        KindCase{"access_read", K::access(AA::read()),
                 R"({"access":{"kind":"read"}})"},
        KindCase{"access_other", K::access(AA::other()),
                 R"({"access":{"kind":"other"}})"},
        KindCase{"open_any", K::access(AA::open(AP::Any)),
                 R"({"access":{"kind":"open","mode":"any"}})"},
        KindCase{"open_execute", K::access(AA::open(AP::Execute)),
                 R"({"access":{"kind":"open","mode":"execute"}})"},
        KindCase{"open_read", K::access(AA::open(AP::Read)),
                 R"({"access":{"kind":"open","mode":"read"}})"},
        KindCase{"open_write", K::access(AA::open(AP::Write)),
                 R"({"access":{"kind":"open","mode":"write"}})"},
        KindCase{"open_other", K::access(AA::open(AP::Other)),
                 R"({"access":{"kind":"open","mode":"other"}})"},
        KindCase{"close_any", K::access(AA::close(AP::Any)),
                 R"({"access":{"kind":"close","mode":"any"}})"},
        KindCase{"close_execute", K::access(AA::close(AP::Execute)),
                 R"({"access":{"kind":"close","mode":"execute"}})"},
        KindCase{"close_read", K::access(AA::close(AP::Read)),
                 R"({"access":{"kind":"close","mode":"read"}})"},
        KindCase{"close_write", K::access(AA::close(AP::Write)),
                 R"({"access":{"kind":"close","mode":"write"}})"},
        KindCase{"close_other", K::access(AA::close(AP::Other)),
                 R"({"access":{"kind":"close","mode":"other"}})"},
        KindCase{"create_any", K::create(CreateTarget::Any),
                 R"({"create":{"kind":"any"}})"},
        KindCase{"create_file", K::create(CreateTarget::File),
                 R"({"create":{"kind":"file"}})"},
        KindCase{"create_folder", K::create(CreateTarget::Folder),
                 R"({"create":{"kind":"folder"}})"},
        KindCase{"create_other", K::create(CreateTarget::Other),
                 R"({"create":{"kind":"other"}})"},
        KindCase{"remove_any", K::remove(RemoveTarget::Any),
                 R"({"remove":{"kind":"any"}})"},
        KindCase{"remove_file", K::remove(RemoveTarget::File),
                 R"({"remove":{"kind":"file"}})"},
        KindCase{"remove_folder", K::remove(RemoveTarget::Folder),
                 R"({"remove":{"kind":"folder"}})"},
        KindCase{"remove_other", K::remove(RemoveTarget::Other),
                 R"({"remove":{"kind":"other"}})"},
        KindCase{"modify_any", K::modify(MA::any()),
                 R"({"modify":{"kind":"any"}})"},
        KindCase{"modify_other", K::modify(MA::other()),
                 R"({"modify":{"kind":"other"}})"},
        KindCase{"data_any", K::modify(MA::data(DataAspect::Any)),
                 R"({"modify":{"kind":"data","mode":"any"}})"},
        KindCase{"data_size", K::modify(MA::data(DataAspect::Size)),
                 R"({"modify":{"kind":"data","mode":"size"}})"},
        KindCase{"data_content", K::modify(MA::data(DataAspect::Content)),
                 R"({"modify":{"kind":"data","mode":"content"}})"},
        KindCase{"data_other", K::modify(MA::data(DataAspect::Other)),
                 R"({"modify":{"kind":"data","mode":"other"}})"},
        KindCase{"metadata_any", K::modify(MA::metadata(MetadataAspect::Any)),
                 R"({"modify":{"kind":"metadata","mode":"any"}})"},
        KindCase{"metadata_access_time",
                 K::modify(MA::metadata(MetadataAspect::AccessTime)),
                 R"({"modify":{"kind":"metadata","mode":"access-time"}})"},
        KindCase{"metadata_write_time",
                 K::modify(MA::metadata(MetadataAspect::WriteTime)),
                 R"({"modify":{"kind":"metadata","mode":"write-time"}})"},
        KindCase{"metadata_permissions",
                 K::modify(MA::metadata(MetadataAspect::Permissions)),
                 R"({"modify":{"kind":"metadata","mode":"permissions"}})"},
        KindCase{"metadata_ownership",
                 K::modify(MA::metadata(MetadataAspect::Ownership)),
                 R"({"modify":{"kind":"metadata","mode":"ownership"}})"},
        KindCase{"metadata_extended",
                 K::modify(MA::metadata(MetadataAspect::Extended)),
                 R"({"modify":{"kind":"metadata","mode":"extended"}})"},
        KindCase{"metadata_other",
                 K::modify(MA::metadata(MetadataAspect::Other)),
                 R"({"modify":{"kind":"metadata","mode":"other"}})"},
        KindCase{"rename_any", K::modify(MA::rename(RenameSide::Any)),
                 R"({"modify":{"kind":"rename","mode":"any"}})"},
        KindCase{"rename_to", K::modify(MA::rename(RenameSide::To)),
                 R"({"modify":{"kind":"rename","mode":"to"}})"},
        KindCase{"rename_from", K::modify(MA::rename(RenameSide::From)),
                 R"({"modify":{"kind":"rename","mode":"from"}})"},
        KindCase{"rename_both", K::modify(MA::rename(RenameSide::Both)),
                 R"({"modify":{"kind":"rename","mode":"both"}})"},
        KindCase{"rename_other", K::modify(MA::rename(RenameSide::Other)),
                 R"({"modify":{"kind":"rename","mode":"other"}})"}),
    [](const auto& p) { return std::string(p.param.name); });

// One path, written by the string rule.
struct PathCase {
  const char* name;
  std::string path;
  const char* want;  // the JSON string, quotes included
};

// Test listings show the case by its name.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PathText : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathText, StringRule) {
  Event e(EventKind::any());
  e.append_path(GetParam().path);
  const std::string want = std::string("{\"type\":\"any\",\"paths\":[") +
                           GetParam().want + "],\"attrs\":{}}";
  EXPECT_EQ(json_of(e), want);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, PathText,
    ::testing::Values(
        PathCase{"plain", "/a/b", R"("/a/b")"},
        PathCase{"nul", std::string("a\0b", 3), R"("a\u0000b")"},
        PathCase{"backspace", "a\bb", R"("a\bb")"},
        PathCase{"form_feed", "a\fb", R"("a\fb")"},
        PathCase{"line_feed", "a\nb", R"("a\nb")"},
        PathCase{"carriage_return", "a\rb", R"("a\rb")"},
        PathCase{"tab", "a\tb", R"("a\tb")"},
        PathCase{"vertical_tab", "a\vb", R"("a\u000bb")"},
        PathCase{"escape_1b",
                 "a\x1b"
                 "b",
                 R"("a\u001bb")"},
        PathCase{"unit_separator", "\x1f", R"("\u001f")"},
        PathCase{"delete_unchanged",
                 "a\x7f"
                 "b",
                 "\"a\x7f"
                 "b\""},
        PathCase{"slash_unchanged", "/", R"("/")"},
        PathCase{"quote_and_backslash_only", "\"\\", R"("\"\\")"},
        PathCase{"three_byte", "\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
        PathCase{"four_byte", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        PathCase{"line_separator_unchanged", "\xE2\x80\xA8",
                 "\"\xE2\x80\xA8\""}),
    [](const auto& p) { return std::string(p.param.name); });

// An event with a path that is not valid UTF-8 is not written at all,
// wherever the path stands and whatever comes with it.
struct InvalidPathCase {
  const char* name;
  EventKind kind;
  std::vector<std::string> paths;
  const char* info;  // null: none
};

void PrintTo(const InvalidPathCase& c, std::ostream* os) { *os << c.name; }

class InvalidPath : public ::testing::TestWithParam<InvalidPathCase> {};

TEST_P(InvalidPath, FailsTheEncoding) {
  Event e(GetParam().kind);
  for (const std::string& path : GetParam().paths) e.append_path(path);
  if (GetParam().info != nullptr) e.set_info(GetParam().info);
  auto r = encode_event_json(e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, kInvalidPath);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, InvalidPath,
    ::testing::Values(
        InvalidPathCase{"first_of_two",
                        EventKind::create(CreateTarget::File),
                        {"\xFF/tmp", "/tmp/ok"},
                        nullptr},
        InvalidPathCase{"last_after_valid_ones",
                        EventKind::create(CreateTarget::File),
                        {"/tmp/ok", "/tmp/b", "/tmp/x\xFF"},
                        "note"},
        InvalidPathCase{
            "surrogate", EventKind::other(), {"/a\xED\xA0\x80"}, nullptr},
        InvalidPathCase{
            "truncated", EventKind::other(), {"/a\xE2\x82"}, nullptr},
        InvalidPathCase{
            "overlong", EventKind::other(), {"/a\xC0\xAF"}, nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(EventJson, LongEscapedPathIsWrittenWhole) {
  // Much longer than any reservation, with escapes spread over it.
  std::string path;
  std::string want = "\"";
  for (int i = 0; i < 2000; ++i) {
    path += "ab\"";
    want += "ab\\\"";
  }
  want += '"';
  Event e(EventKind::any());
  e.append_path(path);
  EXPECT_EQ(json_of(e),
            "{\"type\":\"any\",\"paths\":[" + want + "],\"attrs\":{}}");
}

}  // namespace
}  // namespace treewatch
