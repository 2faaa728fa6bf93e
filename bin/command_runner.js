'use strict';

// Runs the command of `treewatch ... -- command [args...]` when watched paths
// change: after a quiet time, one run at a time, or restarting the running
// one. On POSIX systems each run leads a process group of its own (a new
// session), so that everything it starts can be ended together and a
// terminal's Ctrl-C reaches the watcher alone, which then ends the group.

const { spawn } = require('node:child_process');
const fs = require('node:fs');

// The environment variable gets at most this many bytes of paths: one
// string of the environment may not exceed 128 KiB on Linux, and a bigger
// one would make the start itself fail.
const PATHS_MAX_BYTES = 64 * 1024;
// How often a group that was told to end is looked at while it has members
// left after its leader is gone.
const GROUP_POLL_MS = 20;
// How long a group may still show members after SIGKILL (a process stuck in
// the kernel) before the next run starts all the same.
const AFTER_KILL_MS = 1000;

const POSIX = process.platform !== 'win32';

// --clear: the cursor home, the screen cleared, and the lines scrolled out
// of it too.
const CLEAR_SCREEN = '\x1b[H\x1b[2J\x1b[3J';

// The changed paths for the environment: as many whole paths as fit.
function paths_environment(paths) {
  const kept = [];
  let bytes = 0;
  for (const p of paths) {
    const size = Buffer.byteLength(p) + (kept.length > 0 ? 1 : 0);
    if (bytes + size > PATHS_MAX_BYTES) break;
    kept.push(p);
    bytes += size;
  }
  return {
    TREEWATCH_PATHS: kept.join('\n'),
    TREEWATCH_PATHS_OMITTED: String(paths.length - kept.length),
  };
}

// Windows has no process groups here: the command itself is signalled.
function signal_run(run, signal) {
  try {
    if (POSIX) process.kill(-run.child.pid, signal);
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
function group_alive(run) {
  if (!POSIX) return false;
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
function shell_argv(argv) {
  const line = argv.join(' ');
  return POSIX ? ['/bin/sh', '-c', line] : [process.env.ComSpec || 'cmd.exe', '/d', '/s', '/c', `"${line}"`];
}

function describe_status(code, signal) {
  return signal !== null ? signal : String(code);
}

class CommandRunner {
  // argv: the command and its arguments; shell: whether they are one line
  // for the shell. on_busy: what a change does during a run (queue,
  // restart, do-nothing, signal). info(text) writes a status line,
  // report(code, message) an error line, and ended(code, signal) hears of
  // the end of each run (signal null unless a signal ended it; code null
  // for a command that never started).
  constructor({
    argv, shell = false, debounce_ms, max_wait_ms = 2 ** 31 - 1, on_busy = 'queue', signal = 'SIGTERM',
    grace_ms, clear = false, info, report, ended = () => {},
  }) {
    this.argv = argv;
    this.shell = shell;
    this.debounce_ms = debounce_ms;
    this.max_wait_ms = max_wait_ms;
    this.on_busy = on_busy;
    this.signal = signal;
    this.grace_ms = grace_ms;
    this.clear = clear;
    this.info = info;
    this.report = report;
    this.ended = ended;
    // Set at the first change of a burst: the run may wait no longer.
    this.max_wait_timer = null;
    // Paths changed since the last run started, each once, in first order.
    this.pending = new Set();
    // Whether anything changed since then (an event may name no path).
    this.changed = false;
    // Whether the debounce time has passed since the last change.
    this.settled = true;
    this.debounce_timer = null;
    // The run in progress: { child, exited, ending, given_up, kill_timer, poll }.
    this.current = null;
    // Set by close(): called once no run is left.
    this.on_closed = null;
  }

  // A change was seen.
  change(paths) {
    if (this.on_closed !== null) return;
    if (this.current !== null && this.on_busy === 'do-nothing') return;
    for (const p of paths) this.pending.add(p);
    this.changed = true;
    this.settled = false;
    clearTimeout(this.debounce_timer);
    this.debounce_timer = setTimeout(() => this.settle_changes(), this.debounce_ms);
    if (this.max_wait_timer === null) {
      this.max_wait_timer = setTimeout(() => this.settle_changes(), this.max_wait_ms);
    }
  }

  // The quiet time has passed, or the longest wait: the burst is over.
  settle_changes() {
    clearTimeout(this.debounce_timer);
    clearTimeout(this.max_wait_timer);
    this.debounce_timer = null;
    this.max_wait_timer = null;
    this.settled = true;
    this.next();
  }

  // --initial: a run with no changed paths, at once.
  run_now() {
    this.changed = true;
    this.next();
  }

  // Ends the running command, if any, then calls done. A second call
  // while the first is still waiting kills the group at once.
  close(done) {
    clearTimeout(this.debounce_timer);
    clearTimeout(this.max_wait_timer);
    this.debounce_timer = null;
    this.max_wait_timer = null;
    if (this.on_closed !== null) {
      if (this.current !== null && this.current.child.pid !== undefined) signal_run(this.current, 'SIGKILL');
      return;
    }
    this.on_closed = done;
    if (this.current === null) {
      done();
      return;
    }
    this.end_current();
  }

  next() {
    if (this.on_closed !== null || !this.changed || !this.settled) return;
    if (this.current !== null) {
      if (this.on_busy === 'restart') {
        this.end_current();
      } else if (this.on_busy === 'signal') {
        // The command is told, and that is all its changes do.
        if (this.current.child.pid !== undefined && !this.current.exited) signal_run(this.current, this.signal);
        this.pending.clear();
        this.changed = false;
      }
      // queue: the changes wait for the end of this run.
      return;
    }
    this.launch();
  }

  launch() {
    const env = { ...process.env, ...paths_environment([...this.pending]) };
    this.pending.clear();
    this.changed = false;
    const [file, ...args] = this.shell ? shell_argv(this.argv) : this.argv;
    if (this.clear) process.stdout.write(CLEAR_SCREEN);
    const child = spawn(file, args, { stdio: 'inherit', env, detached: POSIX, windowsVerbatimArguments: this.shell && !POSIX });
    const run = { child, exited: false, ending: false, given_up: false, kill_timer: null, poll: null };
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
      this.info(`exit: ${describe_status(code, signal)}`);
      this.ended(code, signal);
      this.settle(run);
    });
  }

  // The signal to the run's whole group, SIGKILL after the grace time.
  end_current() {
    const run = this.current;
    if (run.ending || run.child.pid === undefined) return;
    run.ending = true;
    signal_run(run, this.signal);
    run.kill_timer = setTimeout(() => {
      signal_run(run, 'SIGKILL');
      run.kill_timer = setTimeout(() => {
        run.given_up = true;
        this.settle(run);
      }, AFTER_KILL_MS);
    }, this.grace_ms);
    run.poll = setInterval(() => this.settle(run), GROUP_POLL_MS);
  }

  // A run is over once its leader has exited and, if it was told to end,
  // its group is gone too: a restarted server must have let go of its port
  // before the next one starts.
  settle(run) {
    if (this.current !== run || !run.exited) return;
    if (run.ending && !run.given_up && group_alive(run)) return;
    clearTimeout(run.kill_timer);
    clearInterval(run.poll);
    this.current = null;
    if (this.on_closed !== null) {
      this.on_closed();
      return;
    }
    this.next();
  }
}

module.exports = { CommandRunner };
