#include "builtin_cases.hpp"

namespace tovrin_mcp::fuzz {

const std::string_view kCatalog = R"JS(
'use strict';
(function () {
  const cmp = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const typed = ['Uint8ClampedArray', 'Int8Array', 'Uint8Array', 'Int16Array', 'Uint16Array', 'Int32Array',
                 'Uint32Array', 'Float16Array', 'Float32Array', 'Float64Array'];
  const make = {
    Object: () => ({ a: 1, b: [1, 2], c: 'x', [Symbol.iterator]: undefined }),
    Function: () => function f(a, b) { return [a, b]; },
    Array: () => [3, 1, 'b', { k: 1 }, [2, [3]], undefined, 2.5, 'a'],
    String: () => 'Hello, World \u00e9\ud83d\ude00 abc abc \u0130',
    Number: () => 123.456,
    Boolean: () => true,
    Symbol: () => Symbol('desc'),
    BigInt: () => 12345678901234567890123n,
    Date: () => new Date(2020, 1, 2, 3, 4, 5, 6),
    RegExp: () => /(a)(?<n>b)?c|\d+/dgi,
    Map: () => new Map([[1, 'a'], ['k', {}], [{}, 2]]),
    Set: () => new Set([1, 'a', {}, 2]),
    WeakMap: () => new WeakMap([[{}, 1]]),
    WeakSet: () => new WeakSet([{}]),
    WeakRef: () => new WeakRef({}),
    FinalizationRegistry: () => new FinalizationRegistry(() => {}),
    Promise: () => Promise.resolve(1),
    ArrayBuffer: () => new ArrayBuffer(64, { maxByteLength: 256 }),
    SharedArrayBuffer: () => new SharedArrayBuffer(64, { maxByteLength: 256 }),
    DataView: () => new DataView(new ArrayBuffer(64)),
    BigInt64Array: () => new BigInt64Array([1n, -2n, 3n]),
    BigUint64Array: () => new BigUint64Array([1n, 2n, 3n]),
    Error: () => new Error('m', { cause: 1 }),
    AggregateError: () => new AggregateError([new Error('a')], 'm'),
    SuppressedError: () => new SuppressedError(new Error('a'), new Error('b'), 'm'),
    DisposableStack: () => new DisposableStack(),
    AsyncDisposableStack: () => new AsyncDisposableStack(),
    DOMException: () => new DOMException('m', 'AbortError'),
    Iterator: () => [1, 2, 3].values(),
  };
  for (const name of typed) make[name] = () => new globalThis[name]([1, 2, 3, 4, 250]);
  for (const name of ['EvalError', 'RangeError', 'ReferenceError', 'SyntaxError', 'TypeError', 'URIError',
                      'InternalError']) make[name] = () => new globalThis[name]('m');

  const argSets = [
    () => [],
    () => [1],
    () => [0, 2],
    () => ['b', 'x'],
    () => [cmp],
    () => [(x) => x, {}],
    () => [/(b)/g, '$1$<n>$&'],
    () => [{ a: 1, b: [1, 2, { c: null }], d: 'x' }, null, 2],
    () => [[1, 2, 3], 'key', 1],
    () => ['{"a":[1,2,{"b":null}],"c":"d\\u00e9"}', (k, v) => v],
    () => [3, 'x'.repeat(100)],
    () => [new Uint8Array([1, 2, 3, 4]), 1, 2],
    () => [Symbol.iterator, { value: 1, writable: true }],
    () => ['abc'.repeat(50), 'bc', 7],
    () => [Promise.resolve(1), Promise.reject(new Error('r'))],
    () => [{ length: 3, 0: 'a', 1: 'b', 2: 'c' }],
  ];

  // [owner label, holder object, receiver factory]
  const owners = [];
  const seen = new Set();
  const addOwner = (label, holder, receiver) => {
    if (holder === null || (typeof holder !== 'object' && typeof holder !== 'function')) return;
    if (seen.has(holder)) return;
    seen.add(holder);
    owners.push([label, holder, receiver]);
  };
  addOwner('globalThis', globalThis, () => globalThis);
  for (const key of Reflect.ownKeys(globalThis)) {
    if (typeof key !== 'string') continue;
    const value = globalThis[key];
    if (typeof value === 'function') {
      addOwner(key, value, () => value);
      if (value.prototype) addOwner(key + '.prototype', value.prototype, make[key] || (() => value.prototype));
    } else if (value !== null && typeof value === 'object' && key !== 'globalThis') {
      addOwner(key, value, () => value);
    }
  }
  const typedArrayCtor = Object.getPrototypeOf(Int8Array);
  addOwner('TypedArray', typedArrayCtor, () => typedArrayCtor);
  addOwner('TypedArray.prototype', typedArrayCtor.prototype, () => new Float64Array([3, 1.5, -0, NaN]));
  const hidden = [
    ['ArrayIterator', () => [1, 2].values()],
    ['MapIterator', () => new Map([[1, 2]]).entries()],
    ['SetIterator', () => new Set([1]).values()],
    ['StringIterator', () => 'ab\ud83d\ude00'[Symbol.iterator]()],
    ['RegExpStringIterator', () => 'a1b22'.matchAll(/\d+/g)],
    ['IteratorHelper', () => [1, 2, 3].values().map((x) => x * 2)],
    ['WrapForValidIterator', () => Iterator.from({ next() { return { done: true }; } })],
    ['IteratorConcat', () => Iterator.concat([1], [2])],
    ['Generator', () => (function* () { yield 1; yield 2; })()],
    ['AsyncGenerator', () => (async function* () { yield 1; })()],
    ['AsyncFromSyncIterator', () => {
      const it = (async function* () { yield* [1, 2]; })();
      return it;
    }],
    ['AsyncFunction', () => async function () {}],
    ['GeneratorFunction', () => function* () {}],
    ['AsyncGeneratorFunction', () => async function* () {}],
  ];
  for (const [label, factory] of hidden) {
    const sample = factory();
    const proto = Object.getPrototypeOf(sample);
    addOwner(label + '.prototype', proto, factory);
    const up = Object.getPrototypeOf(proto);
    if (up) addOwner(label + '.prototype.__proto__', up, factory);
    if (typeof sample === 'function') addOwner(label, proto.constructor, () => proto.constructor);
  }
  if (typeof Iterator.zip === 'function') addOwner('Iterator.zip', Iterator, () => Iterator);

  // [kind, function, receiver factory, label]
  const functions = [];
  for (const [label, holder, receiver] of owners) {
    if (typeof holder === 'function' && label !== 'globalThis') functions.push([1, holder, receiver, 'new ' + label]);
    for (const key of Reflect.ownKeys(holder)) {
      const desc = Reflect.getOwnPropertyDescriptor(holder, key);
      const name = label + '.' + String(key);
      if (typeof desc.value === 'function') {
        if (desc.value === holder) continue;
        functions.push([0, desc.value, receiver, name]);
      }
      if (typeof desc.get === 'function') functions.push([0, desc.get, receiver, 'get ' + name]);
      if (typeof desc.set === 'function') functions.push([0, desc.set, receiver, 'set ' + name]);
    }
  }
  globalThis.__caseCount = functions.length * argSets.length;
  globalThis.__case = (i) => {
    if (i >= functions.length * argSets.length) return undefined;
    const [kind, fn, receiver, label] = functions[Math.floor(i / argSets.length)];
    const set = i % argSets.length;
    return [kind, fn, receiver(), argSets[set](), label + ' #' + set];
  };
})();
)JS";

const std::vector<std::string_view>& snippets() {
  static const std::vector<std::string_view> kSnippets = {
      R"JS(const a = []; for (let i = 0; i < 20; i++) a.push({ i, s: 'v' + i, d: [i, i * 2] });
           JSON.parse(JSON.stringify(a, null, 1)).map((o) => o.s).join(','))JS",
      R"JS(class A { #p = 1; static s = 2; get g() { return this.#p; } m(...r) { return r.length; } }
           class B extends A { constructor() { super(); this.x = super.m(1, 2); } }
           new B().g + new B().x)JS",
      R"JS(function* g(n) { for (let i = 0; i < n; i++) yield i; } [...g(50)].reduce((a, b) => a + b, 0))JS",
      R"JS((async () => { let s = 0; for await (const v of [1, Promise.resolve(2), 3]) s += v; return s; })())JS",
      R"JS(const { a, b: [c, ...d], ...rest } = { a: 1, b: [2, 3, 4], e: 5, f: 6 }; [a, c, d, rest])JS",
      R"JS(`x${1}y${'z'.repeat(10)}` + String.raw`a\n${2}`)JS",
      R"JS(new Function('a', 'b', 'return a + b + ' + JSON.stringify('x'.repeat(30)))(1, 2))JS",
      R"JS((0, eval)('var q = [1,2,3].map(x => x * x); q'))JS",
      R"JS('The quick brown fox'.replace(/(\w+) (\w+)/g, (m, a, b) => b + a).split(/\s+/).sort())JS",
      R"JS(const re = /(?<y>\d{4})-(?<m>\d{2})/dgu; [...'2020-01 and 2021-12'.matchAll(re)].map((m) => m.indices))JS",
      R"JS(new Proxy({}, { get: (t, k) => String(k), ownKeys: () => ['a', 'b'],
             getOwnPropertyDescriptor: () => ({ value: 1, enumerable: true, configurable: true }) }).x +
           Object.keys(new Proxy({}, { ownKeys: () => ['a', 'b'],
             getOwnPropertyDescriptor: () => ({ value: 1, enumerable: true, configurable: true }) })))JS",
      R"JS(const m = new Map(); for (let i = 0; i < 300; i++) m.set('k' + i, { i }); [...m.keys()].length)JS",
      R"JS(const s = new Set(); for (let i = 0; i < 300; i++) s.add(i % 50); s.union(new Set([999])).size)JS",
      R"JS(const t = new Float64Array(100).map((_, i) => Math.sin(i)); t.sort(); Array.from(t.subarray(10, 20)))JS",
      R"JS(let e; try { null.x; } catch (err) { e = err; } [e.stack, String(e), e instanceof TypeError])JS",
      R"JS(Error.prepareStackTrace = (e, cs) => cs.map((c) => [c.getFunctionName(), c.getLineNumber()]);
           Error.stackTraceLimit = 50; (function deep(n) { return n ? deep(n - 1) : new Error('x').stack; })(20))JS",
      R"JS(const o = {}; Error.captureStackTrace(o); o.stack)JS",
      R"JS(Promise.all([1, 2, 3].map((x) => new Promise((r) => queueMicrotask(() => r(x * 2)))))
             .then((v) => Promise.allSettled([Promise.reject(v), Promise.any([1])])))JS",
      R"JS((12345678901234567890n ** 20n / 7n).toString(36) + BigInt.asUintN(64, -1n))JS",
      R"JS(new Date(Date.parse('2020-02-29T12:34:56.789Z')).toISOString() + new Date(0).toString() +
           new Date(1e12).toLocaleString())JS",
      R"JS(const wr = new WeakRef({}); const fr = new FinalizationRegistry(() => {}); fr.register({}, 1); wr.deref())JS",
      R"JS(const f = function () {}; const args = new Array(300).fill(0); f.bind(null, ...args).length)JS",
      R"JS(label: for (const x of [1, 2, 3]) { switch (x) { case 1: continue label; default: break label; } }
           with_ = 1)JS",
      R"JS(const sym = Symbol('s'); const o = { [sym]: 1, get x() { return 2; }, set x(v) {}, ['c' + 1]: 3 };
           Object.entries(Object.getOwnPropertyDescriptors(o)).length)JS",
      R"JS(Array.from({ length: 100 }, (_, i) => i).toSorted((a, b) => b - a).toSpliced(3, 10).with(0, 'x')
           .flatMap((x) => [x, [x]]).flat(Infinity).findLast((x) => x === 5))JS",
      R"JS(Object.groupBy([1, 2, 3, 4, 5], (x) => (x % 2 ? 'odd' : 'even')))JS",
      R"JS(structuredClone === undefined)JS",
      R"JS(const ab = new ArrayBuffer(16, { maxByteLength: 64 }); ab.resize(48); const u = new Uint8Array(ab);
           u.set([1, 2, 3], 40); ab.transfer(32).byteLength + u.length)JS",
      R"JS(atob(btoa('hello world'.repeat(20))).length + encodeURIComponent('\u00e9 &=?') + escape('\u0100'))JS",
      R"JS(JSON.stringify({ a: [new Date(0), 1n.toString(), { toJSON() { return 'j'; } }] }, (k, v) => v, '\t'))JS",
      R"JS(const d = new DisposableStack(); d.defer(() => {}); d.use({ [Symbol.dispose]() {} }); d.dispose();
           { using x = { [Symbol.dispose]() {} }; })JS",
      R"JS(async function f() { await null; throw new Error('e'); } f().catch((e) => e.message))JS",
      R"JS(const it = Iterator.from([1, 2, 3, 4]).filter((x) => x % 2).map((x) => x * 10).take(5).drop(0);
           it.toArray())JS",
      R"JS(Reflect.construct(Date, [2020, 1], Object), Reflect.ownKeys(Reflect), Reflect.apply(Math.max, null, [1, 2]))JS",
      R"JS(String.prototype.normalize.call('\u1e9b\u0323', 'NFKD') + 'ǅ'.toLowerCase() + 'ß'.toUpperCase() +
           'a\u0301'.localeCompare('á'))JS",
      R"JS(/(?<=\$)\d+(\.\d*)?/v.test('$10.5') && /[\p{L}--[a-z]]/v.exec('aB'))JS",
      R"JS(let s = ''; for (let i = 0; i < 2000; i++) s += String.fromCharCode(i); s.length + s.at(-1))JS",
      R"JS(const big = 'ab'.repeat(5000); big.indexOf('ba', 10) + big.lastIndexOf('ab') + big.split('b').length)JS",
      R"JS((function () { 'use strict'; return typeof this; })() + (() => arguments)?.length)JS",
      R"JS(class C { static #count = 0; static inc() { return ++C.#count; } static { C.inc(); } } C.inc())JS",
      R"JS(const o = {}; Object.defineProperty(o, 'x', { get() { return 1; }, configurable: true });
           Object.freeze(o); Object.isFrozen(o) && Object.seal([1]) && Object.preventExtensions({}))JS",
      R"JS(Atomics.add(new Int32Array(new SharedArrayBuffer(16)), 0, 5) + Atomics.load(new Int32Array(4), 1))JS",
      R"JS(Math.sumPrecise ? Math.sumPrecise([1e20, 0.1, -1e20]) : Math.hypot(3, 4))JS",
      R"JS(new DataView(new ArrayBuffer(16)).setFloat64(0, Math.PI) ?? 0)JS",
      R"JS(Number(123.456).toFixed(10) + (0.000001234).toPrecision(2) + (255).toString(2) + (1e21).toExponential(3)
           + parseFloat('3.14e-2xyz') + Number.parseInt('  0x1F'))JS",
      R"JS(Promise.withResolvers().promise.then(() => 1) && Promise.try(() => 2))JS",
      R"JS(new Error('x', { cause: new AggregateError([1, 2]) }).cause.errors.length)JS",
  };
  return kSnippets;
}

}  // namespace tovrin_mcp::fuzz
