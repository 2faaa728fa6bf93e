#include "platform/ignore_matcher.h"

#include <algorithm>

namespace treewatch {
namespace {

// The state sets are one word per pattern.
constexpr std::size_t kMaxSegments = 63;

// One character of text at pos, advancing pos. File names need not be
// UTF-8: a byte that starts no valid sequence is a character of its own.
char32_t next_char(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  char32_t value = lead;
  if (lead >= 0xF0 && lead < 0xF5) {
    length = 4;
    value = lead & 0x07U;
  } else if (lead >= 0xE0) {
    length = lead < 0xF0 ? 3 : 1;
    value = lead & 0x0FU;
  } else if (lead >= 0xC2) {
    length = 2;
    value = lead & 0x1FU;
  }
  if (length == 1 || pos + length > text.size()) {
    ++pos;
    return lead;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if ((byte & 0xC0U) != 0x80) {
      ++pos;
      return lead;
    }
    value = (value << 6) | (byte & 0x3FU);
  }
  pos += length;
  return value;
}

std::string refusal(std::string_view why, std::string_view glob) {
  return "invalid ignore glob '" + std::string(glob) + "': " + std::string(why);
}

}  // namespace

std::string IgnoreMatcher::compile(const std::vector<std::string>& globs,
                                   IgnoreMatcher& out) {
  std::vector<Pattern> patterns;
  patterns.reserve(globs.size());
  for (const std::string& glob : globs) {
    Pattern pattern;
    if (std::string why = parse(glob, pattern); !why.empty()) {
      return refusal(why, glob);
    }
    patterns.push_back(std::move(pattern));
  }
  IgnoreMatcher built;
  built.patterns_ = std::move(patterns);
  for (std::uint32_t id = 0; id < built.patterns_.size(); ++id) built.index(id);
  out = std::move(built);
  return {};
}

void IgnoreMatcher::index(std::uint32_t id) {
  const Pattern& p = patterns_[id];
  const std::vector<Segment>& s = p.segments;
  const std::size_t n = s.size();
  const bool trailing_globstar = !p.tail_decides;
  const bool above = n >= 2 && s[n - 2].kind != Segment::Kind::Globstar;
  // A path that matches ends in a component that matches the last segment,
  // unless that is a globstar. Then the component above the last matches
  // the segment before it: a globstar that took more than one component
  // would have matched a directory above already, which the walk never
  // enters. A glob that ends in '**/' matches that directory itself.
  bool placed = false;
  if (!trailing_globstar) placed = by_name_.add(s[n - 1], id);
  if (!placed && above) {
    placed = trailing_globstar && p.dir_only ? by_name_.add(s[n - 2], id)
                                             : by_parent_.add(s[n - 2], id);
  }
  if (!placed) unindexed_.push_back(id);
  // Every entry of a directory is ignored by a pattern whose last segment
  // matches any name and whose segment before it matches the directory.
  const Segment& last = s[n - 1];
  if (p.dir_only || (last.kind != Segment::Kind::Globstar && !last.any_name)) {
    return;
  }
  if (!above || !covers_by_name_.add(s[n - 2], id)) {
    covers_unindexed_.push_back(id);
  }
}

bool IgnoreMatcher::NameIndex::add(const Segment& segment, std::uint32_t id) {
  if (segment.kind == Segment::Kind::Literal) {
    names_[segment.literal].push_back(id);
    return true;
  }
  if (segment.kind != Segment::Kind::Glob) return false;
  // A first token of text must begin the name, a last one must end it.
  const std::vector<Token>& t = segment.tokens;
  const std::string* start =
      t.front().kind == Token::Kind::Text ? &t.front().text : nullptr;
  const std::string* end =
      t.back().kind == Token::Kind::Text ? &t.back().text : nullptr;
  if (start == nullptr && end == nullptr) return false;
  const bool by_start =
      start != nullptr && (end == nullptr || start->size() >= end->size());
  Map& map = by_start ? starts_ : ends_;
  std::vector<std::size_t>& lengths = by_start ? start_lengths_ : end_lengths_;
  const std::string& key = by_start ? *start : *end;
  map[key].push_back(id);
  const auto at = std::lower_bound(lengths.begin(), lengths.end(), key.size());
  if (at == lengths.end() || *at != key.size()) lengths.insert(at, key.size());
  return true;
}

bool IgnoreMatcher::NameIndex::any_in(
    const Map& map, std::string_view key,
    const std::function<bool(std::uint32_t)>& f) {
  const auto found = map.find(key);
  if (found == map.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), f);
}

bool IgnoreMatcher::NameIndex::any_of(
    std::string_view name, const std::function<bool(std::uint32_t)>& f) const {
  if (any_in(names_, name, f)) return true;
  // As many look-ups as there are lengths of keys, however many keys.
  for (const std::size_t length : start_lengths_) {
    if (length > name.size()) break;
    if (any_in(starts_, name.substr(0, length), f)) return true;
  }
  for (const std::size_t length : end_lengths_) {
    if (length > name.size()) break;
    if (any_in(ends_, name.substr(name.size() - length), f)) return true;
  }
  return false;
}

std::string IgnoreMatcher::parse(std::string_view glob, Pattern& out) {
  if (glob.empty()) return "it is empty";
  if (glob.front() == '/') {
    return "it starts with '/', but globs are matched against paths "
           "relative to the watched path";
  }
  if (glob.front() == '!') return "negation with '!' is not supported";
  if (glob.back() == '/') {
    out.dir_only = true;
    glob.remove_suffix(1);
  }
  std::size_t begin = 0;
  while (begin <= glob.size()) {
    std::size_t end = begin;
    // Every '/' ends a component, even inside a class or after an escape,
    // as minimatch splits on it first; what is left open is refused below.
    while (end < glob.size() && glob[end] != '/') ++end;
    const std::string_view part = glob.substr(begin, end - begin);
    if (part.empty() || part == "." || part == "..") {
      return "it has an empty, '.' or '..' component, which no relative "
             "path has";
    }
    if (out.segments.size() == kMaxSegments) {
      return "it has more than " + std::to_string(kMaxSegments) + " components";
    }
    Segment segment{Segment::Kind::Literal, {}, {}, false};
    if (part == "**") {
      segment.kind = Segment::Kind::Globstar;
    } else {
      for (std::size_t i = 0; i < part.size();) {
        const char c = part[i];
        if (c == '\\') {
          if (i + 1 == part.size()) return "it ends in an escape '\\'";
          if (segment.tokens.empty() ||
              segment.tokens.back().kind != Token::Kind::Text) {
            segment.tokens.push_back(Token{Token::Kind::Text, {}, {}, false});
          }
          segment.tokens.back().text.push_back(part[i + 1]);
          i += 2;
        } else if (c == '*') {
          if (segment.tokens.empty() ||
              segment.tokens.back().kind != Token::Kind::Star) {
            segment.tokens.push_back(Token{Token::Kind::Star, {}, {}, false});
          }
          ++i;
        } else if (c == '?') {
          segment.tokens.push_back(Token{Token::Kind::One, {}, {}, false});
          ++i;
        } else if (c == '[') {
          Token token{Token::Kind::Class, {}, {}, false};
          std::size_t at = i + 1;
          if (at < part.size() && (part[at] == '!' || part[at] == '^')) {
            token.negated = true;
            ++at;
          }
          const std::size_t first = at;
          bool closed = false;
          while (at < part.size()) {
            // A ']' first in the class is a member, as in POSIX.
            if (part[at] == ']' && at != first) {
              closed = true;
              ++at;
              break;
            }
            if (part.substr(at, 2) == "[:") {
              return "character classes such as [:alpha:] are not supported";
            }
            if (part[at] == '\\' && at + 1 < part.size()) ++at;
            char32_t low = next_char(part, at);
            char32_t high = low;
            if (at + 1 < part.size() && part[at] == '-' &&
                part[at + 1] != ']') {
              ++at;
              if (part[at] == '\\' && at + 1 < part.size()) ++at;
              high = next_char(part, at);
              if (high < low) return "a class has a range whose end is first";
            }
            token.ranges.push_back(low);
            token.ranges.push_back(high);
          }
          if (!closed) return "a '[' has no closing ']'";
          segment.tokens.push_back(std::move(token));
          i = at;
        } else {
          if (segment.tokens.empty() ||
              segment.tokens.back().kind != Token::Kind::Text) {
            segment.tokens.push_back(Token{Token::Kind::Text, {}, {}, false});
          }
          segment.tokens.back().text.push_back(c);
          ++i;
        }
      }
      const bool magic = std::any_of(
          segment.tokens.begin(), segment.tokens.end(),
          [](const Token& t) { return t.kind != Token::Kind::Text; });
      if (!magic) {
        segment.literal =
            segment.tokens.empty() ? std::string() : segment.tokens[0].text;
        segment.tokens.clear();
      } else {
        segment.kind = Segment::Kind::Glob;
        segment.any_name = std::all_of(
            segment.tokens.begin(), segment.tokens.end(),
            [](const Token& t) { return t.kind == Token::Kind::Star; });
        const auto& t = segment.tokens;
        if (t.size() == 2 && t[0].kind == Token::Kind::Star &&
            t[1].kind == Token::Kind::Text) {
          segment.shape = Segment::Shape::Suffix;
        } else if (t.size() == 2 && t[0].kind == Token::Kind::Text &&
                   t[1].kind == Token::Kind::Star) {
          segment.shape = Segment::Shape::Prefix;
        }
      }
    }
    out.segments.push_back(std::move(segment));
    begin = end + 1;
  }
  out.tail_decides = out.segments.back().kind != Segment::Kind::Globstar;
  out.fixed_depth = true;
  for (const Segment& segment : out.segments) {
    if (segment.kind == Segment::Kind::Globstar) {
      out.fixed_depth = false;
    } else {
      ++out.min_depth;
    }
  }
  // A globstar at the end takes one component at least, unless the glob
  // ends in '**/': minimatch matches "a/**/" against "a/".
  if (!out.tail_decides && !out.dir_only) ++out.min_depth;
  return {};
}

bool IgnoreMatcher::match_segment(const Segment& segment,
                                  std::string_view name) {
  switch (segment.kind) {
    case Segment::Kind::Globstar:
      return true;
    case Segment::Kind::Literal:
      return name == segment.literal;
    case Segment::Kind::Glob:
      break;
  }
  switch (segment.shape) {
    case Segment::Shape::Suffix:
      return name.ends_with(segment.tokens[1].text);
    case Segment::Shape::Prefix:
      return name.starts_with(segment.tokens[0].text);
    case Segment::Shape::General:
      break;
  }
  return match_tokens(segment.tokens, name);
}

bool IgnoreMatcher::match_tokens(const std::vector<Token>& tokens,
                                 std::string_view name) {
  // The usual wildcard match: on a mismatch, the last star takes one more
  // character and the rest is tried again. Trying only the last star is
  // enough, as each token matches a fixed number of characters.
  std::size_t t = 0;
  std::size_t at = 0;
  std::size_t star = tokens.size();
  std::size_t star_at = 0;
  while (t < tokens.size() || at < name.size()) {
    if (t < tokens.size()) {
      const Token& token = tokens[t];
      bool matched = false;
      std::size_t next = at;
      switch (token.kind) {
        case Token::Kind::Star:
          star = t++;
          star_at = at;
          continue;
        case Token::Kind::Text:
          matched = name.substr(at).starts_with(token.text);
          next = at + token.text.size();
          break;
        case Token::Kind::One:
          matched = at < name.size();
          if (matched) next_char(name, next);
          break;
        case Token::Kind::Class:
          if (at < name.size()) {
            const char32_t c = next_char(name, next);
            bool member = false;
            for (std::size_t r = 0; r + 1 < token.ranges.size(); r += 2) {
              member =
                  member || (token.ranges[r] <= c && c <= token.ranges[r + 1]);
            }
            matched = member != token.negated;
          }
          break;
      }
      if (matched) {
        ++t;
        at = next;
        continue;
      }
    }
    if (star == tokens.size() || star_at >= name.size()) return false;
    next_char(name, star_at);
    at = star_at;
    t = star + 1;
  }
  return true;
}

IgnoreMatcher::States IgnoreMatcher::closure(const Pattern& p, States states) {
  // A globstar may match no component at all, except the last segment's:
  // minimatch matches "a/**" against "a/b" but not against "a". A glob that
  // ends in '**/' has an empty segment after it, so there it may.
  const std::size_t n = p.segments.size();
  const std::size_t last = p.dir_only ? n : n - 1;
  for (std::size_t i = 0; i < last; ++i) {
    if ((states >> i & 1U) != 0 &&
        p.segments[i].kind == Segment::Kind::Globstar) {
      states |= States{1} << (i + 1);
    }
  }
  return states;
}

IgnoreMatcher::States IgnoreMatcher::step(const Pattern& p, States states,
                                          std::string_view name) {
  const std::size_t n = p.segments.size();
  const bool trailing_globstar =
      p.segments[n - 1].kind == Segment::Kind::Globstar;
  States next = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    if ((states >> i & 1U) == 0) continue;
    if (i == n) {
      // Deep in a trailing globstar, which goes on matching.
      if (trailing_globstar) next |= States{1} << n;
      continue;
    }
    const Segment& segment = p.segments[i];
    if (segment.kind == Segment::Kind::Globstar) {
      next |= States{1} << i;
      if (i + 1 == n) next |= States{1} << n;
    } else if (match_segment(segment, name)) {
      next |= States{1} << (i + 1);
    }
  }
  return closure(p, next);
}

bool IgnoreMatcher::accepts(const Pattern& p, States states, bool is_dir) {
  return (states >> p.segments.size() & 1U) != 0 && (is_dir || !p.dir_only);
}

bool IgnoreMatcher::covers_entries(const Pattern& p, States states) {
  // Every entry, file or directory, is ignored when the last segment is
  // still to match and matches any name.
  if (p.dir_only) return false;
  const std::size_t last = p.segments.size() - 1;
  if ((states >> last & 1U) == 0) return false;
  const Segment& segment = p.segments[last];
  return segment.kind == Segment::Kind::Globstar || segment.any_name;
}

IgnoreMatcher::Place IgnoreMatcher::place_of(std::string_view rel) {
  Place at{rel, {}, 1};
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return at;
  at.name = rel.substr(slash + 1);
  const std::string_view up = rel.substr(0, slash);
  const std::size_t before = up.rfind('/');
  at.parent = before == std::string_view::npos ? up : up.substr(before + 1);
  at.depth += static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/'));
  return at;
}

IgnoreMatcher::States IgnoreMatcher::walk(const Pattern& p,
                                          std::string_view rel) {
  States states = start(p);
  std::size_t begin = 0;
  while (states != 0 && begin <= rel.size()) {
    std::size_t end = rel.find('/', begin);
    if (end == std::string_view::npos) end = rel.size();
    states = step(p, states, rel.substr(begin, end - begin));
    begin = end + 1;
  }
  return states;
}

bool IgnoreMatcher::pattern_matches(const Pattern& p, std::string_view rel,
                                    const Place& at, bool is_dir) {
  // Most paths fail on their depth or their last component alone.
  if ((!is_dir && p.dir_only) || at.depth < p.min_depth ||
      (p.fixed_depth && at.depth != p.min_depth)) {
    return false;
  }
  if (p.tail_decides && !match_segment(p.segments.back(), at.name)) {
    return false;
  }
  return accepts(p, walk(p, rel), is_dir);
}

bool IgnoreMatcher::matches(std::string_view rel, const Place& at,
                            bool is_dir) const {
  // One pointer captured, which the function holds without allocating.
  const struct {
    const IgnoreMatcher* self;
    std::string_view rel;
    const Place* at;
    bool is_dir;
  } call{this, rel, &at, is_dir};
  const std::function<bool(std::uint32_t)> match = [c = &call](
                                                       std::uint32_t id) {
    return pattern_matches(c->self->patterns_[id], c->rel, *c->at, c->is_dir);
  };
  return by_name_.any_of(at.name, match) ||
         (!at.parent.empty() && by_parent_.any_of(at.parent, match)) ||
         std::any_of(unindexed_.begin(), unindexed_.end(), match);
}

bool IgnoreMatcher::covered(std::string_view rel, const Place& at) const {
  const struct {
    const IgnoreMatcher* self;
    std::string_view rel;
  } call{this, rel};
  const std::function<bool(std::uint32_t)> covers =
      [c = &call](std::uint32_t id) {
        const Pattern& p = c->self->patterns_[id];
        return covers_entries(p, walk(p, c->rel));
      };
  return covers_by_name_.any_of(at.name, covers) ||
         std::any_of(covers_unindexed_.begin(), covers_unindexed_.end(),
                     covers);
}

IgnoreVerdict IgnoreMatcher::verdict(std::string_view rel, bool is_dir) const {
  if (rel.empty() || patterns_.empty()) return IgnoreVerdict::Keep;
  const Place at = place_of(rel);
  if (matches(rel, at, is_dir)) return IgnoreVerdict::Ignore;
  // A file can only be matched, never covered; a directory may be covered
  // by a pattern one component longer.
  if (is_dir && covered(rel, at)) return IgnoreVerdict::KeepUnwatched;
  return IgnoreVerdict::Keep;
}

bool IgnoreMatcher::ignored(std::string_view rel, bool is_dir) const {
  if (rel.empty() || patterns_.empty()) return false;
  // Directory by directory from the top, so that each is looked at as the
  // walk would, with none above it ignored.
  for (std::size_t end = rel.find('/'); end != std::string_view::npos;
       end = rel.find('/', end + 1)) {
    const std::string_view dir = rel.substr(0, end);
    if (matches(dir, place_of(dir), true)) return true;
  }
  return matches(rel, place_of(rel), is_dir);
}

IgnoreVerdict IgnoreMatcher::verdict_by_scan(std::string_view rel,
                                             bool is_dir) const {
  if (rel.empty()) return IgnoreVerdict::Keep;
  const Place at = place_of(rel);
  bool covered = false;
  for (const Pattern& p : patterns_) {
    if (pattern_matches(p, rel, at, is_dir)) return IgnoreVerdict::Ignore;
    covered = covered || (is_dir && covers_entries(p, walk(p, rel)));
  }
  return covered ? IgnoreVerdict::KeepUnwatched : IgnoreVerdict::Keep;
}

std::vector<std::string> IgnoreMatcher::literal_paths() const {
  std::vector<std::string> paths;
  for (const Pattern& p : patterns_) {
    std::string path;
    bool literal = true;
    for (const Segment& segment : p.segments) {
      literal = literal && segment.kind == Segment::Kind::Literal;
      if (!path.empty()) path.push_back('/');
      path += segment.literal;
    }
    if (literal) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace treewatch
