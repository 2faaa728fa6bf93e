/*
 * Holds a code and a text that never change after construction, on the counted base, so one
 * CFRelease frees a fresh error; both readers need a non-null error.
 */
#include "platform/cf/cf_error.h"

#include "platform/cf/cf_object.h"

struct CFErrorObject : treewatch::CFObject {
  CFErrorObject(int c, std::string d) : code(c), description(std::move(d)) {}
  const int code;
  const std::string description;
};

namespace treewatch {

CFErrorRef make_cf_error(int code, std::string description) {
  return new CFErrorObject(code, std::move(description));
}

int cf_error_code(CFErrorRef error) noexcept { return error->code; }

const std::string& cf_error_description(CFErrorRef error) noexcept {
  return error->description;
}

}  // namespace treewatch
