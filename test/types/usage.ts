// Compiled with tsc --noEmit only: a program that uses the declarations the
// way a user would. Lines marked @ts-expect-error must stay errors.
import { events, getEventsSince, subscribe, unwatch, watch, writeSnapshot } from '../..';
import type {
  EventType, IgnorePattern, SubscribeOptions, Subscription, WatchCallback, WatchEvent, WatchHandle, WatchOptions,
} from '../..';

function describe(type: EventType): string {
  if (type === 'any' || type === 'other') return type;
  if ('create' in type) return `create ${type.create.kind}`;
  if ('remove' in type) return `remove ${type.remove.kind}`;
  if ('access' in type) {
    const a = type.access;
    return a.kind === 'open' || a.kind === 'close' ? `access ${a.kind} ${a.mode}` : `access ${a.kind}`;
  }
  const m = type.modify;
  switch (m.kind) {
    case 'data':
      return `data ${m.mode}`;
    case 'metadata':
      return `metadata ${m.mode}`;
    case 'rename':
      return `rename ${m.mode}`;
    default:
      return `modify ${m.kind}`;
  }
}

// The callback as users write it: once error is tested, json is a string,
// with no assertion needed.
const handle: WatchHandle = watch('/tmp', (error, json) => {
  if (error) {
    const code: string = error.code;
    console.error(code, error.message);
    return;
  }
  const event = JSON.parse(json) as WatchEvent;
  const first: string | undefined = event.paths[0];
  const rescan: boolean = event.attrs.flag === 'Rescan';
  const tracker: number | undefined = event.attrs.tracker;
  console.log(describe(event.type), first, rescan, tracker, event.attrs.info, event.attrs.source);
});

const done: undefined = unwatch(handle, '/tmp');
console.log(done);

const controller = new AbortController();
const options: WatchOptions = { persistent: false, signal: controller.signal, highWaterMark: 10000 };
const named: WatchCallback = (error, json) => {
  if (error === null) console.log(json.length);
  else console.error(error.code);
};
watch('/tmp', named, options);
watch('/tmp', named, {});
// A callback written for both shapes at once is accepted too.
watch('/tmp', (error: Error | null, json?: string) => console.log(error, json));
controller.abort();

const shapes: EventType[] = [
  'any',
  { access: { kind: 'read' } },
  { access: { kind: 'close', mode: 'write' } },
  { create: { kind: 'folder' } },
  { modify: { kind: 'data', mode: 'content' } },
  { modify: { kind: 'metadata', mode: 'access-time' } },
  { modify: { kind: 'rename', mode: 'both' } },
  { modify: { kind: 'other' } },
  { remove: { kind: 'other' } },
];
console.log(shapes.length);

// @ts-expect-error a handle cannot be made up from a plain object
unwatch({}, '/tmp');
// @ts-expect-error the path is a string
watch(42, () => {});
watch('/tmp', (error, json) => {
  // @ts-expect-error json may be missing until error has been tested
  console.log(json.length, error);
});
// @ts-expect-error persistent is a boolean
watch('/tmp', () => {}, { persistent: 'no' });
// @ts-expect-error highWaterMark is a number
watch('/tmp', () => {}, { highWaterMark: '1000' });
// @ts-expect-error signal is an AbortSignal
watch('/tmp', () => {}, { signal: {} });
// @ts-expect-error "data" always carries a mode
const noMode: EventType = { modify: { kind: 'data' } };
// @ts-expect-error "open" has no mode "size"
const badMode: EventType = { access: { kind: 'open', mode: 'size' } };
// @ts-expect-error the flag value is "Rescan" with a capital R
const badFlag: WatchEvent = { type: 'any', paths: [], attrs: { flag: 'rescan' } };
console.log(noMode, badMode, badFlag);

// Ignore patterns: one, or a list of globs, RegExps and functions.
const patterns: readonly IgnorePattern[] = ['**/node_modules', /\.map$/, (path: string) => path.endsWith('~')];
unwatch(watch('/tmp', named, { ignore: patterns }), '/tmp');
unwatch(watch('/tmp', named, { ignore: 'dist/' }), '/tmp');
// @ts-expect-error an ignore pattern is not a number
watch('/tmp', named, { ignore: 5 });

// subscribe, events and the snapshot calls, as a dev loop uses them.
async function devLoop(): Promise<void> {
  const options: SubscribeOptions = { ignore: ['node_modules/', '.git/'], batchMs: 50, coalesce: true };
  const subscription: Subscription = await subscribe('src', (error, batch) => {
    if (error) {
      console.log(error.code);
      return;
    }
    for (const event of batch) console.log(event.paths[0], event.attrs.tracker ?? 0);
  }, options);
  await subscription.unsubscribe();
  for await (const batch of events('src', { signal: AbortSignal.timeout(1000) })) {
    const first: WatchEvent | undefined = batch[0];
    console.log(first?.paths.length);
    break;
  }
  await writeSnapshot('src', '.cache/src.snapshot', { ignore: 'dist/' });
  const since: WatchEvent[] = await getEventsSince('src', '.cache/src.snapshot');
  console.log(since.length);
  subscribe('src', (error, batch) => {
    // @ts-expect-error batch may be missing until error has been tested
    console.log(batch.length, error);
  });
  // @ts-expect-error batchMs is a number
  await subscribe('src', () => {}, { batchMs: '50' });
  // @ts-expect-error unsubscribe takes nothing
  await subscription.unsubscribe(true);
}
console.log(devLoop);
