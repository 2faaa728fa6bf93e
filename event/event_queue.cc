#include "event/event_queue.h"

#include <algorithm>
#include <utility>

namespace treewatch {
namespace {

// Large enough that a block's own bookkeeping is nothing beside it, small
// enough that a queue of a few events holds little.
constexpr std::size_t kBlockBytes = std::size_t{64} * 1024;

enum class RecordType : std::uint8_t { Event = 0, Failure = 1 };

// The first byte of a record: its type in the low two bits, whether the
// event has an attribute record, and the kind's tag above them.
constexpr std::uint8_t kTypeMask = 0x03;
constexpr std::uint8_t kHasAttrs = 0x04;
constexpr int kTagShift = 3;
// The second byte: the sub-kind in the low three bits, its value above.
constexpr std::uint8_t kSubMask = 0x07;
constexpr int kModeShift = 3;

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

// A kind as its tag, its sub-kind and the sub-kind's own value; the second
// byte of a record holds the last two.
struct KindCode {
  std::uint8_t tag = 0;
  std::uint8_t sub = 0;
  std::uint8_t mode = 0;
};

std::uint8_t modify_mode(ModifyAspect aspect) {
  switch (aspect.kind()) {
    case ModifyAspect::Kind::Data:
      return raw(aspect.data_aspect());
    case ModifyAspect::Kind::Metadata:
      return raw(aspect.metadata_aspect());
    case ModifyAspect::Kind::Rename:
      return raw(aspect.rename_side());
    case ModifyAspect::Kind::Any:
    case ModifyAspect::Kind::Other:
      break;
  }
  return 0;
}

KindCode kind_code(const EventKind& kind) {
  KindCode code{raw(kind.tag()), 0, 0};
  switch (kind.tag()) {
    case EventKind::Tag::Access:
      code.sub = raw(kind.access_action().kind());
      code.mode = raw(kind.access_action().purpose());
      break;
    case EventKind::Tag::Create:
      code.sub = raw(kind.create_target());
      break;
    case EventKind::Tag::Modify:
      code.sub = raw(kind.modify_aspect().kind());
      code.mode = modify_mode(kind.modify_aspect());
      break;
    case EventKind::Tag::Remove:
      code.sub = raw(kind.remove_target());
      break;
    case EventKind::Tag::Any:
    case EventKind::Tag::Other:
      break;
  }
  return code;
}

AccessAction access_action(std::uint8_t sub, std::uint8_t mode) {
  const auto purpose = AccessPurpose{mode};
  switch (AccessAction::Kind{sub}) {
    case AccessAction::Kind::Read:
      return AccessAction::read();
    case AccessAction::Kind::Open:
      return AccessAction::open(purpose);
    case AccessAction::Kind::Close:
      return AccessAction::close(purpose);
    case AccessAction::Kind::Other:
      return AccessAction::other();
    case AccessAction::Kind::Any:
      break;
  }
  return AccessAction::any();
}

ModifyAspect modify_aspect(std::uint8_t sub, std::uint8_t mode) {
  switch (ModifyAspect::Kind{sub}) {
    case ModifyAspect::Kind::Data:
      return ModifyAspect::data(DataAspect{mode});
    case ModifyAspect::Kind::Metadata:
      return ModifyAspect::metadata(MetadataAspect{mode});
    case ModifyAspect::Kind::Rename:
      return ModifyAspect::rename(RenameSide{mode});
    case ModifyAspect::Kind::Other:
      return ModifyAspect::other();
    case ModifyAspect::Kind::Any:
      break;
  }
  return ModifyAspect::any();
}

EventKind event_kind(KindCode code) {
  switch (EventKind::Tag{code.tag}) {
    case EventKind::Tag::Access:
      return EventKind::access(access_action(code.sub, code.mode));
    case EventKind::Tag::Create:
      return EventKind::create(CreateTarget{code.sub});
    case EventKind::Tag::Modify:
      return EventKind::modify(modify_aspect(code.sub, code.mode));
    case EventKind::Tag::Remove:
      return EventKind::remove(RemoveTarget{code.sub});
    case EventKind::Tag::Other:
      return EventKind::other();
    case EventKind::Tag::Any:
      break;
  }
  return EventKind::any();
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
  // The path as what it shares with the one before and what follows.
  void path(std::string_view p, std::string& before) {
    const auto shared = static_cast<std::size_t>(
        std::mismatch(p.begin(), p.end(), before.begin(), before.end()).first -
        p.begin());
    number(shared);
    text(p.substr(shared));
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
    const auto shared = static_cast<std::size_t>(number());
    before.resize(shared);
    before.append(text());
    return before;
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
  const KindCode code = kind_code(event.kind());
  const EventAttrs* attrs = event.attributes();
  w.byte(static_cast<std::uint8_t>(
      raw(RecordType::Event) | (attrs != nullptr ? kHasAttrs : 0) |
      static_cast<std::uint8_t>(code.tag << kTagShift)));
  w.byte(static_cast<std::uint8_t>(code.sub | (code.mode << kModeShift)));
  if (attrs != nullptr) write_attrs(w, *attrs);
  w.number(event.paths().size());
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
  w.byte(raw(RecordType::Failure));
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
  if ((head & kTypeMask) == raw(RecordType::Failure)) {
    item.emplace(QueuedFailure{std::string(r.text())});
    --failures_;
  } else {
    const std::uint8_t modes = r.byte();
    Event event(
        event_kind(KindCode{static_cast<std::uint8_t>(head >> kTagShift),
                            static_cast<std::uint8_t>(modes & kSubMask),
                            static_cast<std::uint8_t>(modes >> kModeShift)}));
    if ((head & kHasAttrs) != 0) read_attrs(r, event);
    const std::uint64_t paths = r.number();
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
