'use strict';

// An exact model of the directories a run works on, driven by the same
// operations the writers perform. Every operation yields its effects: the
// paths it made appear, disappear or change, subtrees included, so that a
// rename of a directory names every path below its old and its new name.

const path = require('node:path');

const dirNode = () => ({ type: 'dir', children: new Map() });

class Tree {
  // base: an existing, empty directory; everything modelled lies below it.
  constructor(base) {
    this.base = base;
    this.top = dirNode();
  }

  parts(abs) {
    const rel = path.relative(this.base, abs);
    if (rel.startsWith('..') || path.isAbsolute(rel)) throw new Error(`outside the model: ${abs}`);
    return rel === '' ? [] : rel.split(path.sep);
  }

  lookup(abs) {
    let node = this.top;
    for (const name of this.parts(abs)) {
      if (node.type !== 'dir') return undefined;
      node = node.children.get(name);
      if (!node) return undefined;
    }
    return node;
  }

  // The directory that holds abs, which must exist.
  parentOf(abs) {
    const parent = this.lookup(path.dirname(abs));
    if (!parent || parent.type !== 'dir') throw new Error(`no directory for ${abs}`);
    return parent;
  }

  // [abs, node] for node and everything below it, parents first.
  walk(abs, node = this.lookup(abs), out = []) {
    if (!node) return out;
    out.push([abs, node]);
    if (node.type === 'dir') {
      for (const [name, child] of node.children) this.walk(path.join(abs, name), child, out);
    }
    return out;
  }

  // Applies one operation (see fs_ops.js) and returns its effects as
  // [{ path, change: 'appear' | 'disappear' | 'modify', type }], type being
  // what appears: 'dir', 'file' or 'link'.
  apply(op) {
    const effects = [];
    const appear = (abs, node) => {
      for (const [p, n] of this.walk(abs, node)) effects.push({ path: p, change: 'appear', type: n.type });
    };
    const disappear = (abs) => {
      for (const [p] of this.walk(abs)) effects.push({ path: p, change: 'disappear' });
    };
    const need = (abs, type) => {
      const node = this.lookup(abs);
      if (!node || (type && node.type !== type)) throw new Error(`${op.op}: ${abs} is not a ${type || 'entry'}`);
      return node;
    };
    const absent = (abs) => {
      if (this.lookup(abs)) throw new Error(`${op.op}: ${abs} exists`);
    };
    const put = (abs, node) => {
      this.parentOf(abs).children.set(path.basename(abs), node);
      appear(abs, node);
    };
    const drop = (abs) => {
      disappear(abs);
      this.parentOf(abs).children.delete(path.basename(abs));
    };

    switch (op.op) {
      case 'mkdir':
        absent(op.a);
        put(op.a, dirNode());
        break;
      case 'mkdirp': {
        const names = this.parts(op.a);
        let at = this.base;
        for (const name of names) {
          at = path.join(at, name);
          const node = this.lookup(at);
          if (!node) put(at, dirNode());
          else if (node.type !== 'dir') throw new Error(`mkdirp: ${at} is not a directory`);
        }
        break;
      }
      case 'write': {
        const node = this.lookup(op.a);
        if (node && node.type !== 'file') throw new Error(`write: ${op.a} is not a file`);
        if (node) effects.push({ path: op.a, change: 'modify' });
        else put(op.a, { type: 'file' });
        break;
      }
      case 'append':
        need(op.a, 'file');
        effects.push({ path: op.a, change: 'modify' });
        break;
      case 'rename': {
        const node = need(op.a);
        if (op.b === op.a || op.b.startsWith(op.a + path.sep)) throw new Error(`rename: ${op.b} is inside ${op.a}`);
        const target = this.lookup(op.b);
        if (target) {
          // As rename(2): anything but a directory over anything but a
          // directory, and a directory over an empty one.
          const ok = node.type === 'dir'
            ? target.type === 'dir' && target.children.size === 0
            : target.type !== 'dir';
          if (!ok) throw new Error(`rename: ${op.b} exists`);
          drop(op.b);
        }
        drop(op.a);
        put(op.b, node);
        break;
      }
      case 'exchange': {
        const one = need(op.a);
        const other = need(op.b);
        if (op.a === op.b || op.b.startsWith(op.a + path.sep) || op.a.startsWith(op.b + path.sep)) {
          throw new Error(`exchange: ${op.a} and ${op.b} contain one another`);
        }
        drop(op.a);
        drop(op.b);
        put(op.a, other);
        put(op.b, one);
        break;
      }
      case 'rmrf':
        need(op.a);
        drop(op.a);
        break;
      case 'unlink':
        if (need(op.a).type === 'dir') throw new Error(`unlink: ${op.a} is a directory`);
        drop(op.a);
        break;
      case 'rmdir':
        if (need(op.a, 'dir').children.size !== 0) throw new Error(`rmdir: ${op.a} is not empty`);
        drop(op.a);
        break;
      case 'symlink':
        absent(op.a);
        put(op.a, { type: 'link', target: op.target });
        break;
      case 'pause':
        break;
      default:
        throw new Error(`unknown operation ${op.op}`);
    }
    return effects;
  }
}

module.exports = { Tree };
