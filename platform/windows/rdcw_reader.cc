#include "platform/windows/rdcw_reader.h"

#include <algorithm>
#include <system_error>

#include "platform/windows/win_text.h"

namespace treewatch {
namespace {

constexpr DWORD kTreeFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
    FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
    FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
    FILE_NOTIFY_CHANGE_SECURITY;
// The parent of a directory root needs only names; the parent of a file
// root also tells of the file's own changes.
constexpr DWORD kDirAnchorFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
constexpr DWORD kFileAnchorFilter = kTreeFilter;

// A recursive read of 64 KiB holds some 180 extended records of a real
// tree, and a burst overflowed it into a rescan; 1 MiB holds sixteen times
// as many. The parent's handle looks only for the root's own name among
// its siblings' changes.
constexpr std::size_t kTreeBufferBytes = 1024 * 1024;
constexpr std::size_t kAnchorBufferBytes = 64 * 1024;

// At most this many earlier records are kept for a root (a few MiB); past
// it they are all forgotten, and the next modifications count as writes.
constexpr std::size_t kMaxStates = 64 * 1024;

// WSL's symbolic links; the headers of older SDKs lack the name.
constexpr DWORD kReparseTagLxSymlink = 0xA000001D;

constexpr FSEventStreamEventFlags kOverflow =
    kFSEventStreamEventFlagMustScanSubDirs |
    kFSEventStreamEventFlagKernelDropped;

// How the type bit of a record is found when the system does not give the
// entry's attributes.
enum class TypeFrom : unsigned char {
  Lookup,  // ask the file system; what is already gone is looked up as Known
  Known,   // a directory the reader knows of, else a file
};

struct ActionRule {
  DWORD action;
  FSEventStreamEventFlags flag;
  TypeFrom type;
};

inline constexpr ActionRule kActionRules[] = {
    {FILE_ACTION_ADDED, kFSEventStreamEventFlagItemCreated, TypeFrom::Lookup},
    {FILE_ACTION_REMOVED, kFSEventStreamEventFlagItemRemoved, TypeFrom::Known},
    {FILE_ACTION_MODIFIED, kFSEventStreamEventFlagItemModified,
     TypeFrom::Lookup},
    {FILE_ACTION_RENAMED_OLD_NAME, kFSEventStreamEventFlagItemRenamed,
     TypeFrom::Known},
    {FILE_ACTION_RENAMED_NEW_NAME, kFSEventStreamEventFlagItemRenamed,
     TypeFrom::Lookup},
};

const ActionRule* rule_for(DWORD action) noexcept {
  for (const ActionRule& rule : kActionRules) {
    if (rule.action == action) return &rule;
  }
  return nullptr;
}

bool is_gone(DWORD action) noexcept {
  return action == FILE_ACTION_REMOVED ||
         action == FILE_ACTION_RENAMED_OLD_NAME;
}

DWORD attributes_of(const std::wstring& path) noexcept {
  return GetFileAttributesW(path.c_str());
}

// The type bit of what stands at path now, or 0 when nothing does. Only a
// reparse point needs its directory entry, for the tag.
FSEventStreamEventFlags type_bit_at(const std::wstring& path) noexcept {
  const DWORD attributes = attributes_of(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  DWORD tag = 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW(path.c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
      tag = data.dwReserved0;
      FindClose(find);
    }
  }
  return type_bit_of_attributes(attributes, tag);
}

// Links and junctions name another entry; other reparse points (cloud
// placeholders, deduplicated files, app aliases) are the file or directory
// they stand for.
bool is_link(DWORD attributes, DWORD tag) noexcept {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  return tag == 0 || IsReparseTagNameSurrogate(tag) != 0 ||
         tag == kReparseTagLxSymlink;
}

// The case-folded 8.3 name of path's last component, or empty when it has
// none other than its long name.
std::wstring short_leaf_key(const std::wstring& path,
                            const std::wstring& leaf_key) {
  const DWORD size = GetShortPathNameW(path.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring short_path(size, L'\0');
  const DWORD written =
      GetShortPathNameW(path.c_str(), short_path.data(), size);
  if (written == 0 || written >= size) return {};
  short_path.resize(written);
  const std::size_t slash = short_path.rfind(L'\\');
  if (slash == std::wstring::npos) return {};
  std::wstring key = fold_case(std::wstring_view(short_path).substr(slash + 1));
  return key == leaf_key ? std::wstring() : key;
}

std::string describe(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

std::wstring join_wide(const std::wstring& base, std::wstring_view name) {
  std::wstring out = base;
  if (!out.empty() && out.back() != L'\\') out.push_back(L'\\');
  out.append(name);
  return out;
}

std::string join_utf8(const std::string& base, std::wstring_view name) {
  std::string out = base;
  if (!out.empty() && out.back() != '\\') out.push_back('\\');
  out.append(to_utf8(name));
  return out;
}

// True when key lies below dir (both case folded and relative).
bool below(const std::wstring& key, const std::wstring& dir) {
  return key.size() > dir.size() && key.starts_with(dir) &&
         key[dir.size()] == L'\\';
}

// A name the system gave in its short 8.3 form, made long while the entry
// still exists.
std::wstring long_name(const std::wstring& base, std::wstring_view name) {
  if (name.find(L'~') == std::wstring_view::npos) return std::wstring(name);
  const std::wstring full = join_wide(base, name);
  const DWORD size = GetLongPathNameW(full.c_str(), nullptr, 0);
  if (size == 0) return std::wstring(name);
  std::wstring expanded(size, L'\0');
  const DWORD written = GetLongPathNameW(full.c_str(), expanded.data(), size);
  if (written == 0 || written >= size) return std::wstring(name);
  expanded.resize(written);
  const std::size_t cut = base.size() + (base.back() == L'\\' ? 0 : 1);
  if (expanded.size() <= cut ||
      fold_case(expanded.substr(0, base.size())) != fold_case(base)) {
    return std::wstring(name);
  }
  return expanded.substr(cut);
}

}  // namespace

FSEventStreamEventFlags type_bit_of_attributes(DWORD attributes,
                                               DWORD reparse_tag) noexcept {
  // A reparse point whose tag is not known is taken for a link, the kind
  // that users make most.
  if (is_link(attributes, reparse_tag)) {
    return kFSEventStreamEventFlagItemIsSymlink;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return kFSEventStreamEventFlagItemIsDir;
  }
  return kFSEventStreamEventFlagItemIsFile;
}

FSEventStreamEventFlags modification_flag(const EntryState* before,
                                          const EntryState& now) noexcept {
  if (before == nullptr || before->size != now.size ||
      before->write_time != now.write_time) {
    return kFSEventStreamEventFlagItemModified;
  }
  return kFSEventStreamEventFlagItemInodeMetaMod;
}

void learn_dirs_below(const std::wstring& top, const std::wstring& prefix,
                      std::unordered_set<std::wstring>& out) {
  std::vector<std::wstring> pending{std::wstring()};
  while (!pending.empty()) {
    const std::wstring rel = std::move(pending.back());
    pending.pop_back();
    const std::wstring dir = rel.empty() ? top : join_wide(top, rel);
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW(
        join_wide(dir, L"*").c_str(), FindExInfoBasic, &data,
        FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      const std::wstring_view name(data.cFileName);
      if (name == L"." || name == L"..") continue;
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
          is_link(data.dwFileAttributes, data.dwReserved0)) {
        continue;
      }
      std::wstring child =
          rel.empty() ? std::wstring(name) : join_wide(rel, name);
      out.insert(prefix.empty() ? fold_case(child)
                                : prefix + L'\\' + fold_case(child));
      pending.push_back(std::move(child));
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
}

RdcwReader::RdcwReader(const std::vector<std::string>& paths, Deliver deliver)
    : deliver_(std::move(deliver)) {
  std::vector<std::pair<std::wstring, std::string>> list;
  for (const std::string& path : paths) {
    std::wstring wide;
    if (!to_wide(path, wide) || wide.empty()) continue;
    while (wide.size() > 3 && wide.back() == L'\\') wide.pop_back();
    list.emplace_back(std::move(wide), path);
  }
  // Shorter paths first, so that a root inside another is met after it.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.first.size() < b.first.size();
  });
  std::vector<std::wstring> kept;
  for (auto& [wide, path] : list) {
    const std::wstring key = fold_case(wide);
    const bool covered =
        std::any_of(kept.begin(), kept.end(), [&](const std::wstring& k) {
          return key == k || below(key, k) ||
                 (k.back() == L'\\' && key.starts_with(k));
        });
    if (covered) continue;
    kept.push_back(key);
    auto root = std::make_unique<Root>();
    root->path = to_utf8(wide);
    root->wide = long_form(wide);
    const std::size_t slash = wide.rfind(L'\\');
    if (slash != std::wstring::npos && slash + 1 < wide.size()) {
      root->leaf_key = fold_case(std::wstring_view(wide).substr(slash + 1));
      // A drive's root directory keeps its separator: "C:" alone names the
      // drive's current directory.
      const std::wstring parent =
          wide.substr(0, slash == 2 && wide[1] == L':' ? slash + 1 : slash);
      root->parent = long_form(parent);
    }
    roots_.push_back(std::move(root));
  }
}

RdcwReader::~RdcwReader() { stop(); }

std::size_t RdcwReader::handle_count() const noexcept {
  std::size_t n = 0;
  for (const auto& root : roots_) {
    n += (root->tree && root->tree->is_open() ? 1 : 0) +
         (root->anchor && root->anchor->is_open() ? 1 : 0);
  }
  return n;
}

std::string RdcwReader::start(CFRunLoopRef loop) {
  loop_ = loop;
  started_ = true;
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    Root& root = *roots_[i];
    root.tree = std::make_unique<DirWatch>(
        [this, i](DWORD error, std::size_t bytes,
                  const std::vector<ChangeRecord>& records) {
          on_tree(i, error, bytes, records);
        });
    root.anchor = std::make_unique<DirWatch>(
        [this, i](DWORD error, std::size_t bytes,
                  const std::vector<ChangeRecord>& records) {
          on_anchor(i, error, bytes, records);
        });
    const DWORD attributes = attributes_of(root.wide);
    root.present = attributes != INVALID_FILE_ATTRIBUTES;
    root.is_dir = root.present && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (root.present) root.short_key = short_leaf_key(root.wide, root.leaf_key);
    if (root.is_dir) {
      if (const DWORD error = open_tree(root); error != 0) {
        stop();
        return "cannot watch " + root.path + ": " + describe(error);
      }
    }
    // Without its parent's handle a root still reports what happens inside
    // it, only not its own removal and re-creation.
    open_anchor(root);
  }
  return {};
}

void RdcwReader::stop() noexcept {
  started_ = false;
  for (const auto& root : roots_) {
    if (root->tree) root->tree->close();
    if (root->anchor) root->anchor->close();
  }
}

DWORD RdcwReader::open_tree(Root& root) {
  const DWORD error =
      root.tree->open(loop_, root.wide, true, kTreeFilter, kTreeBufferBytes);
  // Extended records say what a removed entry was; without them the layer
  // must know the directories beforehand.
  if (error == 0 && !root.tree->extended()) learn_dirs(root);
  return error;
}

DWORD RdcwReader::open_anchor(Root& root) {
  if (root.parent.empty()) return ERROR_PATH_NOT_FOUND;
  return root.anchor->open(loop_, root.parent, false,
                           root.is_dir ? kDirAnchorFilter : kFileAnchorFilter,
                           kAnchorBufferBytes);
}

// The directories below the root, so that the ones removed later are
// reported as directories.
void RdcwReader::learn_dirs(Root& root) {
  root.dirs.clear();
  learn_dirs_below(root.wide, {}, root.dirs);
}

void RdcwReader::remember(Root& root, const ChangeRecord& change) {
  if (change.state.file_id == 0) return;
  if (root.states.size() >= kMaxStates) root.states.clear();
  root.states[change.state.file_id] = change.state;
}

FSEventStreamEventFlags RdcwReader::modification(Root& root,
                                                 const ChangeRecord& change) {
  // A basic record says only that something changed.
  if (change.state.file_id == 0) return kFSEventStreamEventFlagItemModified;
  const auto found = root.states.find(change.state.file_id);
  const FSEventStreamEventFlags flag = modification_flag(
      found == root.states.end() ? nullptr : &found->second, change.state);
  remember(root, change);
  return flag;
}

void RdcwReader::deliver(RecordBatch& out) {
  if (!out.empty()) deliver_(out);
}

void RdcwReader::tree_record(Root& root, const ChangeRecord& change,
                             RecordBatch& out) {
  const ActionRule* rule = rule_for(change.action);
  if (rule == nullptr) return;
  const std::wstring name = is_gone(change.action)
                                ? std::wstring(change.name)
                                : long_name(root.wide, change.name);
  const std::wstring key = fold_case(name);
  FSEventStreamEventFlags type = 0;
  if (change.attributes != 0) {
    type = type_bit_of_attributes(change.attributes, change.state.reparse_tag);
  } else if (rule->type == TypeFrom::Lookup) {
    type = type_bit_at(join_wide(root.wide, name));
  }
  if (change.action == FILE_ACTION_RENAMED_NEW_NAME && type == 0) {
    type = rename_type_;
  }
  if (type == 0) {
    type = root.dirs.contains(key) ? kFSEventStreamEventFlagItemIsDir
                                   : kFSEventStreamEventFlagItemIsFile;
  }
  const bool is_dir = type == kFSEventStreamEventFlagItemIsDir;
  // A directory's own write time changes with every entry made or removed
  // in it; the entry's record already says so.
  if (change.action == FILE_ACTION_MODIFIED && is_dir) return;
  FSEventStreamEventFlags flag = rule->flag;
  switch (change.action) {
    case FILE_ACTION_ADDED:
    case FILE_ACTION_RENAMED_NEW_NAME:
      remember(root, change);
      // A directory may come with a tree below it: moved in from outside,
      // or renamed, when its old name's entries are gone already. Without
      // extended records the removal of what is below it later can only be
      // typed by what a walk finds now.
      if (is_dir && !root.tree->extended()) {
        root.dirs.insert(key);
        learn_dirs_below(join_wide(root.wide, name), key, root.dirs);
      }
      break;
    case FILE_ACTION_MODIFIED:
      flag = modification(root, change);
      break;
    case FILE_ACTION_RENAMED_OLD_NAME:
      rename_type_ = type;
      [[fallthrough]];
    case FILE_ACTION_REMOVED:
      if (change.action == FILE_ACTION_REMOVED) {
        root.states.erase(change.state.file_id);
      }
      std::erase_if(root.dirs, [&](const std::wstring& dir) {
        return dir == key || below(dir, key);
      });
      break;
    default:
      break;
  }
  // Whatever a record names, its parent is a directory. So a directory
  // that no walk saw is typed at its removal too when something below it
  // went first, as a recursive removal does it.
  if (!root.tree->extended()) {
    if (const std::size_t cut = key.rfind(L'\\'); cut != std::wstring::npos) {
      root.dirs.insert(key.substr(0, cut));
    }
  }
  out.add(join_utf8(root.path, name), flag | type);
}

void RdcwReader::on_tree(std::size_t index, DWORD error, std::size_t bytes,
                         const std::vector<ChangeRecord>& records) {
  if (!started_) return;
  Root& root = *roots_[index];
  RecordBatch out;
  // The records of a read come first, even when issuing the next read
  // failed: they happened before whatever went wrong.
  const std::vector<std::uint64_t> trackers = rename_trackers(records);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::size_t before = out.size();
    tree_record(root, records[i], out);
    if (trackers[i] != 0 && out.size() > before) {
      out.set_tracker(out.size() - 1, trackers[i]);
    }
  }
  if (error != 0 || bytes == 0) {
    // Too many changes for the buffer (ERROR_NOTIFY_ENUM_DIR, or a read
    // that ends with no bytes), or the directory is gone or was replaced.
    const DWORD attributes = attributes_of(root.wide);
    const bool still_dir = attributes != INVALID_FILE_ATTRIBUTES &&
                           (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool overflow = error == ERROR_NOTIFY_ENUM_DIR || error == 0;
    if (still_dir) {
      if (!overflow || !root.tree->is_open()) {
        root.tree->close();
        open_tree(root);
      } else if (!root.tree->extended()) {
        learn_dirs(root);
      }
      out.add(root.path, kOverflow);
    } else {
      root.tree->close();
      // The parent's handle reports the removal or the rename, by name;
      // without one the root's state is all there is to go by.
      if (!root.anchor->is_open()) refresh_root(root, out, true);
    }
  }
  deliver(out);
}

void RdcwReader::on_anchor(std::size_t index, DWORD error, std::size_t bytes,
                           const std::vector<ChangeRecord>& records) {
  if (!started_) return;
  Root& root = *roots_[index];
  RecordBatch out;
  const std::wstring parent = root.parent;
  for (const ChangeRecord& change : records) {
    const ActionRule* rule = rule_for(change.action);
    if (rule == nullptr) continue;
    std::wstring name(change.name);
    const std::wstring key = fold_case(name);
    // A removal or the old name of a rename may name the root by its short
    // name, which can no longer be made long.
    const bool by_short_name = !root.short_key.empty() && key == root.short_key;
    if (key != root.leaf_key && !by_short_name) {
      if (is_gone(change.action)) continue;
      name = long_name(parent, name);
      if (fold_case(name) != root.leaf_key) continue;
    }
    if (is_gone(change.action)) {
      if (root.tree->is_open()) root.tree->close();
      root.dirs.clear();
      root.states.clear();
      const FSEventStreamEventFlags type =
          change.attributes != 0
              ? type_bit_of_attributes(change.attributes,
                                       change.state.reparse_tag)
          : root.is_dir ? kFSEventStreamEventFlagItemIsDir
                        : kFSEventStreamEventFlagItemIsFile;
      root.present = false;
      out.add(root.path, rule->flag | type);
      continue;
    }
    const DWORD attributes = attributes_of(root.wide);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      // Gone again already; its removal follows in this or the next read.
      continue;
    }
    const FSEventStreamEventFlags type = type_bit_at(root.wide);
    if (change.action == FILE_ACTION_MODIFIED) {
      // A directory's own changes are its entries', which its handle
      // reports; a file root's are the file's.
      if (!root.is_dir) out.add(root.path, modification(root, change) | type);
      continue;
    }
    remember(root, change);
    root.present = true;
    root.short_key = short_leaf_key(root.wide, root.leaf_key);
    root.is_dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (root.tree->is_open()) root.tree->close();
    if (root.is_dir && open_tree(root) != 0) {
      out.add(root.path, kFSEventStreamEventFlagMustScanSubDirs);
    }
    out.add(root.path, rule->flag | type);
  }
  if (error != 0 || bytes == 0) {
    // Names were lost, or the parent is gone: the root's own state is all
    // there is to go by.
    if (error != 0 && error != ERROR_NOTIFY_ENUM_DIR) root.anchor->close();
    refresh_root(root, out, true);
  }
  deliver(out);
}

void RdcwReader::refresh_root(Root& root, RecordBatch& out, bool record) {
  const DWORD attributes = attributes_of(root.wide);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (!root.present) return;
    root.present = false;
    if (root.tree->is_open()) root.tree->close();
    root.dirs.clear();
    if (record) {
      out.add(root.path, kFSEventStreamEventFlagItemRemoved |
                             (root.is_dir ? kFSEventStreamEventFlagItemIsDir
                                          : kFSEventStreamEventFlagItemIsFile));
    }
    return;
  }
  const bool is_dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!root.present) {
    root.present = true;
    root.is_dir = is_dir;
    root.short_key = short_leaf_key(root.wide, root.leaf_key);
    if (record) {
      out.add(root.path,
              kFSEventStreamEventFlagItemCreated | type_bit_at(root.wide));
    }
  }
  if (root.is_dir && !root.tree->is_open()) {
    if (open_tree(root) == 0 && record) {
      out.add(root.path, kFSEventStreamEventFlagMustScanSubDirs);
    }
  }
}

}  // namespace treewatch
