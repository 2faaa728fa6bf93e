// Two paths from one input, compared and hashed by components. A plain
// split into a vector of components is the reference: equality, prefixes and
// the recursion filter must agree with it, equal paths must hash alike, and
// every relation must hold the same way round.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "watcher/path_components.h"
#include "watcher/recursion_map.h"

namespace {

using Components = std::vector<std::string>;

[[noreturn]] void fail(const char* what, std::string_view a,
                       std::string_view b) {
  std::fprintf(stderr, "path_fuzz: %s: '%.*s' '%.*s'\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
               b.data());
  std::abort();
}

// Split on every "/", keep a leading "/" as its own component, drop empty
// pieces, and drop "." unless it opens a relative path.
Components split(std::string_view path) {
  Components out;
  std::size_t from = 0;
  if (!path.empty() && path[0] == '/') {
    out.emplace_back("/");
    from = 1;
  }
  const bool relative = out.empty();
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) {
      const bool opening = relative && out.empty();
      if (piece != "." || opening) out.push_back(piece);
    }
    piece.clear();
  };
  for (std::size_t i = from; i < path.size(); ++i) {
    if (path[i] == '/') {
      flush();
    } else {
      piece.push_back(path[i]);
    }
  }
  flush();
  return out;
}

// The components written back as a path with single separators.
std::string join(const Components& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (part == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += part;
  }
  return out;
}

bool is_prefix(const Components& root, const Components& path) {
  if (root.size() > path.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root[i] != path[i]) return false;
  }
  return true;
}

// The parent exists when the last component is a name, "." or "..", that is
// anything but the root component.
bool parent_is(const Components& path, const Components& root) {
  if (path.empty() || path.back() == "/") return false;
  const Components parent(path.begin(), path.end() - 1);
  return parent == root;
}

bool reference_admits(const Components& root, bool recursive,
                      const Components& path) {
  if (!is_prefix(root, path)) return false;
  return recursive || path == root || parent_is(path, root);
}

void check_pair(std::string_view a, std::string_view b) {
  using treewatch::hash_components;
  using treewatch::root_admits;
  using treewatch::same_components;
  using treewatch::starts_with_components;
  const Components ca = split(a);
  const Components cb = split(b);

  const bool equal = same_components(a, b);
  if (equal != same_components(b, a)) fail("equality not symmetric", a, b);
  if (equal != (ca == cb)) fail("equality differs from the reference", a, b);
  if (equal && hash_components(a) != hash_components(b)) {
    fail("equal paths hash differently", a, b);
  }
  if (!same_components(a, a)) fail("path not equal to itself", a, a);

  // A path equals its components written out again, and hashes alike.
  const std::string ja = join(ca);
  if (split(ja) != ca) fail("reference join does not round-trip", a, ja);
  if (!same_components(a, ja)) fail("path differs from its rewrite", a, ja);
  if (hash_components(a) != hash_components(ja)) {
    fail("path and its rewrite hash differently", a, ja);
  }

  if (starts_with_components(a, b) != is_prefix(cb, ca)) {
    fail("prefix test differs from the reference", a, b);
  }
  if (starts_with_components(b, a) != is_prefix(ca, cb)) {
    fail("prefix test differs from the reference", b, a);
  }
  for (const bool recursive : {true, false}) {
    if (root_admits(b, recursive, a) != reference_admits(cb, recursive, ca)) {
      fail(recursive ? "recursive filter differs" : "flat filter differs", b,
           a);
    }
    if (root_admits(a, recursive, b) != reference_admits(ca, recursive, cb)) {
      fail(recursive ? "recursive filter differs" : "flat filter differs", a,
           b);
    }
  }

  // The map keys by the same relation: equal paths are one key.
  treewatch::RecursionMap map;
  map.emplace(treewatch::PathKey(a), true);
  map.emplace(treewatch::PathKey(b), false);
  if (map.size() != (equal ? 1u : 2u)) fail("map keys disagree", a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // The first NUL byte separates the two paths, as it would in C strings;
  // without one, the input is cut in the middle.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find('\0');
  std::string_view a;
  std::string_view b;
  if (cut == std::string_view::npos) {
    cut = size / 2;
    a = input.substr(0, cut);
    b = input.substr(cut);
  } else {
    a = input.substr(0, cut);
    b = input.substr(cut + 1);
  }
  check_pair(a, b);
  return 0;
}
