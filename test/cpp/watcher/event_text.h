/*
 * Turns an event into one line of text that tests can compare as a plain string. event_text starts
 * with kind_text, which passes create and remove targets to target_text and modify aspects to
 * modify_text, then appends the attributes. The watcher tests match whole lines, so a changed word
 * or an extra suffix makes their waits run to the deadline.
 */
#pragma once

// Events written as short text for the tests' expectations: the kind from
// the outermost value in ("create/file", "modify/rename/from"), then the
// attributes that are present: "!rescan", the info text in quotes, and the
// pid ("pid=self" for this process).
#include <unistd.h>

#include <string>

#include "event/event.h"

namespace treewatch::test {

// Takes an int so that create and remove targets can share one table.
inline const char* target_text(int value) {
  switch (value) {
    case 0:
      return "any";
    case 1:
      return "file";
    case 2:
      return "folder";
    case 3:
      return "other";
    default:
      return "?";
  }
}

inline std::string modify_text(ModifyAspect aspect) {
  using K = ModifyAspect::Kind;
  switch (aspect.kind()) {
    case K::Any:
      return "any";
    case K::Other:
      return "other";
    case K::Data: {
      // Indexed by the enumerator's value, with no range check, so the names must stay in
      // enumerator order; the two tables below work alike.
      const char* names[] = {"any", "size", "content", "other"};
      return std::string("data/") +
             names[static_cast<int>(aspect.data_aspect())];
    }
    case K::Metadata: {
      const char* names[] = {"any",         "access-time", "write-time",
                             "permissions", "ownership",   "extended",
                             "other"};
      return std::string("metadata/") +
             names[static_cast<int>(aspect.metadata_aspect())];
    }
    case K::Rename: {
      const char* names[] = {"any", "to", "from", "both", "other"};
      // Side 2 gives "rename/from", which kind_text turns into "modify/rename/from".
      return std::string("rename/") +
             names[static_cast<int>(aspect.rename_side())];
    }
  }
  return "?";
}

inline std::string kind_text(const EventKind& kind) {
  using T = EventKind::Tag;
  switch (kind.tag()) {
    case T::Any:
      return "any";
    case T::Other:
      return "other";
    case T::Access:
      return "access/?";
    case T::Create:
      return std::string("create/") +
             target_text(static_cast<int>(kind.create_target()));
    case T::Remove:
      return std::string("remove/") +
             target_text(static_cast<int>(kind.remove_target()));
    case T::Modify:
      return "modify/" + modify_text(kind.modify_aspect());
  }
  return "?";
}

inline std::string event_text(const Event& event) {
  std::string text = kind_text(event.kind());
  // With a null pointer the text is the kind alone.
  if (const EventAttrs* attrs = event.attributes()) {
    if (attrs->flag) text += " !rescan";
    if (attrs->info) text += " \"" + *attrs->info + "\"";
    // Only the presence of tracker and source is shown, not their values.
    if (attrs->tracker) text += " tracker";
    if (attrs->source) text += " source";
    if (attrs->pid) {
      // A fixed word for this process keeps expectations independent of the run; another process's
      // 4242 gives " pid=4242".
      text += *attrs->pid == static_cast<std::uint32_t>(getpid())
                  ? std::string(" pid=self")
                  : " pid=" + std::to_string(*attrs->pid);
    }
  }
  return text;
}

}  // namespace treewatch::test
