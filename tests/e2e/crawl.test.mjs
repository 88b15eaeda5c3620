// End-to-end crawls: run scripts start, watch, stop and resume crawl jobs of
// the server against the local test site, through the stand-in browser
// backed by headless Chromium; the tests read the output directory the job
// writes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, unlinkSync, writeFileSync } from 'node:fs';
import { once } from 'node:events';
import { join } from 'node:path';
import { e2eWorld, runValue } from './harness.mjs';

// A login field the server reads from its environment; it must never show
// in the crawl's output.
const SECRET_VAR = 'TOVRIN_E2E_CRAWL_EMAIL';
const SECRET = 'ada.hidden-value@example.com';

let base;
let client;

async function startServer(world) {
  client = await world.connect({ env: { ...process.env, [SECRET_VAR]: SECRET } });
}

const world = e2eWorld('crawl', async (w) => {
  base = await w.startSite();
  await w.startPeer({ chromium: true });
  await startServer(w);
});

// The value a run script returns; a failed run fails the test with its error.
const run = (code) => runValue(client, code, { timeout: 120000 });

// A crawl's final snapshot, waited for in as many runs as it takes: a
// loaded machine gets there too, and a fast one never waits longer.
async function finished(id) {
  for (;;) {
    const done = await run(`return await browser.crawl.wait(${JSON.stringify(id)}, { timeoutMs: 100000 });`);
    if (!done.running) return done;
  }
}

const lines = (path) => (existsSync(path) ? readFileSync(path, 'utf8').split('\n').filter((l) => l !== '') : []);
const records = (path) => lines(path).map((l) => JSON.parse(l));
const siteUrl = (path) => `${base}${path}`;

function baseConfig(out, extra = {}) {
  return {
    startUrls: [siteUrl('/crawl/start.html')],
    allowedDomains: ['127.0.0.1'],
    outputDir: out,
    concurrency: 2,
    obeyRobots: true,
    randomizeDelay: false,
    retry: { times: 2, backoffMs: 100 },
    // The longest there is: a page that takes long on a loaded machine
    // still loads, and one that loads at once does not wait for it.
    pageTimeoutMs: 25000,
    ...extra,
  };
}

test('a crawl from start to finish: pages, skip reasons, counts, a screenshot', async () => {
  const out = join(world.dir, 'site');
  const config = baseConfig(out, { output: { screenshot: 'viewport' } });
  const started = await run(`return await browser.crawl.start(${JSON.stringify(config)});`);
  const value = { started, done: await finished(started.id), listed: await run('return await browser.crawl.list();') };

  assert.match(value.started.id, /^crawl-\d+$/);
  assert.equal(value.started.outputDir, out);
  assert.deepEqual(value.started.files, {
    pages: join(out, 'pages.jsonl'), skipped: join(out, 'skipped.jsonl'),
    stats: join(out, 'stats.json'), state: join(out, 'state.json'),
  });
  const done = value.done;
  assert.equal(done.state, 'finished', JSON.stringify(done));
  assert.equal(done.finishReason, 'finished');
  assert.equal(done.ok, true, JSON.stringify(done.recentErrors));
  assert.equal(done.running, false);
  assert.ok(value.listed.some((job) => job.id === value.started.id));

  const pages = records(join(out, 'pages.jsonl'));
  const byUrl = new Map(pages.map((page) => [page.url, page]));
  assert.deepEqual([...byUrl.keys()].sort(), [
    '/crawl/a.html', '/crawl/b.html', '/crawl/busy', '/crawl/missing.html', '/crawl/nofollow.html',
    '/crawl/search?q=crawl', '/crawl/start.html',
  ].map(siteUrl).sort());
  assert.equal(pages.length, byUrl.size, 'each page once');

  const start = byUrl.get(siteUrl('/crawl/start.html'));
  assert.deepEqual(Object.keys(start), [...Object.keys(start)].sort());
  assert.equal(Object.keys(start)[0], 'attempts');
  assert.equal(Object.keys(start).at(-1), 'url');
  assert.equal(start.status, 200);
  assert.equal(start.title, 'Crawl start');
  assert.deepEqual(start.meta, { canonical: siteUrl('/crawl/start.html'), lang: 'en', robots: '' });
  assert.equal(start.technology_evidence.generator, 'TestSite');
  assert.deepEqual(start.documents, [siteUrl('/crawl/report.pdf')]);
  assert.ok(start.links.includes(siteUrl('/crawl/search?q=crawl')), JSON.stringify(start.links));
  assert.ok(!start.links.some((link) => link.startsWith('mailto:')));
  assert.deepEqual(start.forms, [{ action: siteUrl('/crawl/search'), method: 'GET', fields: [{ name: 'q', type: 'text' }] }]);
  assert.match(start.sha256, /^[0-9a-f]{64}$/);
  assert.match(start.text, /Crawl start/);
  assert.match(start.html, /<form action="\/crawl\/search"/);
  assert.match(start.screenshot, /\/screenshots\/\d{6}\.png$/);
  assert.deepEqual([...readFileSync(start.screenshot).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);

  const busy = byUrl.get(siteUrl('/crawl/busy'));
  assert.equal(busy.status, 200);
  assert.equal(busy.attempts, 2, 'the 503 was retried once');
  const missing = byUrl.get(siteUrl('/crawl/missing.html'));
  assert.equal(missing.status, 404);
  assert.equal(missing.ok, false);
  const nofollow = byUrl.get(siteUrl('/crawl/nofollow.html'));
  assert.deepEqual(nofollow.links, [siteUrl('/crawl/hidden.html')], 'the record keeps its links');

  const skipped = records(join(out, 'skipped.jsonl'));
  const reasons = Object.fromEntries(skipped.map((skip) => [skip.url, skip.reason]));
  assert.equal(reasons[siteUrl('/private/secret.html')], 'robots_txt');
  assert.equal(reasons['http://offsite.invalid/page.html'], 'offsite');
  assert.equal(reasons[siteUrl('/crawl/report.pdf')], 'document_or_asset');
  assert.ok(!(siteUrl('/crawl/hidden.html') in reasons), 'nofollow offers nothing');

  const stats = JSON.parse(readFileSync(join(out, 'stats.json'), 'utf8'));
  assert.equal(stats.finishReason, 'finished');
  assert.ok(!('id' in stats) && !('running' in stats));
  assert.deepEqual(stats.stats.status, { 200: 6, 404: 1 });
  assert.equal(stats.stats.items, 7);
  assert.equal(stats.stats.retries, 1);
  assert.equal(stats.stats.robotsDisallowed, 1);
  assert.equal(stats.stats.robotsFetched, 1);
  assert.equal(stats.stats.errors, 0);
  assert.ok(stats.stats.duplicates >= 1, 'b.html?utm_source=x is b.html');
});

test('a login with a value from the environment, masked in every output file; sitemaps', async () => {
  const out = join(world.dir, 'login');
  const config = baseConfig(out, {
    startUrls: [siteUrl(`/crawl/search?q=${encodeURIComponent(SECRET)}`)],
    concurrency: 1,
    sitemaps: true,
    debug: true,
    login: { url: siteUrl('/form.html'), fields: { '#name': 'Ada', '#email': { env: SECRET_VAR } } },
    output: { html: 'rendered' },
  });
  const started = await run(`return await browser.crawl.start(${JSON.stringify(config)});`);
  const done = await finished(started.id);
  assert.equal(done.finishReason, 'finished', JSON.stringify(done));
  assert.equal(done.login, 'ok');

  const posted = await (await fetch(`${base}/posts.json`)).json();
  assert.ok(posted.some((form) => form.name === 'Ada' && form.email === SECRET), JSON.stringify(posted));

  // The frontier's own journals keep URLs as the script gave them; every
  // file a reader is meant to read masks the value.
  for (const name of readdirSync(out)) {
    if (['seen.bin', 'queue.jsonl', 'done.jsonl', 'screenshots'].includes(name)) continue;
    assert.ok(!readFileSync(join(out, name), 'utf8').includes(SECRET), `${name} shows the login value`);
  }
  const pages = records(join(out, 'pages.jsonl'));
  const search = pages.find((page) => page.url.includes('/crawl/search'));
  assert.match(search.text, /\[REDACTED\]/);
  // The page as rendered, read with its text in one script, masked alike.
  assert.match(search.html, /^<html/);
  assert.match(search.html, /\[REDACTED\]/);
  // Pages from the sitemaps, whose "&amp;" is read as "&".
  const urls = pages.map((page) => page.url);
  assert.ok(urls.includes(siteUrl('/crawl/b.html?from=sitemap&x=1')), JSON.stringify(urls));
  assert.ok(urls.includes(siteUrl('/index.html')), JSON.stringify(urls));
  const stats = JSON.parse(readFileSync(join(out, 'stats.json'), 'utf8'));
  assert.equal(stats.stats.sitemapsFetched, 2);
  assert.match(readFileSync(join(out, 'debug.log'), 'utf8'), /login: submitted "ok"/);
});

test('stop, status and list; a second start on a running directory is refused', async () => {
  const out = join(world.dir, 'stopped');
  const config = baseConfig(out, { startUrls: [siteUrl('/crawl/grid?i=1')], concurrency: 1 });
  const value = await run(`
    const started = await browser.crawl.start(${JSON.stringify(config)});
    let refused = null;
    try { await browser.crawl.start(${JSON.stringify(config)}); } catch (e) { refused = String(e.message); }
    const status = await browser.crawl.status(started.id);
    const stopping = await browser.crawl.stop(started.id);
    return { started, refused, status, stopping };`);
  value.done = await finished(value.started.id);
  value.ids = (await run('return await browser.crawl.list();')).map((job) => job.id);
  assert.equal(value.refused, `a crawl is already writing to ${out}; stop it or choose another outputDir`);
  assert.equal(value.status.id, value.started.id);
  assert.equal(value.stopping.stopping, true);
  assert.equal(value.done.finishReason, 'stopped');
  assert.equal(value.done.ok, false);
  assert.ok(records(join(out, 'pages.jsonl')).length < 60);
  assert.deepEqual(value.ids, [...value.ids].sort(), 'list in id order');
});

test('killed mid-crawl and resumed: every page recorded, no skip key twice', async () => {
  const out = join(world.dir, 'grid');
  const config = baseConfig(out, { startUrls: [siteUrl('/crawl/grid?i=1')] });
  await run(`await browser.crawl.start(${JSON.stringify(config)}); return null;`);
  const pagesFile = join(out, 'pages.jsonl');
  for (let i = 0; i < 6000 && lines(pagesFile).length < 6; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(lines(pagesFile).length >= 6, 'the crawl made progress before the kill');
  world.serverProcess(client).kill('SIGKILL');
  await client.close().catch(() => {});
  const before = lines(pagesFile).length;
  assert.ok(before < 60, 'killed before the end');

  await startServer(world);
  const resumed = await run(`return await browser.crawl.start(${JSON.stringify({ ...config, resume: true })});`);
  const done = await finished(resumed.id);
  assert.equal(done.finishReason, 'finished', JSON.stringify(done));

  const urls = new Set(records(pagesFile).map((page) => page.url));
  const expected = Array.from({ length: 60 }, (_, i) => siteUrl(`/crawl/grid?i=${i + 1}`));
  assert.deepEqual([...urls].sort(), expected.sort());
  const skips = lines(join(out, 'skipped.jsonl'));
  assert.deepEqual(skips.map((line) => JSON.parse(line).url), [siteUrl('/private/grid.html')], 'no skip key twice');
});

// The same, killed three times with a page budget: the resumed crawls keep
// to it, record no page twice, and their final counts are the records.
test('killed three times and resumed with maxPages: the budget holds, no page twice, the counts are the records', async () => {
  const out = join(world.dir, 'budget');
  const config = baseConfig(out, { startUrls: [siteUrl('/crawl/grid?i=1')], maxPages: 20 });
  const pagesFile = join(out, 'pages.jsonl');
  for (let kill = 0; kill < 3; kill++) {
    const started = await run(`return await browser.crawl.start(${JSON.stringify({ ...config, resume: kill > 0 })});`);
    const target = lines(pagesFile).length + 4;
    let done = false;
    for (let i = 0; i < 6000 && lines(pagesFile).length < target && !done; i++) {
      await new Promise((r) => setTimeout(r, 50));
      if (i % 20 === 19) done = !(await run(`return await browser.crawl.status(${JSON.stringify(started.id)});`)).running;
    }
    world.serverProcess(client).kill('SIGKILL');
    await client.close().catch(() => {});
    await startServer(world);
  }
  const resumed = await run(`return await browser.crawl.start(${JSON.stringify({ ...config, resume: true })});`);
  const done = await finished(resumed.id);
  assert.equal(done.finishReason, 'finished', JSON.stringify(done));

  const urls = records(pagesFile).map((page) => page.url);
  assert.equal(new Set(urls).size, urls.length, `a page recorded twice: ${JSON.stringify(urls)}`);
  assert.ok(urls.length <= 20, `${urls.length} records for maxPages 20`);
  const stats = JSON.parse(readFileSync(join(out, 'stats.json'), 'utf8')).stats;
  assert.equal(stats.items, urls.length);
  assert.equal(stats.responses, urls.length);
  assert.equal(Object.values(stats.status).reduce((a, b) => a + b, 0), urls.length);
  const skips = records(join(out, 'skipped.jsonl'));
  assert.deepEqual(stats.skipped, skips.reduce((counts, skip) => ({ ...counts, [skip.reason]: (counts[skip.reason] ?? 0) + 1 }), {}));
});

// A file system that fills up mid-crawl (a small tmpfs in a mount namespace
// of the server's own): the crawl stops naming the write that failed, and
// once there is room again a resume records every page, each once.
test('a full disk stops the crawl with the write that failed; a resume with room records every page', async (t) => {
  if (process.getuid?.() !== 0) {
    t.skip('mounting a small file system needs root');
    return;
  }
  const out = join(world.dir, 'full');
  mkdirSync(out);
  const server = process.env.TOVRIN_STDIO_BINARY;
  const small = await world.connect({
    command: 'unshare',
    args: ['-m', '--propagation', 'private', 'sh', '-c', 'mount -t tmpfs -o size=512k,mode=0700 tmpfs "$0" && exec "$@"',
      out, server, '--browser-socket', world.socket],
  });
  const seen = `/proc/${world.serverProcess(small).pid}/root${out}`;
  // Room for about a third of the grid's records.
  writeFileSync(join(seen, 'filler'), Buffer.alloc(512 * 1024 - 64 * 1024));
  const config = baseConfig(out, { startUrls: [siteUrl('/crawl/grid?i=1')] });
  const smallRun = (code) => runValue(small, code, { timeout: 120000 });
  const waitFor = async (id) => {
    for (;;) {
      const done = await smallRun(`return await browser.crawl.wait(${JSON.stringify(id)}, { timeoutMs: 100000 });`);
      if (!done.running) return done;
    }
  };
  const started = await smallRun(`return await browser.crawl.start(${JSON.stringify(config)});`);
  let done = await waitFor(started.id);
  assert.equal(done.finishReason, 'error', JSON.stringify(done));
  assert.equal(done.ok, false);
  assert.match(done.recentErrors.at(-1), new RegExp(`^cannot write ${out}/\\S+: No space left on device$`), JSON.stringify(done));
  const before = lines(join(seen, 'pages.jsonl')).length;
  assert.ok(before > 0 && before < 60, `${before} records before the disk filled`);
  assert.equal(done.stats.errors, 0, JSON.stringify(done.recentErrors));

  unlinkSync(join(seen, 'filler'));
  const resumed = await smallRun(`return await browser.crawl.start(${JSON.stringify({ ...config, resume: true })});`);
  done = await waitFor(resumed.id);
  assert.equal(done.finishReason, 'finished', JSON.stringify(done));
  const urls = records(join(seen, 'pages.jsonl')).map((page) => page.url);
  const expected = Array.from({ length: 60 }, (_, i) => siteUrl(`/crawl/grid?i=${i + 1}`));
  assert.deepEqual([...urls].sort(), expected.sort());
  const stats = JSON.parse(readFileSync(join(seen, 'stats.json'), 'utf8')).stats;
  assert.equal(stats.items, 60);
  await small.close();
});

test('killed while robots.txt is slow to come, before any URL was offered, and resumed: the crawl seeds again', async () => {
  const out = join(world.dir, 'unseeded');
  const config = baseConfig(out, { startUrls: [siteUrl('/crawl/grid?i=1')] });
  await fetch(`${base}/control/robots-delay?ms=600000`);
  try {
    await run(`await browser.crawl.start(${JSON.stringify(config)}); return null;`);
    // The state is saved once the browser scope stands, before robots.txt
    // is asked for (each of its five tries waits up to four seconds).
    for (let i = 0; i < 6000 && !existsSync(join(out, 'state.json')); i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(existsSync(join(out, 'state.json')), 'the state was saved');
    world.serverProcess(client).kill('SIGKILL');
    await client.close().catch(() => {});
  } finally {
    await fetch(`${base}/control/robots-delay?ms=0`);
  }
  assert.deepEqual(lines(join(out, 'queue.jsonl')), [], 'killed before the start URL was offered');

  await startServer(world);
  const resumed = await run(`return await browser.crawl.start(${JSON.stringify({ ...config, resume: true })});`);
  const done = await finished(resumed.id);
  assert.equal(done.finishReason, 'finished', JSON.stringify(done));
  const urls = new Set(records(join(out, 'pages.jsonl')).map((page) => page.url));
  assert.equal(urls.size, 60, JSON.stringify({ stats: done.stats, state: readFileSync(join(out, 'state.json'), 'utf8'),
    queued: lines(join(out, 'queue.jsonl')).slice(0, 5), skipped: lines(join(out, 'skipped.jsonl')).slice(0, 5) }));
});

test('the browser stopped mid-crawl: the pages it was loading wait for a resume on a new one', async () => {
  const out = join(world.dir, 'lost');
  const config = baseConfig(out, { startUrls: [siteUrl('/crawl/grid?i=1')], retry: { times: 0 } });
  const first = await world.startPeer({ name: 'lost-1', chromium: true });
  let lostClient = await world.connect({ socket: first.socket });
  const started = await runValue(lostClient, `return await browser.crawl.start(${JSON.stringify(config)});`);
  const pagesFile = join(out, 'pages.jsonl');
  for (let i = 0; i < 6000 && lines(pagesFile).length < 6; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(lines(pagesFile).length >= 6, 'the crawl made progress before the browser went');
  first.peer.kill('SIGTERM');
  let done;
  for (;;) {
    done = await runValue(lostClient, `return await browser.crawl.wait(${JSON.stringify(started.id)}, { timeoutMs: 100000 });`,
      { timeout: 120000 });
    if (!done.running) break;
  }
  assert.equal(done.finishReason, 'browser_lost', JSON.stringify(done));
  assert.equal(done.stats.errors, 0, JSON.stringify(done.recentErrors));
  assert.ok(lines(pagesFile).length < 60, 'lost before the end');

  const second = await world.startPeer({ name: 'lost-2', chromium: true });
  lostClient = await world.connect({ socket: second.socket });
  const resumed = await runValue(lostClient, `return await browser.crawl.start(${JSON.stringify({ ...config, resume: true })});`);
  for (;;) {
    done = await runValue(lostClient, `return await browser.crawl.wait(${JSON.stringify(resumed.id)}, { timeoutMs: 100000 });`,
      { timeout: 120000 });
    if (!done.running) break;
  }
  assert.equal(done.finishReason, 'finished', JSON.stringify(done));
  const urls = new Set(records(pagesFile).map((page) => page.url));
  const expected = Array.from({ length: 60 }, (_, i) => siteUrl(`/crawl/grid?i=${i + 1}`));
  assert.deepEqual([...urls].sort(), expected.sort());
  const skips = records(join(out, 'skipped.jsonl'));
  assert.deepEqual(skips.map((skip) => skip.url), [siteUrl('/private/grid.html')], JSON.stringify(skips));
});

test('standard input closed while a crawl runs: the process frees every job and exits with status 0', async () => {
  const out = join(world.dir, 'closed');
  const config = baseConfig(out, { startUrls: [siteUrl('/crawl/grid?i=1')] });
  const child = world.spawnServer();
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  // Each answer settles the promise of its id.
  const answers = new Map();
  const answer = (id) => {
    if (!answers.has(id)) {
      let resolve;
      const promise = new Promise((r) => { resolve = r; });
      answers.set(id, { promise, resolve });
    }
    return answers.get(id).promise;
  };
  let buffered = '';
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    for (let at = buffered.indexOf('\n'); at >= 0; at = buffered.indexOf('\n')) {
      const message = JSON.parse(buffered.slice(0, at));
      buffered = buffered.slice(at + 1);
      if (message.id !== undefined) {
        answer(message.id);
        answers.get(message.id).resolve(message);
      }
    }
  });
  const send = (message) => child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
  send({ id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
  await answer(1);
  send({ method: 'notifications/initialized' });
  send({ id: 2, method: 'tools/call',
    params: { name: 'run', arguments: { code: `await browser.crawl.start(${JSON.stringify(config)}); return 1;` } } });
  const started = await answer(2);
  assert.equal(started.result.isError, false, JSON.stringify(started));
  const pagesFile = join(out, 'pages.jsonl');
  for (let i = 0; i < 6000 && lines(pagesFile).length < 2; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(lines(pagesFile).length >= 2, 'the crawl is under way');
  child.stdin.end();
  const [code] = await once(child, 'close');
  assert.equal(stderr, '');
  assert.equal(code, 0);
});

test('a narrow browser connection: the crawl fits its tabs to it and other calls are answered; one request carries none', async () => {
  const narrowPeer = await world.startPeer({ name: 'narrow-2', chromium: true, args: ['--max-concurrent', '2'] });
  const narrow = await world.connect({ socket: narrowPeer.socket });
  const out = join(world.dir, 'narrow');
  const config = baseConfig(out, { startUrls: [siteUrl('/crawl/grid?i=1')], concurrency: 8, maxPages: 12,
    obeyRobots: false, debug: true });
  const started = await runValue(narrow, `return await browser.crawl.start(${JSON.stringify(config)});`);
  // A call of the agent's own, while the crawl holds the connection.
  const listed = await narrow.callTool({ name: 'tabs', arguments: { action: 'list' } }, undefined, { timeout: 120000 });
  assert.equal(listed.isError, false, listed.content[0]?.text);
  let done;
  for (;;) {
    done = await runValue(narrow, `return await browser.crawl.wait(${JSON.stringify(started.id)}, { timeoutMs: 100000 });`,
      { timeout: 120000 });
    if (!done.running) break;
  }
  assert.equal(done.finishReason, 'finished', JSON.stringify(done));
  assert.equal(done.stats.errors, 0, JSON.stringify(done.recentErrors));
  assert.equal(records(join(out, 'pages.jsonl')).length, 12);
  assert.match(readFileSync(join(out, 'debug.log'), 'utf8'),
    /tabs fitted to the browser connection: 1 of 8 \(it keeps 2 requests open\)/);

  const onePeer = await world.startPeer({ name: 'narrow-1', chromium: true, args: ['--max-concurrent', '1'] });
  const one = await world.connect({ socket: onePeer.socket });
  const refused = await runValue(one, `
    const started = await browser.crawl.start(${JSON.stringify(baseConfig(join(world.dir, 'narrow-1')))});
    return await browser.crawl.wait(started.id, { timeoutMs: 100000 });`, { timeout: 120000 });
  assert.equal(refused.finishReason, 'error', JSON.stringify(refused));
  assert.deepEqual(refused.recentErrors,
    ['crawling needs a browser connection that keeps at least 2 requests open; this one keeps 1']);
  const answered = await one.callTool({ name: 'tabs', arguments: { action: 'list' } }, undefined, { timeout: 120000 });
  assert.equal(answered.isError, false, answered.content[0]?.text);
});
