#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace treewatch {

// The kind tree. Each enumeration lists its values in declaration order; the
// JSON names live with the encoder.
enum class AccessPurpose : std::uint8_t { Any, Execute, Read, Write, Other };
enum class CreateTarget : std::uint8_t { Any, File, Folder, Other };
enum class RemoveTarget : std::uint8_t { Any, File, Folder, Other };
enum class DataAspect : std::uint8_t { Any, Size, Content, Other };
enum class MetadataAspect : std::uint8_t {
  Any,
  AccessTime,
  WriteTime,
  Permissions,
  Ownership,
  Extended,
  Other,
};
enum class RenameSide : std::uint8_t { Any, To, From, Both, Other };

// Open and Close carry an AccessPurpose; the other actions carry nothing and
// keep purpose at Any, so that == compares only what a value carries.
class AccessAction {
 public:
  enum class Kind : std::uint8_t { Any, Read, Open, Close, Other };

  static constexpr AccessAction any() {
    return {Kind::Any, AccessPurpose::Any};
  }
  static constexpr AccessAction read() {
    return {Kind::Read, AccessPurpose::Any};
  }
  static constexpr AccessAction open(AccessPurpose p) {
    return {Kind::Open, p};
  }
  static constexpr AccessAction close(AccessPurpose p) {
    return {Kind::Close, p};
  }
  static constexpr AccessAction other() {
    return {Kind::Other, AccessPurpose::Any};
  }

  constexpr Kind kind() const { return kind_; }
  // Meaningful for Open and Close only.
  constexpr AccessPurpose purpose() const { return purpose_; }
  friend constexpr bool operator==(AccessAction, AccessAction) = default;

 private:
  constexpr AccessAction(Kind k, AccessPurpose p) : kind_(k), purpose_(p) {}
  Kind kind_;
  AccessPurpose purpose_;
};

// Data carries a DataAspect, Metadata a MetadataAspect, Rename a RenameSide.
class ModifyAspect {
  // Defined before the factories that use it: clang will not evaluate a
  // member template in a constant expression when its definition comes
  // later in the class.
  template <class E>
  static constexpr std::uint8_t raw(E e) {
    return static_cast<std::uint8_t>(e);
  }

 public:
  enum class Kind : std::uint8_t { Any, Data, Metadata, Rename, Other };

  static constexpr ModifyAspect any() { return {Kind::Any, 0}; }
  static constexpr ModifyAspect data(DataAspect a) {
    return {Kind::Data, raw(a)};
  }
  static constexpr ModifyAspect metadata(MetadataAspect a) {
    return {Kind::Metadata, raw(a)};
  }
  static constexpr ModifyAspect rename(RenameSide s) {
    return {Kind::Rename, raw(s)};
  }
  static constexpr ModifyAspect other() { return {Kind::Other, 0}; }

  constexpr Kind kind() const { return kind_; }
  // Each accessor is meaningful only for its own kind.
  constexpr DataAspect data_aspect() const { return DataAspect{mode_}; }
  constexpr MetadataAspect metadata_aspect() const {
    return MetadataAspect{mode_};
  }
  constexpr RenameSide rename_side() const { return RenameSide{mode_}; }
  friend constexpr bool operator==(ModifyAspect, ModifyAspect) = default;

 private:
  constexpr ModifyAspect(Kind k, std::uint8_t m) : kind_(k), mode_(m) {}
  Kind kind_;
  std::uint8_t mode_;
};

class EventKind {
 public:
  enum class Tag : std::uint8_t { Any, Access, Create, Modify, Remove, Other };

  static constexpr EventKind any() { return EventKind(Tag::Any); }
  static constexpr EventKind access(AccessAction a) {
    EventKind k(Tag::Access);
    k.access_ = a;
    return k;
  }
  static constexpr EventKind create(CreateTarget t) {
    EventKind k(Tag::Create);
    k.create_ = t;
    return k;
  }
  static constexpr EventKind modify(ModifyAspect m) {
    EventKind k(Tag::Modify);
    k.modify_ = m;
    return k;
  }
  static constexpr EventKind remove(RemoveTarget t) {
    EventKind k(Tag::Remove);
    k.remove_ = t;
    return k;
  }
  static constexpr EventKind other() { return EventKind(Tag::Other); }

  constexpr Tag tag() const { return tag_; }
  // Each accessor is meaningful only for its own tag.
  constexpr AccessAction access_action() const { return access_; }
  constexpr CreateTarget create_target() const { return create_; }
  constexpr ModifyAspect modify_aspect() const { return modify_; }
  constexpr RemoveTarget remove_target() const { return remove_; }
  friend constexpr bool operator==(const EventKind&,
                                   const EventKind&) = default;

 private:
  constexpr explicit EventKind(Tag t) : tag_(t) {}
  Tag tag_;
  // Unused members keep their defaults, so == compares only what a kind
  // carries.
  AccessAction access_ = AccessAction::any();
  CreateTarget create_ = CreateTarget::Any;
  ModifyAspect modify_ = ModifyAspect::any();
  RemoveTarget remove_ = RemoveTarget::Any;
};

enum class EventFlag : std::uint8_t { Rescan };

struct EventAttrs {
  std::optional<std::uint64_t> tracker;
  std::optional<EventFlag> flag;
  std::optional<std::string> info;
  std::optional<std::string> source;
  std::optional<std::uint32_t> pid;  // never encoded
  friend bool operator==(const EventAttrs&, const EventAttrs&) = default;
};

// One file-system change. Single ownership: it moves from the stream callback
// through the handler into the delivery queue and is never copied on the way.
class Event {
 public:
  explicit Event(EventKind kind) : kind_(kind) {}
  Event(Event&&) noexcept = default;
  Event& operator=(Event&&) noexcept = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() = default;

  // Paths are byte strings as the system gave them, not necessarily UTF-8.
  Event& append_path(std::string_view path) {
    paths_.emplace_back(path);
    return *this;
  }
  // Without this overload a string literal would match both of the others.
  Event& append_path(const char* path) {
    return append_path(std::string_view(path));
  }
  Event& append_path(std::string&& path) {
    paths_.push_back(std::move(path));
    return *this;
  }
  Event& mark_rescan() {
    attrs().flag = EventFlag::Rescan;
    return *this;
  }
  Event& set_info(std::string_view info) {
    attrs().info.emplace(info);
    return *this;
  }
  Event& set_pid(std::uint32_t pid) {
    attrs().pid = pid;
    return *this;
  }
  Event& set_tracker(std::uint64_t tracker) {
    attrs().tracker = tracker;
    return *this;
  }
  Event& set_source(std::string_view source) {
    attrs().source.emplace(source);
    return *this;
  }

  const EventKind& kind() const { return kind_; }
  const std::vector<std::string>& paths() const { return paths_; }
  // Null until the first attribute is set.
  const EventAttrs* attributes() const { return attrs_.get(); }

 private:
  EventAttrs& attrs() {
    if (!attrs_) attrs_ = std::make_unique<EventAttrs>();
    return *attrs_;
  }

  EventKind kind_;
  std::vector<std::string> paths_;
  std::unique_ptr<EventAttrs> attrs_;
};

}  // namespace treewatch
