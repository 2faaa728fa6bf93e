// Type declarations of treewatch: watch and unwatch, the shape of the JSON
// text that watch's callback receives, and the calls built on them.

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
  /**
   * An extension of the event text, on rename events only: the two halves
   * of one rename carry the same number, where the platform pairs them
   * (the inotify cookie on Linux; the file id of the extended records on
   * Windows, folded below 2^53; not yet on macOS). A move
   * into or out of the watched tree has none. `getEventsSince` sets it to
   * the inode on its renames.
   */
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
 * the real path it named then, in any spelling that `path.resolve` makes
 * equal to one of them (`./proj`, `/abs/./proj`, `/abs/proj/`).
 */
export function unwatch(handle: WatchHandle, path: string): undefined;

/** The options of `subscribe` and `events`: those of `watch`, and more. */
export interface SubscribeOptions extends WatchOptions {
  /**
   * How long, in milliseconds, to gather batches before the callback is
   * called, counted from the first event. Default 0: each batch as the
   * native side delivered it.
   */
  batchMs?: number;
  /**
   * Reduce each batch: within it, create then modify gives the create,
   * create then remove gives nothing, modify then remove gives the remove,
   * the same modify again is dropped, and the two halves of a rename with
   * one tracker give one rename event (mode `both`) with both paths. A
   * Rescan is never dropped, and nothing is merged across it. Default
   * `false`.
   */
  coalesce?: boolean;
}

/**
 * The callback of `subscribe`: `(error)` alone for a failure, `(null,
 * events)` for a batch of one or more events, in order.
 */
export type SubscribeCallback = (
  ...args: [error: WatchCallbackError, events: undefined] | [error: null, events: WatchEvent[]]
) => void;

/** What `subscribe` resolves with. */
export interface Subscription {
  /** Ends the watch; no batch is delivered once it is called. */
  unsubscribe(): Promise<void>;
}

/**
 * Watches `path` like `watch`, with the start-up walk on a thread of its
 * own: the event loop runs on meanwhile. Resolves once every directory is
 * watched, so that a change made after that is reported; rejects with the
 * error that `watch` would throw.
 */
export function subscribe(
  path: string,
  callback: SubscribeCallback,
  options?: SubscribeOptions,
): Promise<Subscription>;

/**
 * A subscription as an async iterator, each step one batch. Leaving the
 * loop (break, return, throw) unsubscribes; an error of the watch, or the
 * abort of `options.signal` (an `AbortError`), is thrown by the next step.
 */
export function events(
  path: string,
  options?: SubscribeOptions,
): AsyncIterableIterator<WatchEvent[]>;

/** The options of `writeSnapshot` and `getEventsSince`. */
export interface SnapshotOptions {
  /** What to leave out, as for `watch`. Give both calls the same. */
  ignore?: IgnorePattern | readonly IgnorePattern[];
}

/**
 * Records the tree at `path` in `file`: the path, type, inode, size and
 * times of every entry not ignored. The file is written whole, through a
 * temporary file beside it. On Windows the file id stands in for the
 * inode. Linux and Windows for now; on macOS it rejects.
 */
export function writeSnapshot(path: string, file: string, options?: SnapshotOptions): Promise<void>;

/**
 * The events since `writeSnapshot` wrote `file`: creates, removes, modifies
 * and renames (found by inode). Rejects when `file` is no whole snapshot of
 * this tree (damaged, truncated, another version, another tree).
 */
export function getEventsSince(path: string, file: string, options?: SnapshotOptions): Promise<WatchEvent[]>;
