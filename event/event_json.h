#pragma once

#include <string>
#include <string_view>

#include "event/event.h"
#include "event/result.h"

namespace treewatch {

struct JsonError {
  std::string message;  // "path contains invalid UTF-8 characters"
};

// The event's compact JSON text, byte for byte as JavaScript receives it.
Result<std::string, JsonError> encode_event_json(const Event& event);

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace treewatch
