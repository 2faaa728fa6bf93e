'use strict';

// The command line of bin/treewatch: one table of options, from which both
// the parser and the help text are made, so that an option cannot be added
// without its help line.

const DEFAULT_DEBOUNCE_MS = 50;
const DEFAULT_GRACE_MS = 2000;

// Milliseconds as a whole number. An upper bound keeps timers out of the
// range where Node.js would clamp them to 1 ms.
function parse_ms(name, text) {
  if (!/^[0-9]+$/.test(text) || Number(text) > 2 ** 31 - 1) {
    return { error: `${name} takes a whole number of milliseconds, not '${text}'` };
  }
  return { value: Number(text) };
}

// Each row: its names, the placeholder of its value (none for a flag), its
// help text, and how it changes the options. A repeatable option pushes onto
// a list that starts empty in DEFAULTS. `command` marks the options that only
// make sense with a command after "--".
const OPTIONS = [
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
    help: "leave out what GLOB matches, relative to each path; may be given more than once (example: --ignore '**/node_modules')",
    apply: (o, v) => { o.ignore.push(v); },
  },
  {
    names: ['--poll'],
    value: 'MS',
    optional: true,
    help: 'poll every path, local ones too, besides watching them; =MS sets the interval (default: polled only where the file system is a network or FUSE mount, every 1000 ms)',
    apply: (o, v) => {
      o.poll = 'always';
      if (v === undefined) return undefined;
      const ms = parse_ms('--poll', v);
      if (ms.error !== undefined) return ms.error;
      if (ms.value < 10 || ms.value > 3600000) return `--poll takes an interval from 10 to 3600000 milliseconds, not '${v}'`;
      o.poll_interval_ms = ms.value;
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
    names: ['--debounce'],
    value: 'MS',
    help: `quiet time before a run, in milliseconds (default ${DEFAULT_DEBOUNCE_MS})`,
    command: true,
    apply: (o, v) => {
      const ms = parse_ms('--debounce', v);
      if (ms.error === undefined) o.debounce_ms = ms.value;
      return ms.error;
    },
  },
  {
    names: ['--restart'],
    help: 'on a change, stop the running command and start it again',
    command: true,
    apply: (o) => { o.restart = true; },
  },
  {
    names: ['--grace'],
    value: 'MS',
    help: `time from SIGTERM to SIGKILL, in milliseconds (default ${DEFAULT_GRACE_MS})`,
    command: true,
    apply: (o, v) => {
      const ms = parse_ms('--grace', v);
      if (ms.error === undefined) o.grace_ms = ms.value;
      return ms.error;
    },
  },
  {
    names: ['--initial'],
    help: 'also run the command once at start, after the ready line',
    command: true,
    apply: (o) => { o.initial = true; },
  },
];

const DEFAULTS = {
  ignore: [],
  quiet: false,
  poll: 'auto',
  poll_interval_ms: undefined,
  relative: false,
  debounce_ms: DEFAULT_DEBOUNCE_MS,
  restart: false,
  grace_ms: DEFAULT_GRACE_MS,
  initial: false,
};

function value_label(row) {
  if (row.value === undefined) return '';
  return row.optional ? `[=${row.value}]` : ` ${row.value}`;
}

function option_lines() {
  const rows = [
    ...OPTIONS.map((row) => [row.names.join(', ') + value_label(row), row.help]),
    ['--', 'end of options: what follows is the command'],
  ];
  const width = Math.max(...rows.map(([label]) => label.length)) + 2;
  return rows.map(([label, help]) => `  ${label.padEnd(width)}${help}`).join('\n');
}

const USAGE = `Usage: treewatch [options] [path...]
       treewatch [options] [path...] -- command [args...]

Watches each path (default: the current directory) and everything below it.
A path given twice, or inside another path given, is watched once; a path
that begins with "-" is written as ./-name.

Without a command, prints every change as one line of JSON on standard
output. With a command, runs it (without a shell) once changes have paused
for the debounce time. A change during a run starts one more run after it;
with --restart, the running command's process group gets SIGTERM, then
SIGKILL after the grace time, and the command starts again.

The command gets the changed paths in the environment variable
TREEWATCH_PATHS, one per line, each once, in the order first changed. If
they would pass 64 KiB, the rest are left out and TREEWATCH_PATHS_OMITTED
says how many; otherwise it is 0.

Standard error gets one line for each of these:
  treewatch: ready: watching N paths   once every watch is in place: a
                                       change made after it is reported
  treewatch: exit: STATUS              after each run: its exit status, or
                                       the signal that ended it
  treewatch: CODE: MESSAGE             an error; a command that cannot be
                                       started is one, and watching goes on

Options:
${option_lines()}

Ctrl-C or SIGTERM (with a command, SIGHUP too) stops watching, ends the
running command's process group as --restart does (a second Ctrl-C kills it
at once) and exits with status 0. A path that cannot be watched ends it with
status 1, a wrong command line with status 2.
`;

// Returns { action: 'help' | 'version' | 'usage-error' | 'watch', ... }.
// 'watch' comes with paths, command (null without one) and the options.
function parse_arguments(argv) {
  const options = { action: 'watch', paths: [], command: null };
  for (const [key, value] of Object.entries(DEFAULTS)) {
    options[key] = Array.isArray(value) ? [] : value;
  }
  const usage_error = (message) => ({ action: 'usage-error', message: `${message} (see --help)` });
  const command_options = [];
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--') {
      options.command = argv.slice(i + 1);
      if (options.command.length === 0) return usage_error("no command after '--'");
      break;
    }
    if (arg === '-' || !arg.startsWith('-')) {
      options.paths.push(arg);
      continue;
    }
    // --name=value is the same as --name value.
    const eq = arg.startsWith('--') ? arg.indexOf('=') : -1;
    const name = eq < 0 ? arg : arg.slice(0, eq);
    const row = OPTIONS.find((r) => r.names.includes(name));
    if (row === undefined) return usage_error(`unknown option '${arg}'`);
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
        return usage_error(`${name} needs a value`);
      }
    } else if (eq >= 0) {
      return usage_error(`${name} takes no value`);
    }
    const error = row.apply(options, value);
    if (error !== undefined) return usage_error(error);
    if (options.action !== 'watch') return { action: options.action };
    if (row.command) command_options.push(name);
  }
  if (options.command === null && command_options.length > 0) {
    return usage_error(`${command_options[0]} needs a command after '--'`);
  }
  if (options.paths.length === 0) options.paths.push('.');
  return options;
}

module.exports = { parse_arguments, USAGE };
