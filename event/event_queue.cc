#include "event/event_queue.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace treewatch {
namespace {

// Large enough that a block's own bookkeeping is nothing beside it, small
// enough that a queue of a few events holds little.
constexpr std::size_t kBlockBytes = std::size_t{64} * 1024;

// The first byte of a record: the event's kind as its place in kKinds, or
// kFailure for a failure; whether the event has an attribute record; and
// whether it has exactly one path, so that the count is left out.
constexpr std::uint8_t kKindMask = 0x3F;
constexpr std::uint8_t kFailure = 0x3F;
constexpr std::uint8_t kHasAttrs = 0x40;
constexpr std::uint8_t kOnePath = 0x80;

// Which attributes follow, in this order.
enum AttrBit : std::uint8_t {
  kTracker = 0x01,
  kFlag = 0x02,
  kInfo = 0x04,
  kSource = 0x08,
  kPid = 0x10,
};

template <class E>
constexpr std::uint8_t raw(E e) {
  return static_cast<std::uint8_t>(e);
}

constexpr EventKind access(AccessAction a) { return EventKind::access(a); }
constexpr EventKind modify(ModifyAspect m) { return EventKind::modify(m); }

// Every complete kind of the model, each once.
constexpr EventKind kKinds[] = {
    EventKind::any(),
    EventKind::other(),
    access(AccessAction::any()),
    access(AccessAction::read()),
    access(AccessAction::other()),
    access(AccessAction::open(AccessPurpose::Any)),
    access(AccessAction::open(AccessPurpose::Execute)),
    access(AccessAction::open(AccessPurpose::Read)),
    access(AccessAction::open(AccessPurpose::Write)),
    access(AccessAction::open(AccessPurpose::Other)),
    access(AccessAction::close(AccessPurpose::Any)),
    access(AccessAction::close(AccessPurpose::Execute)),
    access(AccessAction::close(AccessPurpose::Read)),
    access(AccessAction::close(AccessPurpose::Write)),
    access(AccessAction::close(AccessPurpose::Other)),
    EventKind::create(CreateTarget::Any),
    EventKind::create(CreateTarget::File),
    EventKind::create(CreateTarget::Folder),
    EventKind::create(CreateTarget::Other),
    EventKind::remove(RemoveTarget::Any),
    EventKind::remove(RemoveTarget::File),
    EventKind::remove(RemoveTarget::Folder),
    EventKind::remove(RemoveTarget::Other),
    modify(ModifyAspect::any()),
    modify(ModifyAspect::other()),
    modify(ModifyAspect::data(DataAspect::Any)),
    modify(ModifyAspect::data(DataAspect::Size)),
    modify(ModifyAspect::data(DataAspect::Content)),
    modify(ModifyAspect::data(DataAspect::Other)),
    modify(ModifyAspect::metadata(MetadataAspect::Any)),
    modify(ModifyAspect::metadata(MetadataAspect::AccessTime)),
    modify(ModifyAspect::metadata(MetadataAspect::WriteTime)),
    modify(ModifyAspect::metadata(MetadataAspect::Permissions)),
    modify(ModifyAspect::metadata(MetadataAspect::Ownership)),
    modify(ModifyAspect::metadata(MetadataAspect::Extended)),
    modify(ModifyAspect::metadata(MetadataAspect::Other)),
    modify(ModifyAspect::rename(RenameSide::Any)),
    modify(ModifyAspect::rename(RenameSide::To)),
    modify(ModifyAspect::rename(RenameSide::From)),
    modify(ModifyAspect::rename(RenameSide::Both)),
    modify(ModifyAspect::rename(RenameSide::Other)),
};
static_assert(std::size(kKinds) == 41 && std::size(kKinds) < kFailure);

std::uint8_t kind_index(const EventKind& kind) {
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    if (kKinds[i] == kind) return static_cast<std::uint8_t>(i);
  }
  return 0;
}

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void byte(std::uint8_t b) { out_.push_back(b); }
  // Seven bits a byte, the lowest first; a set top bit says more follow.
  void number(std::uint64_t n) {
    while (n >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(n | 0x80));
      n >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(n));
  }
  void text(std::string_view s) {
    number(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  // The path as the lengths of the start and the end it shares with the
  // one before, and the bytes between them.
  void path(std::string_view p, std::string& before) {
    const auto head = static_cast<std::size_t>(
        std::mismatch(p.begin(), p.end(), before.begin(), before.end()).first -
        p.begin());
    const std::size_t room = std::min(p.size(), before.size()) - head;
    const auto tail = static_cast<std::size_t>(
        std::mismatch(p.rbegin(),
                      p.rbegin() + static_cast<std::ptrdiff_t>(room),
                      before.rbegin())
            .first -
        p.rbegin());
    number(head);
    number(tail);
    text(p.substr(head, p.size() - head - tail));
    before.assign(p);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads what Writer wrote; the records are the queue's own, so their form
// is not checked again.
class Reader {
 public:
  explicit Reader(const std::uint8_t* at) : at_(at) {}

  std::uint8_t byte() { return *at_++; }
  std::uint64_t number() {
    std::uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t b = *at_++;
      n |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return n;
    }
  }
  std::string_view text() {
    const auto size = static_cast<std::size_t>(number());
    std::string_view s(reinterpret_cast<const char*>(at_), size);
    at_ += size;
    return s;
  }
  std::string path(std::string& before) {
    const auto head = static_cast<std::size_t>(number());
    const auto tail = static_cast<std::size_t>(number());
    const std::string_view middle = text();
    std::string p;
    p.reserve(head + middle.size() + tail);
    p.append(before, 0, head).append(middle);
    p.append(before, before.size() - tail, tail);
    before = p;
    return p;
  }
  [[nodiscard]] const std::uint8_t* position() const { return at_; }

 private:
  const std::uint8_t* at_;
};

void write_attrs(Writer& w, const EventAttrs& attrs) {
  std::uint8_t present = 0;
  if (attrs.tracker) present |= kTracker;
  if (attrs.flag) present |= kFlag;
  if (attrs.info) present |= kInfo;
  if (attrs.source) present |= kSource;
  if (attrs.pid) present |= kPid;
  w.byte(present);
  if (attrs.tracker) w.number(*attrs.tracker);
  if (attrs.flag) w.byte(raw(*attrs.flag));
  if (attrs.info) w.text(*attrs.info);
  if (attrs.source) w.text(*attrs.source);
  if (attrs.pid) w.number(*attrs.pid);
}

// Sets the attributes on the event in the order of the fields, so that an
// attribute record exists exactly when the queued event had one.
void read_attrs(Reader& r, Event& event) {
  const std::uint8_t present = r.byte();
  if ((present & kTracker) != 0) event.set_tracker(r.number());
  if ((present & kFlag) != 0) {
    static_cast<void>(r.byte());
    event.mark_rescan();
  }
  if ((present & kInfo) != 0) event.set_info(r.text());
  if ((present & kSource) != 0) event.set_source(r.text());
  if ((present & kPid) != 0) {
    event.set_pid(static_cast<std::uint32_t>(r.number()));
  }
}

}  // namespace

EventQueue::EventQueue(std::size_t high_water_mark)
    : high_water_mark_(std::max<std::size_t>(high_water_mark, 1)) {}

void EventQueue::set_high_water_mark(std::size_t mark) noexcept {
  high_water_mark_ = std::max<std::size_t>(mark, 1);
}

void EventQueue::push(const Event& event) {
  if (count_ >= high_water_mark_) drop_backlog();
  record_.clear();
  Writer w(record_);
  const EventAttrs* attrs = event.attributes();
  const bool one_path = event.paths().size() == 1;
  w.byte(static_cast<std::uint8_t>(kind_index(event.kind()) |
                                   (attrs != nullptr ? kHasAttrs : 0) |
                                   (one_path ? kOnePath : 0)));
  if (attrs != nullptr) write_attrs(w, *attrs);
  if (!one_path) w.number(event.paths().size());
  for (const std::string& path : event.paths()) w.path(path, last_pushed_path_);
  append_record();
}

void EventQueue::push(const QueuedFailure& failure) {
  if (count_ >= high_water_mark_) drop_backlog();
  append_failure(failure);
}

void EventQueue::append_failure(const QueuedFailure& failure) {
  record_.clear();
  Writer w(record_);
  w.byte(kFailure);
  w.text(failure.message);
  append_record();
  ++failures_;
}

void EventQueue::append_record() {
  if (blocks_.empty() ||
      blocks_.back().bytes.capacity() - blocks_.back().bytes.size() <
          record_.size()) {
    Block block;
    block.bytes.reserve(std::max(kBlockBytes, record_.size()));
    blocks_.push_back(std::move(block));
  }
  std::vector<std::uint8_t>& bytes = blocks_.back().bytes;
  bytes.insert(bytes.end(), record_.begin(), record_.end());
  ++count_;
}

std::optional<QueuedItem> EventQueue::pop() {
  if (dropped_) {
    dropped_ = false;
    return QueuedItem(BacklogDropped{});
  }
  if (count_ == 0) return std::nullopt;
  Block& block = blocks_.front();
  Reader r(block.bytes.data() + block.read);
  const std::uint8_t head = r.byte();
  std::optional<QueuedItem> item;
  if ((head & kKindMask) == kFailure) {
    item.emplace(QueuedFailure{std::string(r.text())});
    --failures_;
  } else {
    Event event(kKinds[head & kKindMask]);
    if ((head & kHasAttrs) != 0) read_attrs(r, event);
    const std::uint64_t paths = (head & kOnePath) != 0 ? 1 : r.number();
    for (std::uint64_t i = 0; i < paths; ++i) {
      event.append_path(r.path(last_popped_path_));
    }
    item.emplace(std::move(event));
  }
  block.read = static_cast<std::size_t>(r.position() - block.bytes.data());
  --count_;
  if (block.read == block.bytes.size()) blocks_.pop_front();
  return item;
}

void EventQueue::drop_backlog() {
  std::vector<QueuedFailure> kept;
  kept.reserve(failures_);
  // Failures are rare, so the walk that finds them is too.
  while (failures_ > 0) {
    std::optional<QueuedItem> item = pop();
    if (!item) break;
    if (auto* failure = std::get_if<QueuedFailure>(&*item)) {
      kept.push_back(std::move(*failure));
    }
  }
  reset_storage();
  dropped_ = true;
  ++drops_;
  // Kept beyond the mark if need be: they are few, and each tells of
  // something that no rescan would find.
  for (const QueuedFailure& failure : kept) append_failure(failure);
}

void EventQueue::reset_storage() noexcept {
  blocks_.clear();
  count_ = 0;
  failures_ = 0;
  last_pushed_path_.clear();
  last_popped_path_.clear();
}

void EventQueue::clear() noexcept {
  reset_storage();
  dropped_ = false;
}

std::size_t EventQueue::bytes_held() const noexcept {
  std::size_t bytes = 0;
  for (const Block& block : blocks_) bytes += block.bytes.capacity();
  return bytes;
}

}  // namespace treewatch
