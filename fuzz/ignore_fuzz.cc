// Ignore globs and paths from the fuzzer: compiling never reads out of
// bounds, and the walk's verdict on a path whose directories are kept
// agrees with the full verdict and with the one found without the index. Input:
// globs, one per line, then a NUL byte, then relative paths, one per line; a
// path that ends in '/' is a directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ignore_matcher.h"

namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  treewatch::IgnoreMatcher matcher;
  if (!treewatch::IgnoreMatcher::compile(lines_of(input.substr(0, split)),
                                         matcher)
           .empty()) {
    return 0;
  }
  for (std::string rel : lines_of(input.substr(split + 1))) {
    const bool dir = rel.ends_with('/');
    if (dir) rel.pop_back();
    if (rel.empty() || rel.front() == '/' || rel.find("//") != rel.npos) {
      continue;
    }
    bool above = false;
    for (std::size_t at = rel.find('/'); at != std::string::npos;
         at = rel.find('/', at + 1)) {
      above = above || matcher.ignored(rel.substr(0, at), true);
    }
    const bool ignored = matcher.ignored(rel, dir);
    const treewatch::IgnoreVerdict verdict = matcher.verdict(rel, dir);
    if (!above && ((verdict == treewatch::IgnoreVerdict::Ignore) != ignored ||
                   verdict != matcher.verdict_by_scan(rel, dir))) {
      std::abort();
    }
  }
  return 0;
}
