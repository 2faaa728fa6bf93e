// The Windows stream over real temporary trees: what each change gives, by
// path and flags, the root's own removal and re-creation, file roots, and
// the conversions at the system's boundary.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/entry_walk.h"
#include "platform/fsevents.h"
#include "platform/ignore_matcher.h"
#include "platform/windows/dir_info.h"
#include "platform/windows/dir_watch.h"
#include "platform/windows/rdcw_reader.h"
#include "platform/windows/stream_internal.h"
#include "platform/windows/win_handle.h"
#include "platform/windows/win_text.h"

namespace treewatch {
namespace {

namespace fs = std::filesystem;

// Runs a stream on its own thread against temporary directories, collects what its callback
// receives and waits for the expected records, which arrive some time after the change that caused
// them. A stream test makes a TempDir, starts a StreamThread on paths in it, checks start_ok,
// changes the tree and waits on the Collector. The directory is declared before the stream, so the
// stream has ended by the time the directory is removed. The later tests call the path, record,
// tracker and type conversions directly on hand-built input. The last ones run the snapshot walk
// and compare it with the system's own answers.
constexpr FSEventStreamEventFlags kCreated = kFSEventStreamEventFlagItemCreated;
constexpr FSEventStreamEventFlags kRemoved = kFSEventStreamEventFlagItemRemoved;
constexpr FSEventStreamEventFlags kRenamed = kFSEventStreamEventFlagItemRenamed;
constexpr FSEventStreamEventFlags kModified =
    kFSEventStreamEventFlagItemModified;
constexpr FSEventStreamEventFlags kFile = kFSEventStreamEventFlagItemIsFile;
constexpr FSEventStreamEventFlags kDir = kFSEventStreamEventFlagItemIsDir;

// Owns a copy of the path, because a record is kept after the callback that delivered it has
// returned.
struct Record {
  std::string path;
  FSEventStreamEventFlags flags;
};

// Goes through u8string and copies unit by unit, since path::string on Windows converts to the
// narrow code page and would not give UTF-8 for names outside ASCII.
std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A real directory under the user's temporary directory, by the path the
// stream gives it, removed with everything in it at the end.
class TempDir {
 public:
  // The directory's text goes through to_stream_path because the temporary directory may be given
  // in another casing or with a short name. Tests compare text() and at() with the paths of
  // records, so they have to start from the stream's form.
  TempDir() {
    const fs::path base = fs::temp_directory_path();
    for (int i = 0;; ++i) {
      path_ = base / ("tw-win-" + std::to_string(GetCurrentProcessId()) + "-" +
                      std::to_string(i));
      // create_directory returns false when the directory already exists, so a leftover from
      // another run is passed over and the next number is tried: -0, then -1, and so on. A real
      // error throws and ends the loop.
      if (fs::create_directory(path_)) break;
    }
    CFErrorRef error = nullptr;
    CFStringRef real = to_stream_path(utf8(path_), &error);
    if (real == nullptr) std::abort();
    char text[1024];
    CFStringGetCString(real, text, sizeof text, kCFStringEncodingUTF8);
    CFRelease(real);
    text_ = text;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The overload with an error code does not throw, which a destructor must not do; a directory
    // that cannot be removed does not fail the test.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& text() const { return text_; }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }
  // The text a record is expected to carry, whereas operator/ gives the path to make changes with.
  // Deeper levels in rel need backslashes here, as in "d\\f", because the text is compared as it
  // stands.
  std::string at(const std::string& rel) const { return text_ + "\\" + rel; }

 private:
  fs::path path_;
  std::string text_;
};

// Wine's directory reads sit on inotify. Wine removes a directory only once
// the last handle on it is closed, and the watch holds one, so the removal
// of a watched directory is checked on Windows itself.
bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports wine_get_version and the one of Windows does not, so finding the function
  // tells the two apart.
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The file is closed when out goes out of scope, so a rename or removal on the next line does not
// meet an open handle. Binary mode keeps the size equal to text.size(), which the walk test relies
// on.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Shared by two threads: the stream's thread calls add, the test's thread calls the rest. mutex_
// guards records_ and held_. changed_ tells the test that a record has come, gate_ lets a held
// stream thread go on; they are separate so that a wake-up meant for one side does not go to the
// other.
class Collector {
 public:
  void add(Record r) {
    {
      std::unique_lock lock(mutex_);
      records_.push_back(std::move(r));
      // A held collector keeps the stream's thread here, as a slow
      // callback would, until it is let go.
      if (held_) {
        // The notification after the block is not reached while the thread is held, so
        // wait_until_held has to be woken here. It can take the mutex only once gate_.wait has
        // given it up, so when it returns the stream's thread is already waiting.
        changed_.notify_all();
        gate_.wait(lock, [&] { return !held_; });
      }
    }
    changed_.notify_all();
  }
  // Takes effect at the next add. Call it before any record has come, because wait_until_held
  // takes a non-empty list as the sign that the thread is held. let_go has to follow before the
  // StreamThread is destroyed: a thread held in add never gets back to its run loop.
  void hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void let_go() {
    {
      // held_ changes under the mutex, so the change cannot fall between the held thread's check
      // of the condition and its going to sleep, where the wake-up would be lost.
      const std::lock_guard lock(mutex_);
      held_ = false;
    }
    gate_.notify_all();
  }
  // Waits until the stream's thread is held in add.
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return held_ && !records_.empty(); });
  }
  // Waits for the records of want, in that order, until a deadline.
  bool wait_for_sequence(
      const std::vector<std::pair<std::string, FSEventStreamEventFlags>>&
          want) {
    std::unique_lock lock(mutex_);
    // Looks for want as a subsequence, starting again from the first record at each wake-up. Other
    // records may lie between, and a record may carry more flags than asked. With a created, a
    // modified, a renamed in the list, wanting a created and a renamed matches records 0 and 2.
    // After 20 seconds without a match the result is false.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      std::size_t from = 0;
      for (const auto& [path, flags] : want) {
        while (from < records_.size() &&
               !(records_[from].path == path &&
                 (records_[from].flags & flags) == flags)) {
          ++from;
        }
        if (from == records_.size()) return false;
        // Steps past the matched record, so one record that carries several flags cannot serve two
        // entries of want.
        ++from;
      }
      return true;
    });
  }
  bool wait_for(const std::string& path, FSEventStreamEventFlags flags) {
    return wait_for_sequence({{path, flags}});
  }
  // Tests also search this text for a path followed by " 0x", so that form has to stay as it is.
  // The hexadecimal mode is set back after each number because it would otherwise stay on the
  // stream.
  std::string dump() const {
    const std::lock_guard lock(mutex_);
    std::ostringstream out;
    out << "records seen:\n";
    for (const Record& r : records_) {
      out << "  " << r.path << " 0x" << std::hex << r.flags << std::dec << "\n";
    }
    return out.str();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable gate_;
  bool held_ = false;
  std::vector<Record> records_;
};

// One stream on its own thread, as the watcher runs it.
class StreamThread {
 public:
  // Returns only after body has tried to start the stream, so changes a test makes afterwards fall
  // after the start. The thread is created here and not in an initializer because thread_ is the
  // first member: body would otherwise run while the mutex and the fields below it are not yet
  // constructed.
  explicit StreamThread(std::vector<std::string> paths) {
    thread_ = std::thread([this, p = std::move(paths)] { body(p); });
    std::unique_lock lock(mutex_);
    started_.wait(lock, [&] { return ready_; });
  }
  StreamThread(const StreamThread&) = delete;
  StreamThread& operator=(const StreamThread&) = delete;
  ~StreamThread() {
    // body reports ready before it enters the run loop, so the stop waits until the loop is seen
    // waiting; sent earlier, it could come before there is a run to end. After a failed start no
    // loop runs, and body ends by itself. The join comes before the members go, since the callback
    // uses seen_.
    if (start_ok_) {
      while (!CFRunLoopIsWaiting(loop_)) std::this_thread::yield();
      CFRunLoopStop(loop_);
    }
    thread_.join();
  }
  bool start_ok() const { return start_ok_; }
  const std::string& failure() const { return failure_; }
  std::size_t handles() const { return handles_; }
  Collector& seen() { return seen_; }

 private:
  // Runs on the stream's thread. info is the StreamThread given in the context. paths is an array
  // of C strings because the stream is created without the flag that asks for CF types, and paths
  // and flags run in parallel up to count.
  static void callback(ConstFSEventStreamRef, void* info, std::size_t count,
                       void* paths, const FSEventStreamEventFlags flags[],
                       const FSEventStreamEventId[]) {
    auto* self = static_cast<StreamThread*>(info);
    auto* names = static_cast<char**>(paths);
    for (std::size_t i = 0; i < count; ++i) {
      self->seen_.add(Record{names[i], flags[i]});
    }
  }

  void body(const std::vector<std::string>& paths) {
    CFMutableArrayRef list =
        CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const std::string& p : paths) {
      CFStringRef s =
          CFStringCreateWithCString(nullptr, p.c_str(), kCFStringEncodingUTF8);
      CFArrayAppendValue(list, s);
      // The array was made with the CF type callbacks and so holds its own reference; this gives
      // back the one from the creation of the string.
      CFRelease(s);
    }
    // Without retain and release functions the stream keeps a bare pointer to this object. That
    // holds because the stream is released in body, and the destructor joins the thread before the
    // object goes.
    FSEventStreamContext context{0, this, nullptr, nullptr, nullptr};
    // Asks for events from now on, so the making of a test's starting files is not wanted, with a
    // latency of 0, so records are not kept back to be grouped, and with events for single files
    // and not just directories.
    FSEventStreamRef stream = FSEventStreamCreate(
        nullptr, &callback, &context, list, kFSEventStreamEventIdSinceNow, 0,
        kFSEventStreamCreateFlagFileEvents);
    CFRelease(list);
    // Has to be taken on this thread, as it is the loop that CFRunLoopRun runs below and that the
    // destructor stops.
    loop_ = CFRunLoopGetCurrent();
    FSEventStreamScheduleWithRunLoop(stream, loop_, kCFRunLoopDefaultMode);
    start_ok_ = FSEventStreamStart(stream) != 0;
    if (!start_ok_) failure_ = stream_start_failure();
    // Counted before the loop runs, so it is the number of handles the start itself opened.
    handles_ = stream_handle_count(stream);
    {
      // The fields written above are published by this lock: the constructor sees ready_ under the
      // same mutex, so afterwards the test's thread can read start_ok_, failure_, handles_ and
      // loop_ without locking.
      const std::lock_guard lock(mutex_);
      ready_ = true;
    }
    started_.notify_all();
    if (start_ok_) CFRunLoopRun();
    // Reached after the loop was stopped and also after a failed start. FSEvents asks for this
    // order: stop, invalidate, then release.
    FSEventStreamStop(stream);
    FSEventStreamInvalidate(stream);
    FSEventStreamRelease(stream);
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable started_;
  // The condition the constructor waits for, since a condition variable may wake without a
  // notification, and the notification may come before the wait begins.
  bool ready_ = false;
  bool start_ok_ = false;
  std::string failure_;
  std::size_t handles_ = 0;
  CFRunLoopRef loop_ = nullptr;
  Collector seen_;
};

TEST(WindowsStream, ReportsCreateModifyRenameAndRemoveWithTheirTypes) {
  TempDir dir;
  StreamThread stream({dir.text()});
  ASSERT_TRUE(stream.start_ok()) << stream.failure();
  // One handle on the directory, one on its parent.
  EXPECT_EQ(stream.handles(), 2u);
  // The steps follow without waiting, so a.txt may already be b.txt, and b.txt may be gone, when
  // their records are handled. The type is expected all the same.
  write_file(dir / "a.txt", "x");
  fs::rename(dir / "a.txt", dir / "b.txt");
  fs::create_directory(dir / "d");
  write_file(dir / "d" / "f", "y");
  fs::remove(dir / "b.txt");
  // A rename is expected as two records, the old name and then the new, both with the renamed
  // flag. Modifications of a.txt or of d may lie between and are passed over.
  EXPECT_TRUE(stream.seen().wait_for_sequence({
      {dir.at("a.txt"), kCreated | kFile},
      {dir.at("a.txt"), kRenamed | kFile},
      {dir.at("b.txt"), kRenamed | kFile},
      {dir.at("d"), kCreated | kDir},
      {dir.at("d\\f"), kCreated | kFile},
      {dir.at("b.txt"), kRemoved | kFile},
  })) << stream.seen().dump();
}

TEST(WindowsStream, ARemovedDirectoryIsReportedAsOne) {
  TempDir dir;
  // Made before the stream starts, so no creation record has told the stream that these entries
  // are directories, and at the time of the report they may no longer be there to ask.
  fs::create_directories(dir / "old" / "inner");
  StreamThread stream({dir.text()});
  ASSERT_TRUE(stream.start_ok()) << stream.failure();
  fs::remove(dir / "old" / "inner");
  fs::remove(dir / "old");
  EXPECT_TRUE(stream.seen().wait_for_sequence({
      {dir.at("old\\inner"), kRemoved | kDir},
      {dir.at("old"), kRemoved | kDir},
  })) << stream.seen().dump();
}

TEST(WindowsStream, AWriteIsAModification) {
  TempDir dir;
  // The file exists before the start, so the write after it comes without a creation in the
  // stream's view.
  write_file(dir / "f", "x");
  StreamThread stream({dir.text()});
  ASSERT_TRUE(stream.start_ok()) << stream.failure();
  write_file(dir / "f", "longer text");
  EXPECT_TRUE(stream.seen().wait_for(dir.at("f"), kModified | kFile))
      << stream.seen().dump();
}

TEST(WindowsStream, TheRootRemovedAndMadeAgainIsWatchedAgain) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine keeps a directory while a handle on it is open";
  }
  TempDir dir;
  // The root lies one level below the temporary directory, so its parent stays in place while the
  // root is removed and made again.
  fs::create_directory(dir / "root");
  const std::string root = dir.at("root");
  StreamThread stream({root});
  ASSERT_TRUE(stream.start_ok()) << stream.failure();
  fs::remove(dir / "root");
  // Waiting here keeps the steps apart: the directory is made again only after its removal has
  // been reported.
  ASSERT_TRUE(stream.seen().wait_for(root, kRemoved | kDir))
      << stream.seen().dump();
  fs::create_directory(dir / "root");
  ASSERT_TRUE(stream.seen().wait_for(root, kCreated | kDir))
      << stream.seen().dump();
  write_file(dir / "root" / "new", "x");
  EXPECT_TRUE(stream.seen().wait_for(root + "\\new", kCreated | kFile))
      << stream.seen().dump();
}

// While the stream's thread is busy the system keeps the changes, and hands
// them all to the next read: some 1000 records of 200 bytes, which a 64 KiB
// buffer cannot hold.
TEST(WindowsStream, ABurstWhileTheStreamIsBusyFitsTheBuffer) {
  TempDir dir;
  StreamThread stream({dir.text()});
  ASSERT_TRUE(stream.start_ok()) << stream.failure();
  stream.seen().hold();
  // One change is enough to bring the stream's thread into add, where it stays. The files made
  // after that pile up while it cannot read.
  write_file(dir / "first", "x");
  ASSERT_TRUE(stream.seen().wait_until_held()) << stream.seen().dump();
  constexpr int kFiles = 1000;
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    // Six digits and 94 letters make 100 characters, 200 bytes in UTF-16. A thousand of them take
    // 200,000 bytes for the names alone, against 65,536 in a 64 KiB buffer. Starting at 100000
    // keeps the number of digits the same up to 100999.
    names.push_back(std::to_string(100000 + i) + std::string(94, 'n'));
    write_file(dir / names.back(), "");
  }
  stream.seen().let_go();
  EXPECT_TRUE(stream.seen().wait_for(dir.at(names.back()), kCreated | kFile))
      << stream.seen().dump();
  const std::string seen = stream.seen().dump();
  // A record of the root itself prints as its path followed directly by the flags, while entries
  // below it have a backslash there. Such a line would mean that the single changes were lost and
  // the root was reported in their place.
  EXPECT_EQ(seen.find(dir.text() + " 0x"), std::string::npos)
      << "a rescan of the root came";
  // The files were made in order and the last one has been seen, so the text taken above is
  // expected to hold them all.
  for (const std::string& name : names) {
    ASSERT_NE(seen.find(dir.at(name) + " 0x"), std::string::npos) << name;
  }
}

// A change of attributes alone leaves the size and the write time that the
// file's previous record gave; a write moves them.
TEST(WindowsStream, AnAttributeChangeIsMetadataAndAWriteIsData) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine gives no extended records, which tell them apart";
  }
  TempDir dir;
  StreamThread stream({dir.text()});
  ASSERT_TRUE(stream.start_ok()) << stream.failure();
  const std::string file = dir.at("f");
  write_file(dir / "f", "x");
  // The creation has to be reported before the attributes change, because the stream tells
  // metadata from data by comparing with an earlier record of the same file.
  ASSERT_TRUE(stream.seen().wait_for(file, kCreated | kFile))
      << stream.seen().dump();
  std::wstring wide;
  ASSERT_TRUE(to_wide(file, wide));
  ASSERT_NE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY), 0);
  // Takes the read-only attribute off again; with it the write below could not open the file, and
  // the temporary directory could not be removed.
  ASSERT_NE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL), 0);
  write_file(dir / "f", "longer text");
  EXPECT_TRUE(stream.seen().wait_for_sequence({
      {file, kFSEventStreamEventFlagItemInodeMetaMod | kFile},
      {file, kModified | kFile},
  })) << stream.seen().dump();
}

// A symbolic link is a reparse point that names another entry.
TEST(WindowsStream, ASymbolicLinkIsReportedAsALink) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine sends no record of a link made in a watched tree";
  }
  TempDir dir;
  // Made before the start, so the creation waited for below is the link's own.
  write_file(dir / "target", "x");
  StreamThread stream({dir.text()});
  ASSERT_TRUE(stream.start_ok()) << stream.failure();
  std::wstring link;
  std::wstring target;
  ASSERT_TRUE(to_wide(dir.at("link"), link));
  ASSERT_TRUE(to_wide(dir.at("target"), target));
  // Without developer mode or the right to make links, the system refuses.
  constexpr DWORD kUnprivileged = 0x2;
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), kUnprivileged) == 0) {
    GTEST_SKIP() << "links cannot be made here: error " << GetLastError();
  }
  EXPECT_TRUE(stream.seen().wait_for(
      dir.at("link"), kCreated | kFSEventStreamEventFlagItemIsSymlink))
      << stream.seen().dump();
}

TEST(WindowsStream, AFileRootReportsItsOwnRemovalOnly) {
  TempDir dir;
  write_file(dir / "watched", "x");
  const std::string file = dir.at("watched");
  StreamThread stream({file});
  ASSERT_TRUE(stream.start_ok()) << stream.failure();
  // The other file's changes are made before the watched one is removed, so by the time that
  // removal is reported, records of the other file would have had their turn. This gives the check
  // for their absence its meaning.
  write_file(dir / "other", "x");
  fs::remove(dir / "other");
  fs::remove(dir / "watched");
  EXPECT_TRUE(stream.seen().wait_for(file, kRemoved | kFile))
      << stream.seen().dump();
  EXPECT_EQ(stream.seen().dump().find("other"), std::string::npos)
      << stream.seen().dump();
}

TEST(WindowsStream, AFileRootReportsItsWrites) {
  TempDir dir;
  write_file(dir / "watched", "x");
  const std::string file = dir.at("watched");
  StreamThread stream({file});
  ASSERT_TRUE(stream.start_ok()) << stream.failure();
  write_file(dir / "watched", "more text");
  EXPECT_TRUE(stream.seen().wait_for(file, kModified | kFile))
      << stream.seen().dump();
}

// A tool that knows the root by its 8.3 name removes it by that name, and
// the parent's record then carries the short name.
TEST(WindowsStream, TheRootRemovedByItsShortNameIsReported) {
  if (under_wine()) {
    GTEST_SKIP() << "Wine keeps a directory while a handle on it is open";
  }
  TempDir dir;
  fs::create_directory(dir / "a directory with a long name");
  const std::string root = dir.at("a directory with a long name");
  std::wstring wide;
  ASSERT_TRUE(to_wide(root, wide));
  wchar_t short_path[MAX_PATH];
  const DWORD length = GetShortPathNameW(wide.c_str(), short_path, MAX_PATH);
  // GetShortPathNameW gives 0 on failure and the size it needs when the buffer is too small. On a
  // volume without short names it succeeds and returns the long path unchanged, which the last
  // comparison catches.
  if (length == 0 || length >= MAX_PATH || wide == short_path) {
    GTEST_SKIP() << "this volume makes no 8.3 names";
  }
  StreamThread stream({root});
  ASSERT_TRUE(stream.start_ok()) << stream.failure();
  // Only the removal uses the short name. The stream was started with the long one, and the record
  // is expected under that.
  ASSERT_NE(RemoveDirectoryW(short_path), 0) << GetLastError();
  EXPECT_TRUE(stream.seen().wait_for(root, kRemoved | kDir))
      << stream.seen().dump();
}

TEST(WindowsStream, ARootInsideAnotherIsWatchedOnce) {
  TempDir dir;
  fs::create_directory(dir / "inner");
  // The second path lies inside the first, and the third is the second in another casing. The two
  // handles expected are the same number that a single root takes.
  StreamThread stream({dir.text(), dir.at("inner"), dir.at("INNER")});
  ASSERT_TRUE(stream.start_ok()) << stream.failure();
  EXPECT_EQ(stream.handles(), 2u);
}

// Gives failures as text in parentheses, so that a comparison with a wanted path fails with a
// readable message. The path and the error are both released here.
std::string stream_path(const std::string& given) {
  CFErrorRef error = nullptr;
  CFStringRef path = to_stream_path(given, &error);
  if (error != nullptr) CFRelease(error);
  if (path == nullptr) return "(failed)";
  char text[1024];
  const bool ok =
      CFStringGetCString(path, text, sizeof text, kCFStringEncodingUTF8) != 0;
  CFRelease(path);
  return ok ? text : "(too long)";
}

std::string upper(std::string text) {
  for (char& c : text) {
    // Changes ASCII letters only; the bytes of multi-byte UTF-8 characters fall outside the range
    // and stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The stream's form of a path: spellings of one existing directory all give
// the form the system reports, a missing tail is kept as written.
TEST(ToStreamPath, GivesTheSystemsFormOfTheExistingPart) {
  TempDir dir;
  fs::create_directory(dir / "Sub");
  std::string slashed = dir.text();
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  struct Case {
    std::string given;
    std::string want;
  };
  // With the directory at C:\T, both C:\T\.\Sub\..\Sub and C:/T/Sub/ have to give C:\T\Sub, and so
  // does the upper-case spelling, since the casing on disk wins. The missing tail has no casing on
  // disk to take.
  const Case cases[] = {
      {dir.text(), dir.text()},
      {dir.text() + "\\", dir.text()},
      {slashed + "/Sub/", dir.at("Sub")},
      {dir.text() + "\\.\\Sub\\..\\Sub", dir.at("Sub")},
      {upper(dir.text()) + "\\SUB", dir.at("Sub")},
      {dir.text() + "\\missing\\tail", dir.at("missing\\tail")},
      {"\\\\?\\" + dir.text() + "\\Sub", dir.at("Sub")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream_path(c.given), c.want) << c.given;
  }
  // An empty path is a failure and is not taken as the current directory.
  EXPECT_EQ(stream_path(""), "(failed)");
}

// The conversions at the boundary, case by case.
struct PathCase {
  const char* name;
  const wchar_t* in;
  const wchar_t* long_path;
};

class LongForm : public ::testing::TestWithParam<PathCase> {};

TEST_P(LongForm, AddsThePrefixAndTakesItOff) {
  const PathCase& c = GetParam();
  // Checks both directions from one table. For a network path the prefix is not simply put in
  // front: \\server\share\a loses its two leading backslashes and becomes \\?\UNC\server\share\a,
  // and the way back has to restore them.
  EXPECT_EQ(long_form(c.in), c.long_path);
  EXPECT_EQ(short_form(c.long_path), c.in);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LongForm,
    ::testing::Values(PathCase{"drive", L"C:\\w\\a.txt",
                               L"\\\\?\\C:\\w\\a.txt"},
                      PathCase{"drive_root", L"C:\\", L"\\\\?\\C:\\"},
                      PathCase{"unc", L"\\\\server\\share\\a",
                               L"\\\\?\\UNC\\server\\share\\a"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(WindowsText, AnUnpairedSurrogateGivesTextNoDecoderAccepts) {
  // 0xD800 is the first half of a surrogate pair and stands here without its second half, which
  // Windows allows in file names.
  const std::wstring name = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  const std::string text = to_utf8(name);
  // The surrogate is written as a three-byte sequence, which strict UTF-8 forbids. The literal is
  // split because b is a hexadecimal digit and would otherwise be read as part of the escape
  // before it.
  EXPECT_EQ(text,
            "a\xED\xA0\x80"
            "b");
  EXPECT_EQ(
      CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8),
      nullptr);
  // A complete pair is joined into one character: 0xD83D and 0xDE00 make U+1F600, four bytes in
  // UTF-8.
  const std::wstring pair = {static_cast<wchar_t>(0xD83D),
                             static_cast<wchar_t>(0xDE00)};
  EXPECT_EQ(to_utf8(pair), "\xF0\x9F\x98\x80");
}

TEST(WindowsText, UnicodeNamesRoundTrip) {
  std::wstring wide;
  ASSERT_TRUE(to_wide("caf\xC3\xA9-\xE6\x97\xA5", wide));
  EXPECT_EQ(wide, L"caf\u00E9-\u65E5");
  EXPECT_EQ(to_utf8(wide), "caf\xC3\xA9-\xE6\x97\xA5");
  // The byte 0xFF occurs nowhere in UTF-8, so the conversion refuses the text.
  EXPECT_FALSE(to_wide("\xFF", wide));
}

// The records of a read as the system lays them out: two basic records, the
// second one last in the buffer.
TEST(ParseChanges, WalksTheBufferByItsOffsets) {
  // A basic record has the offset of the next one at 0, the action at 4, the length of the name in
  // bytes at 8 and the name at 12. The zeroed buffer supplies the high byte of each UTF-16 unit.
  alignas(DWORD) unsigned char buffer[64] = {};
  auto put = [&](std::size_t at, DWORD value) {
    std::memcpy(buffer + at, &value, sizeof value);
  };
  // The first name ends at 12 + 4 = 16, yet the next record starts at 20. A walk that went on from
  // the end of the name would read the gap.
  put(0, 20);  // next record at 20
  put(4, FILE_ACTION_ADDED);
  put(8, 4);  // two UTF-16 units
  buffer[12] = 'a';
  buffer[14] = 'b';
  put(20, 0);  // last record
  put(24, FILE_ACTION_REMOVED);
  put(28, 2);
  buffer[32] = 'c';
  std::vector<ChangeRecord> records;
  // The second record's name starts at 20 + 12 = 32 and takes 2 bytes, so 34 is the exact end of
  // the data and the last record has to be accepted right up to it.
  parse_changes(buffer, 34, false, records);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].action, static_cast<DWORD>(FILE_ACTION_ADDED));
  EXPECT_EQ(records[0].name, L"ab");
  EXPECT_EQ(records[1].action, static_cast<DWORD>(FILE_ACTION_REMOVED));
  EXPECT_EQ(records[1].name, L"c");
  // A buffer cut short inside the second record gives only the first.
  parse_changes(buffer, 30, false, records);
  // The second header needs the bytes from 20 to 32, so 30 cuts it. The count also shows that a
  // call replaces the contents of the vector: appending would give three records.
  EXPECT_EQ(records.size(), 1u);
}

// An extended record, as ReadDirectoryChangesExW writes it: times, sizes
// and the entry's attributes between the action and the name.
TEST(ParseChanges, ReadsTheAttributesOfExtendedRecords) {
  alignas(8) unsigned char buffer[96] = {};
  auto put = [&](std::size_t at, DWORD value) {
    std::memcpy(buffer + at, &value, sizeof value);
  };
  auto put64 = [&](std::size_t at, std::int64_t value) {
    std::memcpy(buffer + at, &value, sizeof value);
  };
  // The values differ from field to field, so that reading one from a neighbour's offset shows up
  // in the checks below. The name starts at 84, after its length at 80, and its 2 bytes end at 86.
  put(0, 0);
  put(4, FILE_ACTION_REMOVED);
  put64(16, 1111);  // last write
  put64(24, 2222);  // last change
  put64(48, 333);   // size
  put(56, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  put(60, IO_REPARSE_TAG_MOUNT_POINT);
  put64(64, 0x123456789);  // file id
  put(80, 2);
  buffer[84] = 'd';
  std::vector<ChangeRecord> records;
  parse_changes(buffer, 86, true, records);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, L"d");
  EXPECT_EQ(records[0].attributes,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY |
                               FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_EQ(records[0].state.write_time, 1111);
  EXPECT_EQ(records[0].state.change_time, 2222);
  EXPECT_EQ(records[0].state.size, 333);
  EXPECT_EQ(records[0].state.reparse_tag,
            static_cast<DWORD>(IO_REPARSE_TAG_MOUNT_POINT));
  EXPECT_EQ(records[0].state.file_id, 0x123456789u);
  // The same bytes read as basic records give a name length of 0 at offset
  // 8 and no attributes.
  parse_changes(buffer, 86, false, records);
  // A record with an empty name is still given, and its state is zero rather than left over from
  // the call before.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].attributes, 0u);
  EXPECT_EQ(records[0].state.file_id, 0u);
}

// Extended records, one name unit each, laid out as the system writes them.
struct RecordFields {
  DWORD action;
  std::int64_t file_id;
};
// Record i is named by the letter i places after a, and its name is one unit long. Fields not set
// here stay zero. A name unit ends at 84 + 2 = 86, and rounding up to 88 keeps the 64-bit fields
// of the next record on an 8-byte boundary.
std::vector<DWORD> extended_buffer(const std::vector<RecordFields>& fields) {
  constexpr std::size_t kRecordBytes = 88;  // 84 and a name unit, aligned
  std::vector<DWORD> words(fields.size() * kRecordBytes / sizeof(DWORD), 0);
  auto* bytes = reinterpret_cast<unsigned char*>(words.data());  // NOLINT
  for (std::size_t i = 0; i < fields.size(); ++i) {
    unsigned char* record = bytes + i * kRecordBytes;
    // The distance to the next record, counted from the start of this one; 0 marks the last.
    const DWORD next = i + 1 < fields.size() ? kRecordBytes : 0;
    const DWORD name_bytes = 2;
    std::memcpy(record, &next, sizeof next);
    std::memcpy(record + 4, &fields[i].action, sizeof(DWORD));
    std::memcpy(record + 64, &fields[i].file_id, sizeof(std::int64_t));
    std::memcpy(record + 80, &name_bytes, sizeof name_bytes);
    record[84] = static_cast<unsigned char>('a' + i);
  }
  return words;
}

// want holds one tracker for each record, in the same order, with 0 for a record that belongs to
// no pair.
struct TrackerCase {
  const char* name;
  std::vector<RecordFields> records;
  std::vector<std::uint64_t> want;
};

class RenameTrackers : public ::testing::TestWithParam<TrackerCase> {};

TEST_P(RenameTrackers, PairTheHalvesOfOneEntrysRename) {
  const std::vector<DWORD> buffer = extended_buffer(GetParam().records);
  std::vector<ChangeRecord> records;
  parse_changes(buffer.data(), buffer.size() * sizeof(DWORD), true, records);
  ASSERT_EQ(records.size(), GetParam().records.size());
  EXPECT_EQ(rename_trackers(records), GetParam().want);
  // The same bytes read as basic records carry no ids, so nothing pairs.
  parse_changes(buffer.data(), buffer.size() * sizeof(DWORD), false, records);
  EXPECT_EQ(rename_trackers(records),
            std::vector<std::uint64_t>(records.size(), 0));
}

// JavaScript numbers hold integers exactly below 2^53. An id in that range is kept as it is; for a
// larger one the bits from 53 up are combined by exclusive or with the lower ones. 2^53 + 1 gives
// 1 xor 1 = 0, and since 0 means no tracker, 1 is given instead.
TEST(RenameTrackers, AreNumbersJavaScriptHoldsExactlyAndNeverZero) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 53;
  EXPECT_EQ(tracker_of_file_id(48213), 48213u);
  EXPECT_EQ(tracker_of_file_id(kLimit - 1), kLimit - 1);
  EXPECT_EQ(tracker_of_file_id(kLimit + 1), 1u);  // folds to 0, given as 1
  EXPECT_LT(tracker_of_file_id(~std::uint64_t{0}), kLimit);
  // Neighbours that differ below 2^53 stay apart whatever their top bits.
  const std::uint64_t high = std::uint64_t{0xABCD} << 48;
  // Both ids have the same top bits, so the same value, 0xABCD >> 5 = 0x55E, is folded into each:
  // 0x10 becomes 0x54E and 0x11 becomes 0x54F.
  EXPECT_NE(tracker_of_file_id(high | 0x10), tracker_of_file_id(high | 0x11));
}

constexpr DWORD kOld = FILE_ACTION_RENAMED_OLD_NAME;
constexpr DWORD kNew = FILE_ACTION_RENAMED_NEW_NAME;

// The cases that pair have an old name followed at once by a new name with the same non-zero id. A
// half alone, the reverse order, different ids or an id of 0 give 0. For the long id, the bits
// from 53 up are 0x0123 >> 5 = 9 and the lower ones 0x3000000001234; exclusive or turns the last
// digit 4 into d.
INSTANTIATE_TEST_SUITE_P(
    Records, RenameTrackers,
    ::testing::Values(
        TrackerCase{"one_rename", {{kOld, 7}, {kNew, 7}}, {7, 7}},
        TrackerCase{
            "two_renames_in_a_row",
            {{kOld, 7}, {kNew, 7}, {kOld, 0x1234567890}, {kNew, 0x1234567890}},
            {7, 7, 0x1234567890, 0x1234567890}},
        // An NTFS id with a sequence number in its top bits.
        TrackerCase{"an_id_past_53_bits",
                    {{kOld, std::int64_t{0x0123000000001234}},
                     {kNew, std::int64_t{0x0123000000001234}}},
                    // The bits below 53, and those above folded in.
                    {0x300000000123d, 0x300000000123d}},
        TrackerCase{"halves_of_two_entries", {{kOld, 7}, {kNew, 8}}, {0, 0}},
        TrackerCase{
            "a_new_name_alone", {{FILE_ACTION_ADDED, 9}, {kNew, 9}}, {0, 0}},
        TrackerCase{"an_old_name_alone_last",
                    {{FILE_ACTION_ADDED, 3}, {kOld, 7}},
                    {0, 0}},
        TrackerCase{"new_before_old", {{kNew, 7}, {kOld, 7}}, {0, 0}},
        TrackerCase{"no_id", {{kOld, 0}, {kNew, 0}}, {0, 0}},
        TrackerCase{"a_rename_between_other_changes",
                    {{FILE_ACTION_MODIFIED, 5},
                     {kOld, 6},
                     {kNew, 6},
                     {FILE_ACTION_REMOVED, 6}},
                    {0, 6, 6, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

// The type of an entry by its attributes and reparse tag, with the tags'
// documented values: links and junctions are links, the other reparse
// points are what they stand for.
struct TypeCase {
  const char* name;
  DWORD attributes;
  DWORD tag;
  FSEventStreamEventFlags want;
};

class EntryType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(EntryType, ByAttributesAndTag) {
  EXPECT_EQ(type_bit_of_attributes(GetParam().attributes, GetParam().tag),
            GetParam().want);
}

constexpr DWORD kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
constexpr FSEventStreamEventFlags kLink = kFSEventStreamEventFlagItemIsSymlink;

// The wanted links have the bit 0x20000000 in their tags, which Windows sets where a reparse point
// stands for another named entry: 0xA000000C has it, 0x9000601A does not. A link to a directory is
// a link, not a directory. A reparse point whose tag is given as 0 is expected as a link too.
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryType,
    ::testing::Values(
        TypeCase{"file", FILE_ATTRIBUTE_ARCHIVE, 0, kFile},
        TypeCase{"directory", FILE_ATTRIBUTE_DIRECTORY, 0, kDir},
        TypeCase{"symlink_to_file", kReparse | FILE_ATTRIBUTE_ARCHIVE,
                 0xA000000C, kLink},
        TypeCase{"symlink_to_directory", kReparse | FILE_ATTRIBUTE_DIRECTORY,
                 0xA000000C, kLink},
        TypeCase{"junction", kReparse | FILE_ATTRIBUTE_DIRECTORY, 0xA0000003,
                 kLink},
        TypeCase{"wsl_symlink", kReparse, 0xA000001D, kLink},
        TypeCase{"onedrive_directory", kReparse | FILE_ATTRIBUTE_DIRECTORY,
                 0x9000601A, kDir},
        TypeCase{"onedrive_file", kReparse | FILE_ATTRIBUTE_ARCHIVE, 0x9000001A,
                 kFile},
        TypeCase{"deduplicated_file", kReparse, 0x80000013, kFile},
        TypeCase{"app_alias", kReparse, 0x8000001B, kFile},
        TypeCase{"tag_not_known", kReparse | FILE_ATTRIBUTE_DIRECTORY, 0,
                 kLink}),
    [](const auto& p) { return std::string(p.param.name); });

// A modification told by the entry's extended record after the last one.
struct ModifyCase {
  const char* name;
  bool known;
  EntryState before;
  EntryState now;
  FSEventStreamEventFlags want;
};

class Modification : public ::testing::TestWithParam<ModifyCase> {};

TEST_P(Modification, IsAWriteOrMetadata) {
  const ModifyCase& c = GetParam();
  // A null pointer stands for no earlier record; without one to compare with, a modification is
  // expected to count as a write.
  EXPECT_EQ(modification_flag(c.known ? &c.before : nullptr, c.now), c.want);
}

constexpr FSEventStreamEventFlags kMeta =
    kFSEventStreamEventFlagItemInodeMetaMod;

// A different write time or size makes a write; a change in the other values alone is metadata.
// The truncated file keeps its write time of 100 but goes from size 5 to 0, which is enough. A
// write time set back from 100 to 50 counts as well, so the comparison is for a difference and not
// for a later time.
INSTANTIATE_TEST_SUITE_P(Records, Modification,
                         ::testing::Values(ModifyCase{"write_grows",
                                                      true,
                                                      {100, 100, 5, 0x20},
                                                      {200, 200, 9, 0x20},
                                                      kModified},
                                           ModifyCase{"write_same_size",
                                                      true,
                                                      {100, 100, 5, 0x20},
                                                      {200, 200, 5, 0x20},
                                                      kModified},
                                           ModifyCase{"truncated",
                                                      true,
                                                      {100, 100, 5, 0x20},
                                                      {100, 200, 0, 0x20},
                                                      kModified},
                                           ModifyCase{"read_only_set",
                                                      true,
                                                      {100, 100, 5, 0x20},
                                                      {100, 200, 5, 0x21},
                                                      kMeta},
                                           ModifyCase{"security_changed",
                                                      true,
                                                      {100, 100, 5, 0x20},
                                                      {100, 300, 5, 0x20},
                                                      kMeta},
                                           ModifyCase{"times_set_back",
                                                      true,
                                                      {100, 100, 5, 0x20},
                                                      {50, 300, 5, 0x20},
                                                      kModified},
                                           ModifyCase{"nothing_earlier",
                                                      false,
                                                      {},
                                                      {100, 200, 5, 0x21},
                                                      kModified}),
                         [](const auto& p) {
                           return std::string(p.param.name);
                         });

// A network share takes no read larger than 64 KiB.
TEST(ReadBuffer, IsLimitedOnNetworkShares) {
  EXPECT_TRUE(is_remote_path(L"\\\\?\\UNC\\server\\share\\w"));
  EXPECT_TRUE(is_remote_path(L"\\\\server\\share\\w"));
  TempDir dir;
  std::wstring wide;
  ASSERT_TRUE(to_wide(dir.text(), wide));
  // The long form of a local path also begins with two backslashes, so that alone must not make a
  // path remote.
  EXPECT_FALSE(is_remote_path(long_form(wide)));
  DirWatch watch([](DWORD, std::size_t, const std::vector<ChangeRecord>&) {});
  // Opening gives 0 on success. The test never runs this thread's loop, so the empty callback has
  // nothing to do. On a local directory the buffer keeps the full 1 MiB that was asked for.
  ASSERT_EQ(watch.open(CFRunLoopGetCurrent(), long_form(wide), true,
                       FILE_NOTIFY_CHANGE_FILE_NAME, 1024 * 1024),
            0u);
  EXPECT_EQ(watch.buffer_bytes(), 1024u * 1024u);
  watch.close();
}

// ----- the walk for snapshots, over a real temporary tree -----

// The walk's entry types; EntryType names a test of the stream above.
using WalkType = ::treewatch::EntryType;

// Gives the walk as a map, so that tests do not depend on the order of the listing. A path listed
// twice would vanish in the map unnoticed, so the result of each insertion is checked.
std::map<std::string, EntryStat> walked(const std::string& root,
                                        const IgnoreMatcher* matcher) {
  EntryList list;
  const std::string why = walk_entries(root, matcher, list);
  // An expectation and not an assertion, because a fatal GoogleTest assertion returns without a
  // value and so cannot stand in a function that returns one.
  EXPECT_EQ(why, "");
  std::map<std::string, EntryStat> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_TRUE(out.emplace(std::string(list.path(i)), list.stat(i)).second)
        << "twice: " << list.path(i);
  }
  return out;
}

// A FILETIME counts steps of 100 ns from 1601 in two 32-bit halves. The subtraction moves the zero
// point to 1970 and the factor turns steps into nanoseconds, so one step after the start of 1970
// gives 100.
std::int64_t unix_ns_of(const FILETIME& t) {
  ULARGE_INTEGER ticks;
  ticks.LowPart = t.dwLowDateTime;
  ticks.HighPart = t.dwHighDateTime;
  return (static_cast<std::int64_t>(ticks.QuadPart) - 116444736000000000) * 100;
}

TEST(EntryWalk, EveryEntryOnceWithWhatTheSystemSaysOfIt) {
  TempDir dir;
  std::map<std::string, WalkType> want;
  // Makes 12 x 5 = 60 entries: a directory, its sub and three files each time. The wanted paths
  // are relative to the root and use forward slashes, on Windows too.
  for (int d = 0; d < 12; ++d) {
    std::string top = "d";
    top += std::to_string(d);
    fs::create_directories(dir / top / "sub");
    want[top] = WalkType::Dir;
    want[top + "/sub"] = WalkType::Dir;
    for (int f = 0; f < 3; ++f) {
      std::string file = top;
      file += "/sub/f";
      file += std::to_string(f);
      // File f0 is empty, f1 has one byte and f2 two, so the size checked below tells f2 from its
      // neighbours.
      write_file(dir / file, std::string(static_cast<std::size_t>(f), 'x'));
      want[file] = WalkType::File;
    }
  }
  // A UTF-8 name, given to the system as UTF-16.
  write_file(dir.path() / fs::path(std::u8string(u8"caf\u00E9")), "abc");
  want["caf\xC3\xA9"] = WalkType::File;

  const std::map<std::string, EntryStat> got = walked(dir.text(), nullptr);
  std::map<std::string, WalkType> types;
  for (const auto& [path, stat] : got) types[path] = stat.type;
  // Comparing whole maps catches entries that should not be there as well as missing ones.
  EXPECT_EQ(types, want);

  // What the file's own handle says of it, the file id among it.
  const fs::path file = dir / "d3" / "sub" / "f2";
  UniqueWinHandle handle = own_file(CreateFileW(
      file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
      nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(handle.get(), &info));
  const EntryStat& f2 = got.at("d3/sub/f2");
  // The system gives the file id in two 32-bit halves; the high one is widened before the shift,
  // which would otherwise push it out of its type. The check against 0 below rules out that both
  // sides agree merely because no id was given.
  EXPECT_EQ(f2.inode,
            (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
  EXPECT_NE(f2.inode, 0u);
  EXPECT_EQ(f2.size, 2u);
  EXPECT_EQ(f2.mtime_ns, unix_ns_of(info.ftLastWriteTime));
  // The first query has no change time, so it is asked for separately. It is the time of the last
  // change to contents or metadata, which the walk gives as ctime_ns.
  FILE_BASIC_INFO basic{};
  ASSERT_TRUE(GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic,
                                           sizeof basic));
  EXPECT_EQ(f2.ctime_ns,
            (basic.ChangeTime.QuadPart - 116444736000000000) * 100);
  EXPECT_NE(f2.ctime_ns, 0);
  // The walk is expected to leave the birth time at 0 here, although the file has a creation time.
  EXPECT_EQ(f2.birth_ns, 0);
  EXPECT_NE(got.at("d3/sub/f1").inode, f2.inode);
}

TEST(EntryWalk, IgnoredDirectoriesAreNeitherListedNorWalked) {
  TempDir dir;
  fs::create_directories(dir / "node_modules" / "x");
  fs::create_directories(dir / "src" / "node_modules");
  write_file(dir / "src" / "a.js", "1");
  write_file(dir / "src" / "node_modules" / "b.js", "2");
  IgnoreMatcher matcher;
  // An empty text means the pattern compiled. It has to match the directory at the top and the one
  // below src.
  ASSERT_EQ(IgnoreMatcher::compile({"**/node_modules/"}, matcher), "");
  std::map<std::string, WalkType> types;
  // The trailing backslash checks that the paths still come out relative, without a separator in
  // front. That x and b.js are missing shows that the ignored directories were not entered.
  for (const auto& [path, stat] : walked(dir.text() + "\\", &matcher)) {
    types[path] = stat.type;
  }
  EXPECT_EQ(types, (std::map<std::string, WalkType>{
                       {"src", WalkType::Dir}, {"src/a.js", WalkType::File}}));
}

TEST(EntryWalk, AMissingRootIsRefused) {
  TempDir dir;
  EntryList list;
  const std::string missing = dir.at("missing");
  const std::string why = walk_entries(missing, nullptr, list);
  // rfind with position 0 tests for a beginning. What follows the colon is left open, and printed
  // if the check fails.
  EXPECT_EQ(why.rfind("cannot read the directory " + missing + ": ", 0), 0u)
      << why;
  EXPECT_EQ(list.size(), 0u);
}

}  // namespace
}  // namespace treewatch
