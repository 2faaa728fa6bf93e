'use strict';

// The command line's reading of .gitignore, .ignore and .git/info/exclude,
// with git's meaning: each file's patterns apply below its own directory,
// a deeper file overrides a shallower one, the last matching line of a file
// wins, '!' re-includes, and nothing below an excluded directory can be
// re-included. The verdicts are made here, on the JavaScript thread; what
// can be said as plain globs without changing them is also handed to the
// native matcher, so that an ignored directory gets no watch.

const fs = require('node:fs');
const path = require('node:path');
const { Minimatch } = require('minimatch');
const { readIgnore } = require('../ignore.js');

// The names of the files read in every directory, in rising precedence:
// a .ignore overrides the .gitignore beside it.
const kIgnoreFiles = ['.gitignore', '.ignore'];

// git's patterns know no braces and no extended globs, and a leading dot is
// matched like any other character.
const kGitGlobOptions = Object.freeze({ dot: true, nocomment: true, nonegate: true, nobrace: true, noext: true });

// Characters with a meaning in a glob: a directory name that holds one is
// escaped before it becomes a glob's prefix.
const kGlobSpecial = /[\\*?[\]{}()!@+]/g;

// Characters that are literal for git but not for the native matcher's
// reading, which expands braces and knows extended globs.
const kNativeLiteral = new Set(['{', '}', '(', ')']);

// One line of an ignore file, or null for a blank line or a comment.
// Returns { negate, dirOnly, anchored, body }: body is the pattern with
// its '!' and its leading and trailing '/' taken off.
function parseLine(raw) {
  let line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
  // Trailing spaces count only when escaped with a backslash.
  let end = line.length;
  while (end > 0 && line[end - 1] === ' ' && !escapedAt(line, end - 1)) end -= 1;
  line = line.slice(0, end);
  if (line === '' || line.startsWith('#')) return null;
  let negate = false;
  if (line.startsWith('!')) {
    negate = true;
    line = line.slice(1);
  } else if (line.startsWith('\\!') || line.startsWith('\\#')) {
    line = line.slice(1);
  }
  let dirOnly = false;
  if (line.endsWith('/') && !escapedAt(line, line.length - 1)) {
    dirOnly = true;
    line = line.replace(/\/+$/, '');
  }
  // A slash at the start or in the middle ties the pattern to the file's
  // directory; without one it matches a name at any depth below it.
  const anchored = line.includes('/');
  const body = line.replace(/^\/+/, '');
  if (body === '') return null;
  return { negate, dirOnly, anchored, body };
}

// Whether the character at i is escaped by an odd number of backslashes.
function escapedAt(text, i) {
  let n = 0;
  for (let j = i - 1; j >= 0 && text[j] === '\\'; j -= 1) n += 1;
  return n % 2 === 1;
}

// The rules of one file, each with the directory it applies below.
function parseFile(text, base, source) {
  const rules = [];
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i += 1) {
    const rule = parseLine(lines[i]);
    if (rule === null) continue;
    // A pattern without a slash is matched against the last name alone,
    // which is what it means at any depth, and far quicker than '**/'.
    rules.push({ ...rule, base, source: `${source}:${i + 1}`, matcher: new Minimatch(rule.body, kGitGlobOptions) });
  }
  return rules;
}

function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    // Absent, unreadable, or a directory: it holds no rules.
    return null;
  }
}

// p relative to base, which holds it, with '/' between names.
function relOf(base, p) {
  const rel = p.slice(base.endsWith(path.sep) ? base.length : base.length + 1);
  return path.sep === '/' ? rel : rel.split(path.sep).join('/');
}

// Visits root and each directory below it that descend(path) allows, every
// directory before those in it, with the entries it holds (none for one
// that cannot be read).
function walkDirectories(root, visit, descend) {
  const pending = [root];
  while (pending.length > 0) {
    const dir = pending.pop();
    let entries = [];
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      // unreadable: it holds nothing to see
    }
    visit(dir, entries);
    for (const entry of entries) {
      if (!entry.isDirectory()) continue;
      const child = path.join(dir, entry.name);
      if (descend(child)) pending.push(child);
    }
  }
}

function below(base, p) {
  return p.length > base.length && p.startsWith(base.endsWith(path.sep) ? base : base + path.sep);
}

// The repository around dir: its top and the directory of its own files
// (.git, or where a .git file points for a worktree or a submodule), or
// null outside any repository.
function findRepository(dir) {
  for (let at = dir; ; at = path.dirname(at)) {
    const dotGit = path.join(at, '.git');
    let stat = null;
    try {
      stat = fs.statSync(dotGit);
    } catch {
      // not here
    }
    if (stat !== null && stat.isDirectory()) return { top: at, gitDir: dotGit };
    if (stat !== null && stat.isFile()) {
      const m = /^gitdir: (.+)$/m.exec(readText(dotGit) ?? '');
      if (m !== null) {
        const gitDir = path.resolve(at, m[1].trim());
        // A worktree keeps info/exclude in the repository it belongs to.
        const common = readText(path.join(gitDir, 'commondir'));
        return { top: at, gitDir: common === null ? gitDir : path.resolve(gitDir, common.trim()) };
      }
    }
    if (path.dirname(at) === at) return null;
  }
}

// The ignore rules that apply to one watched root.
class GitIgnore {
  // root: the watched path's real path. skip(p): whether a directory is
  // left out by other means, so that its ignore files do not count.
  constructor(root, skip = () => false) {
    this.root = root;
    this.skip = skip;
    this.repository = findRepository(root);
    this.rules = [];
    // Directories outside the watched tree whose ignore files apply to it:
    // they are watched apart, to see those files change.
    this.outsideDirs = [];
    this.dirVerdicts = new Map();
    this.load();
  }

  // Reads every ignore file again: those of the repository, of the
  // directories from its top down to the root, and of every directory in
  // the tree that is not itself ignored.
  load() {
    const rules = [];
    const outside = [];
    if (this.repository !== null) {
      const info = path.join(this.repository.gitDir, 'info');
      outside.push(info);
      const text = readText(path.join(info, 'exclude'));
      if (text !== null) rules.push(...parseFile(text, this.repository.top, '.git/info/exclude'));
      const ancestors = [];
      for (let at = this.root; at !== this.repository.top && path.dirname(at) !== at;) {
        at = path.dirname(at);
        ancestors.unshift(at);
      }
      for (const dir of ancestors) {
        outside.push(dir);
        rules.push(...this.readDirFiles(dir, kIgnoreFiles));
      }
    }
    this.rules = rules;
    this.dirVerdicts.clear();
    // Top down, so that a directory's rules are known before its children
    // are judged.
    // The directories walked are those the rules keep; those they leave out
    // are noted, as the native matcher may still watch them.
    this.walked = 0;
    this.pruned = [];
    walkDirectories(this.root, (dir, entries) => {
      this.walked += 1;
      const names = entries.filter((e) => !e.isDirectory() && kIgnoreFiles.includes(e.name)).map((e) => e.name);
      if (names.length === 0) return;
      this.rules.push(...this.readDirFiles(dir, names));
      this.dirVerdicts.clear();
    }, (child) => {
      if (this.skip(child)) return false;
      if (path.basename(child) === '.git' || this.ignores(child, true)) {
        this.pruned.push(child);
        return false;
      }
      return true;
    });
    // Rules of deeper files come later in the list, which is the order of
    // precedence; the walk above visits siblings in any order, and files of
    // unrelated directories never judge the same path.
    this.rules.sort((a, b) => depth(a.base) - depth(b.base));
    this.outsideDirs = outside.filter((dir) => fs.existsSync(dir));
    this.dirVerdicts.clear();
  }

  readDirFiles(dir, names) {
    const rules = [];
    for (const name of kIgnoreFiles.filter((n) => names.includes(n))) {
      const text = readText(path.join(dir, name));
      if (text !== null) rules.push(...parseFile(text, dir, path.join(relOf(this.root, dir), name)));
    }
    return rules;
  }

  // The verdict of the rules on p alone, its directories not looked at:
  // the last rule that matches decides.
  ownVerdict(p, isDir) {
    for (let i = this.rules.length - 1; i >= 0; i -= 1) {
      const rule = this.rules[i];
      if (rule.dirOnly && !isDir) continue;
      if (!below(rule.base, p)) continue;
      if (rule.matcher.match(rule.anchored ? relOf(rule.base, p) : path.basename(p))) return !rule.negate;
    }
    return false;
  }

  // Whether p, below the root, is ignored: it, or a directory between it
  // and the root. The root itself, and what is above it, is never ignored.
  ignores(p, isDir) {
    if (!below(this.root, p)) return false;
    const parent = path.dirname(p);
    if (parent !== this.root && this.dirIgnored(parent)) return true;
    return isDir ? this.dirIgnored(p) : this.ownVerdict(p, false);
  }

  dirIgnored(dir) {
    const known = this.dirVerdicts.get(dir);
    if (known !== undefined) return known;
    const parent = path.dirname(dir);
    const verdict = (parent !== this.root && below(this.root, parent) && this.dirIgnored(parent)) ||
      this.ownVerdict(dir, true);
    // A bound keeps a long session over a changing tree from growing it
    // without end.
    if (this.dirVerdicts.size > 100000) this.dirVerdicts.clear();
    this.dirVerdicts.set(dir, verdict);
    return verdict;
  }

  // The globs for the native matcher, relative to the root: a rule is one
  // only if no rule of higher precedence could re-include a path it
  // matches, and if it cannot hide a change of an ignore file.
  nativeGlobs() {
    const globs = [];
    for (let i = 0; i < this.rules.length; i += 1) {
      const rule = this.rules[i];
      if (rule.negate) continue;
      if (kIgnoreFiles.some((name) => lastMayMatch(rule, name))) continue;
      if (this.rules.slice(i + 1).some((later) => later.negate && nested(rule.base, later.base) && mayOverlap(rule, later))) {
        continue;
      }
      const glob = this.rootGlob(rule);
      if (glob === null) continue;
      let read;
      try {
        read = readIgnore([glob]);
      } catch {
        continue;  // the native matcher refuses it: judged here alone
      }
      if (read !== undefined && read.filter === undefined) globs.push(glob);
    }
    return globs;
  }

  // A rule as a glob relative to the root, or null when it cannot be one.
  rootGlob(rule) {
    const body = nativeBody(rule.body);
    const tail = rule.dirOnly ? '/' : '';
    if (rule.base === this.root || below(this.root, rule.base)) {
      const prefix = rule.base === this.root ? '' : `${relOf(this.root, rule.base).replace(kGlobSpecial, '\\$&')}/`;
      return `${prefix}${rule.anchored ? body : `**/${body}`}${tail}`;
    }
    if (!rule.anchored) return `**/${body}${tail}`;
    // An anchored rule of a file above the root: its leading components
    // must name the directories down to the root, one by one.
    const parts = body.split('/');
    const down = relOf(rule.base, this.root).split('/');
    if (parts.length <= down.length) return null;
    for (let k = 0; k < down.length; k += 1) {
      if (hasMagic(parts[k])) return null;
      if (unescape(parts[k]) !== down[k]) return null;
    }
    return `${parts.slice(down.length).join('/')}${tail}`;
  }
}

// Whether one directory is the other or below it: only then can rules of
// both judge one path.
function nested(a, b) {
  return a === b || below(a, b) || below(b, a);
}

function depth(dir) {
  return dir.split(path.sep).length;
}

function hasMagic(component) {
  return /[*?[\\]/.test(component);
}

function unescape(component) {
  return component.replace(/\\(.)/g, '$1');
}

// git's literal braces and parentheses, escaped for the native matcher.
function nativeBody(body) {
  let out = '';
  for (let i = 0; i < body.length; i += 1) {
    const c = body[i];
    if (c === '\\' && i + 1 < body.length) {
      out += c + body[i + 1];
      i += 1;
    } else {
      out += kNativeLiteral.has(c) ? `\\${c}` : c;
    }
  }
  return out;
}

function lastComponent(rule) {
  const parts = rule.body.split('/');
  return parts[parts.length - 1];
}

// Whether a rule's last component could match the name.
function lastMayMatch(rule, name) {
  const last = lastComponent(rule);
  if (last === '**') return true;
  return new Minimatch(last, kGitGlobOptions).match(name);
}

// Whether two rules could match one path. Both must match its last name,
// so two different names rule it out; anything less plain is taken to
// overlap.
function mayOverlap(a, b) {
  const x = lastComponent(a);
  const y = lastComponent(b);
  if (x === '**' || y === '**') return true;
  if (!hasMagic(x)) return lastMayMatch(b, unescape(x));
  if (!hasMagic(y)) return lastMayMatch(a, unescape(y));
  return true;
}

// The ignores nearly every project wants: the folders of version control
// and the temporary files of editors (vim's swap files and its 4913 probe,
// backups ending in '~', Emacs's lock and auto-save files).
const kDefaultIgnores = Object.freeze([
  '**/.git', '**/.hg', '**/.svn',
  '**/*.swp', '**/*.swx', '**/*~', '**/.#*', '**/4913', '**/#*#',
]);

module.exports = { GitIgnore, kDefaultIgnores, kIgnoreFiles, walkDirectories, below, relOf };
