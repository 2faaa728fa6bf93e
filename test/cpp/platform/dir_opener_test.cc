// The directory opener over real trees: what it opens is the directory at
// the place asked for, reached without following a link, and every way it
// can fail comes back as the kind of failure the tracking acts on.
#include "platform/linux/dir_opener.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/inotify_tree.h"
#include "test/cpp/platform/stream_harness.h"

namespace treewatch::test {
namespace {

const char* kind_name(OpenKind kind) {
  switch (kind) {
    case OpenKind::Opened:
      return "opened";
    case OpenKind::Stale:
      return "stale";
    case OpenKind::Gone:
      return "gone";
    case OpenKind::OutOfDescriptors:
      return "out of descriptors";
    case OpenKind::Denied:
      return "denied";
  }
  return "?";
}

void make_dir(const std::string& path) {
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0)
      << path << ": " << std::strerror(errno);
}

// Whether fd is the directory at path (which must not be a link).
bool same_dir(int fd, const std::string& path) {
  struct stat a {};
  struct stat b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 &&
         S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

UniqueFd open_root(const TempDir& root) {
  return UniqueFd(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY));
}

// ------------------------------------------------------------ by path

struct BeneathCase {
  const char* name;
  // Arranges the tree below root; the opener then asks for "a/b/c".
  std::function<void(const TempDir& root)> arrange;
  OpenKind want;
};

void PrintTo(const BeneathCase& c, std::ostream* os) { *os << c.name; }

class OpenBeneath : public ::testing::TestWithParam<BeneathCase> {};

TEST_P(OpenBeneath, ThreeLevelsDown) {
  TempDir root;
  make_dir(root / "a");
  make_dir(root / "a/b");
  make_dir(root / "a/b/c");
  make_dir(root / "elsewhere");
  make_dir(root / "elsewhere/c");
  GetParam().arrange(root);
  const UniqueFd at = open_root(root);
  ASSERT_TRUE(at);
  const OpenResult result = open_dir_beneath(at.get(), "a/b/c");
  ASSERT_EQ(result.kind, GetParam().want)
      << kind_name(result.kind) << " (" << std::strerror(result.error) << ")";
  if (GetParam().want == OpenKind::Opened) {
    EXPECT_TRUE(same_dir(result.fd.get(), root / "a/b/c"));
  } else {
    EXPECT_FALSE(result.fd);
    EXPECT_NE(result.error, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, OpenBeneath,
    ::testing::Values(
        BeneathCase{"there", [](const TempDir&) {}, OpenKind::Opened},
        BeneathCase{"removed",
                    [](const TempDir& root) {
                      ASSERT_EQ(::rmdir((root / "a/b/c").c_str()), 0);
                    },
                    OpenKind::Gone},
        BeneathCase{"replaced_by_a_file",
                    [](const TempDir& root) {
                      ASSERT_EQ(::rmdir((root / "a/b/c").c_str()), 0);
                      write_file(root / "a/b/c", "x");
                    },
                    OpenKind::Gone},
        // A link to a directory that exists is not followed, at the end of
        // the path or on the way.
        BeneathCase{"last_replaced_by_a_link",
                    [](const TempDir& root) {
                      ASSERT_EQ(::rmdir((root / "a/b/c").c_str()), 0);
                      ASSERT_EQ(::symlink((root / "elsewhere/c").c_str(),
                                          (root / "a/b/c").c_str()),
                                0);
                    },
                    OpenKind::Gone},
        BeneathCase{"middle_replaced_by_a_link",
                    [](const TempDir& root) {
                      ASSERT_EQ(::rename((root / "a/b").c_str(),
                                         (root / "moved").c_str()),
                                0);
                      ASSERT_EQ(
                          ::symlink("../elsewhere", (root / "a/b").c_str()), 0);
                    },
                    OpenKind::Gone},
        BeneathCase{"relative_link_on_the_way",
                    [](const TempDir& root) {
                      ASSERT_EQ(::rename((root / "a").c_str(),
                                         (root / "real_a").c_str()),
                                0);
                      ASSERT_EQ(::symlink("real_a", (root / "a").c_str()), 0);
                    },
                    OpenKind::Gone}),
    [](const auto& p) { return std::string(p.param.name); });

// Paths below a root can be far longer than PATH_MAX; the opener takes
// them a part at a time and still follows no link.
TEST(OpenBeneathLong, APathLongerThanPathMax) {
  TempDir root;
  const std::string component(200, 'd');
  std::string rel;
  // Every level stays open, so that the tree can be taken down again
  // without a path longer than the kernel takes.
  std::vector<UniqueFd> levels;
  levels.push_back(open_root(root));
  ASSERT_TRUE(levels.back());
  while (rel.size() <= 2 * PATH_MAX) {
    const int at = levels.back().get();
    ASSERT_EQ(::mkdirat(at, component.c_str(), 0755), 0);
    levels.emplace_back(
        ::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(levels.back());
    if (!rel.empty()) rel.push_back('/');
    rel.append(component);
  }
  const UniqueFd at = open_root(root);
  const OpenResult result = open_dir_beneath(at.get(), rel);
  ASSERT_EQ(result.kind, OpenKind::Opened) << std::strerror(result.error);
  struct stat want {};
  struct stat got {};
  ASSERT_EQ(::fstat(levels.back().get(), &want), 0);
  ASSERT_EQ(::fstat(result.fd.get(), &got), 0);
  EXPECT_EQ(got.st_ino, want.st_ino);
  EXPECT_EQ(got.st_dev, want.st_dev);

  // A link at the tenth level, far above the part the last call takes,
  // stops the long path all the same.
  constexpr std::size_t kLinked = 10;
  const int above = levels[kLinked - 1].get();
  ASSERT_EQ(::renameat(above, component.c_str(), at.get(), "moved"), 0);
  const std::string target = root / "moved";
  ASSERT_EQ(::symlinkat(target.c_str(), above, component.c_str()), 0);
  EXPECT_EQ(open_dir_beneath(at.get(), rel).kind, OpenKind::Gone);
  ASSERT_EQ(::unlinkat(above, component.c_str(), 0), 0);
  ASSERT_EQ(::renameat(at.get(), "moved", above, component.c_str()), 0);
  EXPECT_EQ(open_dir_beneath(at.get(), rel).kind, OpenKind::Opened);

  for (std::size_t i = levels.size() - 1; i > 0; --i) {
    levels[i].reset();
    ASSERT_EQ(::unlinkat(levels[i - 1].get(), component.c_str(), AT_REMOVEDIR),
              0);
  }
}

// Running out of descriptors is a failure to try again later, not a
// directory that is gone or unreadable.
TEST(OpenBeneathLimits, NoDescriptorLeftIsOutOfDescriptors) {
  TempDir root;
  make_dir(root / "a");
  make_dir(root / "a/b");
  const UniqueFd at = open_root(root);
  ASSERT_TRUE(at);
  {
    DescriptorLimit limit(static_cast<rlim_t>(highest_descriptor() + 1));
    ASSERT_TRUE(limit.ok());
    // Every free number below the limit is taken too.
    std::vector<UniqueFd> fillers;
    for (UniqueFd fd(::dup(at.get())); fd; fd.reset(::dup(at.get()))) {
      fillers.push_back(std::move(fd));
    }
    for (const char* rel : {"a", "a/b", ""}) {
      const OpenResult result = open_dir_beneath(at.get(), rel);
      EXPECT_EQ(result.kind, OpenKind::OutOfDescriptors)
          << rel << ": " << kind_name(result.kind);
      EXPECT_EQ(result.error, EMFILE) << rel;
    }
    const OpenResult direct = open_dir_at(at.get(), "a");
    EXPECT_EQ(direct.kind, OpenKind::OutOfDescriptors);
  }
  EXPECT_EQ(open_dir_beneath(at.get(), "a/b").kind, OpenKind::Opened);
}

// A directory that cannot be read is denied, told apart from one that is
// gone. Root reads everything, so the look is made by a child process
// that has given up root.
TEST(OpenBeneathLimits, AnUnreadableDirectoryIsDenied) {
  TempDir root;
  make_dir(root / "a");
  make_dir(root / "a/locked");
  make_dir(root / "a/locked/inner");
  ASSERT_EQ(::chmod((root / "a/locked").c_str(), 0), 0);
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(100);
    }
    UniqueFd at(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY));
    if (!at) ::_exit(101);
    const OpenResult locked = open_dir_beneath(at.get(), "a/locked");
    const OpenResult inner = open_dir_beneath(at.get(), "a/locked/inner");
    const OpenResult gone = open_dir_beneath(at.get(), "a/none");
    const bool ok = locked.kind == OpenKind::Denied && locked.error == EACCES &&
                    inner.kind == OpenKind::Denied &&
                    gone.kind == OpenKind::Gone;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(::chmod((root / "a/locked").c_str(), 0755), 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "100: cannot give up root, 101: cannot open the root, 1: wrong kinds";
}

// ------------------------------------------------------------ by node

// A watch tree of root, root/a and root/a/b, without kernel watches: the
// opener only reads the nodes' places.
struct Nodes {
  WatchTree tree;
  WatchNode* top = nullptr;
  WatchNode* a = nullptr;
  WatchNode* b = nullptr;
  explicit Nodes(const std::string& root) {
    top = tree.add_root(1, 0, root);
    a = tree.add_child(top, 2, "a");
    b = tree.add_child(a, 3, "b");
  }
};

TEST(OpenNodeDir, OpensTheDirectoryAtTheNodesPlace) {
  TempDir root;
  make_dir(root / "a");
  make_dir(root / "a/b");
  Nodes nodes(root.path());
  std::string asked_about;
  const IsNodeDir check = [&](int fd, const WatchNode* node) {
    asked_about = node->name;
    return same_dir(fd, root / "a/b");
  };
  const OpenResult result = open_node_dir(nodes.b, check);
  ASSERT_EQ(result.kind, OpenKind::Opened) << kind_name(result.kind);
  EXPECT_TRUE(same_dir(result.fd.get(), root / "a/b"));
  if (have_proc_fds()) {
    EXPECT_EQ(asked_about, "b");
  }
  const OpenResult top =
      open_node_dir(nodes.top, [](int, const WatchNode*) { return true; });
  EXPECT_TRUE(top && same_dir(top.fd.get(), root.path()));
}

// Another directory at the place is stale: the node's own has moved on.
TEST(OpenNodeDir, AnotherDirectoryAtThePlaceIsStale) {
  if (!have_proc_fds()) GTEST_SKIP() << "no /proc/self/fd to check with";
  TempDir root;
  make_dir(root / "a");
  make_dir(root / "a/b");
  struct stat original {};
  ASSERT_EQ(::lstat((root / "a/b").c_str(), &original), 0);
  ASSERT_EQ(::rename((root / "a/b").c_str(), (root / "b_moved").c_str()), 0);
  make_dir(root / "a/b");
  Nodes nodes(root.path());
  const IsNodeDir by_inode = [&](int fd, const WatchNode*) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_ino == original.st_ino &&
           st.st_dev == original.st_dev;
  };
  const OpenResult result = open_node_dir(nodes.b, by_inode);
  EXPECT_EQ(result.kind, OpenKind::Stale) << kind_name(result.kind);
  EXPECT_FALSE(result.fd);
}

struct NodeCase {
  const char* name;
  std::function<void(const TempDir& root, Nodes& nodes)> arrange;
  OpenKind want;
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class OpenNodeDirFails : public ::testing::TestWithParam<NodeCase> {};

TEST_P(OpenNodeDirFails, ForTheDeepestNode) {
  TempDir root;
  make_dir(root / "a");
  make_dir(root / "a/b");
  make_dir(root / "other");
  Nodes nodes(root.path());
  GetParam().arrange(root, nodes);
  bool asked = false;
  const OpenResult result = open_node_dir(nodes.b, [&](int, const WatchNode*) {
    asked = true;
    return true;
  });
  EXPECT_EQ(result.kind, GetParam().want) << kind_name(result.kind);
  EXPECT_FALSE(result.fd);
  EXPECT_FALSE(asked) << "nothing stands at the place to be asked about";
}

INSTANTIATE_TEST_SUITE_P(
    Places, OpenNodeDirFails,
    ::testing::Values(
        NodeCase{"removed",
                 [](const TempDir& root, Nodes&) {
                   ASSERT_EQ(::rmdir((root / "a/b").c_str()), 0);
                 },
                 OpenKind::Gone},
        NodeCase{"parent_replaced_by_a_link",
                 [](const TempDir& root, Nodes&) {
                   ASSERT_EQ(::rename((root / "a").c_str(),
                                      (root / "a_moved").c_str()),
                             0);
                   ASSERT_EQ(::symlink("a_moved", (root / "a").c_str()), 0);
                 },
                 OpenKind::Gone},
        NodeCase{"root_replaced_by_a_link",
                 [](const TempDir& root, Nodes& nodes) {
                   // The node's root names a link to the real tree.
                   ASSERT_EQ(::symlink(root.path().c_str(),
                                       (root / "other/link").c_str()),
                             0);
                   nodes.top->name = root / "other/link";
                 },
                 OpenKind::Gone},
        // Below a directory moved away whose fate is not known, a node has
        // no place to open.
        NodeCase{
            "parent_detached",
            [](const TempDir&, Nodes& nodes) { nodes.tree.detach(nodes.a); },
            OpenKind::Gone}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace treewatch::test
