'use strict';

// The ignore option of watch. Globs are matched natively, before any watch
// is placed: here they only have their braces expanded by minimatch, whose
// reading of a glob the native matcher follows. What the native matcher
// does not take (extended globs, POSIX classes), RegExps and functions are
// applied here, on the JavaScript thread, before the callback.

const { minimatch, Minimatch } = require('minimatch');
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

function invalid(message) {
  const error = new Error(message);
  error.code = 'InvalidArg';
  return error;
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
        throw invalid(
          `invalid ignore glob '${item}': negation with '!' is not supported`,
        );
      }
      const expanded = minimatch.braceExpand(item);
      if (expanded.length === 0 || expanded.includes('')) {
        throw invalid(`invalid ignore glob '${item}': its braces leave an empty glob`);
      }
      for (const glob of expanded) {
        if (kScriptOnly.test(glob)) {
          scripted.push(new Minimatch(glob, kGlobOptions));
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

// The event's path relative to root, or undefined for root itself and for
// paths outside it.
function relativeTo(root, path) {
  if (root === '/') return path.length > 1 ? path.slice(1) : undefined;
  if (path.length <= root.length + 1 || !path.startsWith(root) || path[root.length] !== '/') {
    return undefined;
  }
  return path.slice(root.length + 1);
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
