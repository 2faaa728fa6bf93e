#include "platform/entry_walk.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace treewatch {
namespace {

class TempTree {
 public:
  TempTree() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tw-walk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
  }
  ~TempTree() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  void dir(const std::string& rel) {
    std::filesystem::create_directories(root_ + "/" + rel);
  }
  void file(const std::string& rel, const std::string& text) {
    std::ofstream(root_ + "/" + rel) << text;
  }

 private:
  std::string root_;
};

std::map<std::string, EntryStat> by_path(const EntryList& list) {
  std::map<std::string, EntryStat> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    out.emplace(std::string(list.path(i)), list.stat(i));
  }
  return out;
}

// Enough subdirectories at the top that several threads share the walk.
TEST(EntryWalk, EveryEntryOnceWithItsStat) {
  TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  std::map<std::string, EntryType> want;
  for (int d = 0; d < 24; ++d) {
    // Built by appending: GCC 12 warns falsely of overlapping copies in
    // chains of + here.
    std::string dir = "d";
    dir += std::to_string(d);
    std::string sub = dir;
    sub += "/sub";
    tree.dir(sub);
    want[dir] = EntryType::Dir;
    want[sub] = EntryType::Dir;
    for (int f = 0; f < 5; ++f) {
      std::string file = sub;
      file += "/f";
      file += std::to_string(f);
      tree.file(file, std::string(static_cast<std::size_t>(f), 'x'));
      want[file] = EntryType::File;
    }
  }
  tree.file("top", "abc");
  want["top"] = EntryType::File;
  ASSERT_EQ(::symlink("top", (tree.root() + "/link").c_str()), 0);
  want["link"] = EntryType::Symlink;

  EntryList list;
  ASSERT_EQ(walk_entries(tree.root() + "/", nullptr, list), "");
  const auto got = by_path(list);
  ASSERT_EQ(got.size(), list.size()) << "an entry came twice";
  std::map<std::string, EntryType> types;
  for (const auto& [path, stat] : got) types[path] = stat.type;
  EXPECT_EQ(types, want);

  struct stat st {};
  ASSERT_EQ(::lstat((tree.root() + "/d3/sub/f4").c_str(), &st), 0);
  const EntryStat& f4 = got.at("d3/sub/f4");
  EXPECT_EQ(f4.inode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(f4.size, 4u);
  EXPECT_EQ(f4.mtime_ns, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(f4.ctime_ns, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec);
}

TEST(EntryWalk, IgnoredDirectoriesAreNeitherListedNorWalked) {
  TempTree tree;
  ASSERT_FALSE(tree.root().empty());
  tree.dir("node_modules/x");
  tree.dir("src/node_modules");
  tree.file("src/a.js", "1");
  tree.file("src/node_modules/b.js", "2");
  IgnoreMatcher matcher;
  ASSERT_EQ(IgnoreMatcher::compile({"**/node_modules/"}, matcher), "");
  EntryList list;
  ASSERT_EQ(walk_entries(tree.root(), &matcher, list), "");
  std::map<std::string, EntryType> types;
  for (const auto& [path, stat] : by_path(list)) types[path] = stat.type;
  EXPECT_EQ(types,
            (std::map<std::string, EntryType>{{"src", EntryType::Dir},
                                              {"src/a.js", EntryType::File}}));
}

TEST(EntryWalk, AMissingRootIsRefused) {
  EntryList list;
  const std::string why =
      walk_entries("/nonexistent-tw-walk-root", nullptr, list);
  EXPECT_EQ(why,
            "cannot read the directory /nonexistent-tw-walk-root: No such file "
            "or directory");
  EXPECT_EQ(list.size(), 0u);
}

}  // namespace
}  // namespace treewatch
