'use strict';

// The command line of bin/treewatch: one table of options, from which both
// the parser and the help text are made, so that an option cannot be added
// without its help line.

const os = require('node:os');
const { readIgnore } = require('../ignore.js');

const kDefaultDebounceMs = 50;
const kDefaultGraceMs = 2000;
const kDefaultMaxWaitMs = 3000;
const kDefaultSignal = 'SIGTERM';
const kBusyModes = ['queue', 'restart', 'do-nothing', 'signal'];

// Milliseconds as a whole number. An upper bound keeps timers out of the
// range where Node.js would clamp them to 1 ms.
function parseMs(name, text, least = 0) {
  if (!/^[0-9]+$/.test(text) || Number(text) > 2 ** 31 - 1 || Number(text) < least) {
    const what = least > 0 ? `a whole number of milliseconds, at least ${least}` : 'a whole number of milliseconds';
    return { error: `${name} takes ${what}, not '${text}'` };
  }
  return { value: Number(text) };
}

// A glob of --ignore or --filter, refused here as the ignore option would
// refuse it, so that it is a wrong command line.
function checkGlob(name, text) {
  if (text === '') return `${name} takes a glob, not an empty string`;
  try {
    readIgnore([text]);
  } catch (error) {
    return `${name}: ${error.message}`;
  }
  return undefined;
}

// TERM, SIGTERM, term: the signal's name as Node.js spells it.
function parseSignal(text) {
  const name = text.toUpperCase().startsWith('SIG') ? text.toUpperCase() : `SIG${text.toUpperCase()}`;
  if (!Object.hasOwn(os.constants.signals, name)) {
    return { error: `--signal takes a signal name such as SIGTERM or HUP, not '${text}'` };
  }
  return { value: name };
}

// js,ts or .js,.ts: the extensions without their dots.
function parseExts(text) {
  const exts = text.split(',').map((e) => (e.startsWith('.') ? e.slice(1) : e));
  if (exts.some((e) => e === '' || /[/\\\0]/.test(e))) {
    return { error: `--exts takes file extensions separated by commas (js,ts), not '${text}'` };
  }
  return { value: exts };
}

// Each row: its names, the placeholder of its value (none for a flag), its
// help text, and how it changes the options. A repeatable option pushes onto
// a list that starts empty in kDefaults. `command` marks the options that only
// make sense with a command after "--".
const kOptions = [
  {
    names: ['-h', '--help'],
    help: 'print this help and exit',
    apply: (o) => { o.action = 'help'; },
  },
  {
    names: ['-V', '--version'],
    help: 'print the version and exit',
    apply: (o) => { o.action = 'version'; },
  },
  {
    names: ['-q', '--quiet'],
    help: 'leave out the ready line, the exit status lines and the line that tells of a polled mount',
    apply: (o) => { o.quiet = true; },
  },
  {
    names: ['--ignore'],
    value: 'GLOB',
    help: "leave out what GLOB matches, relative to each path, besides what .gitignore and the defaults leave out; may be given more than once (example: --ignore '**/*.map')",
    apply: (o, v) => {
      o.ignore.push(v);
      return checkGlob('--ignore', v);
    },
  },
  {
    names: ['--no-vcs-ignore'],
    help: 'read no .gitignore, .ignore or .git/info/exclude',
    apply: (o) => { o.vcsIgnore = false; },
  },
  {
    names: ['--no-default-ignore'],
    help: 'watch .git, .hg, .svn and editor temporaries (*.swp, *~, ...) too',
    apply: (o) => { o.defaultIgnore = false; },
  },
  {
    names: ['-e', '--exts'],
    value: 'LIST',
    help: 'report only files with these extensions, separated by commas (example: -e js,ts,css); may be given more than once',
    apply: (o, v) => {
      const exts = parseExts(v);
      if (exts.error === undefined) o.exts.push(...exts.value);
      return exts.error;
    },
  },
  {
    names: ['--filter'],
    value: 'GLOB',
    help: "report only paths that GLOB matches: a name at any depth, or with a '/' a path relative to each path; may be given more than once",
    apply: (o, v) => {
      o.filter.push(v);
      return checkGlob('--filter', v);
    },
  },
  {
    names: ['--poll'],
    value: 'MS',
    optional: true,
    help: 'poll every path, local ones too, besides watching them; =MS sets the interval (default: polled only where the file system is a network or FUSE mount, every 1000 ms)',
    apply: (o, v) => {
      o.poll = 'always';
      if (v === undefined) return undefined;
      const ms = parseMs('--poll', v);
      if (ms.error !== undefined) return ms.error;
      if (ms.value < 10 || ms.value > 3600000) return `--poll takes an interval from 10 to 3600000 milliseconds, not '${v}'`;
      o.pollIntervalMs = ms.value;
      return undefined;
    },
  },
  {
    names: ['--no-poll'],
    help: 'never poll, not even network and FUSE mounts, whose changes made elsewhere then go unseen',
    apply: (o) => { o.poll = 'never'; },
  },
  {
    names: ['--relative'],
    help: 'give paths relative to the current directory',
    apply: (o) => { o.relative = true; },
  },
  {
    names: ['--detach'],
    help: 'keep watching when the process that started treewatch is gone',
    apply: (o) => { o.detach = true; },
  },
  {
    names: ['--debounce'],
    value: 'MS',
    help: `quiet time before a run, in milliseconds (default ${kDefaultDebounceMs})`,
    command: true,
    apply: (o, v) => {
      const ms = parseMs('--debounce', v);
      if (ms.error === undefined) o.debounceMs = ms.value;
      return ms.error;
    },
  },
  {
    names: ['--max-wait'],
    value: 'MS',
    help: `the longest steady changes may put a run off, in milliseconds (default ${kDefaultMaxWaitMs})`,
    command: true,
    apply: (o, v) => {
      const ms = parseMs('--max-wait', v, 1);
      if (ms.error === undefined) o.maxWaitMs = ms.value;
      return ms.error;
    },
  },
  {
    names: ['--on-busy-update'],
    value: 'MODE',
    help: 'what a change does while the command runs: queue (one more run after it; the default), restart, do-nothing, or signal (send it --signal)',
    command: true,
    apply: (o, v) => {
      if (!kBusyModes.includes(v)) return `--on-busy-update takes one of ${kBusyModes.join(', ')}, not '${v}'`;
      o.onBusy = v;
      o.busyModes.push(v);
      return undefined;
    },
  },
  {
    names: ['--restart'],
    help: 'on a change, stop the running command and start it again (--on-busy-update restart)',
    command: true,
    apply: (o) => {
      o.onBusy = 'restart';
      o.busyModes.push('restart');
    },
  },
  {
    names: ['--signal'],
    value: 'SIG',
    help: `the signal that stops the running command, SIGKILL following after the grace time (default ${kDefaultSignal})`,
    command: true,
    apply: (o, v) => {
      const signal = parseSignal(v);
      if (signal.error === undefined) o.signal = signal.value;
      return signal.error;
    },
  },
  {
    names: ['--grace'],
    value: 'MS',
    help: `time from the signal to SIGKILL, in milliseconds (default ${kDefaultGraceMs})`,
    command: true,
    apply: (o, v) => {
      const ms = parseMs('--grace', v);
      if (ms.error === undefined) o.graceMs = ms.value;
      return ms.error;
    },
  },
  {
    names: ['--initial'],
    help: 'also run the command once at start, after the ready line',
    command: true,
    apply: (o) => { o.initial = true; },
  },
  {
    names: ['--shell'],
    help: `run the command line through ${process.platform === 'win32' ? 'cmd /c' : 'sh -c'}, its words joined by spaces`,
    command: true,
    apply: (o) => { o.shell = true; },
  },
  {
    names: ['--clear'],
    help: 'clear the screen before each run',
    command: true,
    apply: (o) => { o.clear = true; },
  },
  {
    names: ['--once'],
    help: "exit after the first run, with the command's exit status",
    command: true,
    apply: (o) => { o.once = true; },
  },
];

const kDefaults = {
  ignore: [],
  vcsIgnore: true,
  defaultIgnore: true,
  exts: [],
  filter: [],
  quiet: false,
  poll: 'auto',
  pollIntervalMs: undefined,
  relative: false,
  detach: false,
  debounceMs: kDefaultDebounceMs,
  maxWaitMs: kDefaultMaxWaitMs,
  onBusy: 'queue',
  busyModes: [],
  signal: kDefaultSignal,
  graceMs: kDefaultGraceMs,
  initial: false,
  shell: false,
  clear: false,
  once: false,
};

function valueLabel(row) {
  if (row.value === undefined) return '';
  return row.optional ? `[=${row.value}]` : ` ${row.value}`;
}

function optionLines() {
  const rows = [
    ...kOptions.map((row) => [row.names.join(', ') + valueLabel(row), row.help]),
    ['--', 'end of options: what follows is the command'],
  ];
  const width = Math.max(...rows.map(([label]) => label.length)) + 2;
  return rows.map(([label, help]) => `  ${label.padEnd(width)}${help}`).join('\n');
}

const kUsage = `Usage: treewatch [options] [path...]
       treewatch [options] [path...] -- command [args...]

Watches each path (default: the current directory) and everything below it.
A path given twice, or inside another path given, is watched once; a path
that begins with "-" is written as ./-name.

Leaves out what the .gitignore files say, with git's meaning, at every
level of the tree and in the directories above it up to the repository's
top, as well as .ignore files and .git/info/exclude; a change to one of
them takes effect at once. Leaves out .git, .hg and .svn and the
temporary files of editors (*.swp, *.swx, *~, .#*, #*#, 4913) too.

Without a command, prints every change as one line of JSON on standard
output. With a command, runs it (without a shell, unless --shell) once
changes have paused for the debounce time, or after the longest wait at
most. A change during a run starts one more run after it; with --restart,
the running command's process group gets the signal (SIGTERM), then
SIGKILL after the grace time, and the command starts again.

The command gets the changed paths in the environment variable
TREEWATCH_PATHS, one per line, each once, in the order first changed. If
they would pass 64 KiB, the rest are left out and TREEWATCH_PATHS_OMITTED
says how many; otherwise it is 0.

Standard error gets one line for each of these:
  treewatch: ready: watching PATHS (N paths; M directories)
                                       once every watch is in place: a
                                       change made after it is reported
  treewatch: exit: STATUS              after each run: its exit status, or
                                       the signal that ended it
  treewatch: PATH: PROBLEM             a path that cannot be watched
  treewatch: CODE: MESSAGE             another error; a command that cannot
                                       be started is one, and watching goes on

Options:
${optionLines()}

Ctrl-C or SIGTERM (with a command, SIGHUP too) stops watching, ends the
running command's process group as --restart does (a second Ctrl-C kills it
at once) and exits with status 0; so does the end of the process that
started treewatch, unless --detach. A path that cannot be watched ends it
with status 1, a wrong command line with status 2.
`;

// Returns { action: 'help' | 'version' | 'usage-error' | 'watch', ... }.
// 'watch' comes with paths, command (null without one) and the options.
function parseArguments(argv) {
  const options = { action: 'watch', paths: [], command: null };
  for (const [key, value] of Object.entries(kDefaults)) {
    options[key] = Array.isArray(value) ? [] : value;
  }
  const usageError = (message) => ({ action: 'usage-error', message: `${message} (see --help)` });
  const commandOptions = [];
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--') {
      options.command = argv.slice(i + 1);
      if (options.command.length === 0) return usageError("no command after '--'");
      break;
    }
    if (arg === '-' || !arg.startsWith('-')) {
      options.paths.push(arg);
      continue;
    }
    // --name=value is the same as --name value.
    const eq = arg.startsWith('--') ? arg.indexOf('=') : -1;
    const name = eq < 0 ? arg : arg.slice(0, eq);
    const row = kOptions.find((r) => r.names.includes(name));
    if (row === undefined) return usageError(`unknown option '${arg}'`);
    let value;
    if (row.value !== undefined) {
      if (eq >= 0) {
        value = arg.slice(eq + 1);
      } else if (row.optional) {
        // An optional value comes only after '=', so a path after the
        // option is never taken for it.
        value = undefined;
      } else if (i + 1 < argv.length) {
        i += 1;
        value = argv[i];
      } else {
        return usageError(`${name} needs a value`);
      }
    } else if (eq >= 0) {
      return usageError(`${name} takes no value`);
    }
    const error = row.apply(options, value);
    if (error !== undefined) return usageError(error);
    if (options.action !== 'watch') return { action: options.action };
    if (row.command) commandOptions.push(name);
  }
  if (options.command === null && commandOptions.length > 0) {
    return usageError(`${commandOptions[0]} needs a command after '--'`);
  }
  // --restart is one of the modes: two different ones contradict.
  const modes = [...new Set(options.busyModes)];
  if (modes.length > 1) return usageError(`--on-busy-update ${modes[0]} and ${modes[1]} contradict each other`);
  delete options.busyModes;
  if (options.paths.length === 0) options.paths.push('.');
  return options;
}

module.exports = { parseArguments, kUsage };
