'use strict';

// The seeded generator of structural operations. Each writer owns one area
// of the watched root and one scratch directory outside it (on the same
// file system, so that moving in and out are real renames). Operations come
// in short sequences that run back to back, shaped after the ways a tree
// tracker over inotify goes wrong: a parent renamed right after a child
// appeared in it, a move out and straight back, a delete and re-create
// while a new directory is being scanned, a directory moved into one that
// has just been made, two directories swapped with renameat2's exchange, a
// directory renamed over an empty one, a directory replaced by a file or a
// link, a link made and gone again at once.

const path = require('node:path');

const DIR_NAMES = ['a', 'b', 'c', 'e', 'sub', 'new', 'x', 'y'];
const FILE_NAMES = ['f', 'g', 'h.txt', 'data.bin', 'notes.md'];
const LINK_NAMES = ['ln', 'link'];
const MAX_DEPTH = 5;

// How often each sequence is drawn.
const WEIGHTS = {
  mkdirp: 8,
  writeNew: 8,
  append: 5,
  renameFile: 4,
  renameDir: 5,
  mkdirThenRenameParent: 6,
  moveIn: 6,
  moveOut: 4,
  moveOutAndBack: 6,
  rmrf: 4,
  recreateFile: 3,
  recreateDir: 3,
  recreateInNewDir: 6,
  mkdirRmMv: 5,
  symlink: 3,
  unlinkSymlink: 2,
  atomicSave: 3,
  pause: 3,
  exchangeDirs: 5,
  exchangeWithFile: 2,
  exchangeInOut: 3,
  renameOverEmpty: 5,
  replaceDir: 4,
  linkBurst: 3,
  saveOverLink: 2,
};

// The names of the sequences, for choosing which ones a run draws.
const FAMILIES = Object.keys(WEIGHTS);

// The table without the sequences named in `without`: a run can leave out
// families whose races are still open and test the rest. Leaving one out
// changes what every later draw gives, so a seed replays only with the
// same list.
function weightsWithout(without) {
  for (const name of without) {
    if (!FAMILIES.includes(name)) throw new Error(`no sequence family ${name}; there are ${FAMILIES.join(', ')}`);
  }
  const table = Object.fromEntries(Object.entries(WEIGHTS).filter(([name]) => !without.includes(name)));
  if (Object.keys(table).length === 0) throw new Error('every sequence family is left out');
  return table;
}

class Generator {
  // without: names of sequence families never drawn.
  constructor(rng, tree, area, outside, without = []) {
    this.rng = rng;
    this.tree = tree;
    this.area = area;
    this.outside = outside;
    this.weights = weightsWithout(without);
    this.steps = [];
    this.serial = 0;
    this.sequence = '';
  }

  emit(op) {
    const effects = this.tree.apply(op);
    this.steps.push({ op, effects, sequence: this.sequence });
    return op;
  }

  depth(abs) {
    return path.relative(this.area, abs).split(path.sep).filter(Boolean).length;
  }

  // Entries of the area, the area itself excluded, optionally of one type.
  entries(type) {
    return this.tree.walk(this.area).slice(1).filter(([, n]) => !type || n.type === type).map(([p]) => p);
  }

  // Directories that may get a new child: the area and every directory in
  // it above the depth limit, optionally none inside `except`.
  parents(except) {
    return this.tree.walk(this.area)
      .filter(([p, n]) => n.type === 'dir' && this.depth(p) < MAX_DEPTH)
      .map(([p]) => p)
      .filter((p) => !except || (p !== except && !p.startsWith(except + path.sep)));
  }

  fresh(dir, pool) {
    const node = this.tree.lookup(dir);
    for (let i = 0; i < 4; i += 1) {
      const name = this.rng.pick(pool);
      if (!node.children.has(name)) return path.join(dir, name);
    }
    this.serial += 1;
    return path.join(dir, `${this.rng.pick(pool)}${this.serial}`);
  }

  data() {
    this.serial += 1;
    return `${this.serial}:${'x'.repeat(this.rng.int(0, 40))}\n`;
  }

  // A directory of the area (not the area itself), made if there is none.
  someDir() {
    const dirs = this.entries('dir');
    if (dirs.length > 0) return this.rng.pick(dirs);
    return this.emit({ op: 'mkdir', a: this.fresh(this.area, DIR_NAMES) }).a;
  }

  someFile() {
    const files = this.entries('file');
    if (files.length > 0) return this.rng.pick(files);
    return this.emit({ op: 'write', a: this.fresh(this.rng.pick(this.parents()), FILE_NAMES), data: this.data() }).a;
  }

  // A small tree at dir: a few directories and files.
  populate(dir, size) {
    for (let i = 0; i < size; i += 1) {
      const parent = this.rng.pick(this.tree.walk(dir).filter(([, n]) => n.type === 'dir').map(([p]) => p));
      if (this.rng.chance(0.4)) this.emit({ op: 'mkdir', a: this.fresh(parent, DIR_NAMES) });
      else this.emit({ op: 'write', a: this.fresh(parent, FILE_NAMES), data: this.data() });
    }
  }

  // The tree each writer finds in place when the watch starts.
  initial() {
    this.sequence = 'initial';
    this.populate(this.area, this.rng.int(3, 10));
    return this.steps.splice(0);
  }

  workload(count) {
    let n = 0;
    while (this.steps.length < count) {
      n += 1;
      // A tree that has grown large is pruned rather than grown.
      const big = this.entries().length > 60;
      const kind = big && this.rng.chance(0.5) ? 'rmrf' : this.rng.weighted(this.weights);
      this.sequence = `${kind}#${n}`;
      this[kind]();
    }
    return this.steps.splice(0);
  }

  // The sequences.

  mkdirp() {
    let p = this.rng.pick(this.parents());
    const levels = this.rng.int(1, 4);
    for (let i = 0; i < levels; i += 1) {
      // Through existing directories where the name is one, around anything else.
      const name = path.join(p, this.rng.pick(DIR_NAMES));
      const node = this.tree.lookup(p);
      const there = node && this.tree.lookup(name);
      p = there && there.type !== 'dir' ? this.fresh(p, DIR_NAMES) : name;
    }
    this.emit({ op: 'mkdirp', a: p });
    if (this.rng.chance(0.5)) this.emit({ op: 'write', a: this.fresh(p, FILE_NAMES), data: this.data() });
  }

  writeNew() {
    this.emit({ op: 'write', a: this.fresh(this.rng.pick(this.parents()), FILE_NAMES), data: this.data() });
  }

  append() {
    this.emit({ op: 'append', a: this.someFile(), data: this.data() });
  }

  renameFile() {
    const file = this.someFile();
    const dir = this.rng.chance(0.5) ? path.dirname(file) : this.rng.pick(this.parents());
    this.emit({ op: 'rename', a: file, b: this.fresh(dir, FILE_NAMES) });
  }

  renameDir() {
    const dir = this.someDir();
    const to = this.rng.chance(0.5) ? path.dirname(dir) : this.rng.pick(this.parents(dir));
    this.emit({ op: 'rename', a: dir, b: this.fresh(to, DIR_NAMES) });
  }

  // mkdir a/new; mv a b
  mkdirThenRenameParent() {
    const dir = this.someDir();
    const child = this.emit({ op: 'mkdir', a: this.fresh(dir, DIR_NAMES) }).a;
    if (this.rng.chance(0.4)) this.emit({ op: 'write', a: this.fresh(child, FILE_NAMES), data: this.data() });
    const to = this.rng.chance(0.6) ? path.dirname(dir) : this.rng.pick(this.parents(dir));
    this.emit({ op: 'rename', a: dir, b: this.fresh(to, DIR_NAMES) });
  }

  // A directory with content prepared outside, then renamed in; sometimes
  // a single file.
  moveIn() {
    let made;
    if (this.rng.chance(0.2)) {
      made = this.emit({ op: 'write', a: this.fresh(this.outside, FILE_NAMES), data: this.data() }).a;
    } else {
      made = this.emit({ op: 'mkdir', a: this.fresh(this.outside, DIR_NAMES) }).a;
      this.populate(made, this.rng.int(0, 5));
    }
    this.emit({ op: 'rename', a: made, b: this.fresh(this.rng.pick(this.parents()), DIR_NAMES) });
  }

  moveOut() {
    const entries = this.entries();
    if (entries.length === 0) return this.writeNew();
    this.emit({ op: 'rename', a: this.rng.pick(entries), b: this.fresh(this.outside, DIR_NAMES) });
    // The scratch directory is emptied now and then, so that it stays small.
    if (this.rng.chance(0.3)) {
      for (const p of [...this.tree.lookup(this.outside).children.keys()]) {
        this.emit({ op: 'rmrf', a: path.join(this.outside, p) });
      }
    }
    return undefined;
  }

  // mv w/x /outside/x; mv /outside/x w/x (or w/y)
  moveOutAndBack() {
    const entries = this.entries();
    if (entries.length === 0) return this.writeNew();
    const entry = this.rng.pick(entries);
    const away = this.emit({ op: 'rename', a: entry, b: this.fresh(this.outside, DIR_NAMES) }).b;
    if (this.rng.chance(0.3)) this.emit({ op: 'write', a: this.fresh(this.outside, FILE_NAMES), data: this.data() });
    const back = this.rng.chance(0.5) ? entry : this.fresh(this.rng.pick(this.parents()), DIR_NAMES);
    this.emit({ op: 'rename', a: away, b: back });
    return undefined;
  }

  rmrf() {
    const entries = this.entries();
    if (entries.length === 0) return this.writeNew();
    this.emit({ op: 'rmrf', a: this.rng.pick(entries) });
    return undefined;
  }

  recreateFile() {
    const file = this.someFile();
    this.emit({ op: 'unlink', a: file });
    this.emit({ op: 'write', a: file, data: this.data() });
  }

  recreateDir() {
    const dir = this.someDir();
    this.emit({ op: 'rmrf', a: dir });
    this.emit({ op: 'mkdir', a: dir });
    if (this.rng.chance(0.5)) this.emit({ op: 'write', a: this.fresh(dir, FILE_NAMES), data: this.data() });
  }

  // rmdir a/sub; mkdir a/sub (and rm a/f; write a/f) right after a
  // appeared, made here or moved in.
  recreateInNewDir() {
    const parent = this.rng.pick(this.parents());
    let dir;
    if (this.rng.chance(0.5)) {
      dir = this.emit({ op: 'mkdir', a: this.fresh(parent, DIR_NAMES) }).a;
      this.emit({ op: 'mkdir', a: path.join(dir, 'sub') });
      this.emit({ op: 'write', a: path.join(dir, 'f'), data: this.data() });
    } else {
      const made = this.emit({ op: 'mkdir', a: this.fresh(this.outside, DIR_NAMES) }).a;
      this.emit({ op: 'mkdir', a: path.join(made, 'sub') });
      this.emit({ op: 'write', a: path.join(made, 'f'), data: this.data() });
      dir = this.emit({ op: 'rename', a: made, b: this.fresh(parent, DIR_NAMES) }).b;
    }
    if (this.rng.chance(0.7)) {
      this.emit({ op: 'rmdir', a: path.join(dir, 'sub') });
      this.emit({ op: 'mkdir', a: path.join(dir, 'sub') });
    }
    if (this.rng.chance(0.6)) {
      this.emit({ op: 'unlink', a: path.join(dir, 'f') });
      this.emit({ op: 'write', a: path.join(dir, 'f'), data: this.data() });
    }
  }

  // mkdir c; rm e/f; mv e c/e
  mkdirRmMv() {
    const withFile = this.entries('dir').filter((d) => [...this.tree.lookup(d).children.values()].some((n) => n.type === 'file'));
    let dir;
    if (withFile.length > 0) {
      dir = this.rng.pick(withFile);
    } else {
      dir = this.emit({ op: 'mkdir', a: this.fresh(this.rng.pick(this.parents()), DIR_NAMES) }).a;
      this.emit({ op: 'write', a: this.fresh(dir, FILE_NAMES), data: this.data() });
    }
    const c = this.emit({ op: 'mkdir', a: this.fresh(this.rng.pick(this.parents(dir)), DIR_NAMES) }).a;
    const files = [...this.tree.lookup(dir).children].filter(([, n]) => n.type === 'file').map(([name]) => name);
    this.emit({ op: 'unlink', a: path.join(dir, this.rng.pick(files)) });
    this.emit({ op: 'rename', a: dir, b: path.join(c, path.basename(dir)) });
  }

  // A link to a file, to a directory inside or outside the root, or to
  // nothing; the watcher must not follow it.
  symlink() {
    const at = this.fresh(this.rng.pick(this.parents()), LINK_NAMES);
    const choice = this.rng.int(0, 3);
    const files = this.entries('file');
    const dirs = this.entries('dir');
    let target = 'nowhere';
    if (choice === 0 && files.length > 0) target = path.relative(path.dirname(at), this.rng.pick(files));
    if (choice === 1 && dirs.length > 0) target = this.rng.pick(dirs);
    if (choice === 2) target = this.outside;
    this.emit({ op: 'symlink', target, a: at });
  }

  unlinkSymlink() {
    const links = this.entries('link');
    if (links.length === 0) return this.symlink();
    this.emit({ op: 'unlink', a: this.rng.pick(links) });
    return undefined;
  }

  // An editor's save: a new file renamed over an existing one.
  atomicSave() {
    const file = this.someFile();
    const tmp = this.fresh(path.dirname(file), ['.save.tmp', '.swap']);
    this.emit({ op: 'write', a: tmp, data: this.data() });
    this.emit({ op: 'rename', a: tmp, b: file });
  }

  // Two entries of which neither holds the other, the first a directory.
  pairWithDir(second) {
    const dirs = this.entries('dir');
    for (let i = 0; i < 6 && dirs.length > 0; i += 1) {
      const a = this.rng.pick(dirs);
      const others = second().filter((b) => b !== a && !b.startsWith(a + path.sep) && !a.startsWith(b + path.sep));
      if (others.length > 0) return [a, this.rng.pick(others)];
    }
    return null;
  }

  // Two directories swapped; sometimes a directory holding one of them is
  // renamed right after, or the pair swapped back.
  exchangeDirs() {
    let pair = this.pairWithDir(() => this.entries('dir'));
    if (!pair) {
      const a = this.emit({ op: 'mkdir', a: this.fresh(this.rng.pick(this.parents()), DIR_NAMES) }).a;
      this.emit({ op: 'mkdir', a: this.fresh(a, DIR_NAMES) });
      const b = this.emit({ op: 'mkdir', a: this.fresh(this.rng.pick(this.parents(a)), DIR_NAMES) }).a;
      pair = [a, b];
    }
    const [a, b] = pair;
    this.emit({ op: 'exchange', a, b });
    const roll = this.rng.int(0, 2);
    if (roll === 0) {
      this.emit({ op: 'exchange', a, b });
    } else if (roll === 1 && path.dirname(a) !== this.area) {
      const up = path.dirname(a);
      this.emit({ op: 'rename', a: up, b: this.fresh(path.dirname(up), DIR_NAMES) });
    }
  }

  // A directory swapped with a file, and sometimes back.
  exchangeWithFile() {
    const pair = this.pairWithDir(() => this.entries('file'));
    if (!pair) return this.writeNew();
    this.emit({ op: 'exchange', a: pair[0], b: pair[1] });
    if (this.rng.chance(0.3)) this.emit({ op: 'exchange', a: pair[0], b: pair[1] });
    return undefined;
  }

  // An entry of the tree swapped with a directory or file outside it.
  exchangeInOut() {
    const entries = this.entries();
    if (entries.length === 0) return this.writeNew();
    let away;
    if (this.rng.chance(0.3)) {
      away = this.emit({ op: 'write', a: this.fresh(this.outside, FILE_NAMES), data: this.data() }).a;
    } else {
      away = this.emit({ op: 'mkdir', a: this.fresh(this.outside, DIR_NAMES) }).a;
      this.populate(away, this.rng.int(0, 4));
    }
    this.emit({ op: 'exchange', a: this.rng.pick(entries), b: away });
    return undefined;
  }

  // mkdir p/s; mv p/s p/d (p/d an empty directory); sometimes mv p q at once.
  renameOverEmpty() {
    const empty = this.entries('dir').filter((d) => this.tree.lookup(d).children.size === 0);
    const d = empty.length > 0 && this.rng.chance(0.7)
      ? this.rng.pick(empty)
      : this.emit({ op: 'mkdir', a: this.fresh(this.rng.pick(this.parents()), DIR_NAMES) }).a;
    const parent = path.dirname(d);
    let s;
    if (this.rng.chance(0.3)) {
      const dirs = this.entries('dir').filter((x) => x !== d && !d.startsWith(x + path.sep));
      s = dirs.length > 0 ? this.rng.pick(dirs) : null;
    }
    if (!s) {
      s = this.emit({ op: 'mkdir', a: this.fresh(parent, DIR_NAMES) }).a;
      if (this.rng.chance(0.5)) this.populate(s, this.rng.int(1, 3));
    }
    this.emit({ op: 'rename', a: s, b: d });
    if (parent !== this.area && this.rng.chance(0.6)) {
      this.emit({ op: 'rename', a: parent, b: this.fresh(path.dirname(parent), DIR_NAMES) });
    }
  }

  // A directory removed and a file or a link made at its name, sometimes
  // with a file made in it just before; sometimes a directory again after.
  replaceDir() {
    const dir = this.someDir();
    if (this.rng.chance(0.4)) this.emit({ op: 'write', a: this.fresh(dir, FILE_NAMES), data: this.data() });
    this.emit({ op: 'rmrf', a: dir });
    if (this.rng.chance(0.5)) {
      this.emit({ op: 'write', a: dir, data: this.data() });
    } else {
      this.emit({ op: 'symlink', target: this.rng.pick(['.', '..', '/', 'nowhere']), a: dir });
    }
    if (this.rng.chance(0.5)) {
      this.emit({ op: 'unlink', a: dir });
      this.emit({ op: 'mkdir', a: dir });
    }
  }

  // A link made and at once removed or renamed.
  linkBurst() {
    const at = this.fresh(this.rng.pick(this.parents()), LINK_NAMES);
    this.emit({ op: 'symlink', target: this.rng.pick(['nowhere', '.', '/']), a: at });
    if (this.rng.chance(0.5)) {
      this.emit({ op: 'unlink', a: at });
    } else {
      const to = this.emit({ op: 'rename', a: at, b: this.fresh(path.dirname(at), LINK_NAMES) }).b;
      if (this.rng.chance(0.5)) this.emit({ op: 'unlink', a: to });
    }
  }

  // A new file renamed over a link, then sometimes removed.
  saveOverLink() {
    const links = this.entries('link');
    if (links.length === 0) return this.symlink();
    const link = this.rng.pick(links);
    const tmp = this.fresh(path.dirname(link), ['.save.tmp', '.swap']);
    this.emit({ op: 'write', a: tmp, data: this.data() });
    this.emit({ op: 'rename', a: tmp, b: link });
    if (this.rng.chance(0.3)) this.emit({ op: 'pause', ms: this.rng.int(5, 20) });
    if (this.rng.chance(0.5)) this.emit({ op: 'unlink', a: link });
    return undefined;
  }

  // A short stop, so that some sequences meet a watcher that has caught up.
  pause() {
    this.emit({ op: 'pause', ms: this.rng.int(1, 3) });
  }
}

module.exports = { Generator, FAMILIES, weightsWithout };
