#pragma once

// One CoreFoundation reference on its way from one thread to another. It owns
// the reference it carries: the sender retains for the receiver, and the
// receiver takes it over, so a message that is never received leaks nothing.
#include <utility>

#include "watcher/cf_handle.h"

namespace treewatch {

template <class Ref>
class CFSendWrapper {
 public:
  // Takes over one reference of the caller's.
  explicit CFSendWrapper(Ref owned) noexcept : ref_(owned) {}

  [[nodiscard]] cf::Owned<Ref> take() && noexcept { return std::move(ref_); }

 private:
  cf::Owned<Ref> ref_;
};

}  // namespace treewatch
