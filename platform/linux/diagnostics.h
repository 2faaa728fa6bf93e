#pragma once

// What the tracking tells on standard error: the one thing a user can act
// on when a part of the tree cannot be watched. Each says what is left out
// and what becomes of it.
#include <string>

namespace treewatch {

// The kernel's watch limit refused a watch; says which setting to raise.
void say_watch_limit(const std::string& path);
// A directory that cannot be read, watched once its mode lets it.
void say_unreadable(const std::string& path, int error);
// A directory that could not be opened for lack of descriptors.
void say_out_of_descriptors(const std::string& path, int error);

}  // namespace treewatch
