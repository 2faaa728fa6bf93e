'use strict';

// The ignore option of watch. Globs are matched natively, before any watch
// is placed: here they only have their braces expanded by minimatch, whose
// reading of a glob the native matcher follows. What the native matcher
// does not take (extended globs, POSIX classes), RegExps and functions are
// applied here, on the JavaScript thread, before the callback.

const { Minimatch } = require('minimatch');
const expandBraces = require('brace-expansion');
const { isRegExp } = require('node:util').types;

// The minimatch options the native matcher follows: a name that starts
// with a dot is a name like any other, and '#' and '!' are no comment and
// no negation ('!' at the start is refused instead).
const kGlobOptions = Object.freeze({ dot: true, nocomment: true, nonegate: true });

// An extended glob such as +(a|b), not escaped, or a POSIX class such as
// [:alpha:] inside a bracket expression.
const kScriptOnly = /(^|[^\\])[@*+?!]\(|\[[^\]]*\[:/;

const kTypeReason =
  'options.ignore must be a string, a RegExp, a function, or an array of them';

// The longest glob minimatch reads, in UTF-16 units.
const kMaxGlobLength = 64 * 1024;
// Braces that expand to more globs than this, or nest deeper, are refused:
// the expansion would otherwise stop there and leave the rest unignored.
const kMaxExpansion = 100000;
const kMaxBraceDepth = 100;
// The bounds of one expansion, below the expander's own, which it applies
// in silence: an expansion that gives more with twice the room was cut.
// The expander's cap on its `{a},b}` rewrites is lifted, since it too cuts
// in silence; the step budget bounds those rewrites as well.
const kExpansionBounds = { max: kMaxExpansion + 1, maxLength: 4000000, maxSteps: 1000000, maxRewrites: Infinity };
const kWiderBounds = { max: kMaxExpansion + 1, maxLength: 8000000, maxSteps: 2000000, maxRewrites: Infinity };
// Appended to a glob to learn whether the expander got to its end: a
// sequence of one value that expands only if no budget ran out before it.
// The line break keeps it out of the expander's look for a comma set after
// a `{a}`, and keeps a '$' or '\\' at the glob's end from taking its brace.
const kEndMark = '\n{0..0}';
const kEndMarkExpanded = '\n0';
// An extended glob is matched by minimatch with a backtracking regular
// expression: a component whose worst case could take more tries than
// this is refused. k wildcards that span several characters of a name of
// up to 256 split it in up to 256^k / k! ways; a group multiplies that by
// its alternatives.
const kNameLength = 256;
const kMaxMatchTries = 4000000;

function invalid(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
}

function refused(glob, why) {
  return invalid(`invalid ignore glob '${glob}': ${why}`);
}

// How deep the glob's brace pairs nest; an escaped brace is no brace, and
// one without a partner nests nothing.
function braceDepth(glob) {
  const open = [];
  let deepest = 0;
  for (let i = 0; i < glob.length; i += 1) {
    const c = glob[i];
    if (c === '\\') i += 1;
    else if (c === '{') open.push(i);
    else if (c === '}' && open.length > 0) {
      deepest = Math.max(deepest, open.length);
      open.pop();
    }
  }
  return deepest;
}

// Which of the glob's characters are braces and commas the expander reads
// as such: a backslash escapes the next character, and a leading '{}' is
// taken literally.
function braceStructure(glob) {
  const structural = new Array(glob.length).fill(false);
  for (let i = glob.startsWith('{}') ? 2 : 0; i < glob.length; i += 1) {
    const c = glob[i];
    if (c === '\\') i += 1;
    else if (c === '{' || c === '}' || c === ',') structural[i] = true;
  }
  return structural;
}

// The first '{' from `from` on that has a closing partner, and that
// partner, as [open, close]; null if there is none.
function firstPair(glob, structural, from) {
  const open = [];
  let first = null;
  for (let i = from; i < glob.length; i += 1) {
    if (!structural[i]) continue;
    if (glob[i] === '{') {
      open.push(i);
    } else if (glob[i] === '}' && open.length > 0) {
      const at = open.pop();
      if (first === null || at < first[0]) first = [at, i];
    }
  }
  return first;
}

function isLineEnd(c) {
  return c === '\n' || c === '\r' || c === '\u2028' || c === '\u2029';
}

// Whether the expander, reading the glob from `from` on, would expand
// nothing there at any budget. It skips pairs after a '$'; a pair with a
// comma, or a sequence, expands; a pair with neither, followed on the same
// line by a comma and then a '}', takes the next '}' as its own (the
// `{a},b}` rewrite) and is read again; any other pair ends the reading,
// and the rest stays as it is. Each step costs the expander at least the
// rest of the glob, as it costs here: past `workLimit` it was cut anyway.
function expandsNothingFrom(glob, from, structure, workLimit) {
  const structural = [...structure];
  let at = from;
  let work = 0;
  for (;;) {
    work += glob.length - at;
    if (work > workLimit) return false;
    const pair = firstPair(glob, structural, at);
    if (pair === null) return true;
    const [open, close] = pair;
    if (open > at && glob[open - 1] === '$') {
      at = close + 1;
      continue;
    }
    for (let i = open + 1; i < close; i += 1) {
      if (structural[i] && glob[i] === ',') return false;
    }
    const body = glob.slice(open + 1, close);
    if (/^-?\d+\.\.-?\d+(?:\.\.-?\d+)?$/.test(body) || /^[a-zA-Z]\.\.[a-zA-Z](?:\.\.-?\d+)?$/.test(body)) {
      return false;
    }
    let closeFollows = false;
    let rewrite = false;
    for (let i = glob.length - 1; i > close && !rewrite; i -= 1) {
      const c = glob[i];
      if (isLineEnd(c)) closeFollows = false;
      else if (structural[i] && c === '}') closeFollows = true;
      else if (structural[i] && c === ',' && closeFollows && !(structural[i + 1] && glob[i + 1] === ',')) rewrite = true;
    }
    if (!rewrite) return true;
    structural[close] = false;
  }
}

// The glob as the expander gives back what it leaves as it is: its escapes
// of a backslash, a brace, a comma and a dot lose the backslash. at[j] is
// where the j-th character of the text starts in the glob.
function unescaped(glob) {
  let text = '';
  const at = [];
  for (let i = 0; i < glob.length; i += 1) {
    at.push(i);
    if (glob[i] === '\\' && i + 1 < glob.length && '\\{},.'.includes(glob[i + 1])) i += 1;
    text += glob[i];
  }
  at.push(glob.length);
  return { text, at };
}

// Whether an expansion of glob + kEndMark stopped short of the end of the
// glob where more budget would have expanded more. Each result is then a
// prefix the expander had built, followed by the rest of the glob as it is,
// from where the expander stood; that rest starts at the glob's start or
// just after a closing brace, and all results end with it. From the
// earliest such start, the expander must find nothing to expand.
function cutBeforeEnd(glob, marked) {
  if (marked.every((g) => g.endsWith(kEndMarkExpanded))) return false;
  if (!marked.every((g) => g.endsWith(kEndMark))) return true;
  const { text, at } = unescaped(glob);
  let common = text.length;
  for (const g of marked) {
    const rest = g.slice(0, -kEndMark.length);
    let n = 0;
    while (n < common && n < rest.length && rest[rest.length - 1 - n] === text[text.length - 1 - n]) n += 1;
    common = n;
  }
  const structural = braceStructure(glob);
  let from = at[text.length - common];
  while (from > 0 && from < glob.length && !(structural[from - 1] && glob[from - 1] === '}')) from += 1;
  return !expandsNothingFrom(glob, from, structural, 8 * kWiderBounds.maxSteps);
}

// The glob's braces expanded as minimatch expands them, or a refusal when
// the expansion would not be whole.
function braceExpand(glob) {
  // minimatch's own test for a glob with braces to expand.
  if (!/\{(?:(?!\{).)*\}/.test(glob)) return [glob];
  if (braceDepth(glob) > kMaxBraceDepth) {
    throw refused(glob, `its braces nest more than ${kMaxBraceDepth} deep`);
  }
  const expanded = expandBraces(glob, kExpansionBounds);
  const tooMany = () => refused(glob, `its braces expand to more than ${kMaxExpansion.toLocaleString('en-US')} globs`);
  if (expanded.length > kMaxExpansion) throw tooMany();
  const wider = expandBraces(glob, kWiderBounds);
  if (wider.length > kMaxExpansion) throw tooMany();
  // A budget that runs out while one set is read leaves the same literal
  // rest with twice the room; the end mark shows it was not reached.
  if (wider.length !== expanded.length || wider.some((g, i) => g !== expanded[i]) ||
      cutBeforeEnd(glob, expandBraces(glob + kEndMark, kWiderBounds))) {
    throw refused(glob, 'its braces are too large to expand in full');
  }
  return expanded;
}

// The worst-case cost of matching one component of an extended glob with
// minimatch's regular expression, or why it cannot be bounded. A star and
// a group that repeats or negates span up to a whole name; the alternatives
// of a group are tried each in turn.
function componentCost(part) {
  let at = 0;
  let spans = 0;
  // A sequence up to the end, or to the '|' or ')' that ends an alternative
  // of a group: the product of its items' costs.
  function sequence(inGroup) {
    let cost = 1;
    while (at < part.length) {
      const c = part[at];
      if (inGroup && (c === '|' || c === ')')) break;
      if (c === '\\') {
        at += 2;
      } else if (c === '[') {
        const close = part.indexOf(']', at + 2);
        at = close === -1 ? at + 1 : close + 1;
      } else if ('@*+?!'.includes(c) && part[at + 1] === '(') {
        at += 2;
        cost *= group(c);
      } else if (c === '*') {
        at += 1;
        spans += 1;
        cost *= kNameLength;
      } else {
        at += 1;
      }
    }
    return cost;
  }
  function group(kind) {
    const start = at;
    const alternatives = [];
    const texts = [];
    for (;;) {
      const from = at;
      alternatives.push(sequence(true));
      texts.push(part.slice(from, at));
      if (at >= part.length) {
        // Never closed: minimatch reads it as text, its '*' as a star.
        at = start;
        return kind === '*' ? kNameLength : 1;
      }
      if (part[at++] === ')') break;
    }
    const sum = alternatives.reduce((a, b) => a + b, 0);
    if (kind === '@') return sum;
    if (kind === '?') return sum + 1;
    if (kind === '!') {
      spans += 1;
      return kNameLength * sum;
    }
    // A repeating group is linear only when each repetition can end in one
    // place: its one alternative matches a fixed number of characters, or
    // its alternatives are plain texts that split no name in two ways.
    const fixed = alternatives.every((cost) => cost === 1);
    const plain = texts.every((t) => !/[?[\\]/.test(t));
    if (!fixed || (texts.length > 1 && !(plain && uniquelySplitting(texts)))) {
      throw new Error(`its repeated group '${kind}(${texts.join('|')})' can match a name in too many ways`);
    }
    spans += 1;
    return kNameLength;
  }
  let cost = sequence(false);
  for (let k = 2; k <= spans; k += 1) cost /= k;
  return cost;
}

// Whether no text can be split into the words in two ways (the
// Sardinas-Patterson test): the dangling ends of one word's being the start
// of another must never be a word themselves.
function uniquelySplitting(words) {
  const set = new Set(words);
  if (set.size !== words.length) return false;
  const ends = (a, b) => {
    const out = [];
    for (const x of a) for (const y of b) if (x !== y && y.startsWith(x)) out.push(y.slice(x.length));
    return out;
  };
  const seen = new Set();
  let dangling = ends(words, words);
  while (dangling.length > 0) {
    const next = [];
    for (const d of dangling) {
      if (d === '' || set.has(d)) return false;
      if (seen.has(d)) continue;
      seen.add(d);
      next.push(d);
    }
    dangling = [...ends(next, words), ...ends(words, next)];
  }
  return true;
}

// An extended glob minimatch matches, or a refusal when that could take
// too long.
function scriptGlob(glob, source) {
  for (const part of glob.split('/')) {
    let cost;
    try {
      cost = componentCost(part);
    } catch (error) {
      throw refused(source, error.message);
    }
    if (cost > kMaxMatchTries) {
      throw refused(source, `its component '${part}' could take too long to match: it has too many wildcards and alternatives`);
    }
  }
  try {
    return new Minimatch(glob, kGlobOptions);
  } catch (error) {
    if (error instanceof TypeError) throw refused(source, error.message);
    throw error;
  }
}

// A glob's verdict on one path of the tree, by minimatch: a directory also
// matches a glob that ends in '/'.
function globMatches(matcher, rel, isDir) {
  return (
    matcher.match(rel) ||
    (isDir && matcher.pattern.endsWith('/') && matcher.match(`${rel}/`))
  );
}

// Whether rel, or a directory above it, is matched by one of the globs.
function globsIgnore(matchers, rel, isDir) {
  for (let end = rel.indexOf('/'); end !== -1; end = rel.indexOf('/', end + 1)) {
    const dir = rel.slice(0, end);
    if (matchers.some((m) => globMatches(m, dir, true))) return true;
  }
  return matchers.some((m) => globMatches(m, rel, isDir));
}

// Reads options.ignore. Returns undefined when there is nothing to ignore,
// otherwise { globs, filter }: the globs for the native side, and a filter
// (rel, isDir) => boolean for this thread, or undefined when none is
// needed. Throws an InvalidArg error for a bad pattern.
function readIgnore(value) {
  if (value === undefined) return undefined;
  const list = Array.isArray(value) ? value : [value];
  const globs = [];
  const scripted = [];
  const regexps = [];
  const functions = [];
  for (const item of list) {
    if (typeof item === 'string') {
      if (item === '') throw invalid('options.ignore must not hold an empty string');
      if (item.startsWith('!') && !item.startsWith('!(')) {
        throw refused(item, "negation with '!' is not supported");
      }
      if (item.length > kMaxGlobLength) {
        throw refused(
          `${item.slice(0, 32)}...`,
          `it is ${item.length.toLocaleString('en-US')} characters long, more than ${kMaxGlobLength.toLocaleString('en-US')}`,
        );
      }
      const expanded = braceExpand(item);
      if (expanded.length === 0 || expanded.includes('')) {
        throw refused(item, 'its braces leave an empty glob');
      }
      for (const glob of expanded) {
        if (kScriptOnly.test(glob)) {
          scripted.push(scriptGlob(glob, item));
        } else {
          globs.push(glob);
        }
      }
    } else if (isRegExp(item)) {
      regexps.push(item);
    } else if (typeof item === 'function') {
      functions.push(item);
    } else {
      throw invalid(kTypeReason);
    }
  }
  if (globs.length === 0 && scripted.length + regexps.length + functions.length === 0) {
    return undefined;
  }
  let filter;
  if (scripted.length + regexps.length + functions.length > 0) {
    filter = (rel, isDir) => {
      if (scripted.length > 0 && globsIgnore(scripted, rel, isDir)) return true;
      for (const regexp of regexps) {
        // A global or sticky RegExp would start where its last test ended.
        regexp.lastIndex = 0;
        if (regexp.test(rel)) return true;
      }
      return functions.some((fn) => fn(rel));
    };
  }
  return { globs, filter };
}

// The event's path relative to root, its components joined with '/' on
// every system, as globs are written; undefined for root itself and for
// paths outside it. On Windows either separator may follow root, and
// letter case does not count, as the file system compares names.
function relativeTo(root, path, windows = process.platform === 'win32') {
  if (!windows) {
    if (root === '/') return path.length > 1 ? path.slice(1) : undefined;
    if (path.length <= root.length + 1 || !path.startsWith(root) || path[root.length] !== '/') {
      return undefined;
    }
    return path.slice(root.length + 1);
  }
  // A drive's root ('C:\\') keeps its separator; the others have none.
  const base = root.replace(/[\\/]+$/, '');
  const separator = path[base.length];
  if (path.length <= base.length + 1 || (separator !== '\\' && separator !== '/') ||
      path.slice(0, base.length).toUpperCase() !== base.toUpperCase()) {
    return undefined;
  }
  return path.slice(base.length + 1).replace(/\\/g, '/');
}

function isFolderEvent(type) {
  return (
    typeof type === 'object' &&
    (type.create?.kind === 'folder' || type.remove?.kind === 'folder')
  );
}

// The callback behind a filter: events whose path the filter ignores are
// dropped; errors always pass. where.root is the watched path's real path,
// set once watch has returned (no event is delivered before that).
function filteredCallback(callback, filter, where) {
  return function ignoringCallback(error, json) {
    if (error) return callback(error);
    const event = JSON.parse(json);
    const rel = where.root === undefined ? undefined : relativeTo(where.root, event.paths[0]);
    if (rel !== undefined && filter(rel, isFolderEvent(event.type))) return undefined;
    return callback(null, json);
  };
}

module.exports = { readIgnore, filteredCallback, globsIgnore, kGlobOptions, relativeTo, isFolderEvent };
