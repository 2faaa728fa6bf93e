'use strict';

// One path of the command line under watch: the module's watch with the
// ignores of the command line, .gitignore's verdicts on each event, and a
// new watch when an ignore file changes, taken over without a gap.

const fs = require('node:fs');
const path = require('node:path');
const { Minimatch } = require('minimatch');
const { readIgnore, kGlobOptions } = require('../ignore.js');
const { GitIgnore, kIgnoreFiles, walkDirectories, below, relOf } = require('./gitignore.js');

// How long an ignore file must be still before it is read again: an
// editor's save or a checkout writes it in several steps.
const kReloadDelayMs = 50;
// How long the watch that is replaced keeps reporting beside its successor:
// unwatch drops what it has not delivered yet, and a change made just
// before the new watch was in place may still be on its way. What it did
// deliver is remembered as long again, as its successor may bring the same
// events a little later.
const kOverlapMs = 500;

function isDirectory(p) {
  try {
    return fs.lstatSync(p).isDirectory();
  } catch {
    return false;
  }
}

function isFolderEvent(type) {
  return typeof type === 'object' && (type.create?.kind === 'folder' || type.remove?.kind === 'folder');
}

function isRename(type) {
  return typeof type === 'object' && type.modify?.kind === 'rename';
}

// Whether the native matcher leaves out a directory, given that the one it
// is in is kept: a test of its own path against the globs as the native
// matcher reads them, braces expanded (those it leaves to the JavaScript
// thread save no watch and do not count). A glob '**/name' looks at the
// last name alone, which is what it means and much quicker on a big tree.
function nativeDirTest(globs) {
  const read = readIgnore(globs.length > 0 ? globs : undefined);
  const names = [];
  const paths = [];
  for (const glob of read === undefined ? [] : read.globs) {
    const tail = glob.startsWith('**/') ? glob.slice(3).replace(/\/$/, '') : null;
    if (tail !== null && tail !== '' && !tail.includes('/') && tail !== '**') {
      names.push(new Minimatch(tail, kGlobOptions));
    } else {
      paths.push(new Minimatch(glob, kGlobOptions));
    }
  }
  return (rel) => {
    const name = rel.slice(rel.lastIndexOf('/') + 1);
    return names.some((m) => m.match(name)) ||
      paths.some((m) => m.match(rel) || (m.pattern.endsWith('/') && m.match(`${rel}/`)));
  };
}

// The number of directories a watch of root with these globs holds below
// start (root itself by default), start included: those the native matcher
// does not leave out.
function countDirectories(root, leftOut, start = root) {
  if (!isDirectory(start) || (start !== root && leftOut(relOf(root, start)))) return 0;
  let count = 0;
  walkDirectories(start, () => { count += 1; }, (child) => !leftOut(relOf(root, child)));
  return count;
}

// The globs the native matcher takes, of those given: a glob it refuses is
// judged on the JavaScript thread alone. It reads the globs before it looks
// for the path, which here is never there (a name below a file).
function nativeAccepted(treewatch, globs) {
  const kept = [...globs];
  while (kept.length > 0) {
    try {
      treewatch.unwatch(treewatch.watch(path.join(process.execPath, 'x'), () => {}, { ignore: kept }), path.join(process.execPath, 'x'));
      return kept;
    } catch (error) {
      const refused = error.code === 'InvalidArg' ?
        kept.findIndex((g) => error.message.startsWith(`invalid ignore glob '${g}':`)) : -1;
      if (refused < 0) return kept;
      kept.splice(refused, 1);
    }
  }
  return kept;
}

class RootWatch {
  // given: the path as given; real: its real path; globs: the ignores of
  // the command line (defaults and --ignore); vcs: whether ignore files are
  // read; poll: the poll options of watch; deliver(text, event) gets each
  // event that is not ignored, report(code, message) each error.
  constructor({ treewatch, given, real, globs, vcs, poll = {}, deliver, report }) {
    this.treewatch = treewatch;
    this.poll = poll;
    this.given = given;
    this.real = real;
    this.globs = globs;
    this.deliver = deliver;
    this.report = report;
    this.stopped = false;
    this.reloadTimer = null;
    // The live watch, and the one it replaces while both report.
    this.current = null;
    this.previous = null;
    // The outside directories watched for their ignore files, by path.
    this.outside = new Map();
    const leftOut = nativeDirTest(globs);
    this.gitignore = vcs ? new GitIgnore(real, (p) => leftOut(relOf(real, p))) : null;
    // Whether the rules judge each event (see allGlobs).
    this.judged = this.gitignore !== null;
  }

  // The globs for the native matcher. Also decides whether events need the
  // rules' verdict here: not when every rule is among the globs.
  allGlobs() {
    if (this.gitignore === null) return this.globs;
    const native = nativeAccepted(this.treewatch, this.gitignore.nativeGlobs());
    this.judged = native.length < this.gitignore.rules.length;
    return [...this.globs, ...native];
  }

  // Places the watch; throws what watch throws. Returns the number of
  // directories it watches.
  start() {
    const globs = this.allGlobs();
    this.current = this.open(globs);
    this.watchOutside();
    // An ignore file changed after it was read but before the watch was in
    // place sent no event: the files are read once more, after the start.
    if (this.gitignore !== null) this.scheduleReload();
    const leftOut = nativeDirTest(globs);
    if (this.gitignore === null) return countDirectories(this.real, leftOut);
    // The walk that read the ignore files went through every directory the
    // rules keep; of those they leave out, the native matcher may still
    // watch some.
    let count = isDirectory(this.real) ? this.gitignore.walked : 0;
    for (const dir of this.gitignore.pruned) count += countDirectories(this.real, leftOut, dir);
    return count;
  }

  open(globs) {
    const entry = { handle: null, globs, seen: new Map(), closed: false };
    // A watch that takes over has told of a polled mount already.
    const notice = this.current === null ? this.poll.pollNotice : false;
    const options = { ...this.poll, pollNotice: notice, ignore: globs.length > 0 ? globs : undefined };
    entry.handle = this.treewatch.watch(this.given, (error, text) => this.onEvent(entry, error, text), options);
    return entry;
  }

  watchOutside() {
    if (this.gitignore === null) return;
    for (const dir of this.gitignore.outsideDirs) {
      if (this.outside.has(dir)) continue;
      try {
        // Only the files right in it matter: every directory below is left
        // out, and so gets no watch.
        const handle = this.treewatch.watch(dir, (error, text) => {
          if (error || this.stopped) return;
          const name = path.basename(JSON.parse(text).paths[0]);
          if (kIgnoreFiles.includes(name) || name === 'exclude') this.scheduleReload();
        }, { ...this.poll, pollNotice: false, ignore: ['*/'] });
        this.outside.set(dir, handle);
      } catch (error) {
        this.report(error.code, `${dir}: ${error.message}`);
      }
    }
  }

  onEvent(entry, error, text) {
    if (this.stopped) return;
    if (error) {
      // Both watches of an overlap see the same failure.
      if (entry === this.current) this.report(error.code, error.message);
      return;
    }
    // While two watches report, a text that one of them has delivered is
    // left out when the other brings it too.
    if (this.previous !== null) {
      const other = entry === this.current ? this.previous : this.current;
      const waiting = other.seen.get(text);
      if (waiting !== undefined) {
        if (waiting === 1) other.seen.delete(text);
        else other.seen.set(text, waiting - 1);
        return;
      }
      if (!other.closed) entry.seen.set(text, (entry.seen.get(text) ?? 0) + 1);
    }
    const event = JSON.parse(text);
    const p = event.paths[0];
    if (this.gitignore !== null && below(this.real, p)) {
      const isDir = isFolderEvent(event.type) || isDirectory(p);
      if (kIgnoreFiles.includes(path.basename(p)) || (isDir && isRename(event.type))) {
        // A directory moved in brings its ignore files without an event.
        this.scheduleReload();
      }
      // While two watches report, the old one's globs are not the rules'.
      if ((this.judged || this.previous !== null) && this.gitignore.ignores(p, isDir)) return;
    }
    this.deliver(text, event);
  }

  scheduleReload() {
    clearTimeout(this.reloadTimer);
    this.reloadTimer = setTimeout(() => {
      this.reloadTimer = null;
      this.reload();
    }, kReloadDelayMs);
  }

  // The ignore files are read again, and if the native matcher's globs
  // change, a new watch with them takes over from the old one.
  reload() {
    if (this.stopped) return;
    this.gitignore.load();
    this.watchOutside();
    const globs = this.allGlobs();
    if (this.previous !== null || same(globs, this.current.globs)) {
      // A takeover is under way: the next reload, after it, places the globs.
      if (this.previous !== null) this.scheduleReload();
      return;
    }
    let next;
    try {
      next = this.open(globs);
    } catch (error) {
      this.report(error.code, error.message);
      return;
    }
    // The old watch goes on reporting for a while: a change made before
    // the new one was in place is reported by it alone.
    this.previous = this.current;
    this.current = next;
    this.overlapTimer = setTimeout(() => {
      this.closePrevious();
      this.overlapTimer = setTimeout(() => {
        this.overlapTimer = null;
        this.previous = null;
        this.current.seen.clear();
      }, kOverlapMs);
    }, kOverlapMs);
  }

  closePrevious() {
    const old = this.previous;
    old.closed = true;
    try {
      this.treewatch.unwatch(old.handle, this.given);
    } catch (error) {
      this.report(error.code, error.message);
    }
  }

  // Unwatches everything; returns false if an unwatch failed.
  stop() {
    this.stopped = true;
    clearTimeout(this.reloadTimer);
    clearTimeout(this.overlapTimer);
    let ok = true;
    const handles = [this.current, this.previous].filter((e) => e !== null && !e.closed).map((e) => [e.handle, this.given]);
    for (const [dir, handle] of this.outside) handles.push([handle, dir]);
    for (const [handle, p] of handles) {
      try {
        this.treewatch.unwatch(handle, p);
      } catch (error) {
        this.report(error.code, error.message);
        ok = false;
      }
    }
    this.current = null;
    this.previous = null;
    this.outside.clear();
    return ok;
  }
}

function same(a, b) {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

module.exports = { RootWatch, countDirectories };
