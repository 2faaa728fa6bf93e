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
const kExpansionBounds = { max: kMaxExpansion + 1, maxLength: 4000000, maxSteps: 1000000 };
const kWiderBounds = { max: kMaxExpansion + 1, maxLength: 8000000, maxSteps: 2000000 };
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
  if (wider.length !== expanded.length || wider.some((g, i) => g !== expanded[i])) {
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
