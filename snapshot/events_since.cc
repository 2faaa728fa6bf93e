#include "snapshot/events_since.h"

#include <string>
#include <unordered_map>

namespace treewatch {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

struct Side {
  // The entry's partner: for an old entry, the new entry at its path or the
  // one it moved to; for a new one, where it came from.
  std::size_t partner = kNone;
  // Unmatched by path, or matched to an entry of another inode: a half
  // that a rename may pair.
  bool loose = false;
  // Matched by path as well, so that it is no removal or creation unless
  // a rename takes one of the two away.
  std::size_t same_path = kNone;
};

// Events name paths in the root's own form: on Windows with '\\' between
// components (a root written with '/' alone keeps '/'), where a snapshot's
// entries have '/'.
char separator_for([[maybe_unused]] std::string_view root) {
#if defined(_WIN32)
  const bool slashes_only = root.find('\\') == std::string_view::npos &&
                            root.find('/') != std::string_view::npos;
  return slashes_only ? '/' : '\\';
#else
  return '/';
#endif
}

std::string full_path(std::string_view root, std::string_view rel) {
  const char separator = separator_for(root);
  std::string path(root);
  if (path.empty() || path.back() != separator) path.push_back(separator);
  const std::size_t start = path.size();
  path.append(rel);
  if (separator != '/') {
    for (std::size_t i = start; i < path.size(); ++i) {
      if (path[i] == '/') path[i] = separator;
    }
  }
  return path;
}

std::string_view parent_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view()
                                         : rel.substr(0, slash);
}

std::string_view name_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

CreateTarget create_target(EntryType type) {
  switch (type) {
    case EntryType::File:
      return CreateTarget::File;
    case EntryType::Dir:
      return CreateTarget::Folder;
    default:
      return CreateTarget::Other;
  }
}

RemoveTarget remove_target(EntryType type) {
  switch (type) {
    case EntryType::File:
      return RemoveTarget::File;
    case EntryType::Dir:
      return RemoveTarget::Folder;
    default:
      return RemoveTarget::Other;
  }
}

// A link's type is told as the watcher tells it.
Event with_info(Event event, EntryType type) {
  if (type == EntryType::Symlink) event.set_info("is: symlink");
  return event;
}

}  // namespace

std::vector<Event> events_since(std::string_view root, const EntryList& before,
                                const EntryList& now) {
  std::vector<Side> old_side(before.size());
  std::vector<Side> new_side(now.size());
  {
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(before.size());
    for (std::size_t i = 0; i < before.size(); ++i)
      at.emplace(before.path(i), i);
    for (std::size_t j = 0; j < now.size(); ++j) {
      const auto found = at.find(now.path(j));
      if (found == at.end()) {
        new_side[j].loose = true;
        continue;
      }
      const std::size_t i = found->second;
      const EntryStat& a = before.stat(i);
      const EntryStat& b = now.stat(j);
      if (a.type == b.type && a.inode == b.inode &&
          (a.birth_ns == 0 || b.birth_ns == 0 || a.birth_ns == b.birth_ns)) {
        old_side[i].partner = j;
        new_side[j].partner = i;
        continue;
      }
      old_side[i].loose = new_side[j].loose = true;
      if (a.type == b.type) {
        old_side[i].same_path = j;
        new_side[j].same_path = i;
      } else {
        // A type change stays a removal and a creation.
        old_side[i].same_path = new_side[j].same_path = kNone;
        old_side[i].partner = new_side[j].partner = kNone;
      }
    }
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (old_side[i].partner == kNone && old_side[i].same_path == kNone) {
        old_side[i].loose = true;
      }
    }
  }

  // Renames: a loose old entry and a loose new one of one inode and type.
  std::unordered_map<std::uint64_t, std::size_t> by_inode;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (old_side[i].loose && before.stat(i).inode != 0) {
      by_inode.emplace(before.stat(i).inode, i);
    }
  }
  std::vector<bool> renamed_to(now.size(), false);
  for (std::size_t j = 0; j < now.size() && !by_inode.empty(); ++j) {
    if (!new_side[j].loose || now.stat(j).inode == 0) continue;
    const auto found = by_inode.find(now.stat(j).inode);
    if (found == by_inode.end()) continue;
    const std::size_t i = found->second;
    const EntryStat& a = before.stat(i);
    const EntryStat& b = now.stat(j);
    // Another file that was given the freed inode is no rename.
    if (a.type != b.type ||
        (a.birth_ns != 0 && b.birth_ns != 0 && a.birth_ns != b.birth_ns)) {
      continue;
    }
    by_inode.erase(found);
    old_side[i].partner = j;
    new_side[j].partner = i;
    renamed_to[j] = true;
  }

  std::vector<Event> events;
  // Directories moved, by their old path: what moved inside them under
  // the same name is no rename of its own.
  std::unordered_map<std::string_view, std::string_view> moved_dirs;
  for (std::size_t j = 0; j < now.size(); ++j) {
    if (!renamed_to[j]) continue;
    const std::string_view from = before.path(new_side[j].partner);
    const std::string_view to = now.path(j);
    const auto parent = moved_dirs.find(parent_of(from));
    const bool implied = parent != moved_dirs.end() &&
                         parent->second == parent_of(to) &&
                         name_of(from) == name_of(to);
    if (now.stat(j).type == EntryType::Dir) moved_dirs.emplace(from, to);
    if (implied) continue;
    Event event(EventKind::modify(ModifyAspect::rename(RenameSide::Both)));
    event.append_path(full_path(root, from));
    event.append_path(full_path(root, to));
    event.set_tracker(now.stat(j).inode);
    events.push_back(std::move(event));
  }

  for (std::size_t i = 0; i < before.size(); ++i) {
    const Side& side = old_side[i];
    if (side.partner != kNone) continue;
    // Replaced in place by an entry that came from nowhere else: a change
    // of the entry, not a removal.
    if (side.same_path != kNone && new_side[side.same_path].partner == kNone) {
      continue;
    }
    events.push_back(
        with_info(Event(EventKind::remove(remove_target(before.stat(i).type))),
                  before.stat(i).type));
    events.back().append_path(full_path(root, before.path(i)));
  }

  for (std::size_t j = 0; j < now.size(); ++j) {
    const Side& side = new_side[j];
    const EntryStat& b = now.stat(j);
    std::size_t from = side.partner;
    if (from == kNone && side.same_path != kNone &&
        old_side[side.same_path].partner == kNone) {
      from = side.same_path;
    }
    if (from == kNone) {
      events.push_back(
          with_info(Event(EventKind::create(create_target(b.type))), b.type));
      events.back().append_path(full_path(root, now.path(j)));
      continue;
    }
    if (b.type == EntryType::Dir) continue;
    const EntryStat& a = before.stat(from);
    if (a.size != b.size || a.mtime_ns != b.mtime_ns || a.inode != b.inode) {
      events.emplace_back(
          EventKind::modify(ModifyAspect::data(DataAspect::Content)));
    } else if (a.ctime_ns != b.ctime_ns && !renamed_to[j]) {
      // A rename itself sets the change time: the rename event says it.
      events.emplace_back(
          EventKind::modify(ModifyAspect::metadata(MetadataAspect::Any)));
    } else {
      continue;
    }
    events.back().append_path(full_path(root, now.path(j)));
  }
  return events;
}

}  // namespace treewatch
