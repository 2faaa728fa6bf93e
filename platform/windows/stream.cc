// The stream's backend over ReadDirectoryChangesW: its reader keeps one
// overlapped read pending per directory handle, and the run loop hands each
// completion back to it.
#include "platform/common/stream.h"

#include <memory>
#include <string>

#include "platform/fsevents.h"
#include "platform/windows/rdcw_reader.h"
#include "platform/windows/stream_internal.h"

namespace {

class RdcwStream final : public treewatch::StreamBackend {
 public:
  explicit RdcwStream(FSEventStreamObject& s) : stream(s) {}

  std::string start(CFRunLoopRef loop) override {
    reader.reset();
    auto opened = std::make_unique<treewatch::RdcwReader>(
        stream.paths, [this](treewatch::RecordBatch& batch) {
          return stream.deliver(batch);
        });
    std::string unwatchable = opened->start(loop);
    if (!unwatchable.empty()) return unwatchable;
    reader = std::move(opened);
    return {};
  }

  // The handles close now: an open directory handle keeps others from
  // renaming the directories above it.
  void stop() noexcept override {
    if (reader) reader->stop();
  }

  FSEventStreamObject& stream;
  std::unique_ptr<treewatch::RdcwReader> reader;
};

}  // namespace

namespace treewatch {

std::unique_ptr<StreamBackend> make_stream_backend(
    FSEventStreamObject& stream) {
  return std::make_unique<RdcwStream>(stream);
}

// The callback filters: one handle watches each whole tree here, so a
// directory left out would save nothing.
void stream_set_ignore(FSEventStreamRef /*stream*/,
                       std::shared_ptr<const IgnoreMatcher> /*matcher*/) {}

// Network drives are read as the system reports them; nothing is polled.
void stream_set_polling(FSEventStreamRef /*stream*/,
                        const PollSettings& /*settings*/) {}

std::size_t stream_handle_count(ConstFSEventStreamRef stream) noexcept {
  if (stream == nullptr) return 0;
  const auto& backend = static_cast<const RdcwStream&>(*stream->backend);
  return backend.reader ? backend.reader->handle_count() : 0;
}

}  // namespace treewatch
