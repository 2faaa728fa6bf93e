// The stream object that our layers share, over a scripted backend: what it
// promises every backend (when start and stop are called, what a failed
// start reports) and every callback (ids, paths, flags, trackers, a stop
// from inside the callback).
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/stream.h"
#include "platform/fsevents.h"
#include "platform/unique_handle.h"

namespace treewatch {
namespace {

// What the backend is told, in order, so that a test can see a stop that
// came twice or came for a start that failed.
struct BackendLog {
  std::vector<std::string> calls;
  bool destroyed = false;
};

class ScriptedBackend final : public StreamBackend {
 public:
  enum class Start { Succeed, Refuse, Throw };

  ScriptedBackend(BackendLog& log, Start how) : log_(log), how_(how) {}
  ~ScriptedBackend() override { log_.destroyed = true; }

  std::string start(CFRunLoopRef loop) override {
    log_.calls.push_back(loop != nullptr ? "start" : "start without loop");
    switch (how_) {
      case Start::Succeed:
        return {};
      case Start::Refuse:
        return "cannot watch /w: refused";
      case Start::Throw:
        throw std::runtime_error("out of handles");
    }
    return {};
  }
  void stop() noexcept override { log_.calls.push_back("stop"); }

  void set_start(Start how) { how_ = how; }

 private:
  BackendLog& log_;
  Start how_;
};

// What the callback saw, record by record.
struct Seen {
  std::string path;
  FSEventStreamEventFlags flags;
  FSEventStreamEventId id;
  std::uint64_t tracker;
};

struct CallbackState {
  std::vector<Seen> seen;
  bool stop_inside = false;
  int retained = 0;
  int released = 0;
  BackendLog* log = nullptr;
  bool backend_gone_at_release = false;
};

void record_callback(ConstFSEventStreamRef stream, void* info,
                     std::size_t count, void* paths,
                     const FSEventStreamEventFlags flags[],
                     const FSEventStreamEventId ids[]) {
  auto& state = *static_cast<CallbackState*>(info);
  char** names = static_cast<char**>(paths);
  for (std::size_t i = 0; i < count; ++i) {
    state.seen.push_back(
        {names[i], flags[i], ids[i], stream_record_tracker(stream, i)});
  }
  // One past the end has no tracker.
  EXPECT_EQ(stream_record_tracker(stream, count), 0U);
  if (state.stop_inside) {
    FSEventStreamStop(const_cast<FSEventStreamRef>(stream));
  }
}

const void* retain_state(const void* info) {
  ++static_cast<CallbackState*>(const_cast<void*>(info))->retained;
  return info;
}

void release_state(const void* info) {
  auto& state = *static_cast<CallbackState*>(const_cast<void*>(info));
  ++state.released;
  state.backend_gone_at_release = state.log != nullptr && state.log->destroyed;
}

struct StreamReleaser {
  void operator()(FSEventStreamRef stream) const noexcept {
    FSEventStreamRelease(stream);
  }
};
using OwnedStream = std::unique_ptr<FSEventStreamObject, StreamReleaser>;

// A stream of path "/w" whose backend is the scripted one.
OwnedStream make_stream(CallbackState& state, BackendLog& log,
                        ScriptedBackend::Start how) {
  state.log = &log;
  UniqueCF<CFMutableArrayRef> paths(
      CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  UniqueCF<CFStringRef> path(
      CFStringCreateWithCString(nullptr, "/w", kCFStringEncodingUTF8));
  CFArrayAppendValue(paths.get(), path.get());
  FSEventStreamContext context{0, &state, &retain_state, &release_state,
                               nullptr};
  OwnedStream stream(FSEventStreamCreate(
      nullptr, &record_callback, &context, paths.get(),
      kFSEventStreamEventIdSinceNow, 0, kFSEventStreamCreateFlagFileEvents));
  if (stream) stream->backend = std::make_unique<ScriptedBackend>(log, how);
  return stream;
}

RecordBatch batch_of(std::vector<std::pair<std::string, std::uint64_t>> rows) {
  RecordBatch batch;
  for (const auto& [path, tracker] : rows) {
    const std::size_t i =
        batch.add(path, kFSEventStreamEventFlagItemRenamed |
                            kFSEventStreamEventFlagItemIsFile);
    batch.set_tracker(i, tracker);
  }
  return batch;
}

struct FailedStartCase {
  const char* name;
  bool scheduled;
  ScriptedBackend::Start how;
  std::string failure;
  std::vector<std::string> calls;
};

void PrintTo(const FailedStartCase& c, std::ostream* os) { *os << c.name; }

class FailedStart : public ::testing::TestWithParam<FailedStartCase> {};

// A start that fails says why, leaves the stream stopped (nothing is
// delivered, and the backend is never told to stop what it did not start),
// and a later start may still succeed.
TEST_P(FailedStart, SaysWhyAndLeavesTheStreamStopped) {
  const FailedStartCase& c = GetParam();
  CallbackState state;
  BackendLog log;
  OwnedStream stream = make_stream(state, log, c.how);
  ASSERT_TRUE(stream);
  if (c.scheduled) {
    stream_schedule(stream.get(), CFRunLoopGetCurrent());
  }
  EXPECT_FALSE(FSEventStreamStart(stream.get()));
  EXPECT_EQ(stream_start_failure(), c.failure);
  RecordBatch batch = batch_of({{"/w/a", 0}});
  EXPECT_FALSE(stream->deliver(batch));
  EXPECT_TRUE(state.seen.empty());
  FSEventStreamStop(stream.get());
  EXPECT_EQ(log.calls, c.calls);

  stream_schedule(stream.get(), CFRunLoopGetCurrent());
  static_cast<ScriptedBackend&>(*stream->backend)
      .set_start(ScriptedBackend::Start::Succeed);
  EXPECT_TRUE(FSEventStreamStart(stream.get()));
  EXPECT_EQ(stream_start_failure(), "");
  EXPECT_TRUE(stream->deliver(batch));
  EXPECT_EQ(state.seen.size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, FailedStart,
    ::testing::Values(
        FailedStartCase{"not_scheduled",
                        false,
                        ScriptedBackend::Start::Succeed,
                        "the stream is not scheduled on a run loop",
                        {}},
        FailedStartCase{"backend_refuses",
                        true,
                        ScriptedBackend::Start::Refuse,
                        "cannot watch /w: refused",
                        {"start"}},
        FailedStartCase{"backend_throws",
                        true,
                        ScriptedBackend::Start::Throw,
                        "out of handles",
                        {"start"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Each record reaches the callback with its path, flags and tracker, and
// ids rise across the streams of the process, as FSEvents ids do.
TEST(StreamObject, DeliversRecordsWithRisingIdsAcrossStreams) {
  CallbackState state_a;
  CallbackState state_b;
  BackendLog log_a;
  BackendLog log_b;
  OwnedStream a = make_stream(state_a, log_a, ScriptedBackend::Start::Succeed);
  OwnedStream b = make_stream(state_b, log_b, ScriptedBackend::Start::Succeed);
  for (FSEventStreamRef s : {a.get(), b.get()}) {
    stream_schedule(s, CFRunLoopGetCurrent());
    ASSERT_TRUE(FSEventStreamStart(s)) << stream_start_failure();
  }
  RecordBatch first = batch_of({{"/w/old", 7}, {"/w/new", 7}});
  RecordBatch second = batch_of({{"/w/x", 0}});
  RecordBatch third = batch_of({{"/w/y", 9}});
  EXPECT_TRUE(a->deliver(first));
  EXPECT_TRUE(b->deliver(second));
  EXPECT_TRUE(a->deliver(third));

  ASSERT_EQ(state_a.seen.size(), 3U);
  ASSERT_EQ(state_b.seen.size(), 1U);
  EXPECT_EQ(state_a.seen[0].path, "/w/old");
  EXPECT_EQ(state_a.seen[1].path, "/w/new");
  EXPECT_EQ(state_a.seen[2].path, "/w/y");
  EXPECT_EQ(state_b.seen[0].path, "/w/x");
  const FSEventStreamEventFlags want =
      kFSEventStreamEventFlagItemRenamed | kFSEventStreamEventFlagItemIsFile;
  for (const Seen& s : state_a.seen) EXPECT_EQ(s.flags, want) << s.path;
  EXPECT_EQ(state_a.seen[0].tracker, 7U);
  EXPECT_EQ(state_a.seen[1].tracker, 7U);
  EXPECT_EQ(state_a.seen[2].tracker, 9U);
  EXPECT_EQ(state_b.seen[0].tracker, 0U);
  EXPECT_EQ(state_a.seen[1].id, state_a.seen[0].id + 1);
  EXPECT_GT(state_b.seen[0].id, state_a.seen[1].id);
  EXPECT_GT(state_a.seen[2].id, state_b.seen[0].id);
  // Outside the callback no record is being delivered.
  EXPECT_EQ(stream_record_tracker(a.get(), 0), 0U);
}

// A stop from inside the callback ends the delivery (deliver says so, for
// the backend to read no further) and reaches the backend once, whatever
// stops, invalidations and the release add; the backend goes before the
// context is released, so nothing it holds can call into a freed context.
TEST(StreamObject, StopInsideTheCallbackReachesTheBackendOnce) {
  CallbackState state;
  BackendLog log;
  {
    OwnedStream stream =
        make_stream(state, log, ScriptedBackend::Start::Succeed);
    EXPECT_EQ(state.retained, 1);
    stream_schedule(stream.get(), CFRunLoopGetCurrent());
    ASSERT_TRUE(FSEventStreamStart(stream.get()));
    // A second start of a started stream changes nothing.
    EXPECT_TRUE(FSEventStreamStart(stream.get()));
    state.stop_inside = true;
    RecordBatch batch = batch_of({{"/w/a", 0}});
    EXPECT_FALSE(stream->deliver(batch));
    EXPECT_EQ(state.seen.size(), 1U);
    FSEventStreamStop(stream.get());
    FSEventStreamInvalidate(stream.get());
    EXPECT_EQ(state.released, 0);
  }
  EXPECT_EQ(log.calls, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(state.released, 1);
  EXPECT_TRUE(state.backend_gone_at_release);
}

}  // namespace
}  // namespace treewatch
