'use strict';

// Runs the command of `treewatch ... -- command [args...]` when watched paths
// change: after a quiet time, one run at a time, or restarting the running
// one. On kPosix systems each run leads a process group of its own (a new
// session), so that everything it starts can be ended together and a
// terminal's Ctrl-C reaches the watcher alone, which then ends the group.

const { spawn } = require('node:child_process');
const fs = require('node:fs');

// The environment variable gets at most this many bytes of paths: one
// string of the environment may not exceed 128 KiB on Linux, and a bigger
// one would make the start itself fail.
const kPathsMaxBytes = 64 * 1024;
// How often a group that was told to end is looked at while it has members
// left after its leader is gone.
const kGroupPollMs = 20;
// How long a group may still show members after SIGKILL (a process stuck in
// the kernel) before the next run starts all the same.
const kAfterKillMs = 1000;

const kPosix = process.platform !== 'win32';

// --clear: the cursor home, the screen cleared, and the lines scrolled out
// of it too.
const kClearScreen = '\x1b[H\x1b[2J\x1b[3J';

// The changed paths for the environment: as many whole paths as fit.
function pathsEnvironment(paths) {
  const kept = [];
  let bytes = 0;
  for (const p of paths) {
    const size = Buffer.byteLength(p) + (kept.length > 0 ? 1 : 0);
    if (bytes + size > kPathsMaxBytes) break;
    kept.push(p);
    bytes += size;
  }
  return {
    TREEWATCH_PATHS: kept.join('\n'),
    TREEWATCH_PATHS_OMITTED: String(paths.length - kept.length),
  };
}

// Windows has no process groups here: the command itself is signalled.
function signalRun(run, signal) {
  try {
    if (kPosix) process.kill(-run.child.pid, signal);
    else run.child.kill(signal);
  } catch (error) {
    // The group is already gone (ESRCH), or holds only processes that are
    // not ours to signal (EPERM).
    if (error.code !== 'ESRCH' && error.code !== 'EPERM') throw error;
  }
}

// Whether any process of the run's group is still running. Where /proc is
// there, a zombie does not count: an orphan is reaped by the system's first
// process, and some (those of many containers) never do, which would keep
// the group "alive" for kill(-pgid, 0) forever.
function groupAlive(run) {
  if (!kPosix) return false;
  const pgid = run.child.pid;
  let entries = null;
  try {
    entries = fs.readdirSync('/proc');
  } catch {
    // No /proc: kill(-pgid, 0) answers, zombies included.
  }
  if (entries === null) {
    try {
      process.kill(-pgid, 0);
      return true;
    } catch {
      return false;
    }
  }
  for (const name of entries) {
    if (!/^[0-9]+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'latin1');
    } catch {
      continue;  // it ended meanwhile
    }
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and brackets.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) === pgid && fields[0] !== 'Z' && fields[0] !== 'X') return true;
  }
  return false;
}

// --shell: the words after '--' are one command line, as a user types it.
// The changed paths reach it only through the environment, never in it.
function shellArgv(argv) {
  const line = argv.join(' ');
  return kPosix ? ['/bin/sh', '-c', line] : [process.env.ComSpec || 'cmd.exe', '/d', '/s', '/c', `"${line}"`];
}

function describeStatus(code, signal) {
  return signal !== null ? signal : String(code);
}

class CommandRunner {
  // argv: the command and its arguments; shell: whether they are one line
  // for the shell. onBusy: what a change does during a run (queue,
  // restart, do-nothing, signal). info(text) writes a status line,
  // report(code, message) an error line, and ended(code, signal) hears of
  // the end of each run (signal null unless a signal ended it; code null
  // for a command that never started).
  constructor({
    argv, shell = false, debounceMs, maxWaitMs = 2 ** 31 - 1, onBusy = 'queue', signal = 'SIGTERM',
    graceMs, clear = false, info, report, ended = () => {},
  }) {
    this.argv = argv;
    this.shell = shell;
    this.debounceMs = debounceMs;
    this.maxWaitMs = maxWaitMs;
    this.onBusy = onBusy;
    this.signal = signal;
    this.graceMs = graceMs;
    this.clear = clear;
    this.info = info;
    this.report = report;
    this.ended = ended;
    // Set at the first change of a burst: the run may wait no longer.
    this.maxWaitTimer = null;
    // Paths changed since the last run started, each once, in first order.
    this.pending = new Set();
    // Whether anything changed since then (an event may name no path).
    this.changed = false;
    // Whether the debounce time has passed since the last change.
    this.settled = true;
    this.debounceTimer = null;
    // The run in progress: { child, exited, ending, givenUp, killTimer, poll }.
    this.current = null;
    // Set by close(): called once no run is left.
    this.onClosed = null;
  }

  // A change was seen.
  change(paths) {
    if (this.onClosed !== null) return;
    if (this.current !== null && this.onBusy === 'do-nothing') return;
    for (const p of paths) this.pending.add(p);
    this.changed = true;
    this.settled = false;
    clearTimeout(this.debounceTimer);
    this.debounceTimer = setTimeout(() => this.settleChanges(), this.debounceMs);
    if (this.maxWaitTimer === null) {
      this.maxWaitTimer = setTimeout(() => this.settleChanges(), this.maxWaitMs);
    }
  }

  // The quiet time has passed, or the longest wait: the burst is over.
  settleChanges() {
    clearTimeout(this.debounceTimer);
    clearTimeout(this.maxWaitTimer);
    this.debounceTimer = null;
    this.maxWaitTimer = null;
    this.settled = true;
    this.next();
  }

  // --initial: a run with no changed paths, at once.
  runNow() {
    this.changed = true;
    this.next();
  }

  // Ends the running command, if any, then calls done. A second call
  // while the first is still waiting kills the group at once.
  close(done) {
    clearTimeout(this.debounceTimer);
    clearTimeout(this.maxWaitTimer);
    this.debounceTimer = null;
    this.maxWaitTimer = null;
    if (this.onClosed !== null) {
      if (this.current !== null && this.current.child.pid !== undefined) signalRun(this.current, 'SIGKILL');
      return;
    }
    this.onClosed = done;
    if (this.current === null) {
      done();
      return;
    }
    this.endCurrent();
  }

  next() {
    if (this.onClosed !== null || !this.changed || !this.settled) return;
    if (this.current !== null) {
      if (this.onBusy === 'restart') {
        this.endCurrent();
      } else if (this.onBusy === 'signal') {
        // The command is told, and that is all its changes do.
        if (this.current.child.pid !== undefined && !this.current.exited) signalRun(this.current, this.signal);
        this.pending.clear();
        this.changed = false;
      }
      // queue: the changes wait for the end of this run.
      return;
    }
    this.launch();
  }

  launch() {
    const env = { ...process.env, ...pathsEnvironment([...this.pending]) };
    this.pending.clear();
    this.changed = false;
    const [file, ...args] = this.shell ? shellArgv(this.argv) : this.argv;
    if (this.clear) process.stdout.write(kClearScreen);
    const child = spawn(file, args, { stdio: 'inherit', env, detached: kPosix, windowsVerbatimArguments: this.shell && !kPosix });
    const run = { child, exited: false, ending: false, givenUp: false, killTimer: null, poll: null };
    this.current = run;
    child.on('error', (error) => {
      // Only a command that never started is reported here; an error in
      // signalling a running one is handled where it is signalled.
      if (run.exited || child.pid !== undefined) return;
      run.exited = true;
      this.report(error.code, `cannot start ${JSON.stringify(file)}: ${error.message}`);
      this.ended(null, null);
      this.settle(run);
    });
    child.on('exit', (code, signal) => {
      if (run.exited) return;
      run.exited = true;
      this.info(`exit: ${describeStatus(code, signal)}`);
      this.ended(code, signal);
      this.settle(run);
    });
  }

  // The signal to the run's whole group, SIGKILL after the grace time.
  endCurrent() {
    const run = this.current;
    if (run.ending || run.child.pid === undefined) return;
    run.ending = true;
    signalRun(run, this.signal);
    run.killTimer = setTimeout(() => {
      signalRun(run, 'SIGKILL');
      run.killTimer = setTimeout(() => {
        run.givenUp = true;
        this.settle(run);
      }, kAfterKillMs);
    }, this.graceMs);
    run.poll = setInterval(() => this.settle(run), kGroupPollMs);
  }

  // A run is over once its leader has exited and, if it was told to end,
  // its group is gone too: a restarted server must have let go of its port
  // before the next one starts.
  settle(run) {
    if (this.current !== run || !run.exited) return;
    if (run.ending && !run.givenUp && groupAlive(run)) return;
    clearTimeout(run.killTimer);
    clearInterval(run.poll);
    this.current = null;
    if (this.onClosed !== null) {
      this.onClosed();
      return;
    }
    this.next();
  }
}

module.exports = { CommandRunner };
