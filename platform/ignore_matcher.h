#pragma once

// Ignore globs, matched against paths relative to a watched root with '/'
// between components, as minimatch matches them with dot, nocomment and
// nonegate set: '*' and '?' stay within one component, '**' alone in a
// component spans any number of them, '[...]' is a class ('!' or '^'
// negates it), '\' escapes the next character, and names that start with a
// dot are matched like any other. Letter case counts. A glob that ends in
// '/' matches directories only. Braces are expanded before the globs come
// here, and extended globs never come here.
//
// The globs are indexed by the literal name, start or end that the path's
// last component, or the one above it, must have, so that a verdict tries
// only the globs that can match: its cost does not grow with the number of
// globs, except for those that the index cannot place (such as '*' or
// '**/?').
//
// Both the Linux stream, as it walks and reads events, and the watcher's
// callback, where the system's stream cannot be told the globs, use it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace treewatch {

enum class IgnoreVerdict : std::uint8_t {
  Keep,
  Ignore,  // not reported, and a directory is neither watched nor walked
  // A directory whose every entry is ignored: reported itself, but neither
  // watched nor walked.
  KeepUnwatched,
};

class IgnoreMatcher {
 public:
  // Ignores nothing.
  IgnoreMatcher() = default;

  // Compiles the globs into out. Returns why a glob is refused, naming it,
  // or an empty text; out is left as it was on a refusal.
  static std::string compile(const std::vector<std::string>& globs,
                             IgnoreMatcher& out);

  // Any thread; the matcher is never changed once compiled.
  [[nodiscard]] bool empty() const noexcept { return patterns_.empty(); }

  // The verdict on rel, known to have no ignored directory above it (the
  // walk and the kernel's events never reach below one).
  [[nodiscard]] IgnoreVerdict verdict(std::string_view rel, bool is_dir) const;
  // Whether rel or any directory above it is ignored.
  [[nodiscard]] bool ignored(std::string_view rel, bool is_dir) const;
  // The verdict of verdict, found by trying every glob in turn: what the
  // index is checked against.
  [[nodiscard]] IgnoreVerdict verdict_by_scan(std::string_view rel,
                                              bool is_dir) const;

  // The globs that name one path without any wildcard, as relative paths.
  [[nodiscard]] std::vector<std::string> literal_paths() const;

 private:
  // One character test of a component's glob.
  struct Token {
    enum class Kind : std::uint8_t { Text, One, Star, Class };
    Kind kind;
    std::string text;  // Text: the bytes; Class: pairs of code points
    std::vector<char32_t> ranges;
    bool negated = false;
  };
  struct Segment {
    enum class Kind : std::uint8_t { Literal, Glob, Globstar };
    Kind kind;
    std::string literal;
    std::vector<Token> tokens;
    bool any_name = false;  // a glob of stars only: every name matches
    // The two shapes most globs have, tested without the general loop:
    // "*text" (a suffix) and "text*" (a prefix).
    enum class Shape : std::uint8_t { General, Suffix, Prefix };
    Shape shape = Shape::General;
  };
  struct Pattern {
    std::vector<Segment> segments;
    bool dir_only = false;
    // The last component must match the last segment: true unless that
    // segment is a globstar.
    bool tail_decides = false;
    // How many components a path needs at least to match (a globstar at the
    // end needs one), and whether it needs exactly that many (no globstar).
    std::size_t min_depth = 0;
    bool fixed_depth = false;
  };
  // Bit i: the pattern has matched the components so far up to segment i;
  // bit n (the segment count): all of it.
  using States = std::uint64_t;

  static std::string parse(std::string_view glob, Pattern& out);
  static bool match_segment(const Segment& segment, std::string_view name);
  static bool match_tokens(const std::vector<Token>& tokens,
                           std::string_view name);
  // The patterns whose one segment may match a component, found by the
  // component's name: segments without wildcards by the whole name, the
  // others by the literal text they start or end with.
  class NameIndex {
   public:
    // False when the segment has no literal text to be found by.
    bool add(const Segment& segment, std::uint32_t id);
    // Whether f(id) holds for a pattern whose segment may match name.
    bool any_of(std::string_view name,
                const std::function<bool(std::uint32_t)>& f) const;

   private:
    struct Hash {
      using is_transparent = void;
      std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
      }
    };
    using Map = std::unordered_map<std::string, std::vector<std::uint32_t>,
                                   Hash, std::equal_to<>>;
    static bool any_in(const Map& map, std::string_view key,
                       const std::function<bool(std::uint32_t)>& f);
    Map names_;
    Map starts_;
    Map ends_;
    // The lengths of the keys of starts_ and ends_, ascending, each once.
    std::vector<std::size_t> start_lengths_;
    std::vector<std::size_t> end_lengths_;
  };
  // Where a relative path's last component is.
  struct Place {
    std::string_view name;
    std::string_view parent;  // empty at the top
    std::size_t depth;
  };
  static Place place_of(std::string_view rel);

  void index(std::uint32_t id);
  [[nodiscard]] bool matches(std::string_view rel, const Place& at,
                             bool is_dir) const;
  [[nodiscard]] bool covered(std::string_view rel, const Place& at) const;
  static bool pattern_matches(const Pattern& p, std::string_view rel,
                              const Place& at, bool is_dir);
  static States walk(const Pattern& p, std::string_view rel);
  static States closure(const Pattern& p, States states);
  static States step(const Pattern& p, States states, std::string_view name);
  static States start(const Pattern& p) { return closure(p, 1); }
  static bool accepts(const Pattern& p, States states, bool is_dir);
  static bool covers_entries(const Pattern& p, States states);

  std::vector<Pattern> patterns_;
  // The patterns that may match a path, by its last component (by_name_)
  // or by the one above it (by_parent_), and those tried on every path.
  NameIndex by_name_;
  NameIndex by_parent_;
  std::vector<std::uint32_t> unindexed_;
  // The patterns that may ignore every entry of a directory, by the
  // directory's name, and those tried on every directory.
  NameIndex covers_by_name_;
  std::vector<std::uint32_t> covers_unindexed_;
};

}  // namespace treewatch
