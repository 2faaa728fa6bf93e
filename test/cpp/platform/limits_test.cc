// The kernel's inotify limits: a watch refused and an instance refused.
//
// The limits are lowered inside a child process that has a user namespace
// of its own, where they are that namespace's limits: nothing outside the
// child is touched, and nothing needs setting back. The system-wide limit
// is not used: it counts every watch of the user on the whole machine, so
// lowering it would break whatever else runs and still not give a known
// number of free watches.
//
// The child is this test program itself, started again inside the new
// namespace with the one test to run and an environment variable that
// tells it so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/inotify_hub.h"
#include "platform/linux/stream_internal.h"
#include "test/cpp/platform/stream_harness.h"

extern char** environ;

namespace treewatch::test {
namespace {

constexpr const char* kChildVariable = "TREEWATCH_LIMITS_CHILD";

bool write_text(const std::string& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

std::string read_text(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool in_child() { return std::getenv(kChildVariable) != nullptr; }

// Starts this program again in a new user namespace, mapped to root there,
// to run only the current test. Returns its exit status, or -1 with errno
// when the namespace cannot be made.
int run_test_in_user_namespace() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") +
                             info->test_suite_name() + "." + info->name();
  const std::string variable = std::string(kChildVariable) + "=1";
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  std::vector<char*> args{exe, const_cast<char*>(filter.c_str()), nullptr};

  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) return -1;
  // A raw clone, not fork(): a sanitizer's runtime may keep a thread of its
  // own, and only a single-threaded process can enter a new user namespace
  // by unshare(). Until it executes the program again the child makes
  // nothing but raw system calls.
  // A mount namespace of its own too, for a test that hides /proc.
  const long pid = syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNS | SIGCHLD,
                           nullptr, nullptr, nullptr, nullptr);
  if (pid == 0) {
    char byte;
    syscall(SYS_close, gate[1]);
    syscall(SYS_read, gate[0], &byte, 1);
    syscall(SYS_execve, exe, args.data(), env.data());
    syscall(SYS_exit_group, 127);
  }
  const int saved = errno;
  close(gate[0]);
  if (pid < 0) {
    close(gate[1]);
    errno = saved;
    return -1;
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  const bool mapped = write_text(proc + "/setgroups", "deny") &&
                      write_text(proc + "/uid_map", "0 0 1") &&
                      write_text(proc + "/gid_map", "0 0 1");
  if (!mapped) kill(static_cast<pid_t>(pid), SIGKILL);
  close(gate[1]);  // lets the child go on
  int status = 0;
  waitpid(static_cast<pid_t>(pid), &status, 0);
  if (!mapped) {
    errno = EPERM;
    return -1;
  }
  return status;
}

// In the parent: runs the current test again in a child of its own
// namespace and expects it to pass. In that child: lowers the limits given
// and runs the scenario.
void run_with_limits(const std::function<std::string()>& scenario) {
  if (in_child()) {
    EXPECT_EQ(scenario(), "");
    return;
  }
  if (geteuid() != 0)
    GTEST_SKIP() << "mapping root into a namespace needs root";
  const int status = run_test_in_user_namespace();
  if (status == -1) {
    GTEST_SKIP() << "cannot make a user namespace here: "
                 << std::strerror(errno);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child died, status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed in the child";
}

// Lowers a limit of the current user namespace, but never of the initial
// one (whose map covers every user id), which is the whole machine's.
bool set_limit(const std::string& which, long value) {
  if (read_text("/proc/self/uid_map").find("4294967295") != std::string::npos) {
    return false;
  }
  return write_text("/proc/sys/user/max_inotify_" + which,
                    std::to_string(value));
}

// Standard error, sent to a file while the holder lives.
class StderrCapture {
 public:
  explicit StderrCapture(std::string file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return read_text(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string file_;
  int saved_ = -1;
};

std::string watch_limit_scenario() {
  TempDir root;
  for (int i = 0; i < 10; ++i)
    make_dir(root / (std::string("d").append(std::to_string(i))));
  // Room for the root and three of its ten directories.
  if (!set_limit("watches", 4)) return "cannot lower the watch limit";
  StderrCapture err(root / "stderr.txt");
  std::set<std::string> refused;
  {
    StreamThread stream({root.path()});
    if (!stream.start_ok()) return "start failed: " + stream.start_failure();
    // Each directory the kernel refused is reported for rescanning.
    const bool all_reported =
        stream.seen().wait_until([&](const std::vector<Record>& all) {
          refused.clear();
          for (const Record& r : all) {
            if ((r.flags & kFSEventStreamEventFlagMustScanSubDirs) != 0) {
              refused.insert(r.path);
            }
          }
          return refused.size() == 7;
        });
    if (!all_reported)
      return "expected 7 refused directories; " + stream.seen().dump();
    make_dir(root / "new");
    if (!stream.seen().wait_for(root / "new",
                                kFSEventStreamEventFlagMustScanSubDirs)) {
      return "a new directory over the limit was not reported; " +
             stream.seen().dump();
    }
    for (const Record& r : stream.seen().records()) {
      if (r.path.rfind(root.path(), 0) != 0) return "record outside: " + r.path;
    }
  }
  const std::string text = err.text();
  const auto lines = std::count(text.begin(), text.end(), '\n');
  if (lines != 1 ||
      text.find("fs.inotify.max_user_watches") == std::string::npos) {
    return "expected one line naming fs.inotify.max_user_watches, got: " + text;
  }
  return "";
}

// Waits for fn to hold, as the collector waits for records.
bool eventually(const std::function<bool()>& fn) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fn()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool has_record(const std::vector<Record>& all, const std::string& path,
                FSEventStreamEventFlags flags) {
  return Collector::index_of(all, path, flags, 0) < all.size();
}

// Returns the first of paths with no record carrying flags, or "".
std::string first_without(const std::vector<Record>& all,
                          const std::vector<std::string>& paths,
                          FSEventStreamEventFlags flags) {
  std::set<std::string> with;
  for (const Record& r : all) {
    if ((r.flags & flags) == flags) with.insert(r.path);
  }
  for (const std::string& p : paths) {
    if (with.count(p) == 0) return p;
  }
  return "";
}

// 500 directories under a limit of 300 watches: the 201 left out are told
// with a Rescan each and one limit call. Removing 250 frees watches, and
// every directory left, those left out included, is watched again, with a
// Rescan, and reports a file made in it. None is ever reported as created.
// Once nothing is left out the episode is over, and the next refusal is
// told again.
std::string retry_scenario() {
  TempDir root;
  std::vector<std::string> dirs;
  for (int i = 0; i < 500; ++i) {
    dirs.push_back(root / std::string("d").append(std::to_string(i)));
    make_dir(dirs.back());
  }
  // The root and 299 of its directories; the watch on its parent, placed
  // after the walk, is refused too.
  if (!set_limit("watches", 300)) return "cannot lower the watch limit";
  StreamThread stream({root.path()});
  if (!stream.start_ok()) return "start failed: " + stream.start_failure();
  std::set<std::string> refused;
  const bool told =
      stream.seen().wait_until([&](const std::vector<Record>& all) {
        refused.clear();
        for (const Record& r : all) {
          if ((r.flags & kRescan) != 0) refused.insert(r.path);
        }
        return refused.size() == 201;
      });
  if (!told) {
    return "expected 201 directories left out, got " +
           std::to_string(refused.size()) + "; " + stream.seen().dump();
  }
  if (!eventually([&] { return stream.limit_calls() == 1; })) {
    return "limit calls: " + std::to_string(stream.limit_calls());
  }
  for (int i = 0; i < 250; ++i) {
    if (rmdir(dirs[i].c_str()) != 0) return "cannot remove " + dirs[i];
  }
  const std::vector<std::string> left(dirs.begin() + 250, dirs.end());
  std::vector<std::string> left_out_then;
  for (const std::string& d : left) {
    if (refused.count(d) != 0) left_out_then.push_back(d);
  }
  if (left_out_then.empty()) return "no directory left was left out";
  // Watched again: a Rescan each, after the one of the refusal.
  const bool rescanned =
      stream.seen().wait_until([&](const std::vector<Record>& all) {
        std::map<std::string, int> rescans;
        for (const Record& r : all) {
          if ((r.flags & kRescan) != 0) ++rescans[r.path];
        }
        return std::all_of(
            left_out_then.begin(), left_out_then.end(),
            [&](const std::string& d) { return rescans[d] == 2; });
      });
  if (!rescanned) return "not all watched again; " + stream.seen().dump();
  std::vector<std::string> files;
  for (const std::string& d : left) {
    files.push_back(d + "/f");
    write_file(files.back(), "");
  }
  stream.seen().wait_until([&](const std::vector<Record>& all) {
    return first_without(all, files, kCreated | kFile).empty();
  });
  const std::vector<Record> all = stream.seen().records();
  if (const std::string lost = first_without(all, files, kCreated | kFile);
      !lost.empty()) {
    return "not reported: " + lost + "; " + stream.seen().dump();
  }
  for (const std::string& d : dirs) {
    if (has_record(all, d, kCreated)) return "reported as created: " + d;
  }
  if (stream.limit_calls() != 1) {
    return "limit calls in one episode: " +
           std::to_string(stream.limit_calls());
  }
  // A new episode: 300 more directories, of which some are refused.
  for (int i = 0; i < 300; ++i) {
    make_dir(root / std::string("e").append(std::to_string(i)));
  }
  if (!eventually([&] { return stream.limit_calls() == 2; })) {
    return "a second episode was told " +
           std::to_string(stream.limit_calls() - 1) + " times";
  }
  return "";
}

// At a limit of 0 the root, which exists, cannot be watched: the start
// succeeds, the root gets a Rescan and no creation, and once the limit is
// raised the root is watched, with a second Rescan, and reports changes.
std::string no_watch_scenario() {
  TempDir root;
  make_dir(root / "sub");
  if (!set_limit("watches", 0)) return "cannot lower the watch limit";
  StreamThread stream({root.path()});
  if (!stream.start_ok()) return "start failed: " + stream.start_failure();
  if (!stream.seen().wait_for(root.path(), kRescan)) {
    return "no Rescan for the root; " + stream.seen().dump();
  }
  if (!eventually([&] { return stream.limit_calls() == 1; })) {
    return "limit calls: " + std::to_string(stream.limit_calls());
  }
  if (!set_limit("watches", 100)) return "cannot raise the watch limit";
  const bool again =
      stream.seen().wait_until([&](const std::vector<Record>& all) {
        int rescans = 0;
        for (const Record& r : all) {
          rescans += r.path == root.path() && (r.flags & kRescan) != 0;
        }
        return rescans == 2;
      });
  if (!again) return "the root was not watched again; " + stream.seen().dump();
  write_file(root / "sub/f", "");
  if (!stream.seen().wait_for(root / "sub/f", kCreated | kFile)) {
    return "a file in the root was not reported; " + stream.seen().dump();
  }
  for (const Record& r : stream.seen().records()) {
    if ((r.path == root.path() || r.path == root / "sub") &&
        (r.flags & kCreated) != 0) {
      return "reported as created: " + r.path;
    }
  }
  return "";
}

// Without /proc (a tmpfs over it, in a mount namespace of the child's
// own) the first share's watches cannot be listed: a second share is
// refused with a reason of its own, and the first keeps its events.
std::string unlisted_scenario() {
  TempDir dir;
  auto first = InotifyShare::open();
  if (!first) return std::string("no first share: ") + std::strerror(errno);
  if (first->add_watch(dir.path().c_str(), IN_CREATE) < 0) {
    return std::string("cannot watch: ") + std::strerror(errno);
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
    return std::string("cannot hide /proc: ") + std::strerror(errno);
  }
  // Shown again before the program ends, whose leak checker reads it.
  struct ProcShownAgain {
    ProcShownAgain() = default;
    ProcShownAgain(const ProcShownAgain&) = delete;
    ProcShownAgain& operator=(const ProcShownAgain&) = delete;
    ~ProcShownAgain() { umount("/proc"); }
  } shown_again;
  errno = 0;
  if (InotifyShare::open()) return "a second share without the kernel's list";
  if (errno != ENOTSUP) return std::string("refused: ") + std::strerror(errno);
  if (inotify_init_failure(ENOTSUP, 0).find("/proc/self/fdinfo") ==
      std::string::npos) {
    return "the reason does not name the list: " +
           inotify_init_failure(ENOTSUP, 0);
  }
  write_file(dir / "f", "");
  alignas(inotify_event) char buffer[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    const ssize_t n = first->read(buffer, sizeof buffer);
    if (n >= static_cast<ssize_t>(sizeof(inotify_event))) {
      inotify_event event{};
      std::memcpy(&event, buffer, sizeof event);
      if ((event.mask & IN_CREATE) != 0 && event.len > 0 &&
          std::strcmp(buffer + sizeof event, "f") == 0) {
        return "";
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "the first share lost its event";
}

std::string instance_limit_scenario() {
  TempDir root;
  if (!set_limit("instances", 0)) return "cannot lower the instance limit";
  StreamThread stream({root.path()});
  if (stream.start_ok()) return "the stream started without an instance";
  if (stream.start_failure().find("fs.inotify.max_user_instances") ==
      std::string::npos) {
    return "the failure does not name the limit: " + stream.start_failure();
  }
  return "";
}

// Every stream of the process shares one instance, so a limit of a few
// instances allows any number of streams.
std::string many_streams_scenario() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kStreams = 1000;
#else
  constexpr int kStreams = 5000;
#endif
  if (!set_limit("instances", 8)) return "cannot lower the instance limit";
  // A thread, a run loop and the mount table for each.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 3 * kStreams + 100) {
    return "the descriptor limit " + std::to_string(files.rlim_cur) +
           " is too low for " + std::to_string(kStreams) + " streams";
  }
  TempDir base;
  // All trees first: each stream also watches their common parent, and a
  // tree made there later would wake every stream already started.
  for (int i = 0; i < kStreams; ++i) {
    const std::string root = base / std::to_string(i);
    if (mkdir(root.c_str(), 0755) != 0 ||
        mkdir((root + "/sub").c_str(), 0755) != 0) {
      return "cannot make tree " + root;
    }
  }
  std::vector<std::unique_ptr<StreamThread>> streams;
  for (int i = 0; i < kStreams; ++i) {
    const std::string root = base / std::to_string(i);
    streams.push_back(
        std::make_unique<StreamThread>(std::vector<std::string>{root}));
    if (!streams.back()->start_ok()) {
      return "stream " + std::to_string(i) +
             " failed: " + streams.back()->start_failure();
    }
  }
  for (int i = 0; i < kStreams; ++i) {
    const std::string file = base / (std::to_string(i) + "/sub/f");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot write " + file;
    close(fd);
  }
  for (int i = 0; i < kStreams; ++i) {
    const std::string file = base / (std::to_string(i) + "/sub/f");
    if (!streams[i]->seen().wait_for(file, kCreated | kFile)) {
      return "stream " + std::to_string(i) + " did not report " + file + "; " +
             streams[i]->seen().dump();
    }
    for (const Record& r : streams[i]->seen().records()) {
      if (r.path.rfind(base / (std::to_string(i) + "/"), 0) != 0) {
        return "stream " + std::to_string(i) + " reported " + r.path;
      }
    }
  }
  return "";
}

// The last stream to end closes the instance before its release returns,
// so that it no longer counts when the next stream starts.
std::string rewatch_scenario() {
  TempDir root;
  if (!set_limit("instances", 1)) return "cannot lower the instance limit";
  for (int i = 0; i < 200; ++i) {
    StreamThread stream({root.path()});
    if (!stream.start_ok()) {
      return "start " + std::to_string(i) +
             " failed: " + stream.start_failure();
    }
  }
  return "";
}

TEST(InotifyLimits, ThousandsOfStreamsShareAFewInstances) {
  run_with_limits(many_streams_scenario);
}

TEST(InotifyLimits, AStartRightAfterTheLastStopFindsTheInstanceFree) {
  run_with_limits(rewatch_scenario);
}

TEST(InotifyLimits, RefusedWatchIsReportedOnceOnStandardError) {
  run_with_limits(watch_limit_scenario);
}

TEST(InotifyLimits, WhatTheLimitLeftOutIsWatchedOnceWatchesAreFree) {
  run_with_limits(retry_scenario);
}

TEST(InotifyLimits, ARootTheLimitRefusesIsNotReportedAsCreated) {
  run_with_limits(no_watch_scenario);
}

TEST(InotifyLimits, WithoutTheKernelsListASecondShareIsRefused) {
  run_with_limits(unlisted_scenario);
}

TEST(InotifyLimits, NoInstanceMakesStartFail) {
  run_with_limits(instance_limit_scenario);
}

}  // namespace
}  // namespace treewatch::test
