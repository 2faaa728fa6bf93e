// Ignore globs against relative paths: the verdicts minimatch gives with
// dot, nocomment and nonegate, plus the rule that everything below an
// ignored directory is ignored. test/js/ignore.test.js holds the same
// comparison against minimatch itself, through the add-on.
#include "platform/ignore_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace treewatch {
namespace {

IgnoreMatcher compiled(const std::vector<std::string>& globs) {
  IgnoreMatcher matcher;
  const std::string why = IgnoreMatcher::compile(globs, matcher);
  EXPECT_EQ(why, "") << globs.front();
  return matcher;
}

enum class Kind { File, Dir };

struct MatchCase {
  const char* name;
  const char* glob;
  const char* rel;
  Kind kind;
  bool ignored;  // the path, or a directory above it, matches
};

class Globs : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Globs, Verdict) {
  const MatchCase& c = GetParam();
  const IgnoreMatcher matcher = compiled({c.glob});
  EXPECT_EQ(matcher.ignored(c.rel, c.kind == Kind::Dir), c.ignored)
      << c.glob << " against " << c.rel;
  // Where no directory above it is ignored, the walk's verdict on the path
  // alone says the same.
  const std::string rel = c.rel;
  bool above = false;
  for (std::size_t at = rel.find('/'); at != std::string::npos;
       at = rel.find('/', at + 1)) {
    above = above || matcher.ignored(rel.substr(0, at), true);
  }
  if (!above) {
    EXPECT_EQ(
        matcher.verdict(rel, c.kind == Kind::Dir) == IgnoreVerdict::Ignore,
        c.ignored)
        << c.glob << " against " << c.rel;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Minimatch, Globs,
    ::testing::Values(
        // The three spellings of node_modules.
        MatchCase{"bare_top", "node_modules", "node_modules", Kind::Dir, true},
        MatchCase{"bare_below_top", "node_modules", "node_modules/a/b.js",
                  Kind::File, true},
        MatchCase{"bare_not_deeper", "node_modules", "pkg/node_modules",
                  Kind::Dir, false},
        MatchCase{"globstar_deeper", "**/node_modules", "a/b/node_modules",
                  Kind::Dir, true},
        MatchCase{"globstar_top", "**/node_modules", "node_modules", Kind::Dir,
                  true},
        MatchCase{"globstar_inside", "**/node_modules", "a/node_modules/x/y",
                  Kind::File, true},
        MatchCase{"contents_not_dir", "**/node_modules/**", "node_modules",
                  Kind::Dir, false},
        MatchCase{"contents_entry", "**/node_modules/**", "a/node_modules/x",
                  Kind::File, true},
        // A trailing '/' asks for a directory.
        MatchCase{"slash_dir", "build/", "build", Kind::Dir, true},
        MatchCase{"slash_file", "build/", "build", Kind::File, false},
        MatchCase{"slash_below", "build/", "build/out.js", Kind::File, true},
        MatchCase{"no_slash_file", "build", "build", Kind::File, true},
        // Dot names are names like any other.
        MatchCase{"star_dot", "*", ".env", Kind::File, true},
        MatchCase{"globstar_dot_dir", "**/*.log", ".cache/x/a.log", Kind::File,
                  true},
        MatchCase{"dot_literal", ".git", ".git/HEAD", Kind::File, true},
        // A glob without a '/' is matched at the top only.
        MatchCase{"star_top_only", "*.js", "src/a.js", Kind::File, false},
        MatchCase{"star_top", "*.js", "a.js", Kind::File, true},
        MatchCase{"star_suffix", "*.js", "a.jsx", Kind::File, false},
        MatchCase{"star_empty_part", "a*b", "ab", Kind::File, true},
        MatchCase{"stars_backtrack", "*a*b*c", "xaxbxbxc", Kind::File, true},
        MatchCase{"stars_fail", "*a*b*c", "xaxbxbx", Kind::File, false},
        MatchCase{"one_char", "?.txt", "a.txt", Kind::File, true},
        MatchCase{"one_char_two", "?.txt", "ab.txt", Kind::File, false},
        MatchCase{"one_code_point", "?.txt", "\xC3\xA9.txt", Kind::File, true},
        MatchCase{"class", "[ab].c", "b.c", Kind::File, true},
        MatchCase{"class_range", "v[0-9]", "v7", Kind::File, true},
        MatchCase{"class_negated", "v[!0-9]", "v7", Kind::File, false},
        MatchCase{"class_caret", "v[^0-9]", "vx", Kind::File, true},
        MatchCase{"class_bracket_first", "[]x]", "]", Kind::File, true},
        MatchCase{"class_escape", "[\\]]", "]", Kind::File, true},
        MatchCase{"escape_star", "a\\*", "a*", Kind::File, true},
        MatchCase{"escape_star_literal", "a\\*", "ab", Kind::File, false},
        MatchCase{"hash_not_comment", "#*#", "#draft#", Kind::File, true},
        // Letter case counts.
        MatchCase{"case", "*.JPG", "a.jpg", Kind::File, false},
        // Globstars in the middle and at the end.
        MatchCase{"middle_none", "a/**/b", "a/b", Kind::File, true},
        MatchCase{"middle_many", "a/**/b", "a/x/y/b", Kind::File, true},
        MatchCase{"middle_wrong", "a/**/b", "a/x/c", Kind::File, false},
        MatchCase{"end_not_self", "a/**", "a", Kind::Dir, false},
        MatchCase{"end_child", "a/**", "a/b", Kind::File, true},
        MatchCase{"globstar_alone", "**", "x", Kind::File, true},
        MatchCase{"two_globstars", "**/x/**/y", "x/y", Kind::File, true},
        MatchCase{"globstar_in_word", "a**b", "axxb", Kind::File, true},
        MatchCase{"globstar_in_word_no_slash", "a**b", "a/b", Kind::File,
                  false},
        MatchCase{"root_never", "**", "", Kind::Dir, false},
        // A glob that ends in '**/' matches the directory before it too, as
        // minimatch matches "a/**/" against "a/".
        MatchCase{"globstar_slash_self", "a/**/", "a", Kind::Dir, true},
        MatchCase{"globstar_slash_deeper", "a/**/", "a/b/c", Kind::Dir, true},
        MatchCase{"globstar_slash_file", "a/**/", "a", Kind::File, false},
        MatchCase{"globstar_slash_any_top", "*/**/", "x", Kind::Dir, true},
        MatchCase{"globstar_slash_not_file", "*/**/", "x", Kind::File, false},
        MatchCase{"globstar_slash_middle", "**/b/**/", "a/b", Kind::Dir, true},
        MatchCase{"globstar_slash_other", "**/b/**/", "a/c", Kind::Dir, false}),
    [](const auto& p) { return std::string(p.param.name); });

struct VerdictCase {
  const char* name;
  std::vector<std::string> globs;
  const char* rel;
  Kind kind;
  IgnoreVerdict want;
};

class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(Verdicts, OfAnEntry) {
  const VerdictCase& c = GetParam();
  const IgnoreMatcher matcher = compiled(c.globs);
  EXPECT_EQ(matcher.verdict(c.rel, c.kind == Kind::Dir), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Walk, Verdicts,
    ::testing::Values(
        VerdictCase{"plain",
                    {"**/node_modules"},
                    "src",
                    Kind::Dir,
                    IgnoreVerdict::Keep},
        VerdictCase{"ignored_dir",
                    {"**/node_modules"},
                    "a/node_modules",
                    Kind::Dir,
                    IgnoreVerdict::Ignore},
        // Everything in it is ignored, so it needs no watch, but it is
        // itself reported.
        VerdictCase{"contents",
                    {"**/node_modules/**"},
                    "a/node_modules",
                    Kind::Dir,
                    IgnoreVerdict::KeepUnwatched},
        VerdictCase{"star_children",
                    {"dist/*"},
                    "dist",
                    Kind::Dir,
                    IgnoreVerdict::KeepUnwatched},
        VerdictCase{"star_children_file",
                    {"dist/*"},
                    "dist",
                    Kind::File,
                    IgnoreVerdict::Keep},
        // Only the directories in it are ignored: its files are reported.
        VerdictCase{"dir_children",
                    {"dist/*/"},
                    "dist",
                    Kind::Dir,
                    IgnoreVerdict::Keep},
        VerdictCase{"some_children",
                    {"dist/*.map"},
                    "dist",
                    Kind::Dir,
                    IgnoreVerdict::Keep},
        VerdictCase{"second_glob",
                    {"*.log", "tmp"},
                    "tmp",
                    Kind::Dir,
                    IgnoreVerdict::Ignore},
        VerdictCase{"none", {}, "anything", Kind::File, IgnoreVerdict::Keep}),
    [](const auto& p) { return std::string(p.param.name); });

struct RefusedCase {
  const char* name;
  const char* glob;
  const char* reason;  // a part of the message
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, WithItsReason) {
  const RefusedCase& c = GetParam();
  IgnoreMatcher matcher = compiled({"kept"});
  const std::string why = IgnoreMatcher::compile({"fine", c.glob}, matcher);
  EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  EXPECT_NE(why.find(std::string("'") + c.glob + "'"), std::string::npos)
      << why;
  // A refusal leaves the matcher as it was.
  EXPECT_TRUE(matcher.ignored("kept", false));
  EXPECT_FALSE(matcher.ignored("fine", false));
}

INSTANTIATE_TEST_SUITE_P(
    Globs, Refused,
    ::testing::Values(
        RefusedCase{"empty", "", "empty"},
        RefusedCase{"absolute", "/tmp/x", "relative"},
        RefusedCase{"negation", "!src", "negation"},
        RefusedCase{"open_class", "a[bc", "closing ']'"},
        RefusedCase{"class_across_slash", "a[b/c]", "closing ']'"},
        RefusedCase{"escape_at_end", "a\\", "escape"},
        RefusedCase{"empty_component", "a//b", "component"},
        RefusedCase{"dot_component", "./src", "component"},
        RefusedCase{"dotdot_component", "a/../b", "component"},
        RefusedCase{"posix_class", "[[:alpha:]]", "[:alpha:]"},
        RefusedCase{"backwards_range", "[z-a]", "range"},
        RefusedCase{"backwards_range_near", "[b-a]", "range"},
        // 64 components, one more than a pattern holds.
        RefusedCase{
            "too_many_components",
            "c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/"
            "c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c/c",
            "more than 63 components"}),
    [](const auto& p) { return std::string(p.param.name); });

// The index finds what trying every glob finds, with many globs of every
// shape at once, on paths that sit on either side of each.
TEST(IgnoreIndex, AgreesWithTryingEveryGlob) {
  const std::vector<std::string> globs = {"node_modules", "**/node_modules",
                                          "**/dist/**",   "build/",
                                          "**/out/",      "*.log",
                                          "**/*.map",     "**/npm-debug.log*",
                                          "src/*",        "src/*/",
                                          "a/**/b",       "a/**/",
                                          "**/c/**/",     "*/**/",
                                          "**/.*",        "?x",
                                          "x?",           "[ab]c*",
                                          "*[0-9]",       "lib/*.min.js",
                                          "**/tmp/*",     "deep/x/**",
                                          "v[0-9]/**",    "*~",
                                          "**",           "*",
                                          "p/**/q/**"};
  const std::vector<std::pair<std::string, Kind>> paths = {
      {"node_modules", Kind::Dir}, {"x/node_modules", Kind::Dir},
      {"x/dist", Kind::Dir},       {"x/dist/y", Kind::File},
      {"build", Kind::File},       {"build", Kind::Dir},
      {"q/out", Kind::Dir},        {"q/out", Kind::File},
      {"a.log", Kind::File},       {"s/a.log", Kind::File},
      {"s/a.map", Kind::File},     {"npm-debug.log.1", Kind::File},
      {"src/x", Kind::File},       {"src/x", Kind::Dir},
      {"src", Kind::Dir},          {"a/b", Kind::File},
      {"a/z/b", Kind::File},       {"a", Kind::Dir},
      {"a", Kind::File},           {"k/c", Kind::Dir},
      {"k/c/d", Kind::Dir},        {"k/c", Kind::File},
      {".env", Kind::File},        {"ax", Kind::File},
      {"xa", Kind::File},          {"acz", Kind::File},
      {"f7", Kind::File},          {"lib/a.min.js", Kind::File},
      {"lib/a.js", Kind::File},    {"r/tmp", Kind::Dir},
      {"r/tmp/f", Kind::File},     {"deep/x", Kind::Dir},
      {"deep/x/y", Kind::File},    {"v1", Kind::Dir},
      {"v1/y", Kind::File},        {"e~", Kind::File},
      {"p/q", Kind::Dir},          {"p/m/q/n", Kind::File}};
  // Each glob alone, then all of them together.
  std::vector<std::vector<std::string>> sets;
  for (const std::string& glob : globs) sets.push_back({glob});
  sets.push_back(globs);
  for (const std::vector<std::string>& set : sets) {
    const IgnoreMatcher matcher = compiled(set);
    for (const auto& [rel, kind] : paths) {
      bool above = false;
      for (std::size_t at = rel.find('/'); at != std::string::npos;
           at = rel.find('/', at + 1)) {
        above = above || matcher.ignored(rel.substr(0, at), true);
      }
      if (above) continue;
      EXPECT_EQ(matcher.verdict(rel, kind == Kind::Dir),
                matcher.verdict_by_scan(rel, kind == Kind::Dir))
          << set.front() << " (" << set.size() << " globs) against " << rel;
    }
  }
}

// 10,000 globs of each indexed shape: each finds its own names and no other.
TEST(IgnoreIndex, FindsEachOfManyGlobs) {
  std::vector<std::string> globs;
  constexpr int kEach = 10000;
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    globs.push_back("**/name" + n);
    globs.push_back("**/*.ext" + n);
    globs.push_back("start" + n + "*");
    globs.push_back("dir" + n + "/*");
  }
  const IgnoreMatcher matcher = compiled(globs);
  for (int i = 0; i < kEach; i += 997) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(matcher.verdict("a/name" + n, false), IgnoreVerdict::Ignore);
    EXPECT_EQ(matcher.verdict("a/f.ext" + n, false), IgnoreVerdict::Ignore);
    EXPECT_EQ(matcher.verdict("start" + n + "x", false), IgnoreVerdict::Ignore);
    EXPECT_EQ(matcher.verdict("dir" + n + "/f", false), IgnoreVerdict::Ignore);
    EXPECT_EQ(matcher.verdict("dir" + n, true), IgnoreVerdict::KeepUnwatched);
    EXPECT_EQ(matcher.verdict("a/name" + n + "x", false), IgnoreVerdict::Keep);
    EXPECT_EQ(matcher.verdict("a/f.ext" + n + ".y", false),
              IgnoreVerdict::Keep);
    EXPECT_EQ(matcher.verdict("a/start" + n, false), IgnoreVerdict::Keep);
    EXPECT_EQ(matcher.verdict("a/dir" + n + "/f", false), IgnoreVerdict::Keep);
  }
}

TEST(IgnoreLiterals, AreTheGlobsWithoutWildcards) {
  const IgnoreMatcher matcher =
      compiled({"node_modules", "**/x", ".git/", "dist/out", "a\\*b"});
  EXPECT_EQ(
      matcher.literal_paths(),
      (std::vector<std::string>{"node_modules", ".git", "dist/out", "a*b"}));
}

}  // namespace
}  // namespace treewatch
