// Paths as components: iteration, recursion-map keys and the recursion
// filter.
#include "watcher/path_components.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "watcher/recursion_map.h"
#include "watcher/stream_callback.h"

namespace treewatch {
namespace {

std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> out;
  ComponentCursor cursor(path);
  std::string_view component;
  while (cursor.next(component)) out.emplace_back(component);
  return out;
}

struct ComponentCase {
  const char* name;
  const char* path;
  std::vector<std::string> want;
};

class Components : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(Components, InOrder) {
  EXPECT_EQ(components_of(GetParam().path), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Components,
    ::testing::Values(
        ComponentCase{"empty", "", {}}, ComponentCase{"root", "/", {"/"}},
        ComponentCase{"doubled_root", "//", {"/"}},
        ComponentCase{"absolute", "/a/b", {"/", "a", "b"}},
        ComponentCase{
            "repeated_and_trailing_separators", "/a//b/", {"/", "a", "b"}},
        ComponentCase{"inner_dots_dropped", "/a/./b/.", {"/", "a", "b"}},
        ComponentCase{"dot_after_root_dropped", "/./a", {"/", "a"}},
        ComponentCase{
            "leading_dot_of_relative_kept", "./a/./b", {".", "a", "b"}},
        ComponentCase{"leading_dot_after_separators_kept", ".//.", {"."}},
        ComponentCase{"dot_alone", ".", {"."}},
        ComponentCase{"relative", "a/b/", {"a", "b"}},
        ComponentCase{"dot_dot_kept", "/a/../b", {"/", "a", "..", "b"}},
        ComponentCase{"dots_in_names", "/a./.b/...", {"/", "a.", ".b", "..."}}),
    [](const auto& p) { return std::string(p.param.name); });

struct KeyCase {
  const char* name;
  const char* a;
  const char* b;
  bool equal;
};

class Keys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Keys, CompareAndHashByComponents) {
  const KeyCase& c = GetParam();
  const PathKey a(c.a);
  const PathKey b(c.b);
  EXPECT_EQ(a == b, c.equal);
  EXPECT_EQ(b == a, c.equal);
  if (c.equal) {
    EXPECT_EQ(PathKeyHash{}(a), PathKeyHash{}(b));
  }

  // The map finds one key under the other exactly when they are equal.
  RecursionMap map;
  map.insert_or_assign(a, true);
  EXPECT_EQ(map.count(b), c.equal ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, Keys,
    ::testing::Values(
        KeyCase{"same_text", "/a/b", "/a/b", true},
        KeyCase{"doubled_and_trailing_separator", "/a//b/", "/a/b", true},
        KeyCase{"inner_dot", "/a/./b", "/a/b", true},
        KeyCase{"trailing_dot", "a/.", "a", true},
        KeyCase{"root_written_twice", "//", "/", true},
        KeyCase{"leading_dot_of_relative_counts", "./a", "a", false},
        KeyCase{"dot_dot_not_resolved", "/a/../b", "/b", false},
        KeyCase{"letter_case_counts", "/A/b", "/a/b", false},
        KeyCase{"absolute_and_relative", "/a", "a", false},
        KeyCase{"separator_inside_a_name", "/ab", "/a/b", false},
        KeyCase{"prefix_only", "/a/b", "/a/b/c", false},
        KeyCase{"empty_and_dot", "", ".", false},
        KeyCase{"empty_and_root", "", "/", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RecursionMapTest, AnEqualKeyKeepsItsTextAndTakesTheNewFlag) {
  RecursionMap map;
  map.insert_or_assign(PathKey("/w/"), true);
  map.insert_or_assign(PathKey("/w"), false);
  ASSERT_EQ(map.size(), 1U);
  EXPECT_EQ(map.begin()->first.path(), "/w/");
  EXPECT_FALSE(map.begin()->second);
  EXPECT_EQ(map.erase(PathKey("//w")), 1U);
  EXPECT_TRUE(map.empty());
}

struct FilterCase {
  const char* name;
  std::vector<std::pair<const char*, bool>> roots;  // root, recursive
  const char* path;
  bool handled;
};

class Filter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filter, RootsAdmitPaths) {
  RecursionMap map;
  for (const auto& [root, recursive] : GetParam().roots) {
    map.insert_or_assign(PathKey(root), recursive);
  }
  EXPECT_EQ(admitted(map, GetParam().path), GetParam().handled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Filter,
    ::testing::Values(
        FilterCase{"flat_root_itself", {{"/w", false}}, "/w", true},
        FilterCase{
            "flat_root_with_trailing_separator", {{"/w", false}}, "/w/", true},
        FilterCase{"flat_child", {{"/w", false}}, "/w/a", true},
        FilterCase{"flat_grandchild", {{"/w", false}}, "/w/a/b", false},
        FilterCase{"flat_other_tree", {{"/w", false}}, "/x", false},
        FilterCase{"flat_name_prefix", {{"/w", false}}, "/wx", false},
        FilterCase{"flat_filesystem_root", {{"/w", false}}, "/", false},
        FilterCase{
            "flat_child_written_loosely", {{"/w", false}}, "/w//a/", true},
        FilterCase{
            "flat_inner_dot_dropped", {{"/w", false}}, "/w/./a/b", false},
        // ".." is a component like any other name and is never resolved.
        FilterCase{"flat_dot_dot_child", {{"/w", false}}, "/w/..", true},
        FilterCase{"flat_letter_case", {{"/w", false}}, "/W/a", false},
        FilterCase{"deep_descendant", {{"/w", true}}, "/w/a/b/c", true},
        FilterCase{"deep_root_itself", {{"/w", true}}, "/w", true},
        FilterCase{"deep_filesystem_root", {{"/w", true}}, "/", false},
        FilterCase{"deep_name_prefix", {{"/w", true}}, "/wx/a", false},
        FilterCase{"deep_above_root", {{"/w/a", true}}, "/w", false},
        FilterCase{"flat_at_filesystem_root", {{"/", false}}, "/a", true},
        FilterCase{"flat_at_filesystem_root_grandchild",
                   {{"/", false}},
                   "/a/b",
                   false},
        FilterCase{"nested_roots_deep_inner",
                   {{"/w", false}, {"/w/a", true}},
                   "/w/a/f/g",
                   true},
        FilterCase{"nested_roots_child_of_both",
                   {{"/w", true}, {"/w/a", true}},
                   "/w/a/f",
                   true},
        FilterCase{
            "two_roots_neither", {{"/w", true}, {"/v", true}}, "/u", false},
        // An empty root has no components: every path starts with it, a
        // relative name is its child, and "/", having no parent, is not.
        FilterCase{"empty_root_relative_child", {{"", false}}, "a", true},
        FilterCase{"empty_root_filesystem_root", {{"", false}}, "/", false},
        FilterCase{"empty_map", {}, "/w", false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace treewatch
