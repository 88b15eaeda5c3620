// Builds the script's frozen `console` from the log host function, then
// deletes that global: the agent's code reaches it only through console.log.
(() => {
  'use strict';
  const writeLog = globalThis.__tovrinMcpLog;
  const stringify = JSON.stringify.bind(JSON);
  const toString = String;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;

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

  defineProperty(globalThis, 'console', {
    value: console,
    writable: false,
    enumerable: false,
    configurable: false,
  });
  delete globalThis.__tovrinMcpLog;
})();
