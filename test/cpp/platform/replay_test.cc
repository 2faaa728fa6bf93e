// The races of the tree tracking, each replayed in one run: the reader runs
// over a scripted event source, on a real temporary tree, and each row
// chooses what the tree holds and which events come in which read. After
// the queue is drained the row checks which directories hold a watch, under
// which paths, and the records, in order.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/inotify_reader.h"
#include "test/cpp/platform/scripted_source.h"
#include "test/cpp/platform/stream_harness.h"
#include "test/cpp/watcher/stderr_capture.h"

namespace treewatch::test {
namespace {

constexpr std::uint32_t kDirEvent = IN_ISDIR;

// A record by its path below the root ("." for the root itself). An
// expected record may allow bits beyond its flags: a type that the reader
// gives only when it could still look at the entry.
struct Rec {
  std::string path;
  FSEventStreamEventFlags flags;
  FSEventStreamEventFlags maybe = 0;
  // Equal when the path is and the flags are, less the allowed bits.
  friend bool operator==(const Rec& seen, const Rec& want) {
    const FSEventStreamEventFlags allowed = seen.maybe | want.maybe;
    return seen.path == want.path &&
           (seen.flags & ~allowed) == (want.flags & ~allowed);
  }
};

void PrintTo(const Rec& r, std::ostream* out) {
  *out << r.path << " " << flag_names(r.flags);
  if (r.maybe != 0) *out << " (maybe " << flag_names(r.maybe) << ")";
}

std::string show(const std::vector<Rec>& records) {
  std::ostringstream out;
  for (const Rec& r : records) {
    out << "  ";
    PrintTo(r, &out);
    out << "\n";
  }
  return out.str();
}

std::string show(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) out += "  " + p + "\n";
  return out;
}

// One reader over a scripted source, on a tree of its own.
class Replay {
 public:
  explicit Replay(const std::vector<std::string>& dirs) {
    root_ = tmp_ / "w";
    make_dir(root_);
    make_dir(outside());
    for (const std::string& d : dirs) make_dir(at(d));
  }

  // The test's thread is the reader's.

  // prepare sets the source up before the reader's first add.
  void start(const std::function<void(ScriptedSource&)>& prepare = {}) {
    reader_ = std::make_unique<InotifyReader>(std::vector<std::string>{root_});
    auto source = std::make_unique<ScriptedSource>();
    source_ = source.get();
    if (prepare) prepare(*source);
    reader_->open(std::move(source));
    RecordBatch batch;
    ASSERT_EQ(reader_->start(batch), "");
    take(batch);
  }

  // Drains until every read queued has been taken and the reader finds the
  // queue empty, turn after turn as the run loop would call it.
  void drain() {
    for (int turn = 0; turn < 1000; ++turn) {
      const bool drained = reader_->drain([this](RecordBatch& batch) {
        take(batch);
        return true;
      });
      if (drained && source_->idle()) return;
    }
    ADD_FAILURE() << "the reader never drained";
  }

  std::string at(const std::string& rel) const {
    return rel.empty() || rel == "." ? root_ : root_ + "/" + rel;
  }
  // A directory beside the root, outside the tree.
  std::string outside(const std::string& rel = {}) const {
    return rel.empty() ? tmp_ / "out" : tmp_ / ("out/" + rel);
  }
  // The watch on the directory now at rel, as the kernel would name it.
  int wd(const std::string& rel) const { return source_->wd_of(at(rel)); }

  // How many watches of directories in the tree the reader removed.
  int removed_inside() const {
    return static_cast<int>(std::count_if(
        source_->removed().begin(), source_->removed().end(),
        [this](const std::string& p) { return p.starts_with(root_ + "/"); }));
  }

  ScriptedSource& source() { return *source_; }
  InotifyReader& reader() { return *reader_; }
  const std::vector<Rec>& records() const { return records_; }

  // The paths below the root of the directories the model watches. Each
  // must be the directory that stands at that path on disk, and hold the
  // source's watch; the only other watch is the root's anchor.
  std::vector<std::string> watched() const {
    std::vector<std::string> paths;
    std::vector<int> wds;
    for (const WatchTree::Entry& e : reader_->watch_tree().entries()) {
      wds.push_back(e.wd);
      if (e.path.empty()) {
        paths.push_back("(detached)");
        continue;
      }
      const std::string rel = relative(e.path);
      paths.push_back(rel);
      const auto it = source_->watches().find(e.wd);
      if (it == source_->watches().end()) {
        ADD_FAILURE() << rel << ": its watch " << e.wd << " was removed";
        continue;
      }
      struct stat st {};
      if (::lstat(e.path.c_str(), &st) != 0 || st.st_ino != it->second.ino ||
          st.st_dev != it->second.dev) {
        ADD_FAILURE() << rel << ": its watch " << e.wd << " stands for "
                      << it->second.path << ", not what is there now";
      }
    }
    for (const auto& [wd, watch] : source_->watches()) {
      if (std::find(wds.begin(), wds.end(), wd) != wds.end()) continue;
      if (watch.path != tmp_.path()) {
        ADD_FAILURE() << "watch " << wd << " on " << watch.path
                      << " is held but in no model";
      }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

 private:
  std::string relative(std::string_view path) const {
    if (path == root_) return ".";
    if (path.starts_with(root_ + "/")) {
      return std::string(path.substr(root_.size() + 1));
    }
    return std::string(path);
  }
  void take(const RecordBatch& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      records_.push_back({relative(batch.path(i)), batch.flags(i)});
    }
  }

  TempDir tmp_;
  std::string root_;
  std::unique_ptr<InotifyReader> reader_;
  ScriptedSource* source_ = nullptr;
  std::vector<Rec> records_;
};

void move(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0)
      << from << " -> " << to << ": " << std::strerror(errno);
}

// renameat2's exchange, which the C libraries the add-on supports do not
// all wrap.
void exchange(const std::string& a, const std::string& b) {
  ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                      RENAME_EXCHANGE),
            0)
      << a << " <-> " << b << ": " << std::strerror(errno);
}

// Rows the reader gets wrong today run only when this is set.
bool run_open_rows() { return std::getenv("TREEWATCH_REPLAY_OPEN") != nullptr; }

// A directory top with n directories in it, for rows at a real size.
std::vector<std::string> with_dirs(std::string top, int n) {
  std::vector<std::string> dirs{top};
  for (int i = 0; i < n; ++i) {
    dirs.push_back(std::string(top).append("/d").append(std::to_string(i)));
  }
  return dirs;
}
std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}
constexpr int kManyDirs = 1200;

struct ReplayRow {
  const char* name;
  std::vector<std::string> dirs;  // made before the start, parents first
  // Changes the tree and queues the reads, after the start.
  std::function<void(Replay&)> script;
  std::vector<std::string> watched;  // after the drain, sorted
  std::vector<Rec> records;          // after the start, in order
  // How many watches of directories below the root the reader removed: a
  // directory kept across its moves keeps its watches; one that left the
  // tree, or is gone, has them removed.
  int removed = 0;
  const char* open = nullptr;  // why the reader gets it wrong today
};

void PrintTo(const ReplayRow& row, std::ostream* out) { *out << row.name; }

class ReplayRace : public ::testing::TestWithParam<ReplayRow> {};

TEST_P(ReplayRace, EndsAsTheQueueSays) {
  const ReplayRow& row = GetParam();
  if (row.open != nullptr && !run_open_rows()) {
    GTEST_SKIP() << "open: " << row.open;
  }
  Replay r(row.dirs);
  ASSERT_NO_FATAL_FAILURE(r.start());
  ASSERT_TRUE(r.records().empty()) << show(r.records());
  ASSERT_NO_FATAL_FAILURE(row.script(r));
  r.drain();
  EXPECT_EQ(r.watched(), row.watched) << "watched:\n" << show(r.watched());
  EXPECT_EQ(r.records(), row.records) << "records:\n" << show(r.records());
  EXPECT_EQ(r.removed_inside(), row.removed);
}

constexpr FSEventStreamEventFlags kDirRenamed = kRenamed | kDir;
constexpr FSEventStreamEventFlags kDirCreated = kCreated | kDir;
constexpr FSEventStreamEventFlags kDirRemoved = kRemoved | kDir;

// The events of a rename of a directory. The kernel queues the directory's
// own IN_MOVE_SELF after the second half, or after the first when the
// directory leaves the tree, as long as it is watched.
EventBlock move_from(int wd, const char* name, std::uint32_t cookie) {
  return EventBlock().add(wd, IN_MOVED_FROM | kDirEvent, cookie, name);
}
EventBlock move_to(int wd, const char* name, std::uint32_t cookie) {
  return EventBlock().add(wd, IN_MOVED_TO | kDirEvent, cookie, name);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReplayRace,
    ::testing::Values(
        // ---- a move out that is paired in a later read
        ReplayRow{"move_paired_in_the_next_read",
                  {"a", "a/b"},
                  [](Replay& r) {
                    const int w = r.wd("");
                    const int a = r.wd("a");
                    move(r.at("a"), r.at("c"));
                    r.source().queue(move_from(w, "a", 7));
                    r.source().queue(move_to(w, "c", 7).add(a, IN_MOVE_SELF));
                  },
                  {".", "c", "c/b"},
                  {{"a", kDirRenamed}, {"c", kDirRenamed}}},
        ReplayRow{"move_paired_after_the_queue_looked_empty",
                  {"a", "a/b"},
                  [](Replay& r) {
                    const int w = r.wd("");
                    const int a = r.wd("a");
                    move(r.at("a"), r.at("c"));
                    r.source().queue(move_from(w, "a", 7));
                    r.source().queue_empty();
                    r.source().queue(move_to(w, "c", 7).add(a, IN_MOVE_SELF));
                  },
                  {".", "c", "c/b"},
                  {{"a", kDirRenamed}, {"c", kDirRenamed}}},
        ReplayRow{"move_across_directories_paired_in_the_next_read",
                  {"p", "p/a", "p/a/b", "q"},
                  [](Replay& r) {
                    const int p = r.wd("p");
                    const int q = r.wd("q");
                    const int a = r.wd("p/a");
                    move(r.at("p/a"), r.at("q/a"));
                    r.source().queue(move_from(p, "a", 7));
                    r.source().queue(move_to(q, "a", 7).add(a, IN_MOVE_SELF));
                  },
                  {".", "p", "q", "q/a", "q/a/b"},
                  {{"p/a", kDirRenamed}, {"q/a", kDirRenamed}}},
        // ---- a walk that sees a directory before its move-in event
        ReplayRow{
            "walk_meets_a_directory_whose_move_is_in_the_next_read",
            {"x", "x/y"},
            [](Replay& r) {
              const int w = r.wd("");
              const int x = r.wd("x");
              make_dir(r.at("n"));
              // Moved in after the new directory's watch was placed,
              // before its walk reads it.
              r.source().on_add(r.at("n"),
                                [&r] { move(r.at("x"), r.at("n/x")); });
              r.source().queue(
                  EventBlock().add(w, IN_CREATE | kDirEvent, 0, "n"));
              r.source().queue([&r, w, x] {
                return move_from(w, "x", 9)
                    .add(r.wd("n"), IN_MOVED_TO | kDirEvent, 9, "x")
                    .add(x, IN_MOVE_SELF);
              });
            },
            {".", "n", "n/x", "n/x/y"},
            {{"n", kDirCreated}, {"x", kDirRenamed}, {"n/x", kDirRenamed}},
            0},
        ReplayRow{
            "walk_meets_a_directory_whose_move_is_later_in_its_read",
            {"x", "x/y"},
            [](Replay& r) {
              const int w = r.wd("");
              const int x = r.wd("x");
              make_dir(r.at("n"));
              r.source().on_add(r.at("n"),
                                [&r] { move(r.at("x"), r.at("n/x")); });
              // The move's second half names n's watch, which the
              // reader places as it applies the first event of the
              // read: the next number the source hands out.
              const int n = r.source().next_wd();
              EventBlock b;
              b.add(w, IN_CREATE | kDirEvent, 0, "n");
              b.add(w, IN_MOVED_FROM | kDirEvent, 9, "x");
              b.add(n, IN_MOVED_TO | kDirEvent, 9, "x");
              b.add(x, IN_MOVE_SELF);
              r.source().queue(b);
            },
            {".", "n", "n/x", "n/x/y"},
            {{"n", kDirCreated}, {"x", kDirRenamed}, {"n/x", kDirRenamed}},
            0},
        // ---- a directory moved twice before the queue drains
        ReplayRow{"moved_twice_in_one_read",
                  {"a", "a/b"},
                  [](Replay& r) {
                    const int w = r.wd("");
                    const int a = r.wd("a");
                    move(r.at("a"), r.at("m"));
                    move(r.at("m"), r.at("z"));
                    EventBlock b = move_from(w, "a", 3);
                    b.add(w, IN_MOVED_TO | kDirEvent, 3, "m");
                    b.add(a, IN_MOVE_SELF);
                    b.add(w, IN_MOVED_FROM | kDirEvent, 4, "m");
                    b.add(w, IN_MOVED_TO | kDirEvent, 4, "z");
                    b.add(a, IN_MOVE_SELF);
                    r.source().queue(b);
                  },
                  {".", "z", "z/b"},
                  {{"a", kDirRenamed},
                   {"m", kDirRenamed},
                   {"m", kDirRenamed},
                   {"z", kDirRenamed}}},
        ReplayRow{"moved_twice_with_each_half_in_its_own_read",
                  {"a", "a/b"},
                  [](Replay& r) {
                    const int w = r.wd("");
                    const int a = r.wd("a");
                    move(r.at("a"), r.at("m"));
                    move(r.at("m"), r.at("z"));
                    r.source().queue(move_from(w, "a", 3));
                    r.source().queue(
                        move_to(w, "m", 3)
                            .add(a, IN_MOVE_SELF)
                            .add(w, IN_MOVED_FROM | kDirEvent, 4, "m"));
                    r.source().queue(move_to(w, "z", 4).add(a, IN_MOVE_SELF));
                  },
                  {".", "z", "z/b"},
                  {{"a", kDirRenamed},
                   {"m", kDirRenamed},
                   {"m", kDirRenamed},
                   {"z", kDirRenamed}}},
        ReplayRow{"moved_into_a_sibling_then_renamed_there",
                  {"a", "a/b", "p"},
                  [](Replay& r) {
                    const int w = r.wd("");
                    const int p = r.wd("p");
                    const int a = r.wd("a");
                    move(r.at("a"), r.at("p/a"));
                    move(r.at("p/a"), r.at("p/z"));
                    r.source().queue(move_from(w, "a", 3));
                    EventBlock b = move_to(p, "a", 3);
                    b.add(a, IN_MOVE_SELF);
                    b.add(p, IN_MOVED_FROM | kDirEvent, 4, "a");
                    b.add(p, IN_MOVED_TO | kDirEvent, 4, "z");
                    b.add(a, IN_MOVE_SELF);
                    r.source().queue(b);
                  },
                  {".", "p", "p/z", "p/z/b"},
                  {{"a", kDirRenamed},
                   {"p/a", kDirRenamed},
                   {"p/a", kDirRenamed},
                   {"p/z", kDirRenamed}}},
        // ---- a create whose name a later event of the same read takes away
        ReplayRow{"new_directory_renamed_in_the_same_read",
                  {},
                  [](Replay& r) {
                    const int w = r.wd("");
                    make_dir(r.at("x"));
                    move(r.at("x"), r.at("y"));
                    EventBlock b;
                    b.add(w, IN_CREATE | kDirEvent, 0, "x");
                    b.add(w, IN_MOVED_FROM | kDirEvent, 5, "x");
                    b.add(w, IN_MOVED_TO | kDirEvent, 5, "y");
                    r.source().queue(b);
                  },
                  {".", "y"},
                  {{"x", kDirCreated}, {"x", kDirRenamed}, {"y", kDirRenamed}}},
        ReplayRow{"new_directory_removed_and_made_again_in_the_same_read",
                  {},
                  [](Replay& r) {
                    const int w = r.wd("");
                    make_dir(r.at("x"));
                    ASSERT_EQ(::rmdir(r.at("x").c_str()), 0);
                    make_dir(r.at("x"));
                    EventBlock b;
                    b.add(w, IN_CREATE | kDirEvent, 0, "x");
                    b.add(w, IN_DELETE | kDirEvent, 0, "x");
                    b.add(w, IN_CREATE | kDirEvent, 0, "x");
                    r.source().queue(b);
                  },
                  {".", "x"},
                  {{"x", kDirCreated}, {"x", kDirRemoved}, {"x", kDirCreated}}},
        ReplayRow{"new_file_renamed_in_the_same_read",
                  {},
                  [](Replay& r) {
                    const int w = r.wd("");
                    write_file(r.at("f"), "x");
                    move(r.at("f"), r.at("g"));
                    EventBlock b;
                    b.add(w, IN_CREATE, 0, "f");
                    b.add(w, IN_MOVED_FROM, 5, "f");
                    b.add(w, IN_MOVED_TO, 5, "g");
                    r.source().queue(b);
                  },
                  {"."},
                  // f is gone when the reader looks, and the event does not
                  // tell a file from a link: its type may be left out.
                  {{"f", kCreated | kFile, kFile},
                   {"f", kRenamed | kFile},
                   {"g", kRenamed | kFile}}},
        // ---- the move-out-and-back cases
        ReplayRow{"moved_out_and_back_in_one_read",
                  {"a", "a/b"},
                  [](Replay& r) {
                    const int w = r.wd("");
                    const int a = r.wd("a");
                    move(r.at("a"), r.outside("a"));
                    move(r.outside("a"), r.at("a"));
                    r.source().queue(
                        move_from(w, "a", 11)
                            .add(a, IN_MOVE_SELF)
                            .add(w, IN_MOVED_TO | kDirEvent, 12, "a")
                            .add(a, IN_MOVE_SELF));
                  },
                  {".", "a", "a/b"},
                  {{"a", kDirRenamed}, {"a", kDirRenamed}}},
        ReplayRow{"moved_out_and_back_in_the_next_read",
                  {"a", "a/b"},
                  [](Replay& r) {
                    const int w = r.wd("");
                    const int a = r.wd("a");
                    move(r.at("a"), r.outside("a"));
                    move(r.outside("a"), r.at("a"));
                    r.source().queue(
                        move_from(w, "a", 11).add(a, IN_MOVE_SELF));
                    r.source().queue(move_to(w, "a", 12).add(a, IN_MOVE_SELF));
                  },
                  {".", "a", "a/b"},
                  {{"a", kDirRenamed}, {"a", kDirRenamed}}},
        ReplayRow{"moved_out_and_back_after_the_queue_was_drained",
                  {"a", "a/b"},
                  [](Replay& r) {
                    const int w = r.wd("");
                    const int a = r.wd("a");
                    move(r.at("a"), r.outside("a"));
                    r.source().queue(
                        move_from(w, "a", 11).add(a, IN_MOVE_SELF));
                    // Empty twice: the reader reads once more for a second
                    // half, then settles the move as one out of the tree.
                    r.source().queue_empty();
                    r.source().queue_empty();
                    // Its watches are gone by then: no IN_MOVE_SELF.
                    r.source().queue([&r, w] {
                      move(r.outside("a"), r.at("a"));
                      return move_to(w, "a", 12);
                    });
                  },
                  {".", "a", "a/b"},
                  {{"a", kDirRenamed}, {"a", kDirRenamed}},
                  2},
        ReplayRow{"moved_out_and_back_under_another_name",
                  {"a", "a/b"},
                  [](Replay& r) {
                    const int w = r.wd("");
                    const int a = r.wd("a");
                    move(r.at("a"), r.outside("a"));
                    move(r.outside("a"), r.at("z"));
                    r.source().queue(
                        move_from(w, "a", 11).add(a, IN_MOVE_SELF));
                    r.source().queue(move_to(w, "z", 12).add(a, IN_MOVE_SELF));
                  },
                  {".", "z", "z/b"},
                  {{"a", kDirRenamed}, {"z", kDirRenamed}}},
        ReplayRow{"moved_out_and_back_after_the_queue_was_drained_at_size",
                  with_dirs("big", kManyDirs),
                  [](Replay& r) {
                    const int w = r.wd("");
                    const int big = r.wd("big");
                    move(r.at("big"), r.outside("big"));
                    r.source().queue(
                        move_from(w, "big", 11).add(big, IN_MOVE_SELF));
                    r.source().queue_empty();
                    r.source().queue_empty();
                    r.source().queue([&r, w] {
                      move(r.outside("big"), r.at("big"));
                      return move_to(w, "big", 12);
                    });
                  },
                  [] {
                    std::vector<std::string> all = with_dirs("big", kManyDirs);
                    all.push_back(".");
                    return sorted(all);
                  }(),
                  {{"big", kDirRenamed}, {"big", kDirRenamed}},
                  kManyDirs + 1},
        // ---- two directories exchanged: as the kernel queues it, a rename
        // of each, the first half of the second after the first's
        // IN_MOVE_SELF
        ReplayRow{"exchanged_in_one_read",
                  {"a", "a/ina", "b", "b/inb"},
                  [](Replay& r) {
                    const int w = r.wd("");
                    const int a = r.wd("a");
                    const int b = r.wd("b");
                    exchange(r.at("a"), r.at("b"));
                    r.source().queue(
                        move_from(w, "a", 31)
                            .add(w, IN_MOVED_TO | kDirEvent, 31, "b")
                            .add(a, IN_MOVE_SELF)
                            .add(w, IN_MOVED_FROM | kDirEvent, 32, "b")
                            .add(w, IN_MOVED_TO | kDirEvent, 32, "a")
                            .add(b, IN_MOVE_SELF));
                  },
                  {".", "a", "a/inb", "b", "b/ina"},
                  {{"a", kDirRenamed},
                   {"b", kDirRenamed},
                   {"b", kDirRenamed},
                   {"a", kDirRenamed}}},
        ReplayRow{
            "exchanged_with_each_rename_in_its_own_read",
            {"a", "a/ina", "b", "b/inb"},
            [](Replay& r) {
              const int w = r.wd("");
              const int a = r.wd("a");
              const int b = r.wd("b");
              exchange(r.at("a"), r.at("b"));
              r.source().queue(move_from(w, "a", 31)
                                   .add(w, IN_MOVED_TO | kDirEvent, 31, "b")
                                   .add(a, IN_MOVE_SELF));
              r.source().queue(move_from(w, "b", 32)
                                   .add(w, IN_MOVED_TO | kDirEvent, 32, "a")
                                   .add(b, IN_MOVE_SELF));
            },
            {".", "a", "a/inb", "b", "b/ina"},
            {{"a", kDirRenamed},
             {"b", kDirRenamed},
             {"b", kDirRenamed},
             {"a", kDirRenamed}}},
        ReplayRow{"exchanged_with_each_event_in_its_own_read",
                  {"a", "a/ina", "b", "b/inb"},
                  [](Replay& r) {
                    const int w = r.wd("");
                    const int a = r.wd("a");
                    const int b = r.wd("b");
                    exchange(r.at("a"), r.at("b"));
                    r.source().queue(move_from(w, "a", 31));
                    r.source().queue(move_to(w, "b", 31));
                    r.source().queue(EventBlock().add(a, IN_MOVE_SELF));
                    r.source().queue(move_from(w, "b", 32));
                    r.source().queue(move_to(w, "a", 32));
                    r.source().queue(EventBlock().add(b, IN_MOVE_SELF));
                  },
                  {".", "a", "a/inb", "b", "b/ina"},
                  {{"a", kDirRenamed},
                   {"b", kDirRenamed},
                   {"b", kDirRenamed},
                   {"a", kDirRenamed}}},
        // ---- a directory renamed over an empty one, whose watch the
        // kernel drops
        ReplayRow{"renamed_over_an_empty_directory",
                  {"a", "a/x", "e"},
                  [](Replay& r) {
                    const int w = r.wd("");
                    const int a = r.wd("a");
                    const int e = r.wd("e");
                    move(r.at("a"), r.at("e"));
                    r.source().queue(
                        move_from(w, "a", 41)
                            .add(w, IN_MOVED_TO | kDirEvent, 41, "e")
                            .add(e, IN_ATTRIB | kDirEvent)
                            .add(a, IN_MOVE_SELF)
                            .add(e, IN_DELETE_SELF)
                            .add(e, IN_IGNORED));
                  },
                  {".", "e", "e/x"},
                  {{"a", kDirRenamed}, {"e", kDirRenamed}}},
        // ---- events lost: the tree is walked again as it is now
        ReplayRow{"overflow_finds_moves_and_forgets_what_is_gone",
                  {"a", "a/b", "c"},
                  [](Replay& r) {
                    move(r.at("a"), r.at("z"));
                    make_dir(r.at("n"));
                    ASSERT_EQ(::rmdir(r.at("c").c_str()), 0);
                    r.source().queue(EventBlock().add(-1, IN_Q_OVERFLOW));
                  },
                  {".", "n", "z", "z/b"},
                  {{".", kRescan | kFSEventStreamEventFlagKernelDropped}},
                  1}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- the mask-replacement window

// The reader adds a watch again on directories it already watches (a walk
// that meets one, an open that checks which watch it has). Were the mask
// replaced rather than widened, the kernel would drop what comes meanwhile;
// the scripted source drops every event of the next read for such a watch.
TEST(ReplayMask, EventsRightAfterAWatchIsAddedAgainAreKept) {
  Replay r({"a", "a/b"});
  ASSERT_NO_FATAL_FAILURE(r.start());
  const int w = r.wd("");
  const int a = r.wd("a");
  // Out and back: the move-in's walk meets a's own watch again.
  move(r.at("a"), r.outside("a"));
  move(r.outside("a"), r.at("a"));
  r.source().queue(move_from(w, "a", 11)
                       .add(a, IN_MOVE_SELF)
                       .add(w, IN_MOVED_TO | kDirEvent, 12, "a")
                       .add(a, IN_MOVE_SELF));
  r.source().queue([&r, a] {
    write_file(r.at("a/f"), "x");
    return EventBlock().add(a, IN_CREATE, 0, "f").add(a, IN_MODIFY, 0, "f");
  });
  r.drain();
  ASSERT_GT(r.source().watches().at(a).adds, 1)
      << "the row needs the watch added again";
  EXPECT_EQ(r.watched(), (std::vector<std::string>{".", "a", "a/b"}));
  const std::vector<Rec> want = {{"a", kDirRenamed},
                                 {"a", kDirRenamed},
                                 {"a/f", kCreated | kFile},
                                 {"a/f", kModified | kFile}};
  EXPECT_EQ(r.records(), want) << show(r.records());
}

// ---- the watch limit

struct LimitCase {
  const char* name;
  // The directory left out is there at the start, or made afterwards.
  bool at_start;
  // Its records before the retry, in no particular order.
  std::vector<Rec> refused;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class ReplayLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ReplayLimit, LeftOutThenWatchedOnRetryWithARescan) {
  const LimitCase& c = GetParam();
  Replay r({"a"});
  StderrCapture err;
  if (c.at_start) {
    make_dir(r.at("a/n"));
    write_file(r.at("a/n/f"), "x");
  }
  ASSERT_NO_FATAL_FAILURE(r.start([&](ScriptedSource& source) {
    // Room for the root and a, not for a/n nor the root's anchor.
    if (c.at_start) source.set_limit(2);
  }));
  if (!c.at_start) {
    const int a = r.wd("a");
    make_dir(r.at("a/n"));
    write_file(r.at("a/n/f"), "x");
    r.source().set_limit(r.source().watches().size());
    r.source().queue(EventBlock().add(a, IN_CREATE | kDirEvent, 0, "n"));
    r.drain();
  }
  ASSERT_GT(r.source().refused(), 0);
  EXPECT_EQ(r.watched(), (std::vector<std::string>{".", "a"}));
  EXPECT_TRUE(std::is_permutation(r.records().begin(), r.records().end(),
                                  c.refused.begin(), c.refused.end()))
      << show(r.records());
  EXPECT_TRUE(r.reader().take_limit_news());
  // Tried again at least once a second, with no event to wake the reader.
  EXPECT_GE(r.reader().retry_delay(), 0);
  EXPECT_LE(r.reader().retry_delay(), 1000);

  const std::size_t seen = r.records().size();
  r.source().lift_limit();
  r.drain();
  EXPECT_EQ(r.watched(), (std::vector<std::string>{".", "a", "a/n"}));
  // Watched at last: a second Rescan, and what it holds is not new.
  const std::vector<Rec> retried(r.records().begin() + seen, r.records().end());
  EXPECT_EQ(retried, (std::vector<Rec>{{"a/n", kRescan}})) << show(retried);
  EXPECT_FALSE(r.reader().take_limit_news());
  EXPECT_EQ(r.reader().retry_delay(), -1);
  const std::string text = err.finish();
  EXPECT_NE(text.find("fs.inotify.max_user_watches"), std::string::npos)
      << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayLimit,
    ::testing::Values(LimitCase{"at_the_start", true, {{"a/n", kRescan}}},
                      LimitCase{"made_while_watching",
                                false,
                                {{"a/n", kDirCreated}, {"a/n", kRescan}}}),
    [](const auto& p) { return std::string(p.param.name); });

// A tree moved in that the limit lets only half of be watched: each
// directory left out gets one Rescan, and one more when it is watched at
// last; nothing in it is reported as created, as it was moved in whole.
TEST(ReplayLimit, TreeMovedInPastTheLimitIsWatchedWhole) {
  constexpr int kDirs = 1000;
  Replay r({});
  for (const std::string& d : with_dirs("n", kDirs)) make_dir(r.outside(d));
  StderrCapture err;
  ASSERT_NO_FATAL_FAILURE(r.start());
  const int w = r.wd("");
  move(r.outside("n"), r.at("n"));
  r.source().set_limit(r.source().watches().size() + 1 + kDirs / 2);
  r.source().queue(move_to(w, "n", 5));
  r.drain();
  const std::vector<std::string> first = r.watched();
  EXPECT_EQ(first.size(), static_cast<std::size_t>(2 + kDirs / 2));
  EXPECT_TRUE(r.reader().take_limit_news());

  r.source().lift_limit();
  for (int retry = 0; retry < 20 && r.reader().retry_delay() >= 0; ++retry) {
    r.drain();
  }
  std::vector<std::string> all = with_dirs("n", kDirs);
  all.push_back(".");
  EXPECT_EQ(r.watched(), sorted(all));
  EXPECT_EQ(r.reader().retry_delay(), -1);

  std::map<std::string, int> rescans;
  int renames = 0;
  for (const Rec& rec : r.records()) {
    if (rec.flags == kRescan) {
      ++rescans[rec.path];
    } else if (rec == Rec{"n", kDirRenamed}) {
      ++renames;
    } else {
      ADD_FAILURE() << "unexpected record: " << rec.path << " "
                    << flag_names(rec.flags);
    }
  }
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(rescans.size(), static_cast<std::size_t>(kDirs - kDirs / 2));
  for (const auto& [path, count] : rescans) {
    EXPECT_EQ(count, 2) << path;
    EXPECT_EQ(std::find(first.begin(), first.end(), path), first.end())
        << path << " was watched at once, yet got a Rescan";
  }
  EXPECT_FALSE(r.reader().take_limit_news()) << "one error an episode";
  EXPECT_NE(err.finish().find("fs.inotify.max_user_watches"),
            std::string::npos);
}

// ---- several paths in one reader

// A directory moved from one watched path to another of the same stream is
// one rename inside the stream's tree: its watches stay, now under the
// other path, and both halves are reported.
TEST(ReplayRoots, DirectoryMovedBetweenTwoWatchedPathsKeepsItsWatches) {
  TempDir tmp;
  const std::string w = tmp / "w";
  const std::string v = tmp / "v";
  for (const std::string& d : {w, v, w + "/a", w + "/a/b"}) make_dir(d);
  InotifyReader reader({w, v});
  auto owned = std::make_unique<ScriptedSource>();
  ScriptedSource& source = *owned;
  reader.open(std::move(owned));
  RecordBatch start;
  ASSERT_EQ(reader.start(start), "");
  EXPECT_TRUE(start.empty());
  const int from = source.wd_of(w);
  const int to = source.wd_of(v);
  const int a = source.wd_of(w + "/a");
  move(w + "/a", v + "/a");
  source.queue(move_from(from, "a", 21));
  source.queue(move_to(to, "a", 21).add(a, IN_MOVE_SELF));
  std::vector<std::pair<std::string, FSEventStreamEventFlags>> records;
  const auto deliver = [&](RecordBatch& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      records.emplace_back(batch.path(i), batch.flags(i));
    }
    return true;
  };
  for (int turn = 0; turn < 100; ++turn) {
    if (reader.drain(deliver) && source.idle()) break;
  }
  const std::vector<std::pair<std::string, FSEventStreamEventFlags>> want = {
      {w + "/a", kDirRenamed}, {v + "/a", kDirRenamed}};
  EXPECT_EQ(records, want);
  std::map<std::string, int> model;
  for (const WatchTree::Entry& e : reader.watch_tree().entries()) {
    model[e.path] = e.wd;
  }
  const std::map<std::string, int> want_model = {
      {w, from},
      {v, to},
      {v + "/a", a},
      {v + "/a/b", source.wd_of(v + "/a/b")}};
  EXPECT_EQ(model, want_model);
  EXPECT_TRUE(source.removed().empty());
}

// ---- long reads

// While it applies a long block, the reader gives the source its chance to
// take in the kernel's queue now and then, and loses none of the block.
TEST(ReplayLongRead, ALongBlockIsAppliedWholeWithFillsBetween) {
  constexpr int kFiles = 3000;
  Replay r({"a"});
  ASSERT_NO_FATAL_FAILURE(r.start());
  const int a = r.wd("a");
  EventBlock block;
  std::vector<Rec> want;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = std::string("f").append(std::to_string(i));
    write_file(r.at("a/" + name), "x");
    block.add(a, IN_CREATE, 0, name);
    want.push_back({"a/" + name, kCreated | kFile});
  }
  r.source().queue(block);
  r.drain();
  EXPECT_EQ(r.records(), want) << r.records().size() << " records";
  EXPECT_GE(r.source().fills(), 2);
}

}  // namespace
}  // namespace treewatch::test
