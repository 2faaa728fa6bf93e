#pragma once

#include <string>

#include "event/event.h"
#include "event/result.h"
#include "event/utf8.h"

namespace treewatch {

struct JsonError {
  std::string message;  // "path contains invalid UTF-8 characters"
};

// The event's compact JSON text, byte for byte as JavaScript receives it.
// The only failure is a path that is not valid UTF-8.
Result<std::string, JsonError> encode_event_json(const Event& event);

}  // namespace treewatch
