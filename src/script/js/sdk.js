// Builds the frozen `browser` SDK and `console`, then deletes the three host
// globals it took. Every SDK method packs its arguments into one value and
// makes exactly one host call (family, operation, args); its result is that
// call's promise. The host decides everything else: nothing is checked here.
//
// The members are written in the tables of the host-call families
// (src/script/host/<family>.cpp) and in those of the settings families; their
// lines replace the two marker lines below when the runtime is built. The
// members of the gated families exist only when the host allows the internal
// SDK.
(() => {
  'use strict';
  const hostCall = globalThis.__tovrinMcpHostCall;
  const writeLog = globalThis.__tovrinMcpLog;
  const stringify = JSON.stringify.bind(JSON);
  const toString = String;
  const freeze = Object.freeze;
  // Taken now, so that the agent's code cannot change how arguments are
  // packed by replacing these.
  const assign = Object.assign;
  const isArray = Array.isArray;
  const defineProperty = Object.defineProperty;

  // The own enumerable keys of `options` over `base`, as Object.assign copies
  // them: undefined, null and primitives without own keys copy nothing.
  const merge = (base, options) => assign(base, options);
  const call = (family, operation, args) => hostCall(family, operation, args);
  const orEmpty = (options) => (options === undefined || options === null ? {} : options);

  // Members taking any arguments: none gives {}, else all of them as `args`.
  const noneOrAll = (values) => (values.length === 0 ? {} : { args: values });
  const oneOrAll = (values, key) => (values.length === 1 ? { [key]: values[0] } : { args: values });
  // One argument as it is; any other number of them as `args`.
  const itselfOrAll = (values) => (values.length === 1 ? values[0] : { args: values });
  const orNull = (value) => (value === undefined ? null : value);

  const browserSdk = {};

__HOST_SDK__
__FAMILY_SDK__
  // A string as it is; anything else as JSON, or as String() gives it when
  // JSON has no text for it (undefined, a function, a symbol) or refuses it
  // (a cycle, a BigInt).
  const renderLog = (value) => {
    if (typeof value === 'string') return value;
    let text;
    try {
      text = stringify(value);
    } catch {
      return toString(value);
    }
    return text === undefined ? toString(value) : text;
  };

  const console = freeze({
    log(...values) {
      let line = '';
      for (let i = 0; i < values.length; i++) {
        if (i > 0) line += ' ';
        line += renderLog(values[i]);
      }
      writeLog(line);
    },
  });

  const fixed = { writable: false, enumerable: false, configurable: false };
  defineProperty(globalThis, 'browser', { ...fixed, value: freeze(browserSdk) });
  defineProperty(globalThis, 'console', { ...fixed, value: console });
  delete globalThis.__tovrinMcpHostCall;
  delete globalThis.__tovrinMcpLog;
  delete globalThis.__tovrinMcpInternalSdkAllowed;
})();
