'use strict';

// The binding's error records, through the tests' companion add-on: the code
// strings of the host statuses, the display text, the JavaScript Error made
// from a record and the guard around unexpected failures.

const test = require('node:test');
const assert = require('node:assert');

const { loadSupport } = require('./helpers');

const support = loadSupport();
const skip = support === null && 'no test support add-on in this build';

test('every host status has its code string, and larger ones are Unknown', { skip }, () => {
  const cases = [
    [0, 'Ok'], [1, 'InvalidArg'], [2, 'ObjectExpected'], [3, 'StringExpected'],
    [4, 'NameExpected'], [5, 'FunctionExpected'], [6, 'NumberExpected'],
    [7, 'BooleanExpected'], [8, 'ArrayExpected'], [9, 'GenericFailure'],
    [10, 'PendingException'], [11, 'Cancelled'], [12, 'EscapeCalledTwice'],
    [13, 'HandleScopeMismatch'], [14, 'CallbackScopeMismatch'], [15, 'QueueFull'],
    [16, 'Closing'], [17, 'BigintExpected'], [18, 'DateExpected'],
    [19, 'ArrayBufferExpected'], [20, 'DetachableArraybufferExpected'],
    [21, 'WouldDeadlock'], [22, 'Unknown'], [23, 'Unknown'], [1024, 'Unknown'],
    [4294967295, 'Unknown'],
  ];
  for (const [status, code] of cases) {
    assert.strictEqual(support.codeString(status), code, `status ${status}`);
  }
});

test('the display text is the code string, then ", " and the reason when there is one', { skip }, () => {
  const cases = [
    { status: 9, reason: 'x', want: 'GenericFailure, x' },
    { status: 9, reason: '', want: 'GenericFailure' },
    { status: 3, reason: '', want: 'StringExpected' },
    { status: 30, reason: 'later status', want: 'Unknown, later status' },
    { status: 1, reason: 'a, b', want: 'InvalidArg, a, b' },
  ];
  for (const c of cases) {
    assert.strictEqual(support.displayText(c.status, c.reason), c.want, JSON.stringify(c));
  }
});

test('an Error made from a record carries the code string and the reason as message', { skip }, () => {
  const cases = [
    { status: 3, reason: '', code: 'StringExpected', message: '' },
    { status: 9, reason: 'No watch was found.', code: 'GenericFailure', message: 'No watch was found.' },
    { status: 99, reason: 'café', code: 'Unknown', message: 'café' },
  ];
  for (const c of cases) {
    const e = support.makeError(c.status, c.reason);
    assert.ok(e instanceof Error);
    assert.deepStrictEqual({ code: e.code, message: e.message }, { code: c.code, message: c.message });
  }
});

test('an unexpected failure becomes GenericFailure with its own text, or a fixed text when it has none', { skip }, () => {
  const cases = [
    { text: 'thread could not be started', message: 'thread could not be started' },
    { text: 'with: prefix-like text', message: 'with: prefix-like text' },
    { text: '', message: 'unexpected failure inside the native module: Any' },
    { text: undefined, message: 'unexpected failure inside the native module: Any' },
  ];
  for (const c of cases) {
    assert.throws(() => support.failInside(c.text), (e) => {
      assert.ok(e instanceof Error);
      assert.deepStrictEqual({ code: e.code, message: e.message }, { code: 'GenericFailure', message: c.message });
      return true;
    }, JSON.stringify(c));
  }
});
