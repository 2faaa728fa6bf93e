#pragma once

// The characters the system reads as separators between a path's
// components; the first is the one its own paths are written with.
#include <string_view>

namespace treewatch {

#if defined(_WIN32)
inline constexpr std::string_view kPathSeparators = "\\/";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

}  // namespace treewatch
