// Timers, queueMicrotask where the engine has none, URLSearchParams and URL
// for the agent's code. The host keeps the timer table and sleeps, so the
// end of a run ends every timer, and it parses and serializes URLs and form
// queries; this script keeps those host functions in closures and deletes
// their globals. The log function stays for the SDK bootstrap.
(() => {
  'use strict';
  const global = globalThis;
  const timerWait = global.__tovrinMcpTimerWait;
  const timerCancel = global.__tovrinMcpTimerCancel;
  const urlParse = global.__tovrinMcpUrlParse;
  const urlSet = global.__tovrinMcpUrlSet;
  const formParse = global.__tovrinMcpFormParse;
  const formSerialize = global.__tovrinMcpFormSerialize;
  const writeLog = global.__tovrinMcpLog;
  // Taken now, so that the agent's code cannot change how timers run or how
  // their errors are reported by replacing these.
  const stringify = JSON.stringify.bind(JSON);
  const toString = String;
  const toNumber = Number;
  const apply = Reflect.apply;
  const then = Promise.prototype.then;
  const defineProperty = Object.defineProperty;
  const objectKeys = Object.keys;
  const iteratorSymbol = Symbol.iterator;
  const ErrorClass = Error;
  const Type = TypeError;

  const define = (name, value) => {
    defineProperty(global, name, { value, writable: true, configurable: true, enumerable: false });
  };

  // ---- Errors of callbacks ---------------------------------------------------

  const describe = (error) => {
    if (error instanceof ErrorClass) return `${error.name}: ${error.message}`;
    let text;
    try {
      text = stringify(error);
    } catch {
      return toString(error);
    }
    return text === undefined ? toString(error) : text;
  };

  // One log line, as a page reports an uncaught error. A report that cannot
  // be made (a value without a text, or the log limit, which has stopped the
  // run) is dropped: the timers go on.
  const report = (error) => {
    try {
      writeLog(`Uncaught ${describe(error)}`);
    } catch {
      // nothing more to do
    }
  };

  // Calls `callback` without `this`; what it throws, or the rejection of the
  // promise it returns, is reported.
  const invoke = (callback, args) => {
    try {
      const result = apply(callback, undefined, args);
      if ((typeof result === 'object' && result !== null) || typeof result === 'function') {
        const thenMethod = result.then;
        if (typeof thenMethod === 'function') apply(thenMethod, result, [undefined, report]);
      }
    } catch (error) {
      report(error);
    }
  };

  // ---- Timers ----------------------------------------------------------------

  const timers = new Map();
  let nextTimerId = 1;

  // Waits on the host; a wait that answers false (cleared, replaced, or the
  // run's hosts closed) or whose id no longer maps to this record does
  // nothing. An interval waits again once its callback has returned.
  const schedule = (id, record) => {
    apply(then, timerWait(id, record.delay), [
      (fired) => {
        if (!fired || timers.get(id) !== record) return;
        if (!record.repeat) timers.delete(id);
        invoke(record.callback, record.args);
        if (record.repeat && timers.get(id) === record) schedule(id, record);
      },
      (error) => {
        if (timers.get(id) === record) timers.delete(id);
        report(error);
      },
    ]);
  };

  const start = (name, repeat, callback, delay, args) => {
    if (typeof callback !== 'function') throw new Type(`${name} needs a function callback`);
    if (timers.size >= 1000) throw new RangeError('browser.run allows at most 1000 pending timers');
    let ms = toNumber(delay);
    if (!(ms > 0)) ms = 0;
    if (repeat && ms < 1) ms = 1;
    const id = nextTimerId++;
    const record = { callback, args, delay: ms, repeat };
    timers.set(id, record);
    schedule(id, record);
    return id;
  };

  define('setTimeout', function setTimeout(callback, delay = 0, ...args) {
    return start('setTimeout', false, callback, delay, args);
  });
  define('setInterval', function setInterval(callback, delay = 0, ...args) {
    return start('setInterval', true, callback, delay, args);
  });
  const clearTimer = function clearTimeout(id = undefined) {
    const key = toNumber(id);
    if (timers.delete(key)) timerCancel(key);
  };
  define('clearTimeout', clearTimer);
  define('clearInterval', clearTimer);

  if (typeof global.queueMicrotask !== 'function') {
    const resolved = Promise.resolve();
    define('queueMicrotask', function queueMicrotask(callback) {
      if (typeof callback !== 'function') throw new Type('queueMicrotask needs a function callback');
      apply(then, resolved, [() => invoke(callback, [])]);
    });
  }

  // ---- URLSearchParams and URL -------------------------------------------------

  // Search-parameter state: {list: [[name, value], ...], owner: null or the
  // URL whose query the object mirrors}. URL state: {parts: the eleven parts
  // in FIELDS order, params: null or its linked URLSearchParams}.
  const paramsState = new WeakMap();
  const urlState = new WeakMap();
  const FIELDS = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
    'pathname', 'search', 'hash'];
  const HREF = 0;
  const SEARCH = 9;

  const stateOf = (states, object) => {
    const state = states.get(object);
    if (state === undefined) throw new Type('Illegal invocation');
    return state;
  };

  const parseQuery = (input) => {
    let text = toString(input);
    if (text[0] === '?') text = text.slice(1);
    return formParse(text);
  };

  // After every change the owning URL takes the new query.
  const changed = (state) => {
    if (state.owner !== null) state.owner.setSearch(formSerialize(state.list));
  };

  class URLSearchParams {
    constructor(init = '') {
      let list;
      const other = paramsState.get(init);
      if (other !== undefined) {
        list = other.list.map((pair) => [pair[0], pair[1]]);
      } else if (init !== null && (typeof init === 'object' || typeof init === 'function')) {
        list = [];
        const iterator = init[iteratorSymbol];
        if (iterator !== undefined && iterator !== null) {
          for (const item of init) {
            const pair = [...item];
            if (pair.length !== 2) throw new Type('URLSearchParams pairs need exactly two items');
            list.push([toString(pair[0]), toString(pair[1])]);
          }
        } else {
          for (const key of objectKeys(init)) list.push([key, toString(init[key])]);
        }
      } else {
        list = parseQuery(init);
      }
      paramsState.set(this, { list, owner: null });
    }

    get size() {
      return stateOf(paramsState, this).list.length;
    }

    append(name, value) {
      const state = stateOf(paramsState, this);
      state.list.push([toString(name), toString(value)]);
      changed(state);
    }

    delete(name, value = undefined) {
      const state = stateOf(paramsState, this);
      const key = toString(name);
      if (value === undefined) {
        state.list = state.list.filter((pair) => pair[0] !== key);
      } else {
        const text = toString(value);
        state.list = state.list.filter((pair) => pair[0] !== key || pair[1] !== text);
      }
      changed(state);
    }

    get(name) {
      const list = stateOf(paramsState, this).list;
      const key = toString(name);
      for (const pair of list) {
        if (pair[0] === key) return pair[1];
      }
      return null;
    }

    getAll(name) {
      const list = stateOf(paramsState, this).list;
      const key = toString(name);
      return list.filter((pair) => pair[0] === key).map((pair) => pair[1]);
    }

    has(name, value = undefined) {
      const list = stateOf(paramsState, this).list;
      const key = toString(name);
      if (value === undefined) return list.some((pair) => pair[0] === key);
      const text = toString(value);
      return list.some((pair) => pair[0] === key && pair[1] === text);
    }

    set(name, value) {
      const state = stateOf(paramsState, this);
      const key = toString(name);
      const text = toString(value);
      let found = false;
      const list = [];
      for (const pair of state.list) {
        if (pair[0] !== key) {
          list.push(pair);
        } else if (!found) {
          found = true;
          list.push([key, text]);
        }
      }
      if (!found) list.push([key, text]);
      state.list = list;
      changed(state);
    }

    // By name in UTF-16 code units; equal names keep their order.
    sort() {
      const state = stateOf(paramsState, this);
      state.list.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
      changed(state);
    }

    // Walks the current list by index, so changes the callback makes are seen.
    forEach(callback, thisArg = undefined) {
      const state = stateOf(paramsState, this);
      if (typeof callback !== 'function') throw new Type('forEach needs a function callback');
      for (let i = 0; i < state.list.length; i++) {
        const pair = state.list[i];
        apply(callback, thisArg, [pair[1], pair[0], this]);
      }
    }

    // The iterators walk a copy of the list taken when they are made.
    entries() {
      const list = stateOf(paramsState, this).list.slice();
      return (function* entries() {
        for (const pair of list) yield [pair[0], pair[1]];
      })();
    }

    keys() {
      const list = stateOf(paramsState, this).list.slice();
      return (function* keys() {
        for (const pair of list) yield pair[0];
      })();
    }

    values() {
      const list = stateOf(paramsState, this).list.slice();
      return (function* values() {
        for (const pair of list) yield pair[1];
      })();
    }

    toString() {
      return formSerialize(stateOf(paramsState, this).list);
    }

    get [Symbol.toStringTag]() {
      return 'URLSearchParams';
    }
  }
  defineProperty(URLSearchParams.prototype, iteratorSymbol, {
    value: URLSearchParams.prototype.entries,
    writable: true,
    configurable: true,
    enumerable: false,
  });

  // The eleven parts, or undefined when the input (or the base) does not parse.
  const parseUrl = (text, base) => (base === undefined ? urlParse(text) : urlParse(text, toString(base)));

  const urlFromParts = (parts) => {
    const url = Object.create(URL.prototype);
    urlState.set(url, { parts, params: null });
    return url;
  };

  class URL {
    constructor(input, base = undefined) {
      const text = toString(input);
      const parts = parseUrl(text, base);
      if (parts === undefined) throw new Type(`Invalid URL: ${text}`);
      urlState.set(this, { parts, params: null });
    }

    static canParse(input, base = undefined) {
      return parseUrl(toString(input), base) !== undefined;
    }

    static parse(input, base = undefined) {
      const parts = parseUrl(toString(input), base);
      return parts === undefined ? null : urlFromParts(parts);
    }

    // Made on first read and linked both ways: its changes set this URL's
    // query, and setting this URL refreshes its pairs.
    get searchParams() {
      const state = stateOf(urlState, this);
      if (state.params === null) {
        const params = new URLSearchParams(state.parts[SEARCH]);
        paramsState.get(params).owner = {
          setSearch(query) {
            const parts = urlSet(state.parts[HREF], 'search', query);
            if (parts !== undefined) state.parts = parts;
          },
        };
        state.params = params;
      }
      return state.params;
    }

    toString() {
      return stateOf(urlState, this).parts[HREF];
    }

    toJSON() {
      return stateOf(urlState, this).parts[HREF];
    }

    get [Symbol.toStringTag]() {
      return 'URL';
    }
  }

  FIELDS.forEach((field, index) => {
    const descriptor = {
      get() {
        return stateOf(urlState, this).parts[index];
      },
      configurable: true,
      enumerable: true,
    };
    // Every part but the origin can be set; a value the URL standard's
    // setter refuses leaves the URL as it was, an href that does not parse
    // throws.
    if (field !== 'origin') {
      descriptor.set = function (value) {
        const state = stateOf(urlState, this);
        const text = toString(value);
        const parts = urlSet(state.parts[HREF], field, text);
        if (parts === undefined) throw new Type(`Invalid URL: ${text}`);
        state.parts = parts;
        if (state.params !== null) paramsState.get(state.params).list = parseQuery(parts[SEARCH]);
      };
    }
    defineProperty(URL.prototype, field, descriptor);
  });

  define('URLSearchParams', URLSearchParams);
  define('URL', URL);

  delete global.__tovrinMcpTimerWait;
  delete global.__tovrinMcpTimerCancel;
  delete global.__tovrinMcpUrlParse;
  delete global.__tovrinMcpUrlSet;
  delete global.__tovrinMcpFormParse;
  delete global.__tovrinMcpFormSerialize;
})();
