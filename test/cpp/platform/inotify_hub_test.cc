// The process's shared inotify instance, seen through the shares of two
// would-be streams: each behaves as an instance of its own, while the
// kernel holds one instance and one watch per directory.
#include "platform/linux/inotify_hub.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/kernel_text.h"
#include "platform/unique_handle.h"
#include "test/cpp/platform/shared_inotify.h"
#include "test/cpp/platform/stream_harness.h"

namespace treewatch::test {
namespace {

struct Seen {
  std::uint32_t mask;
  std::string name;
};

// Reads the share until done(all) holds for everything read so far, kept
// in all, or the deadline passes.
bool read_until(InotifyShare& share,
                const std::function<bool(const std::vector<Seen>&)>& done,
                std::vector<Seen>& all) {
  alignas(inotify_event) char buffer[64 * 1024];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    const ssize_t n = share.read(buffer, sizeof buffer);
    if (n < 0) {
      pollfd p{share.fd(), POLLIN, 0};
      poll(&p, 1, 20);
      continue;
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      const char* text = buffer + at + sizeof event;
      all.push_back({event.mask, std::string(text, strnlen(text, event.len))});
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
    if (done(all)) return true;
  }
  return false;
}

// Until an event carrying want, and named name, comes.
bool read_until(InotifyShare& share, std::uint32_t want,
                const std::string& name, std::vector<Seen>& all) {
  return read_until(
      share,
      [&](const std::vector<Seen>& seen) {
        return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
          return (s.mask & want) != 0 && s.name == name;
        });
      },
      all);
}

std::string describe(const std::vector<Seen>& all) {
  std::ostringstream out;
  out << "events read:";
  for (const Seen& s : all) out << " " << std::hex << s.mask << ":" << s.name;
  return out.str();
}

bool has(const std::vector<Seen>& all, std::uint32_t mask) {
  for (const Seen& s : all) {
    if ((s.mask & mask) != 0) return true;
  }
  return false;
}

TEST(InotifyHub, SharesOfOneDirectoryHoldOneKernelWatchUntilTheLastLetsGo) {
  TempDir dir;
  {
    auto a = InotifyShare::open();
    auto b = InotifyShare::open();
    ASSERT_TRUE(a && b) << std::strerror(errno);
    EXPECT_EQ(a->fd(), b->fd());
    const int wa = a->add_watch(dir.path().c_str(), IN_CREATE);
    const int wb = b->add_watch(dir.path().c_str(), IN_CREATE);
    ASSERT_GE(wa, 0);
    EXPECT_EQ(wa, wb);
    EXPECT_EQ(inotify_use().instances, 1);
    EXPECT_EQ(inotify_use().watches, 1);

    // One share's removal leaves the other's watch in place.
    EXPECT_EQ(a->rm_watch(wa), 0);
    EXPECT_EQ(inotify_use().watches, 1);
    write_file(dir / "f", "");
    std::vector<Seen> seen_b;
    EXPECT_TRUE(read_until(*b, IN_CREATE, "f", seen_b)) << describe(seen_b);
    // Once b has read, the kernel's queue is empty, and nothing was
    // queued for a.
    alignas(inotify_event) char buffer[4096];
    EXPECT_EQ(a->read(buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);

    EXPECT_EQ(b->rm_watch(wb), 0);
    EXPECT_EQ(inotify_use().watches, 0);
    // Removed once, a watch is not there to remove again.
    EXPECT_EQ(b->rm_watch(wb), -1);
  }
  EXPECT_EQ(inotify_use().instances, 0);
}

TEST(InotifyHub, EachShareReadsOnlyTheEventsItAskedFor) {
  TempDir dir;
  auto a = InotifyShare::open();
  auto b = InotifyShare::open();
  ASSERT_TRUE(a && b);
  ASSERT_GE(a->add_watch(dir.path().c_str(), IN_CREATE), 0);
  ASSERT_GE(b->add_watch(dir.path().c_str(), IN_ATTRIB), 0);
  write_file(dir / "f", "");
  ASSERT_EQ(chmod((dir / "f").c_str(), 0600), 0);
  std::vector<Seen> seen_a;
  std::vector<Seen> seen_b;
  ASSERT_TRUE(read_until(*a, IN_CREATE, "f", seen_a)) << describe(seen_a);
  ASSERT_TRUE(read_until(*b, IN_ATTRIB, "f", seen_b)) << describe(seen_b);
  EXPECT_FALSE(has(seen_a, IN_ATTRIB)) << describe(seen_a);
  EXPECT_FALSE(has(seen_b, IN_CREATE)) << describe(seen_b);

  // IN_MASK_ADD widens a share's interest, as on an instance of its own.
  ASSERT_GE(a->add_watch(dir.path().c_str(), IN_ATTRIB | IN_MASK_ADD), 0);
  ASSERT_EQ(chmod((dir / "f").c_str(), 0644), 0);
  EXPECT_TRUE(read_until(*a, IN_ATTRIB, "f", seen_a)) << describe(seen_a);
}

TEST(InotifyHub, AWatchTheKernelDropsEndsForEveryShare) {
  TempDir dir;
  make_dir(dir / "sub");
  auto a = InotifyShare::open();
  auto b = InotifyShare::open();
  ASSERT_TRUE(a && b);
  const std::string sub = dir / "sub";
  const int wd = a->add_watch(sub.c_str(), IN_CREATE);
  ASSERT_EQ(b->add_watch(sub.c_str(), IN_DELETE_SELF), wd);
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  std::vector<Seen> seen_a;
  std::vector<Seen> seen_b;
  EXPECT_TRUE(read_until(*a, IN_IGNORED, "", seen_a)) << describe(seen_a);
  EXPECT_TRUE(read_until(*b, IN_IGNORED, "", seen_b)) << describe(seen_b);
  EXPECT_TRUE(has(seen_b, IN_DELETE_SELF)) << describe(seen_b);
  EXPECT_FALSE(has(seen_a, IN_DELETE_SELF)) << describe(seen_a);
  // Gone for both: neither may remove what the number may stand for next.
  EXPECT_EQ(a->rm_watch(wd), -1);
  EXPECT_EQ(b->rm_watch(wd), -1);
  EXPECT_EQ(inotify_use().watches, 0);
}

TEST(InotifyHub, TheShareThatReadsWakesTheOthersItReadFor) {
  TempDir dir;
  auto a = InotifyShare::open();
  auto b = InotifyShare::open();
  ASSERT_TRUE(a && b);
  std::atomic<int> wakes{0};
  a->set_wake([&] { ++wakes; });
  ASSERT_GE(a->add_watch(dir.path().c_str(), IN_CREATE), 0);
  ASSERT_GE(b->add_watch(dir.path().c_str(), IN_CREATE), 0);
  write_file(dir / "f", "");
  std::vector<Seen> seen_b;
  ASSERT_TRUE(read_until(*b, IN_CREATE, "f", seen_b)) << describe(seen_b);
  EXPECT_EQ(wakes.load(), 1);
  // Queued for a, which finds it without touching the kernel.
  alignas(inotify_event) char buffer[4096];
  EXPECT_GT(a->read(buffer, sizeof buffer), 0);
  a->set_wake({});
  write_file(dir / "g", "");
  ASSERT_TRUE(read_until(*b, IN_CREATE, "g", seen_b)) << describe(seen_b);
  EXPECT_EQ(wakes.load(), 1);
}

// The names of the events in a block lent by next(), in order.
std::vector<std::string> names_in(const InotifyShare::Events& events) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at + sizeof(inotify_event) <= events.size;) {
    inotify_event event{};
    std::memcpy(&event, events.data + at, sizeof event);
    const char* text = events.data + at + sizeof event;
    names.emplace_back(text, strnlen(text, event.len));
    at += sizeof event + event.len;
  }
  return names;
}

bool kernel_queue_empty(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

TEST(InotifyHub, AShareAloneGetsTheKernelsEventsInOrderUntilTheQueueIsEmpty) {
  TempDir dir;
  auto a = InotifyShare::open();
  ASSERT_TRUE(a);
  ASSERT_GE(a->add_watch(dir.path().c_str(), IN_CREATE), 0);
  std::vector<std::string> made;
  for (int i = 0; i < 100; ++i) {
    made.push_back(std::string("f").append(std::to_string(i)));
    write_file(dir / made.back(), "");
  }
  // Moved into the share's queue while the stream would still be busy;
  // the kernel's is empty then.
  a->fill();
  EXPECT_TRUE(kernel_queue_empty(a->fd()));
  write_file(dir / "after", "");
  made.emplace_back("after");
  std::vector<std::string> seen;
  for (int turns = 0; turns < 1000; ++turns) {
    const InotifyShare::Events events = a->next();
    if (events.size == 0) break;
    const std::vector<std::string> names = names_in(events);
    seen.insert(seen.end(), names.begin(), names.end());
  }
  EXPECT_EQ(seen, made);
  EXPECT_EQ(a->next().size, 0U);
}

// A share that does not read while another reads for it gets a long
// queue, never a silent loss: once the queue holds its most, an overflow
// stands for what comes after, and what came before is all there.
TEST(InotifyHub, AShareWhoseQueueIsFullGetsAnOverflowAfterAllItHeld) {
  TempDir dir;
  auto reader = InotifyShare::open();
  auto idle = InotifyShare::open();
  ASSERT_TRUE(reader && idle);
  ASSERT_GE(idle->add_watch(dir.path().c_str(), IN_MODIFY), 0);
  const UniqueFd a(
      ::open((dir / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const UniqueFd b(
      ::open((dir / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(a && b);
  // Each modification of a one-letter name takes 32 bytes of the queue;
  // alternating two files keeps the kernel from merging them. 2^20 of
  // them fill 32 MiB.
  constexpr int kWrites = (1 << 20) + 4096;
  alignas(inotify_event) char buffer[4096];
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_EQ(::write(i % 2 == 0 ? a.get() : b.get(), "x", 1), 1);
    // The reader holds no watch: its reads fill the idle share's queue.
    if (i % 4096 == 4095) {
      while (reader->read(buffer, sizeof buffer) > 0) {
      }
    }
  }
  while (reader->read(buffer, sizeof buffer) > 0) {
  }
  long modified = 0;
  bool overflow = false;
  bool alternating = true;
  for (;;) {
    const ssize_t n = idle->read(buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        overflow = true;
      } else if (!overflow) {
        const char* name = buffer + at + sizeof event;
        alternating &= name == std::string(modified % 2 == 0 ? "a" : "b");
        ++modified;
      }
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
  EXPECT_TRUE(overflow);
  EXPECT_TRUE(alternating) << "an event was lost before the overflow";
  EXPECT_GT(modified, (1L << 20) - 4096);
  EXPECT_LT(modified, kWrites);
}

// The kernel's own list of the instance's watches: number to mask.
std::map<int, std::uint32_t> kernel_watches(int fd) {
  std::map<int, std::uint32_t> watches;
  const auto text = read_kernel_text("/proc/self/fdinfo/" + std::to_string(fd));
  EXPECT_TRUE(text.has_value());
  const auto listed = parse_inotify_fdinfo(text.value_or(""));
  EXPECT_TRUE(listed.has_value()) << text.value_or("");
  for (const InotifyWatchInfo& w :
       listed.value_or(std::vector<InotifyWatchInfo>{})) {
    watches[w.wd] = w.mask;
  }
  return watches;
}

// Built with append: GCC 12 warns falsely of an overlapping copy in
// "text" + std::to_string(n) inside a loop.
std::string numbered(const char* text, int n) {
  return std::string(text).append(std::to_string(n));
}

using Holders = std::map<int, std::set<const InotifyShare*>>;

// The hub's table against the kernel's list and against who added what:
// alone, a share needs no table; shared, every kernel watch has exactly
// the holders that added it, each asking for no event the kernel's watch
// lacks.
void expect_table_matches(int fd, std::size_t live, const Holders& want,
                          const std::string& when) {
  SCOPED_TRACE(when);
  const std::map<int, std::uint32_t> kernel = kernel_watches(fd);
  std::set<int> kernel_wds;
  for (const auto& [wd, mask] : kernel) kernel_wds.insert(wd);
  std::set<int> want_wds;
  for (const auto& [wd, holders] : want) want_wds.insert(wd);
  EXPECT_EQ(kernel_wds, want_wds);
  const std::vector<InotifyHolding> table = inotify_hub_table();
  if (live <= 1) {
    EXPECT_TRUE(table.empty()) << table.size() << " entries";
    return;
  }
  Holders got;
  for (const InotifyHolding& h : table) {
    got[h.wd].insert(h.share);
    const auto it = kernel.find(h.wd);
    if (it == kernel.end()) continue;  // shown by the comparison below
    EXPECT_EQ(h.mask & ~it->second, 0U) << "watch " << h.wd;
  }
  EXPECT_EQ(got, want);
}

// Until every name of want has come with IN_CREATE.
bool read_names(InotifyShare& share, const std::set<std::string>& want,
                std::vector<Seen>& all) {
  return read_until(
      share,
      [&](const std::vector<Seen>& seen) {
        std::set<std::string> created;
        for (const Seen& s : seen) {
          if ((s.mask & IN_CREATE) != 0) created.insert(s.name);
        }
        return std::includes(created.begin(), created.end(), want.begin(),
                             want.end());
      },
      all);
}

// Three shares over overlapping ranges of 60 directories, so that watch
// numbers run far past 9 and 0xf; they join one by one and leave in the
// order of the case. After every join and leave the table is checked, and
// after every leave each share left hears a file made in each of its
// directories.
struct LeaveCase {
  const char* name;
  std::vector<int> order;
};
class HubTable : public ::testing::TestWithParam<LeaveCase> {};
TEST_P(HubTable, FollowsTheKernelThroughEveryJoinAndLeave) {
  TempDir dir;
  constexpr int kDirs = 60;
  for (int i = 0; i < kDirs; ++i) make_dir(dir / (numbered("d", i)));
  // The directories of each share: the first share's alone until the
  // second joins, then overlapping ranges.
  const std::vector<std::pair<int, int>> ranges = {{0, 40}, {20, 60}, {0, 5}};
  const std::vector<std::uint32_t> masks = {IN_CREATE, IN_CREATE | IN_ATTRIB,
                                            IN_CREATE | IN_DELETE};
  std::vector<std::unique_ptr<InotifyShare>> shares(3);
  Holders held;
  std::size_t live = 0;
  int fd = -1;
  for (std::size_t s = 0; s < shares.size(); ++s) {
    shares[s] = InotifyShare::open();
    ASSERT_TRUE(shares[s]) << std::strerror(errno);
    fd = shares[s]->fd();
    ++live;
    expect_table_matches(fd, live, held,
                         numbered("join of share ", static_cast<int>(s)));
    for (int i = ranges[s].first; i < ranges[s].second; ++i) {
      const std::string sub = dir / (numbered("d", i));
      const int wd = shares[s]->add_watch(sub.c_str(), masks[s]);
      ASSERT_GE(wd, 0);
      held[wd].insert(shares[s].get());
    }
  }
  ASSERT_GT(held.rbegin()->first, 0x1f);
  expect_table_matches(fd, live, held, "all joined");
  int round = 0;
  for (const int leaving : GetParam().order) {
    const InotifyShare* gone = shares[leaving].get();
    shares[leaving].reset();
    --live;
    for (auto it = held.begin(); it != held.end();) {
      it->second.erase(gone);
      it = it->second.empty() ? held.erase(it) : std::next(it);
    }
    const std::string when = numbered("leave of share ", leaving);
    if (live == 0) {
      // The last to leave closed the instance.
      EXPECT_EQ(inotify_use().instances, 0);
      break;
    }
    expect_table_matches(fd, live, held, when);
    ++round;
    std::vector<std::set<std::string>> want(shares.size());
    for (std::size_t s = 0; s < shares.size(); ++s) {
      if (!shares[s]) continue;
      for (int i = ranges[s].first; i < ranges[s].second; ++i) {
        const std::string name = numbered("f", round * 100 + i);
        want[s].insert(name);
        write_file(dir / (numbered("d", i)) + "/" + name, "");
      }
    }
    for (std::size_t s = 0; s < shares.size(); ++s) {
      if (!shares[s]) continue;
      std::vector<Seen> seen;
      EXPECT_TRUE(read_names(*shares[s], want[s], seen))
          << when << ", share " << s << ": " << describe(seen);
    }
  }
}
INSTANTIATE_TEST_SUITE_P(
    Orders, HubTable,
    ::testing::Values(LeaveCase{"last_first", {2, 1, 0}},
                      LeaveCase{"first_first", {0, 1, 2}},
                      LeaveCase{"middle_first", {1, 0, 2}},
                      LeaveCase{"middle_then_last", {1, 2, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

// A watch the kernel dropped while the first share was alone, with its
// IN_IGNORED still queued, is no longer in the kernel's list when a second
// share joins; its last events are still the first share's.
TEST(InotifyHub, EventsQueuedBeforeASecondShareJoinsStayTheFirstOnes) {
  TempDir dir;
  make_dir(dir / "sub");
  auto a = InotifyShare::open();
  ASSERT_TRUE(a);
  const int wd = a->add_watch((dir / "sub").c_str(), IN_DELETE_SELF);
  ASSERT_GE(wd, 0);
  ASSERT_EQ(rmdir((dir / "sub").c_str()), 0);
  auto b = InotifyShare::open();
  ASSERT_TRUE(b);
  std::vector<Seen> seen;
  EXPECT_TRUE(read_until(*a, IN_IGNORED, "", seen)) << describe(seen);
  EXPECT_TRUE(has(seen, IN_DELETE_SELF)) << describe(seen);
}

// The child must not read the parent's instance: it would take the
// parent's events away from it.
TEST(InotifyHub, AForkedChildWatchesWithAnInstanceOfItsOwn) {
  TempDir dir;
  auto parent = InotifyShare::open();
  ASSERT_TRUE(parent);
  ASSERT_GE(parent->add_watch(dir.path().c_str(), IN_CREATE), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    auto child = InotifyShare::open();
    if (!child || child->add_watch(dir.path().c_str(), IN_CREATE) < 0) _exit(2);
    const int fd = ::open((dir / "from_child").c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) _exit(3);
    close(fd);
    std::vector<Seen> seen;
    _exit(read_until(*child, IN_CREATE, "from_child", seen) ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<Seen> seen;
  EXPECT_TRUE(read_until(*parent, IN_CREATE, "from_child", seen))
      << describe(seen);
}

}  // namespace
}  // namespace treewatch::test
