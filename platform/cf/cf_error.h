#pragma once

// CFError: a system error number with a text for people. The watcher only
// releases it; the layer's own code and tests read it through these calls.
#include <string>

#include "platform/cf/core_foundation.h"

namespace treewatch {

// A new error object that the caller owns.
CFErrorRef make_cf_error(int code, std::string description);

int cf_error_code(CFErrorRef error) noexcept;
const std::string& cf_error_description(CFErrorRef error) noexcept;

}  // namespace treewatch
