// The watch tree on its own: names and parents in, paths out, through the
// moves, removals and resynchronisations the reader puts it through.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/linux/inotify_tree.h"

namespace treewatch {
namespace {

std::string path(WatchTree& tree, const WatchNode* node) {
  std::string out = "(no path)";
  if (!tree.path_of(node, out)) return "(no path)";
  return out;
}

std::vector<int> sorted(std::vector<int> wds) {
  std::sort(wds.begin(), wds.end());
  return wds;
}

// The names of a node's children, in ring order from the first.
std::vector<std::string> children(const WatchNode* parent) {
  std::vector<std::string> names;
  if (parent->last_child == nullptr) return names;
  const WatchNode* c = parent->last_child;
  do {
    c = c->next_sibling;
    names.push_back(c->name);
  } while (c != parent->last_child);
  return names;
}

TEST(WatchTree, PathsFollowRenamesAndMoves) {
  WatchTree tree;
  WatchNode* root = tree.add_root(1, 0, "/w");
  WatchNode* a = tree.add_child(root, 2, "a");
  WatchNode* b = tree.add_child(a, 3, "b");
  WatchNode* p = tree.add_child(root, 4, "p");
  EXPECT_EQ(path(tree, b), "/w/a/b");

  tree.attach(a, p, "z");  // moved and renamed in one go
  EXPECT_EQ(path(tree, b), "/w/p/z/b");
  EXPECT_EQ(children(root), (std::vector<std::string>{"p"}));
  EXPECT_EQ(tree.child(p, "z"), a);

  tree.detach(a);  // moved away, its fate open
  EXPECT_EQ(path(tree, a), "(no path)");
  EXPECT_EQ(path(tree, b), "(no path)");
  EXPECT_EQ(tree.child(p, "z"), nullptr);
  EXPECT_EQ(tree.find(3), b) << "a detached subtree stays watched";

  tree.attach(a, root, "a");
  EXPECT_EQ(path(tree, b), "/w/a/b");
}

TEST(WatchTree, RootAtSlashGivesSingleSlashes) {
  WatchTree tree;
  WatchNode* root = tree.add_root(1, 0, "/");
  WatchNode* a = tree.add_child(root, 2, "a");
  EXPECT_EQ(path(tree, tree.add_child(a, 3, "b")), "/a/b");
}

// Detaching any one child leaves the others in their order, whichever
// place in the ring it had.
TEST(WatchTree, DetachKeepsTheOtherChildrenInOrder) {
  const std::vector<std::string> names = {"c0", "c1", "c2", "c3"};
  for (std::size_t gone = 0; gone < names.size(); ++gone) {
    WatchTree tree;
    WatchNode* root = tree.add_root(1, 0, "/w");
    std::vector<WatchNode*> nodes;
    for (std::size_t i = 0; i < names.size(); ++i) {
      nodes.push_back(tree.add_child(root, static_cast<int>(10 + i), names[i]));
    }
    tree.detach(nodes[gone]);
    std::vector<std::string> want = names;
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(gone));
    EXPECT_EQ(children(root), want) << "detached " << names[gone];
    // Linked again, it comes last.
    tree.attach(nodes[gone], root, names[gone]);
    want.push_back(names[gone]);
    EXPECT_EQ(children(root), want) << "attached " << names[gone];
  }
  WatchTree tree;
  WatchNode* root = tree.add_root(1, 0, "/w");
  WatchNode* only = tree.add_child(root, 2, "only");
  tree.detach(only);
  EXPECT_TRUE(children(root).empty());
  EXPECT_EQ(tree.child(root, "only"), nullptr);
}

// While the removal of one entry is still in the queue and a new one with
// its name is watched, the name means the older one.
TEST(WatchTree, OfTwoChildrenWithOneNameTheOlderIsFound) {
  WatchTree tree;
  WatchNode* root = tree.add_root(1, 0, "/w");
  tree.add_child(root, 2, "x");
  WatchNode* old_one = tree.add_child(root, 3, "d");
  tree.add_child(root, 4, "y");
  WatchNode* new_one = tree.add_child(root, 5, "d");
  EXPECT_EQ(tree.child(root, "d"), old_one);
  tree.remove(old_one);
  EXPECT_EQ(tree.child(root, "d"), new_one);
}

TEST(WatchTree, RemoveGivesBackTheWholeSubtree) {
  WatchTree tree;
  WatchNode* root = tree.add_root(1, 0, "/w");
  WatchNode* a = tree.add_child(root, 2, "a");
  WatchNode* b = tree.add_child(a, 3, "b");
  tree.add_child(b, 4, "c");
  tree.add_child(a, 5, "d");
  WatchNode* keep = tree.add_child(root, 6, "keep");
  EXPECT_EQ(sorted(tree.remove(a)), (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(tree.size(), 2u);
  for (int wd : {2, 3, 4, 5}) EXPECT_EQ(tree.find(wd), nullptr) << wd;
  EXPECT_EQ(children(root), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(path(tree, keep), "/w/keep");
}

// A resynchronisation marks what it found; the rest goes, and what it
// moved elsewhere stays where it was moved, at the size of a real tree.
TEST(WatchTree, RemoveUnseenForgetsOnlyWhatThePassMissed) {
  constexpr int kDirs = 1500;
  WatchTree tree;
  WatchNode* root = tree.add_root(1, 0, "/w");
  WatchNode* old_home = tree.add_child(root, 2, "old");
  WatchNode* new_home = tree.add_child(root, 3, "new");
  std::vector<WatchNode*> dirs;
  for (int i = 0; i < kDirs; ++i) {
    // Built by appending, which GCC 12 does not misreport as an
    // overlapping copy.
    dirs.push_back(tree.add_child(old_home, 100 + i,
                                  std::string("d").append(std::to_string(i))));
  }
  const std::uint32_t pass = 7;
  root->seen = pass;
  new_home->seen = pass;
  // The pass found the even ones under new/, the odd ones gone, and old/
  // gone too.
  for (int i = 0; i < kDirs; i += 2) {
    tree.attach(dirs[i], new_home, dirs[i]->name);
    dirs[i]->seen = pass;
  }
  const std::vector<int> gone = sorted(tree.remove_unseen(pass));
  std::vector<int> want{2};
  for (int i = 1; i < kDirs; i += 2) want.push_back(100 + i);
  EXPECT_EQ(gone, want);
  EXPECT_EQ(tree.size(), static_cast<std::size_t>(2 + kDirs / 2));
  EXPECT_EQ(path(tree, tree.find(100 + 1498)), "/w/new/d1498");
  EXPECT_EQ(children(root), (std::vector<std::string>{"new"}));
}

TEST(WatchTree, EntriesNameEveryWatchWithItsPath) {
  WatchTree tree;
  WatchNode* root = tree.add_root(1, 0, "/w");
  WatchNode* a = tree.add_child(root, 12, "a");
  tree.add_child(a, 13, "b");
  WatchNode* m = tree.add_child(root, 14, "m");
  tree.add_child(m, 15, "inside");
  tree.detach(m);
  std::vector<std::pair<int, std::string>> seen;
  for (const WatchTree::Entry& e : tree.entries()) {
    seen.emplace_back(e.wd, e.path);
  }
  std::sort(seen.begin(), seen.end());
  const std::vector<std::pair<int, std::string>> want = {
      {1, "/w"}, {12, "/w/a"}, {13, "/w/a/b"}, {14, ""}, {15, ""}};
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace treewatch
