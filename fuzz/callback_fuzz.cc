// The stream callback fed random batches of paths and flag words through a
// StreamContext with a random recursion map and a counting handler. It must
// not crash, must give each record between 0 and 12 events that carry the
// record's path, none for a record marked history-done, and none after the
// handler has failed once.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "event/event_fn.h"
#include "watcher/path_components.h"
#include "watcher/stream_callback.h"

namespace {

using treewatch::Event;
using treewatch::EventHandler;
using treewatch::PathKey;
using treewatch::Result;
using treewatch::SharedEventFn;
using treewatch::StreamContext;
using treewatch::WatchError;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "callback_fuzz: %s %.*s\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Counts what it is given; throws on the call numbered throw_at (counting
// from 1), which poisons the handler for good.
class CountingFn final : public treewatch::EventFn {
 public:
  explicit CountingFn(std::size_t throw_at) : throw_at_(throw_at) {}
  void handle(Result<Event, WatchError> result) override {
    ++calls;
    if (!result.has_value()) fail("the callback passed a watcher error");
    if (calls == throw_at_) throw std::runtime_error("handler gives up");
    paths.push_back(result.value().paths().size() == 1
                        ? result.value().paths()[0]
                        : std::string("<not one path>"));
  }

  std::size_t calls = 0;
  std::vector<std::string> paths;  // of the events taken, in order

 private:
  std::size_t throw_at_;
};

// Paths from a small alphabet, so that roots and records meet often; now and
// then raw bytes.
std::string make_path(FuzzedDataProvider& in) {
  constexpr std::string_view kPieces[] = {"/",  "w",  "a",  "b",    ".",
                                          "..", "//", "wx", "\xff", "c"};
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    return in.ConsumeRandomLengthString(24);
  }
  std::string path;
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < n; ++i) {
    path += kPieces[in.ConsumeIntegralInRange<std::size_t>(
        0, std::size(kPieces) - 1)];
    if (in.ConsumeBool()) path += '/';
  }
  return path;
}

// Mostly words of the defined bits; sometimes any 32-bit word.
FSEventStreamEventFlags make_flags(FuzzedDataProvider& in) {
  const auto word = in.ConsumeIntegral<std::uint32_t>();
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return word;
  return word & treewatch::kKnownEventFlags;
}

std::size_t event_bits(FSEventStreamEventFlags flags) {
  std::size_t n = 0;
  for (const treewatch::FlagRule& rule : treewatch::kFlagRules) {
    if ((flags & rule.bit) != 0) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t throw_at = in.ConsumeIntegralInRange<std::size_t>(0, 40);
  auto fn = std::make_unique<CountingFn>(throw_at);
  CountingFn& counter = *fn;
  StreamContext context{std::make_shared<SharedEventFn>(std::move(fn)), {}};
  const std::size_t roots = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  for (std::size_t i = 0; i < roots; ++i) {
    context.recursion_map.emplace(PathKey(make_path(in)), in.ConsumeBool());
  }

  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 16);
  std::vector<std::string> paths;
  std::vector<FSEventStreamEventFlags> flags;
  for (std::size_t i = 0; i < count; ++i) {
    // A C string ends at its first NUL, so the record's path does too.
    std::string path = make_path(in);
    paths.push_back(path.substr(0, path.find('\0')));
    flags.push_back(make_flags(in));
  }

  // One record at a time first, so that every event belongs to a known
  // record; then the whole batch in one call, which must give the same.
  std::vector<std::size_t> per_record;
  const std::vector<FSEventStreamEventId> ids(count + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const bool poisoned_before = context.handler->poisoned;
    const std::size_t calls_before = counter.calls;
    const std::size_t taken_before = counter.paths.size();
    const char* one_path = paths[i].c_str();
    treewatch::callback(nullptr, &context, 1, &one_path, &flags[i], ids.data());
    const std::size_t calls = counter.calls - calls_before;
    if (calls > 12) fail("more than 12 events for one record", paths[i]);
    if (poisoned_before && calls != 0) fail("a poisoned handler was called");
    if ((flags[i] & kFSEventStreamEventFlagHistoryDone) != 0 && calls != 0) {
      fail("a history-done record gave events", paths[i]);
    }
    if ((flags[i] & ~treewatch::kKnownEventFlags) != 0 && calls != 0) {
      fail("an undecodable word gave events", paths[i]);
    }
    if (!treewatch::admitted(context.recursion_map, paths[i]) && calls != 0) {
      fail("a record outside every root gave events", paths[i]);
    }
    if (!poisoned_before && calls > event_bits(flags[i])) {
      fail("more events than event bits", paths[i]);
    }
    for (std::size_t k = taken_before; k < counter.paths.size(); ++k) {
      if (counter.paths[k] != paths[i]) fail("event with a foreign path");
    }
    per_record.push_back(calls);
  }

  if (count == 0 || context.handler->poisoned) {
    // A poisoned handler takes nothing more; the batch must not reach it.
    const std::size_t before = counter.calls;
    std::vector<const char*> raw;
    for (const std::string& p : paths) raw.push_back(p.c_str());
    treewatch::callback(nullptr, &context, count, raw.data(), flags.data(),
                        ids.data());
    if (counter.calls != before) fail("events after the handler failed");
    return 0;
  }
  const std::size_t taken_before = counter.paths.size();
  std::vector<const char*> raw;
  for (const std::string& p : paths) raw.push_back(p.c_str());
  treewatch::callback(nullptr, &context, count, raw.data(), flags.data(),
                      ids.data());
  // Without a failure in between, the batch gives exactly what the records
  // gave one by one, in record order.
  if (!context.handler->poisoned) {
    std::size_t at = taken_before;
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t k = 0; k < per_record[i]; ++k, ++at) {
        if (at >= counter.paths.size() || counter.paths[at] != paths[i]) {
          fail("the batch differs from its records", paths[i]);
        }
      }
    }
    if (at != counter.paths.size()) fail("the batch gave extra events");
  }
  return 0;
}
