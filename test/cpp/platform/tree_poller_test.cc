// The poller over a local temporary tree, looked at as if it were a blind
// mount: every change below must be found by comparing looks, since the
// poller is told of none of them.
#include "platform/linux/tree_poller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "test/cpp/platform/stream_harness.h"

namespace treewatch::test {
namespace {

using std::chrono::milliseconds;

// The stream's side: records taken from the poller when it says so.
class PollerHarness {
 public:
  explicit PollerHarness(const std::string& root,
                         std::vector<std::string> globs = {}) {
    std::shared_ptr<IgnoreMatcher> matcher;
    if (!globs.empty()) {
      matcher = std::make_shared<IgnoreMatcher>();
      EXPECT_EQ(IgnoreMatcher::compile(globs, *matcher), "");
    }
    poller_ = std::make_unique<TreePoller>(
        matcher, TreePoller::Settings{50, false, [this] {
                                        std::lock_guard lock(mutex_);
                                        ready_ = true;
                                        wake_.notify_all();
                                      }});
    poller_->set_mounts({PolledMount{root, root, "test"}});
    poller_->wait_for_first_look(milliseconds(5000));
  }

  TreePoller& poller() { return *poller_; }

  // Waits until a record with exactly these flags names path.
  bool wait_for(const std::string& path, FSEventStreamEventFlags flags) {
    const auto deadline =
        std::chrono::steady_clock::now() + milliseconds(10000);
    for (;;) {
      for (const Record& r : records_) {
        if (r.path == path && r.flags == flags) return true;
      }
      std::unique_lock lock(mutex_);
      if (!wake_.wait_until(lock, deadline, [&] { return ready_; })) {
        return false;
      }
      ready_ = false;
      lock.unlock();
      RecordBatch batch;
      poller_->take(batch);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        records_.push_back(
            Record{std::string(batch.path(i)), batch.flags(i), 0});
      }
    }
  }

  bool saw(const std::string& path) const {
    for (const Record& r : records_) {
      if (r.path == path) return true;
    }
    return false;
  }

  std::string dump() const {
    std::string out;
    for (const Record& r : records_) {
      out += r.path + " " + flag_names(r.flags) + "\n";
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ready_ = false;
  std::vector<Record> records_;
  std::unique_ptr<TreePoller> poller_;
};

struct Expected {
  const char* rel;
  FSEventStreamEventFlags flags;
};

struct ChangeCase {
  const char* name;
  std::function<void(const TempDir&)> before;
  std::function<void(const TempDir&)> change;
  std::vector<Expected> want;
};

class PolledChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(PolledChange, IsFoundByComparingLooks) {
  const ChangeCase& c = GetParam();
  TempDir dir;
  if (c.before) c.before(dir);
  PollerHarness harness(dir.path());
  c.change(dir);
  for (const Expected& e : c.want) {
    EXPECT_TRUE(harness.wait_for(dir / e.rel, e.flags))
        << e.rel << " " << flag_names(e.flags) << "\n"
        << harness.dump();
  }
}

void rename_or_fail(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PolledChange,
    ::testing::Values(
        ChangeCase{"new_file",
                   nullptr,
                   [](const TempDir& d) { write_file(d / "a", "x"); },
                   {{"a", kCreated | kFile}}},
        ChangeCase{"same_size_write",
                   [](const TempDir& d) { write_file(d / "m", "aaaa"); },
                   [](const TempDir& d) { write_file(d / "m", "bbbb"); },
                   {{"m", kModified | kFile}}},
        ChangeCase{"mode_change",
                   [](const TempDir& d) { write_file(d / "c", "x"); },
                   [](const TempDir& d) {
                     ASSERT_EQ(::chmod((d / "c").c_str(), 0600), 0);
                   },
                   {{"c", kMeta | kFile}}},
        ChangeCase{"removed_file",
                   [](const TempDir& d) { write_file(d / "r", "x"); },
                   [](const TempDir& d) { ::unlink((d / "r").c_str()); },
                   {{"r", kRemoved | kFile}}},
        ChangeCase{"new_tree",
                   nullptr,
                   [](const TempDir& d) {
                     make_dir(d / "p");
                     make_dir(d / "p/q");
                     write_file(d / "p/q/f", "x");
                   },
                   {{"p", kCreated | kDir},
                    {"p/q", kCreated | kDir},
                    {"p/q/f", kCreated | kFile}}},
        ChangeCase{"renamed_file",
                   [](const TempDir& d) { write_file(d / "x", "x"); },
                   [](const TempDir& d) { rename_or_fail(d / "x", d / "y"); },
                   {{"x", kRenamed | kFile}, {"y", kRenamed | kFile}}},
        ChangeCase{"renamed_directory",
                   [](const TempDir& d) {
                     make_dir(d / "dx");
                     write_file(d / "dx/in", "x");
                   },
                   [](const TempDir& d) { rename_or_fail(d / "dx", d / "dy"); },
                   {{"dx", kRenamed | kDir}, {"dy", kRenamed | kDir}}},
        ChangeCase{"removed_tree",
                   [](const TempDir& d) {
                     make_dir(d / "t");
                     make_dir(d / "t/u");
                     write_file(d / "t/u/v", "x");
                   },
                   [](const TempDir& d) { TempDir::remove_tree(d / "t"); },
                   {{"t/u/v", kRemoved | kFile},
                    {"t/u", kRemoved | kDir},
                    {"t", kRemoved | kDir}}},
        ChangeCase{"file_replaced_by_directory",
                   [](const TempDir& d) { write_file(d / "k", "x"); },
                   [](const TempDir& d) {
                     ::unlink((d / "k").c_str());
                     make_dir(d / "k");
                   },
                   {{"k", kRemoved | kFile}, {"k", kCreated | kDir}}},
        ChangeCase{"new_symlink",
                   nullptr,
                   [](const TempDir& d) {
                     ASSERT_EQ(::symlink("nowhere", (d / "l").c_str()), 0);
                   },
                   {{"l", kCreated | kLink}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TreePoller, APathInotifyReportedIsNotReportedAgain) {
  TempDir dir;
  PollerHarness harness(dir.path());
  write_file(dir / "seen", "x");
  harness.poller().refresh(dir / "seen");
  // A change after it: once that is reported, the poller has looked at the
  // directory that holds both.
  write_file(dir / "marker", "x");
  ASSERT_TRUE(harness.wait_for(dir / "marker", kCreated | kFile))
      << harness.dump();
  write_file(dir / "marker2", "x");
  ASSERT_TRUE(harness.wait_for(dir / "marker2", kCreated | kFile))
      << harness.dump();
  EXPECT_FALSE(harness.saw(dir / "seen")) << harness.dump();
}

TEST(TreePoller, IgnoredEntriesAreNeitherLookedAtNorReported) {
  TempDir dir;
  make_dir(dir / "skip");
  PollerHarness harness(dir.path(), {"skip/", "*.log"});
  write_file(dir / "skip/a", "x");
  write_file(dir / "b.log", "x");
  write_file(dir / "kept", "x");
  ASSERT_TRUE(harness.wait_for(dir / "kept", kCreated | kFile));
  write_file(dir / "kept2", "x");
  ASSERT_TRUE(harness.wait_for(dir / "kept2", kCreated | kFile));
  EXPECT_FALSE(harness.saw(dir / "skip/a")) << harness.dump();
  EXPECT_FALSE(harness.saw(dir / "b.log")) << harness.dump();
}

TEST(TreePoller, StopReturnsAndNothingIsTakenAfterIt) {
  TempDir dir;
  for (int i = 0; i < 50; ++i)
    make_dir(dir / std::string("d").append(std::to_string(i)));
  PollerHarness harness(dir.path());
  harness.poller().stop();
  write_file(dir / "late", "x");
  ::usleep(200 * 1000);
  RecordBatch batch;
  harness.poller().take(batch);
  EXPECT_TRUE(batch.empty());
}

}  // namespace
}  // namespace treewatch::test
