// Type declarations of treewatch: the two functions and the shape of the
// JSON text that the callback receives.

/** The purpose of an opening or closing access. */
export type AccessMode = 'any' | 'execute' | 'read' | 'write' | 'other';

/** What an access event says it was. */
export type AccessKind =
  | { kind: 'any' | 'read' | 'other' }
  | { kind: 'open' | 'close'; mode: AccessMode };

/** What a create or remove event says was created or removed. */
export type TargetKind = { kind: 'any' | 'file' | 'folder' | 'other' };

export type DataMode = 'any' | 'size' | 'content' | 'other';
export type MetadataMode =
  | 'any'
  | 'access-time'
  | 'write-time'
  | 'permissions'
  | 'ownership'
  | 'extended'
  | 'other';
export type RenameMode = 'any' | 'to' | 'from' | 'both' | 'other';

/** What a modify event says was changed. */
export type ModifyKind =
  | { kind: 'any' | 'other' }
  | { kind: 'data'; mode: DataMode }
  | { kind: 'metadata'; mode: MetadataMode }
  | { kind: 'rename'; mode: RenameMode };

/**
 * The "type" member: a plain string for the two kinds without detail,
 * otherwise an object with exactly one of these keys.
 */
export type EventType =
  | 'any'
  | 'other'
  | { access: AccessKind }
  | { create: TargetKind }
  | { modify: ModifyKind }
  | { remove: TargetKind };

/** The "attrs" member; each attribute is present only when set. */
export interface EventAttrs {
  tracker?: number;
  flag?: 'Rescan';
  info?: string;
  source?: string;
}

/** An event as `JSON.parse` gives it from the callback's text. */
export interface WatchEvent {
  type: EventType;
  paths: string[];
  attrs: EventAttrs;
}

/** The status codes that the errors of this module carry. */
export type StatusCode =
  | 'Ok'
  | 'InvalidArg'
  | 'ObjectExpected'
  | 'StringExpected'
  | 'NameExpected'
  | 'FunctionExpected'
  | 'NumberExpected'
  | 'BooleanExpected'
  | 'ArrayExpected'
  | 'GenericFailure'
  | 'PendingException'
  | 'Cancelled'
  | 'EscapeCalledTwice'
  | 'HandleScopeMismatch'
  | 'CallbackScopeMismatch'
  | 'QueueFull'
  | 'Closing'
  | 'BigintExpected'
  | 'DateExpected'
  | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected'
  | 'WouldDeadlock'
  | 'Unknown';

/** An error thrown by `watch` or `unwatch`, or passed to the callback. */
export interface WatchCallbackError extends Error {
  code: StatusCode;
}

declare const watchHandleBrand: unique symbol;

/**
 * The opaque value that `watch` returns. The watch lasts until `unwatch`
 * of its path, or the end of the process or worker, whether or not the
 * handle is still referenced.
 */
export type WatchHandle = { readonly [watchHandleBrand]: never };

/**
 * The callback's two shapes: `(error)` alone for a failure (so `json` is
 * undefined), `(null, json)` for an event. Once `error` is tested,
 * TypeScript knows that `json` is a string.
 */
export type WatchCallback = (
  ...args: [error: WatchCallbackError, json: undefined] | [error: null, json: string]
) => void;

/**
 * One ignore pattern. Each is matched against the path relative to the
 * watched path, with `/` between its components (`src/app.js`):
 *
 * - a string is a glob with minimatch's reading, except that `*` and `**`
 *   also match names that start with a dot, `#` starts no comment, and a
 *   leading `!` (negation) is refused. A glob without `/` is matched at the
 *   top only (`*.log` matches `a.log`, not `src/a.log`); one that ends in
 *   `/` matches directories only. Letter case counts. A directory it
 *   matches gets no watch and nothing in it is reported. Globs are applied
 *   natively, before any watch is placed; extended globs (`+(a|b)`) and
 *   classes such as `[[:alpha:]]` are applied before the callback instead.
 *   A glob that could not be matched in full or in bounded time (braces
 *   that expand to more than 100,000 globs, `*(*(a|a))b`, more than 65,536
 *   characters; the README lists them) makes `watch` throw `InvalidArg`;
 * - a RegExp is tested against each reported path, before the callback;
 * - a function is given each reported path and returns true to drop it,
 *   before the callback.
 *
 * Patterns applied before the callback save no watches.
 */
export type IgnorePattern = string | RegExp | ((path: string) => boolean);

/** The third argument of `watch`. */
export interface WatchOptions {
  /**
   * Whether the watch keeps the process running, like an open server.
   * Default `true`.
   */
  persistent?: boolean;
  /**
   * Aborting the signal unwatches. With a signal that is already aborted,
   * `watch` returns a handle that holds nothing and never calls back.
   */
  signal?: AbortSignal;
  /** What to leave out: a pattern, or an array of them. */
  ignore?: IgnorePattern | readonly IgnorePattern[];
  /**
   * Whether parts of the tree are also polled, for changes that raise no
   * event: `'auto'` (the default) polls network and FUSE mounts on Linux,
   * `'always'` every watched tree, `'never'` nothing.
   */
  poll?: 'auto' | 'always' | 'never';
  /** Milliseconds between looks at a polled tree, 10 to 3600000; default 1000. */
  pollInterval?: number;
  /** Whether the first fallback to polling is told on standard error; default `true`. */
  pollNotice?: boolean;
  /**
   * How many events may wait for the callback, a whole number from 1 to
   * 2^53 - 1. When an event comes while that many are queued, the queue is
   * dropped and the callback gets one event with `flag: 'Rescan'` and
   * `info: 'rescan: user dropped'` for the watched path in its place; the
   * events after it arrive as usual. Default `1000000`.
   */
  highWaterMark?: number;
}

/**
 * Watches `path` and everything below it. Every change is passed to
 * `callback` as `(null, json)`; a failure as `(error)` alone.
 */
export function watch(
  path: string,
  callback: WatchCallback,
  options?: WatchOptions,
): WatchHandle;

/**
 * Stops the watch behind `handle`. `path` is the path given to `watch`, or
 * the real path it named then.
 */
export function unwatch(handle: WatchHandle, path: string): undefined;
