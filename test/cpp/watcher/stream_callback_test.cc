// The stream callback over hand-made batches: filtering, delivery, and the
// failures it contains.
#include "watcher/stream_callback.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test/cpp/watcher/event_text.h"
#include "test/cpp/watcher/stderr_capture.h"

namespace treewatch {
namespace {

// Records each event as "path: text". The call numbered fail_on (from 1)
// throws instead.
class RecordingFn : public EventFn {
 public:
  explicit RecordingFn(std::vector<std::string>* seen, int fail_on = 0)
      : seen_(seen), fail_on_(fail_on) {}

  void handle(Result<Event, WatchError> result) override {
    ++calls_;
    if (calls_ == fail_on_) throw std::runtime_error("handler broke");
    if (!result.has_value()) {
      seen_->emplace_back("error");
      return;
    }
    const Event& event = result.value();
    std::string line;
    for (const std::string& path : event.paths()) line += path + ": ";
    seen_->push_back(line + test::event_text(event));
  }

 private:
  std::vector<std::string>* seen_;
  int fail_on_;
  int calls_ = 0;
};

struct Record {
  const char* path;
  FSEventStreamEventFlags flags;
};

class CallbackTest : public ::testing::Test {
 protected:
  void make_context(const std::vector<std::pair<const char*, bool>>& roots,
                    int fail_on = 0) {
    handler_ = std::make_shared<SharedEventFn>(
        std::make_unique<RecordingFn>(&seen_, fail_on));
    context_ = std::make_unique<StreamContext>();
    context_->handler = handler_;
    for (const auto& [root, recursive] : roots) {
      context_->recursion_map.insert_or_assign(PathKey(root), recursive);
    }
  }

  void call(const std::vector<Record>& batch) {
    std::vector<const char*> paths;
    std::vector<FSEventStreamEventFlags> flags;
    std::vector<FSEventStreamEventId> ids;
    for (const Record& r : batch) {
      paths.push_back(r.path);
      flags.push_back(r.flags);
      ids.push_back(ids.size() + 1);
    }
    callback(nullptr, context_.get(), batch.size(),
             static_cast<void*>(paths.data()), flags.data(), ids.data());
  }

  std::vector<std::string> seen_;
  EventHandler handler_;
  std::unique_ptr<StreamContext> context_;
};

TEST_F(CallbackTest, AnEmptyBatchDeliversNothing) {
  make_context({{"/w", true}});
  test::StderrCapture err;
  callback(nullptr, context_.get(), 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(err.finish(), "");
  EXPECT_TRUE(seen_.empty());
}

TEST_F(CallbackTest, RecordsOutsideTheRootsAreDroppedAndTheRestKeepOrder) {
  make_context({{"/w", true}});
  test::StderrCapture err;
  call({{"/w/a", 0x00010100},
        {"/x/b", 0x00010100},
        {"/wx", 0x00010100},
        {"/w/s/c", 0x00011100}});
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(seen_, (std::vector<std::string>{
                       "/w/a: create/file",
                       "/w/s/c: create/file",
                       "/w/s/c: modify/data/content",
                   }));
}

// Where the system's stream cannot apply the ignore globs, the callback
// drops what they match: a path below an ignored directory too.
TEST_F(CallbackTest, IgnoredPathsAreDroppedWhenTheContextHoldsGlobs) {
  make_context({{"/w/", true}});
  auto matcher = std::make_shared<IgnoreMatcher>();
  ASSERT_EQ(IgnoreMatcher::compile({"**/node_modules", "out/"}, *matcher), "");
  context_->ignore = matcher;
  call({{"/w/node_modules", 0x00020100},
        {"/w/a/node_modules/b/c.js", 0x00010100},
        {"/w/out", 0x00010100},
        {"/w/out", 0x00020100},
        {"/w/out/x", 0x00010100},
        {"/w", 0x00020400},
        {"/w/src/a.js", 0x00010100}});
  EXPECT_EQ(seen_, (std::vector<std::string>{
                       "/w/out: create/file",
                       "/w: modify/metadata/any",
                       "/w/src/a.js: create/file",
                   }));
}

TEST_F(CallbackTest, APathUnderTwoRootsIsDeliveredOnce) {
  make_context({{"/w", true}, {"/w/a", true}});
  call({{"/w/a/f", 0x00010100}});
  EXPECT_EQ(seen_, std::vector<std::string>{"/w/a/f: create/file"});
}

TEST_F(CallbackTest, AFlatRootSkipsGrandchildren) {
  make_context({{"/w", false}});
  call({{"/w/a/b", 0x00010100}, {"/w/a", 0x00020100}, {"/w/", 0x00000400}});
  EXPECT_EQ(seen_, (std::vector<std::string>{"/w/a: create/folder",
                                             "/w/: modify/metadata/any"}));
}

TEST_F(CallbackTest, AnUndecodableWordIsReportedAndLaterRecordsStillGo) {
  make_context({{"/w", true}});
  test::StderrCapture err;
  call({{"/w/a", 0x00800000}, {"/w/b", 0x00010100}});
  EXPECT_EQ(err.finish(), "treewatch: Unable to decode StreamFlags: 8388608\n");
  EXPECT_EQ(seen_, std::vector<std::string>{"/w/b: create/file"});
}

TEST_F(CallbackTest, APathThatIsNotUtf8IsDeliveredWithItsBytes) {
  make_context({{"/w", true}});
  test::StderrCapture err;
  call({{"/w/\xff\xfe-name", 0x00010100}});
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(seen_, std::vector<std::string>{"/w/\xff\xfe-name: create/file"});
}

TEST_F(CallbackTest, EveryEventOfTheWordCarriesTheRecordPath) {
  make_context({{"/w", true}});
  call({{"/w/all", 0x0000FFE1}});
  ASSERT_EQ(seen_.size(), 12U);
  for (const std::string& line : seen_) {
    EXPECT_EQ(line.rfind("/w/all: ", 0), 0U) << line;
  }
}

TEST_F(CallbackTest, AFailedHandlerPoisonsEveryLaterDelivery) {
  make_context({{"/w", true}}, /*fail_on=*/1);
  test::StderrCapture err;
  // The first event of the first record breaks the handler; its second
  // event and the next record's event then find the mark.
  call({{"/w/a", 0x00011100}, {"/w/b", 0x00010100}});
  EXPECT_EQ(err.finish(),
            "treewatch: handler broke\n"
            "treewatch: lock not to be poisoned\n"
            "treewatch: lock not to be poisoned\n");
  EXPECT_TRUE(seen_.empty());
  {
    std::lock_guard lock(handler_->mutex);
    EXPECT_TRUE(handler_->poisoned);
  }

  // A new context made from the same handler, as after a stop and a run,
  // finds the mark too.
  auto next = std::make_unique<StreamContext>();
  next->handler = handler_;
  next->recursion_map.insert_or_assign(PathKey("/w"), true);
  context_ = std::move(next);
  test::StderrCapture again;
  call({{"/w/c", 0x00010100}});
  EXPECT_EQ(again.finish(), "treewatch: lock not to be poisoned\n");
  EXPECT_TRUE(seen_.empty());
}

TEST_F(CallbackTest, AHandlerThatFailsLaterKeepsWhatWentBefore) {
  make_context({{"/w", true}}, /*fail_on=*/2);
  test::StderrCapture err;
  call({{"/w/a", 0x00010100}, {"/w/b", 0x00010100}, {"/w/c", 0x00010100}});
  EXPECT_EQ(err.finish(),
            "treewatch: handler broke\n"
            "treewatch: lock not to be poisoned\n");
  EXPECT_EQ(seen_, std::vector<std::string>{"/w/a: create/file"});
}

}  // namespace
}  // namespace treewatch
