// Builds the frozen `browser` SDK and `console`, then deletes the three host
// globals it took. Every SDK method packs its arguments into one value and
// makes exactly one host call (family, operation, args); its result is that
// call's promise. The host decides everything else: nothing is checked here.
//
// The members after `profiles` and the settings families exist only when the
// host allows the internal SDK. The families' lines replace the marker line
// below when the run starts.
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
  // A call about one page: {page: pageId}, the own keys of `args` over it.
  const pageCall = (family) => (pageId, operation, args = {}) => call(family, operation, merge({ page: pageId }, args));
  const orEmpty = (options) => (options === undefined || options === null ? {} : options);

  const browserSdk = {};

  browserSdk.pages = freeze({
    list(options) {
      return call('pages', 'list', orEmpty(options));
    },
    byKey(tabKey) {
      return call('pages', 'byKey', { tabKey });
    },
    newPage(url = 'about:blank', options = {}) {
      return call('pages', 'newPage', merge({ url, background: true }, options));
    },
    close(pageId) {
      return call('pages', 'close', { page: pageId });
    },
    getInfo(pageId) {
      return call('pages', 'getInfo', { page: pageId });
    },
  });

  const observeCall = pageCall('observe');
  browserSdk.observe = (pageId) =>
    freeze({
      snapshot(options) {
        return observeCall(pageId, 'snapshot', options);
      },
      diff() {
        return call('observe', 'diff', { page: pageId });
      },
      resolveRef(ref) {
        return call('observe', 'resolveRef', { page: pageId, ref });
      },
    });

  const inputCall = pageCall('input');
  const input = (pageId, operation, args) => call('input', operation, merge({ page: pageId }, args));
  browserSdk.input = (pageId) =>
    freeze({
      click(ref, options) {
        return inputCall(pageId, 'click', merge({ ref }, options));
      },
      clickAt(x, y, options) {
        return inputCall(pageId, 'click_at', merge({ x, y }, options));
      },
      type(ref, text, options) {
        return inputCall(pageId, 'type', merge({ ref, text }, options));
      },
      typeAt(x, y, text, options) {
        return inputCall(pageId, 'type_at', merge({ x, y, text }, options));
      },
      fill(ref, value) {
        return isArray(ref) ? input(pageId, 'fill', { fields: ref }) : input(pageId, 'fill', { ref, value });
      },
      press(ref, key) {
        return input(pageId, 'press', { ref, key });
      },
      hover(ref) {
        return input(pageId, 'hover', { ref });
      },
      hoverAt(x, y) {
        return input(pageId, 'hover_at', { x, y });
      },
      focus(ref) {
        return input(pageId, 'focus', { ref });
      },
      check(ref) {
        return input(pageId, 'check', { ref });
      },
      uncheck(ref) {
        return input(pageId, 'uncheck', { ref });
      },
      select(ref, value) {
        return input(pageId, 'select', { ref, value });
      },
      scroll(direction, amount = 3, ref) {
        const args = { direction, amount };
        if (ref !== undefined) args.ref = ref;
        return input(pageId, 'scroll', args);
      },
      drag(ref, targetRef) {
        return input(pageId, 'drag', { ref, targetRef });
      },
      dragAt(startX, startY, endX, endY) {
        return input(pageId, 'drag_at', { startX, startY, endX, endY });
      },
      dialogAccept(text) {
        const args = {};
        if (text !== undefined) args.text = text;
        return input(pageId, 'dialog_accept', args);
      },
      dialogDismiss() {
        return input(pageId, 'dialog_dismiss', {});
      },
    });

  browserSdk.navigation = (pageId) =>
    freeze({
      goto(url) {
        return call('navigation', 'goto', { page: pageId, url });
      },
      back() {
        return call('navigation', 'back', { page: pageId });
      },
      forward() {
        return call('navigation', 'forward', { page: pageId });
      },
      reload() {
        return call('navigation', 'reload', { page: pageId });
      },
    });

  // Members that run one page tool: (pageId, options).
  const pageTool = (family, operation) => {
    const send = pageCall(family);
    return (pageId, options) => send(pageId, operation, options);
  };
  browserSdk.read = pageTool('read', 'read');
  browserSdk.grep = pageTool('grep', 'grep');
  browserSdk.wait = pageTool('wait', 'wait');
  browserSdk.capture = pageTool('capture', 'screenshot');
  browserSdk.evaluate = pageTool('evaluate', 'evaluate');
  browserSdk.download = pageTool('download', 'download');
  browserSdk.upload = pageTool('upload', 'upload');
  browserSdk.pdf = pageTool('pdf', 'pdf');
  browserSdk.tabGroups = (options) => call('tabGroups', 'dispatch', merge({ action: 'list' }, options));
  browserSdk.windows = (options) => call('windows', 'dispatch', merge({ action: 'list' }, options));
  browserSdk.cdp = (method, params = {}, sessionId) => call('cdp', 'dispatch', { method, params, sessionId });
  browserSdk.cdpJsonForPage = (pageId, method, paramsJson) =>
    call('cdpJsonForPage', 'dispatch', { page: pageId, method, paramsJson });

  // Members taking any arguments: none gives {}, else all of them as `args`.
  const noneOrAll = (values) => (values.length === 0 ? {} : { args: values });
  const oneOrAll = (values, key) => (values.length === 1 ? { [key]: values[0] } : { args: values });

  if (globalThis.__tovrinMcpInternalSdkAllowed) {
    browserSdk.settings = freeze({
      list() {
        return call('settings', 'list', {});
      },
      get(...values) {
        return call('settings', 'get', values.length === 0 ? {} : { name: values[0] });
      },
      set(...values) {
        return call('settings', 'set', values.length === 1 ? { value: values[0] } : { name: values[0], value: values[1] });
      },
      reset(...values) {
        return call('settings', 'reset', values.length === 0 ? {} : { name: values[0] });
      },
      getMany(...values) {
        return call('settings', 'getMany', oneOrAll(values, 'names'));
      },
      setMany(...values) {
        return call('settings', 'setMany', oneOrAll(values, 'entries'));
      },
      resetMany(...values) {
        return call('settings', 'resetMany', oneOrAll(values, 'names'));
      },
    });
  }

  if (globalThis.__tovrinMcpInternalSdkAllowed) {
    browserSdk.history = freeze({
      deleteUrl(url) {
        return call('history', 'deleteUrl', { url });
      },
      search(options) {
        return call('history', 'search', orEmpty(options));
      },
      previewDeleteRange(options) {
        return call('history', 'previewDeleteRange', orEmpty(options));
      },
      deleteRange(options) {
        return call('history', 'deleteRange', orEmpty(options));
      },
    });
  }

  if (globalThis.__tovrinMcpInternalSdkAllowed) {
    browserSdk.bookmarks = freeze({
      getTree(options) {
        return call('bookmarks', 'getTree', { options });
      },
      getSubTree(id, options) {
        return call('bookmarks', 'getSubTree', { id, options });
      },
      getChildren(id) {
        return call('bookmarks', 'getChildren', { id });
      },
      get(id) {
        return call('bookmarks', 'get', { id });
      },
      search(options) {
        return call('bookmarks', 'search', { options });
      },
      create(options) {
        return call('bookmarks', 'create', { options });
      },
      update(id, changes) {
        return call('bookmarks', 'update', { id, changes });
      },
      move(id, destination) {
        return call('bookmarks', 'move', { id, destination });
      },
      remove(id) {
        return call('bookmarks', 'remove', { id });
      },
      removeTree(id, options) {
        return call('bookmarks', 'removeTree', { id, options });
      },
    });
  }

  if (globalThis.__tovrinMcpInternalSdkAllowed) {
    // One argument as it is; any other number of them as `args`.
    const itselfOrAll = (values) => (values.length === 1 ? values[0] : { args: values });
    browserSdk.extensions = freeze({
      list(...values) {
        return call('extensions', 'list', noneOrAll(values));
      },
      developerMode: freeze({
        get(...values) {
          return call('extensions', 'developerModeGet', noneOrAll(values));
        },
        set(...values) {
          const one = values.length === 1 && typeof values[0] === 'boolean';
          return call('extensions', 'developerModeSet', one ? { enabled: values[0] } : { args: values });
        },
      }),
      enable(...values) {
        return call('extensions', 'enable', oneOrAll(values, 'id'));
      },
      disable(...values) {
        return call('extensions', 'disable', oneOrAll(values, 'id'));
      },
      installPacked(...values) {
        return call('extensions', 'installPacked', itselfOrAll(values));
      },
      loadUnpacked(...values) {
        return call('extensions', 'loadUnpacked', itselfOrAll(values));
      },
    });
  }

  if (globalThis.__tovrinMcpInternalSdkAllowed) {
    browserSdk.profiles = freeze({
      list(...values) {
        return call('profiles', 'list', noneOrAll(values));
      },
    });
  }

  if (globalThis.__tovrinMcpInternalSdkAllowed) {
    const orNull = (value) => (value === undefined ? null : value);
    browserSdk.emulate = (pageId, options) => call('visual', 'emulate', { page: pageId, options: orNull(options) });
    browserSdk.persistent = freeze({
      attach(pageId) {
        return call('visual', 'attach', { page: pageId });
      },
      cdp(method, params = {}, target) {
        return call('visual', 'cdp', { method, params, target: orNull(target) });
      },
      reset(pageId) {
        return call('visual', 'reset', { page: orNull(pageId) });
      },
      events(options = {}) {
        return call('visual', 'events', { options });
      },
      subscribe(options = {}) {
        return call('visual', 'subscribe', { options });
      },
      unsubscribe() {
        return call('visual', 'unsubscribe', {});
      },
    });
    browserSdk.crawl = freeze({
      start(config) {
        return call('crawl', 'start', { config });
      },
      status(id) {
        return call('crawl', 'status', { id: orNull(id) });
      },
      list() {
        return call('crawl', 'status', { id: null });
      },
      stop(id) {
        return call('crawl', 'stop', { id });
      },
      wait(id, options = {}) {
        return call('crawl', 'wait', { id, options });
      },
    });
    browserSdk.har = freeze({
      start(options = {}) {
        return call('har', 'start', { options });
      },
      status(id) {
        return call('har', 'status', { id: orNull(id) });
      },
      list() {
        return call('har', 'status', { id: null });
      },
      export(id, options = {}) {
        return call('har', 'export', { id, options });
      },
      stop(id, options = {}) {
        return call('har', 'stop', { id, options });
      },
    });
    browserSdk.compare = (a, b, options = {}) => call('visual', 'compare', { a, b, options });
    browserSdk.captureSeries = (pageId, options = {}) => call('visual', 'captureSeries', { page: pageId, options });
    browserSdk.inspect = (pageId) =>
      freeze({
        styles(selector, properties) {
          return call('visual', 'styles', { page: pageId, selector, properties: orNull(properties) });
        },
        box(selector) {
          return call('visual', 'box', { page: pageId, selector });
        },
      });
  }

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
