// End-to-end: HAR recordings of run scripts on the stand-in backed by headless
// Chromium and the local test site, driven through the official MCP SDK
// client. A recording outlives the run that started it; later runs read its
// status and stop it, and its export must be a valid HAR 1.2 document. The
// last test stops the stand-in under a running recording. A missing Chromium
// fails here with the stand-in's message; it is never skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import harValidator from 'har-validator';
import { callOk, e2eWorld, runValue } from './harness.mjs';

let base;
let client;

const world = e2eWorld('har', async (w) => {
  base = await w.startSite();
  await w.startPeer({ chromium: true });
  client = await w.connect();
});

const ok = (name, args) => callOk(client, name, args);

const run = (code) => runValue(client, code);

async function openPage(url) {
  const { structuredContent: opened } = await ok('tabs', { action: 'new', url: 'about:blank' });
  if (url) await ok('navigate', { page: opened.page, url });
  return opened.page;
}

// Runs `expression` in the page (awaiting a promise) with a user gesture.
function evaluate(page, expression) {
  return run(`return (await browser.persistent.cdp('Runtime.evaluate',
    { expression: ${JSON.stringify(expression)}, awaitPromise: true, returnByValue: true, userGesture: true },
    ${page})).result.value;`);
}

// The recording's status once `done` holds for it; the browser's events
// reach the recording on their own time, so this polls (up to five minutes,
// for a loaded machine; it returns as soon as the condition holds).
async function statusWhen(id, done) {
  let status;
  for (let i = 0; i < 3000; i++) {
    status = await run(`return await browser.har.status(${JSON.stringify(id)});`);
    if (done(status)) return status;
    await sleep(100);
  }
  assert.fail(`the recording never got there: ${JSON.stringify(status)}`);
}

function entryPaths(har) {
  return har.log.entries.map((entry) => entry.request.url.slice(base.length));
}

test('a page recorded while it loads, stopped with an inline export that is valid HAR 1.2', async () => {
  const page = await openPage();
  const outputDir = join(world.dir, 'pages');
  const started = await run(`return await browser.har.start({ pages: [${page}], maxBodyBytes: 2000000, outputDir: ${JSON.stringify(outputDir)} });`);
  assert.equal(started.state, 'recording');
  assert.match(started.id, /^har-\d+$/);
  assert.deepEqual(started.targets.map((t) => t.page), [page]);

  await ok('navigate', { page, url: `${base}/redirect?to=/index.html` });
  const fetched = await evaluate(page, `(async () => {
    // Each body is read: the browser ends a request only once its body is taken.
    const status = async (answer) => { await answer.text(); return answer.status; };
    const missing = await status(await fetch('/missing-page'));
    const posted = await status(await fetch('/submit', { method: 'POST', body: new URLSearchParams({ name: 'Ada' }) }));
    const big = (await (await fetch('/har/big')).text()).length;
    return { missing, posted, big };
  })()`);
  assert.deepEqual(fetched, { missing: 404, posted: 200, big: 3000000 });
  await statusWhen(started.id, (s) => s.entries >= 5);

  const stopped = await run(`return await browser.har.stop(${JSON.stringify(started.id)}, { inline: true });`);
  assert.equal(stopped.state, 'stopped');
  assert.equal(stopped.finishReason, 'stopped');
  assert.equal(stopped.scopeRebuilds, 0);
  assert.equal(typeof stopped.export.har, 'string', JSON.stringify(stopped.export));
  const har = JSON.parse(stopped.export.har);
  await harValidator.har(har);
  const paths = entryPaths(har);
  for (const path of ['/redirect?to=/index.html', '/index.html', '/missing-page', '/submit', '/har/big']) {
    assert.ok(paths.includes(path), `${path} in ${JSON.stringify(paths)}`);
  }
  const byPath = (path) => har.log.entries.find((entry) => entry.request.url === base + path);
  assert.equal(byPath('/redirect?to=/index.html').response.status, 302);
  assert.equal(byPath('/redirect?to=/index.html').response.redirectURL, `${base}/index.html`);
  assert.equal(byPath('/missing-page').response.status, 404);
  assert.equal(byPath('/submit').request.method, 'POST');
  assert.equal(byPath('/submit').request.postData.text, 'name=Ada');
  assert.match(byPath('/index.html').response.content.text, /<html|<!doctype/i);
  const big = byPath('/har/big');
  assert.equal(big.response.content.text, undefined);
  assert.equal(big._tovrin.bodySkipped, 'larger than maxBodyBytes (2000000 bytes)');
  assert.equal(stopped.export.entries, har.log.entries.length);

  // The spool and the directory stay; a later export writes a file.
  assert.ok(existsSync(join(outputDir, 'entries.jsonl')));
  const exported = await run(`return await browser.har.export(${JSON.stringify(started.id)});`);
  assert.equal(exported.path, join(outputDir, 'recording.har'));
  await harValidator.har(JSON.parse(readFileSync(exported.path, 'utf8')));
  await ok('tabs', { action: 'close', page });
});

test('all mode records new tabs and a popup; the busy page of 200 scripts needs no rebuild', async () => {
  const outputDir = join(world.dir, 'all');
  const started = await run(`return await browser.har.start({ all: true, bodies: 'none', outputDir: ${JSON.stringify(outputDir)} });`);
  assert.equal(started.mode, 'all');
  const page = await openPage();
  await loadBare(page, `${base}/har/busy?n=200`, "document.readyState === 'complete' && window.loaded === 200");
  const popup = await evaluate(page, `(async () => {
    const w = window.open('/links.html?popup=1', '_blank');
    await new Promise((resolve) => { if (w.document.readyState === 'complete' && w.location.href !== 'about:blank') resolve(); else w.addEventListener('load', resolve); });
    return w.location.pathname;
  })()`);
  assert.equal(popup, '/links.html');
  await statusWhen(started.id, (s) => s.entries >= 202);
  const stopped = await run(`return await browser.har.stop(${JSON.stringify(started.id)}, { inline: true });`);
  assert.equal(stopped.finishReason, 'stopped');
  assert.equal(stopped.scopeRebuilds, 0, JSON.stringify(stopped.gaps));
  assert.deepEqual(stopped.gaps, []);
  assert.equal(stopped.droppedEvents, 0);
  const har = JSON.parse(stopped.export.har);
  await harValidator.har(har);
  const paths = entryPaths(har);
  assert.ok(paths.includes('/har/busy?n=200'));
  assert.equal(paths.filter((p) => p.startsWith('/har/asset.js?i=')).length, 200);
  assert.ok(paths.includes('/links.html?popup=1'), JSON.stringify(paths.filter((p) => !p.startsWith('/har/asset'))));
  assert.ok(har.log.pages.length >= 2, JSON.stringify(har.log.pages));
  await ok('tabs', { action: 'close', page });
});

// The recording exported inline once `done` holds for the document; polls
// like statusWhen.
async function harWhen(id, done) {
  let har;
  for (let i = 0; i < 3000; i++) {
    const exported = await run(`return await browser.har.export(${JSON.stringify(id)}, { inline: true });`);
    har = JSON.parse(exported.har);
    if (done(har)) return har;
    await sleep(100);
  }
  const seen = har.log.entries.map((entry) =>
    `${entry.request.url.slice(base.length)} ${entry.response.status} ${entry.response.content.text === undefined ? JSON.stringify(entry._tovrin) : 'body'}`);
  assert.fail(`the recording never got there: ${har.log.entries.length} entries\n${seen.join('\n')}`);
}

// Navigates `page` to `url` without the navigate tool and waits until
// `done` (an expression) holds in it at its load. The tool's navigation has
// a transport deadline of a few seconds, which a page of hundreds of scripts
// under a recording can pass on a loaded machine, and its snapshot would
// meet a page that moves on by itself as a page changed under it.
async function loadBare(page, url, done) {
  await run(`await browser.persistent.cdp('Page.navigate', { url: ${JSON.stringify(url)} }, ${page}); return null;`);
  // The look waits in the page for its load; a page that moves on (or the
  // blank page before the first) destroys the look with its document, and
  // the next look waits in the next document. Each look so ends with a
  // navigation or with `done`, never with a clock.
  const inPage = `new Promise((resolve) => {
      const look = () => { if (${done}) resolve(true); };
      if (document.readyState === 'complete') look();
      addEventListener('load', () => setTimeout(look));
    })`;
  const look = `try {
      return (await browser.persistent.cdp('Runtime.evaluate', { returnByValue: true, awaitPromise: true,
        expression: ${JSON.stringify(inPage)} }, ${page})).result.value === true;
    } catch (error) { return false; }`;
  for (let i = 0; i < 1000; i++) {
    if (await run(look)) return;
  }
  assert.fail(`${url} never got there`);
}

// Loads a chain of `n` pages, each going on to the next as soon as its load
// event fires, and waits until the last one has loaded.
function loadChain(page, n, picture) {
  return loadBare(page, `${base}/har/chain?i=1&n=${n}${picture ? '&picture=1' : ''}`,
    "document.title === 'done' && document.readyState === 'complete'");
}

test('every document keeps its body when each page moves on at once after its load', async () => {
  const page = await openPage();
  const started = await run(`return await browser.har.start({ pages: [${page}], outputDir: ${JSON.stringify(join(world.dir, 'chain'))} });`);
  await loadChain(page, 20, false);
  const documents = (har) => har.log.entries.filter((entry) => entry.request.url.includes('/har/chain?'));
  // Cheap looks at the count first; the whole export only once it can hold them.
  await statusWhen(started.id, (s) => s.entries >= 20);
  const pagesIn = (h) => new Set(documents(h).map((entry) => new URL(entry.request.url).searchParams.get('i'))).size;
  const har = await harWhen(started.id, (h) => pagesIn(h) === 20);
  await harValidator.har(har);
  for (const entry of documents(har)) {
    const i = Number(new URL(entry.request.url).searchParams.get('i'));
    assert.match(entry.response.content.text ?? '', new RegExp(`Chain page ${i} of 20`), JSON.stringify(entry._tovrin));
  }
  const stopped = await run(`return await browser.har.stop(${JSON.stringify(started.id)});`);
  assert.equal(stopped.bodies.errors, 0, JSON.stringify(stopped.bodies));
  await ok('tabs', { action: 'close', page });
});

test('a picture the next page takes from the memory cache has its body and its own times', async () => {
  const page = await openPage();
  const started = await run(`return await browser.har.start({ pages: [${page}], outputDir: ${JSON.stringify(join(world.dir, 'memory'))} });`);
  await loadChain(page, 2, true);
  const pictures = (har) => har.log.entries.filter((entry) => entry.request.url.endsWith('/har/pixel.png'));
  const har = await harWhen(started.id, (h) => pictures(h).some((entry) => entry._fromCache === 'memory'));
  await harValidator.har(har);
  const hit = pictures(har).find((entry) => entry._fromCache === 'memory');
  assert.equal(hit.response.content.encoding, 'base64', JSON.stringify(hit));
  assert.ok(Buffer.from(hit.response.content.text, 'base64').subarray(1, 4).equals(Buffer.from('PNG')));
  // Its times are its own events', not those of the first fetch on page 1.
  assert.equal(hit.timings._blocked_queueing, -1, JSON.stringify(hit.timings));
  assert.equal(hit.time, hit.timings.blocked);
  await run(`return await browser.har.stop(${JSON.stringify(started.id)}, { timeoutMs: 0 });`);
  await ok('tabs', { action: 'close', page });
});

test('a recording ends with pages_closed once its only page is closed', async () => {
  const page = await openPage(`${base}/index.html`);
  const started = await run(`return await browser.har.start({ pages: [${page}], outputDir: ${JSON.stringify(join(world.dir, 'closed'))} });`);
  assert.equal(started.state, 'recording');
  await ok('tabs', { action: 'close', page });
  const ended = await statusWhen(started.id, (s) => s.state === 'stopped' || s.state === 'failed');
  assert.equal(ended.finishReason, 'pages_closed');
  assert.equal(ended.state, 'stopped');
  assert.deepEqual(ended.targets.map((t) => t.closed), [true]);
});

test('stopping the stand-in ends a recording with browser_lost', async () => {
  const page = await openPage(`${base}/index.html`);
  const started = await run(`return await browser.har.start({ pages: [${page}], outputDir: ${JSON.stringify(join(world.dir, 'lost'))} });`);
  assert.equal(started.state, 'recording');
  world.peer.kill('SIGTERM');
  await new Promise((resolve) => world.peer.once('exit', resolve));
  const ended = await statusWhen(started.id, (s) => s.state === 'stopped' || s.state === 'failed');
  assert.equal(ended.finishReason, 'browser_lost');
  assert.match(ended.error, /^development browser unavailable/);
  assert.equal(statSync(join(world.dir, 'lost')).isDirectory(), true);
});
