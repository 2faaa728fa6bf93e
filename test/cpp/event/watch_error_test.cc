#include "event/watch_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace treewatch {
namespace {

using namespace std::chrono_literals;

struct DisplayCase {
  const char* name;
  std::function<WatchError()> make;
  const char* want;
};

// Test listings show the case by its name.
void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class Display : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(Display, Text) {
  EXPECT_EQ(GetParam().make().display(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, Display,
    ::testing::Values(
        DisplayCase{"no_such_path",
                    [] { return WatchError(WatchErrorKind::no_such_path()); },
                    "No path was found."},
        DisplayCase{"no_such_path_one_path",
                    [] {
                      WatchError e(WatchErrorKind::no_such_path());
                      e.add_path("/tmp/a");
                      return e;
                    },
                    R"(No path was found. about ["/tmp/a"])"},
        DisplayCase{"no_such_watch_two_paths",
                    [] {
                      WatchError e(WatchErrorKind::no_such_watch());
                      e.add_path("/a").add_path("/b");
                      return e;
                    },
                    R"(No watch was found. about ["/a", "/b"])"},
        DisplayCase{"no_such_watch",
                    [] { return WatchError(WatchErrorKind::no_such_watch()); },
                    "No watch was found."},
        DisplayCase{
            "watch_limit",
            [] { return WatchError(WatchErrorKind::watch_limit_reached()); },
            "OS file watch limit reached."},
        DisplayCase{"precise_events_true",
                    [] {
                      return WatchError(WatchErrorKind::invalid_configuration(
                          WatcherConfig::precise_events(true)));
                    },
                    "Invalid configuration: PreciseEvents(true)"},
        DisplayCase{
            "notice_events_false_with_path",
            [] {
              WatchError e(WatchErrorKind::invalid_configuration(
                  WatcherConfig::notice_events(false)));
              e.add_path("/w");
              return e;
            },
            R"(Invalid configuration: NoticeEvents(false) about ["/w"])"},
        DisplayCase{"generic_empty",
                    [] { return WatchError(WatchErrorKind::generic("")); }, ""},
        DisplayCase{"generic_empty_with_path",
                    [] {
                      WatchError e(WatchErrorKind::generic(""));
                      e.add_path("/p");
                      return e;
                    },
                    R"( about ["/p"])"},
        DisplayCase{"generic_text",
                    [] {
                      return WatchError(
                          WatchErrorKind::generic("stream \"x\" broke\n"));
                    },
                    "stream \"x\" broke\n"},
        DisplayCase{"same_path_twice",
                    [] {
                      WatchError e(WatchErrorKind::no_such_path());
                      e.add_path("/same").add_path("/same");
                      return e;
                    },
                    R"(No path was found. about ["/same", "/same"])"},
        DisplayCase{"empty_path",
                    [] {
                      WatchError e(WatchErrorKind::no_such_path());
                      e.add_path("");
                      return e;
                    },
                    R"(No path was found. about [""])"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(WatchError, IoUsesTheErrorCodesOwnDescription) {
  // The C library's descriptions of these two errors.
  const std::pair<std::errc, std::string> cases[] = {
      {std::errc::no_such_file_or_directory, "No such file or directory"},
      {std::errc::permission_denied, "Permission denied"},
  };
  for (const auto& [errc, description] : cases) {
    WatchError e(WatchErrorKind::io(std::make_error_code(errc)));
    EXPECT_EQ(e.kind().tag(), WatchErrorKind::Tag::Io);
    EXPECT_EQ(e.display(), description);
    e.add_path("/x");
    EXPECT_EQ(e.display(), description + R"( about ["/x"])");
  }
}

TEST(WatchError, KindTagsFollowTheirFactories) {
  using T = WatchErrorKind::Tag;
  EXPECT_EQ(WatchErrorKind::generic("g").tag(), T::Generic);
  EXPECT_EQ(WatchErrorKind::io({}).tag(), T::Io);
  EXPECT_EQ(WatchErrorKind::no_such_path().tag(), T::NoSuchPath);
  EXPECT_EQ(WatchErrorKind::no_such_watch().tag(), T::NoSuchWatch);
  EXPECT_EQ(
      WatchErrorKind::invalid_configuration(WatcherConfig::notice_events(true))
          .tag(),
      T::InvalidConfiguration);
  EXPECT_EQ(WatchErrorKind::watch_limit_reached().tag(), T::WatchLimitReached);
}

TEST(WatchError, PathsKeepTheirOrder) {
  WatchError e(WatchErrorKind::no_such_watch());
  e.add_path("/z").add_path("/a").add_path("/z");
  EXPECT_EQ(e.paths(), (std::vector<std::string>{"/z", "/a", "/z"}));
}

struct ConfigCase {
  const char* name;
  WatcherConfig config;
  const char* want;
};

// Test listings show the case by its name.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigText : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigText, DebugText) {
  EXPECT_EQ(GetParam().config.debug_text(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Options, ConfigText,
    ::testing::Values(
        ConfigCase{"precise_false", WatcherConfig::precise_events(false),
                   "PreciseEvents(false)"},
        ConfigCase{"precise_true", WatcherConfig::precise_events(true),
                   "PreciseEvents(true)"},
        ConfigCase{"notice_true", WatcherConfig::notice_events(true),
                   "NoticeEvents(true)"},
        ConfigCase{"ongoing_none", WatcherConfig::ongoing_events(std::nullopt),
                   "OngoingEvents(None)"},
        ConfigCase{"ongoing_one_and_a_half",
                   WatcherConfig::ongoing_events(1500ms),
                   "OngoingEvents(Some(1.5s))"},
        ConfigCase{"ongoing_two_seconds", WatcherConfig::ongoing_events(2s),
                   "OngoingEvents(Some(2s))"},
        ConfigCase{"ongoing_zero", WatcherConfig::ongoing_events(0ns),
                   "OngoingEvents(Some(0s))"},
        ConfigCase{"ongoing_one_nanosecond", WatcherConfig::ongoing_events(1ns),
                   "OngoingEvents(Some(0.000000001s))"},
        ConfigCase{"ongoing_negative", WatcherConfig::ongoing_events(-250ms),
                   "OngoingEvents(Some(-0.25s))"},
        ConfigCase{
            "ongoing_smallest",
            WatcherConfig::ongoing_events(std::chrono::nanoseconds::min()),
            "OngoingEvents(Some(-9223372036.854775808s))"}),
    [](const auto& p) { return std::string(p.param.name); });

// One path's debug form inside the list.
struct EscapeCase {
  const char* name;
  std::string path;
  const char* want;  // the whole debug list
};

// Test listings show the case by its name.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class DebugForm : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(DebugForm, Escapes) {
  EXPECT_EQ(debug_list({GetParam().path}), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Characters, DebugForm,
    ::testing::Values(
        EscapeCase{"plain", "/tmp/a b", R"(["/tmp/a b"])"},
        EscapeCase{"double_quote", "a\"b", R"(["a\"b"])"},
        EscapeCase{"backslash", "a\\b", R"(["a\\b"])"},
        EscapeCase{"single_quote", "it's", R"(["it\'s"])"},
        EscapeCase{"tab", "a\tb", R"(["a\tb"])"},
        EscapeCase{"carriage_return", "a\rb", R"(["a\rb"])"},
        EscapeCase{"line_feed", "a\nb", R"(["a\nb"])"},
        EscapeCase{"nul", std::string("a\0b", 3), R"(["a\u{0}b"])"},
        EscapeCase{"control_u0001", "\x01", R"(["\u{1}"])"},
        EscapeCase{"escape_u001b", "\x1b", R"(["\u{1b}"])"},
        EscapeCase{"delete_u007f", "\x7f", R"(["\u{7f}"])"},
        EscapeCase{"no_break_space_zs",
                   "a\xC2\xA0"
                   "b",
                   R"(["a\u{a0}b"])"},
        EscapeCase{"e_acute_unchanged", "caf\xC3\xA9", "[\"caf\xC3\xA9\"]"},
        EscapeCase{"combining_acute", "e\xCC\x81", R"(["e\u{301}"])"},
        EscapeCase{"unassigned_u0378", "\xCD\xB8", R"(["\u{378}"])"},
        EscapeCase{"zero_width_space_cf", "\xE2\x80\x8B", R"(["\u{200b}"])"},
        EscapeCase{"line_separator_zl", "\xE2\x80\xA8", R"(["\u{2028}"])"},
        EscapeCase{"paragraph_separator_zp", "\xE2\x80\xA9", R"(["\u{2029}"])"},
        EscapeCase{"private_use_co", "\xEE\x80\x80", R"(["\u{e000}"])"},
        EscapeCase{"euro_unchanged", "\xE2\x82\xAC", "[\"\xE2\x82\xAC\"]"},
        EscapeCase{"emoji_unchanged", "\xF0\x9F\x98\x80",
                   "[\"\xF0\x9F\x98\x80\"]"},
        EscapeCase{"last_code_point_cn", "\xF4\x8F\xBF\xBF",
                   R"(["\u{10ffff}"])"},
        EscapeCase{"invalid_ff",
                   "a\xFF"
                   "b",
                   R"(["a\xFFb"])"},
        EscapeCase{"invalid_lone_continuation", "\x80", R"(["\x80"])"},
        EscapeCase{"invalid_truncated_at_end", "a\xE2\x82", R"(["a\xE2\x82"])"},
        EscapeCase{"invalid_subpart_then_ascii",
                   "\xE2\x82"
                   "A",
                   R"(["\xE2\x82A"])"},
        EscapeCase{"invalid_surrogate", "\xED\xA0\x80", R"(["\xED\xA0\x80"])"},
        EscapeCase{"invalid_then_valid_quote", "\xC3\"", R"(["\xC3\""])"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DebugList, EmptyAndSeveral) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"/a", "b\"", "/a"}), R"(["/a", "b\"", "/a"])");
}

}  // namespace
}  // namespace treewatch
