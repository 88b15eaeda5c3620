// End-to-end: the visual calls of run scripts (emulation, inspection, the
// persistent raw-CDP scope with its buffered and pushed CDP events, capture
// series and their comparison) on the stand-in backed by headless Chromium,
// driven through the official MCP SDK client. A missing Chromium fails here
// with the stand-in's message; it is never skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, statSync } from 'node:fs';
import { callOk, e2eWorld, runValue } from './harness.mjs';

const NOTIFICATION = 'notifications/tovrin/cdpEvents';

let base;
let client;

// Pushed event batches in arrival order, and the waiters for the next one
// that satisfies a test.
const pushed = [];
const waiters = [];

function onNotification(notification) {
  if (notification.method !== NOTIFICATION) return;
  pushed.push(notification.params);
  for (const waiter of [...waiters]) {
    if (waiter.matches(notification.params)) {
      waiters.splice(waiters.indexOf(waiter), 1);
      waiter.resolve(notification.params);
    }
  }
}

// The first pushed batch (already received or still to come) that `matches`.
function pushedBatch(matches) {
  const seen = pushed.find(matches);
  if (seen) return Promise.resolve(seen);
  return new Promise((resolve) => waiters.push({ matches, resolve }));
}

e2eWorld('visual', async (world) => {
  base = await world.startSite();
  await world.startPeer({ chromium: true });
  client = await world.connect({ onNotification });
});

const ok = (name, args) => callOk(client, name, args);

const run = (code) => runValue(client, code);

async function openPage(path) {
  const { structuredContent: opened } = await ok('tabs', { action: 'new', url: 'about:blank' });
  await ok('navigate', { page: opened.page, url: `${base}${path}` });
  return opened.page;
}

test('emulation read back from the page, inspection across a shadow root, a session of the persistent scope', async () => {
  const page = await openPage('/shadow.html');
  const value = await run(`
    const p = ${page};
    const emulation = await browser.emulate(p, { colorScheme: 'dark', viewport: { width: 390, height: 844 } });
    const read = async (expression, target) =>
      (await browser.persistent.cdp('Runtime.evaluate', { expression, returnByValue: true }, target)).result.value;
    const seen = await read('[matchMedia("(prefers-color-scheme: dark)").matches, innerWidth, innerHeight]', p);
    const box = await browser.inspect(p).box('#host >>> .row');
    const styles = await browser.inspect(p).styles('#host', ['color', 'display']);
    const all = await browser.inspect(p).styles('#host');
    const session = await browser.persistent.attach(p);
    const again = await browser.persistent.attach(p);
    const title = await read('document.title', session.sessionId);
    const version = await browser.persistent.cdp('Browser.getVersion');
    let refused = null;
    try { await browser.inspect(p).box('   '); } catch (e) { refused = e.message; }
    return { emulation, seen, box, styles, allCount: Object.keys(all).length, session, again, title,
             product: typeof version.product, refused };`);
  assert.equal(value.emulation.colorScheme, 'dark');
  assert.deepEqual(value.seen, [true, 390, 844]);
  assert.deepEqual([value.box.documentX, value.box.documentY, value.box.width, value.box.height], [12, 34, 56, 78]);
  assert.equal(value.box.connected, true);
  assert.deepEqual(value.styles, { color: 'rgb(10, 20, 30)', display: 'block' });
  assert.ok(value.allCount > 100, `${value.allCount} computed properties`);
  assert.match(value.session.sessionId, /^[0-9A-Fa-f]{32}$/);
  assert.deepEqual(value.again, value.session);
  assert.equal(value.title, 'Shadow');
  assert.equal(value.product, 'string');
  assert.equal(value.refused, 'a non-empty CSS selector is required');

  // A later run shares the connection's scope: the emulation stays.
  const width = await run(`return (await browser.persistent.cdp('Runtime.evaluate',
    { expression: 'innerWidth', returnByValue: true }, ${page})).result.value;`);
  assert.equal(width, 390);
  await ok('tabs', { action: 'close', page });
});

test('events of a navigation polled from the persistent scope, then reset()', async () => {
  const page = await openPage('/shadow.html');
  const target = `${base}/box.html`;
  const value = await run(`
    const p = ${page};
    const first = await browser.persistent.events({ methods: ['Page.'] });
    await browser.persistent.cdp('Page.enable', {}, p);
    await browser.persistent.cdp('Page.navigate', { url: ${JSON.stringify(target)} }, p);
    let navigated = null;
    for (let i = 0; i < 50 && !navigated; i++) {
      const batch = await browser.persistent.events({ waitMs: 2000 });
      navigated = batch.events.find((e) => e.method === 'Page.frameNavigated' &&
                                          e.params.frame.url === ${JSON.stringify(target)}) ?? null;
    }
    const before = (await browser.persistent.attach(p)).sessionId;
    const reset = await browser.persistent.reset();
    const after = (await browser.persistent.attach(p)).sessionId;
    return { first, navigated, reset, rebuilt: before !== after };`);
  assert.equal(value.first.scopeRebuilt, false);
  assert.ok(Array.isArray(value.first.events));
  assert.ok(value.navigated, 'Page.frameNavigated of the navigation was polled');
  assert.deepEqual(value.reset, { reset: 'all' });
  assert.equal(value.rebuilt, true);
  await ok('tabs', { action: 'close', page });
});

test('a capture series of an element, and the comparison of two of its frames', async () => {
  const page = await openPage('/shadow.html');
  const value = await run(`
    const series = await browser.captureSeries(${page}, { count: 2, intervalMs: 50, selector: '#box' });
    const compared = await browser.compare(series.frames[0], series.frames[1].path);
    return { series, compared };`);
  const { series, compared } = value;
  try {
    assert.equal(series.frames.length, 2);
    for (const frame of series.frames) {
      assert.ok(frame.path.startsWith(series.directory), frame.path);
      assert.equal(statSync(frame.path).mode & 0o7777, 0o600);
    }
    assert.equal(compared.mismatchedPixels, 0);
    assert.deepEqual([compared.width, compared.height], [40, 30]);
    assert.equal(compared.tolerance, 0);
    assert.equal(compared.diffPath, undefined);
  } finally {
    for (const frame of series.frames) rmSync(frame.path, { force: true });
  }
  await ok('tabs', { action: 'close', page });
});

test('events pushed as notifications between subscribe and unsubscribe', async () => {
  const page = await openPage('/shadow.html');
  const target = `${base}/box.html`;
  const subscribed = await run(`
    const p = ${page};
    const subscribed = await browser.persistent.subscribe({ methods: ['Page.'] });
    await browser.persistent.cdp('Page.enable', {}, p);
    await browser.persistent.cdp('Page.navigate', { url: ${JSON.stringify(target)} }, p);
    let refused = null;
    try { await browser.persistent.events(); } catch (e) { refused = e.message; }
    return { subscribed, refused };`);
  assert.deepEqual(subscribed.subscribed, { methods: ['Page.'], notification: NOTIFICATION, subscribed: true });
  assert.match(subscribed.refused, /^CDP events are being pushed as notifications\/tovrin\/cdpEvents/);

  // The pump outlives the run that started it.
  const batch = await pushedBatch((params) => Array.isArray(params.events) && params.events.some(
    (e) => e.method === 'Page.frameNavigated' && e.params.frame.url === target));
  assert.equal('remaining' in batch, false);
  assert.equal(typeof batch.dropped, 'number');
  assert.equal(typeof batch.scopeRebuilt, 'boolean');
  assert.ok(batch.events.every((e) => e.method.startsWith('Page.')));

  const stopped = await run('return [await browser.persistent.unsubscribe(), await browser.persistent.unsubscribe()];');
  assert.deepEqual(stopped, [{ stopped: ['Page.'], subscribed: false }, { stopped: null, subscribed: false }]);
  await ok('tabs', { action: 'close', page });
});
