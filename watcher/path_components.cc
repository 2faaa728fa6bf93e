#include "watcher/path_components.h"

#include <cstdint>

namespace treewatch {

bool same_components(std::string_view a, std::string_view b) noexcept {
  ComponentCursor left(a);
  ComponentCursor right(b);
  std::string_view x;
  std::string_view y;
  for (;;) {
    const bool more_left = left.next(x);
    const bool more_right = right.next(y);
    if (more_left != more_right) return false;
    if (!more_left) return true;
    if (x != y) return false;
  }
}

std::size_t hash_components(std::string_view path) noexcept {
  // FNV-1a over the bytes of each component, with each component's length
  // mixed in after it so that "ab" and "a/b" do not collide by construction.
  constexpr std::uint64_t kOffset = 0xcbf29ce484222325ULL;
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t h = kOffset;
  auto mix = [&h](std::uint8_t byte) {
    h ^= byte;
    h *= kPrime;
  };
  ComponentCursor cursor(path);
  std::string_view component;
  while (cursor.next(component)) {
    for (char c : component) mix(static_cast<std::uint8_t>(c));
    for (std::size_t n = component.size(), i = 0; i < sizeof n; ++i) {
      mix(static_cast<std::uint8_t>(n >> (8 * i)));
    }
  }
  return static_cast<std::size_t>(h);
}

namespace {

// Moves path past the components of root; false when they are not its
// first components.
bool skip_components(ComponentCursor& path, std::string_view root) noexcept {
  ComponentCursor r(root);
  std::string_view x;
  std::string_view y;
  while (r.next(y)) {
    if (!path.next(x) || x != y) return false;
  }
  return true;
}

}  // namespace

bool starts_with_components(std::string_view path,
                            std::string_view root) noexcept {
  ComponentCursor p(path);
  return skip_components(p, root);
}

bool root_admits(std::string_view root, bool recursive,
                 std::string_view path) noexcept {
  ComponentCursor p(path);
  if (!skip_components(p, root)) return false;
  if (recursive) return true;
  std::string_view x;
  // What follows root decides: nothing (the root itself) or exactly one
  // component (a direct child, whose parent is root). A lone "/" after an
  // empty root has no parent, so it is not a child of that root.
  if (!p.next(x)) return true;
  if (x.size() == 1 && is_path_separator(x[0])) return false;
  return !p.next(x);
}

}  // namespace treewatch
