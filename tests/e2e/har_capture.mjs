// Captures the CDP events a HAR recording of one page sees, from the stand-in
// browser backed by headless Chromium and the local test site, and writes
// each scenario as a JSON Lines file: a first line {"attach": {"sessionId",
// "targetId"}} naming the page session the recording attached, then one line
// per drained event {"method", "params", "sessionId"?}. The files under
// tests/har/fixtures/ were made this way; run it again only to refresh them:
//
//   TOVRIN_STDIO_BINARY=build/asan/src/stdio/tovrin-mcp-stdio \
//   TOVRIN_DEV_PEER_BINARY=build/asan/tools/dev-peer/tovrin-dev-peer \
//   TOVRIN_TEST_SITE_BINARY=build/asan/tests/support/tovrin-test-site \
//   node tests/e2e/har_capture.mjs OUT_DIR
//
// The site's port differs from run to run; tests read URLs from the files.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { World, callOk, requireBinaries } from './harness.mjs';

const OUT = process.argv[2];
requireBinaries('server', 'peer', 'site');
assert.ok(OUT, 'name an output directory');

// What each scenario does once the page session records; `navigate` and
// `evaluate` wait until the events have settled.
const SCENARIOS = {
  redirects: `await navigate(base + '/redirect?to=' + encodeURIComponent('/redirect?to=/links.html&status=301') + '&status=302');`,
  cookies: `await navigate(base + '/cookies/set?session=abc123&theme=dark');
            await navigate(base + '/cookies');`,
  chunked: `await navigate(base + '/chunked');`,
  form_post: `await navigate(base + '/form.html');
              await evaluate("document.getElementById('name').value = 'Ada';" +
                "document.getElementById('email').value = 'ada@example.com';" +
                "document.querySelector('form').submit(); 1");`,
  failures: `await browser.cdp('Network.setBlockedURLs', { urls: ['*/blocked/*'] }, sessionId);
             await navigate(base + '/index.html');
             await evaluate("fetch('http://127.0.0.1:9/unsafe').catch(() => 0)");
             await evaluate("fetch('http://127.0.0.1:2/refused').catch(() => 0)");
             await evaluate("fetch('/blocked/x.js').catch(() => 0)");
             await evaluate("(() => { const c = new AbortController(); const p = fetch('/slow?ms=3000', { signal: c.signal }).catch(() => 0); setTimeout(() => c.abort(), 200); return p; })()");`,
  cache: `await navigate(base + '/index.html');
          await evaluate("(async () => { for (let i = 0; i < 2; i++) { const l = document.createElement('link'); l.rel = 'stylesheet'; l.href = '/cached.css'; document.head.append(l); await new Promise((r) => l.onload = l.onerror = r); } await fetch('/cached.css'); await fetch('/cached.css'); })()");`,
};

const world = new World('har-capture');
let base;
let client;

const ok = (name, args) => callOk(client, name, args, { timeout: 120000 });

try {
  base = await world.startSite();
  await world.startPeer({ chromium: true });
  client = await world.connect({ clientName: 'tovrin-har-capture', stderr: 'inherit' });
  for (const [name, scenario] of Object.entries(SCENARIOS)) {
    const { structuredContent: opened } = await ok('tabs', { action: 'new', url: 'about:blank' });
    const page = opened.page;
    const run = await ok('run', { timeout: 110000, code: `
      const base = ${JSON.stringify(base)};
      const info = await browser.pages.getInfo(${page});
      await browser.cdp('TovrinMcp.configureEvents', { methods: ['Network.', 'Target.attachedToTarget',
        'Target.detachedFromTarget', 'Target.targetInfoChanged', 'Page.domContentEventFired',
        'Page.loadEventFired', 'Page.frameNavigated'] });
      await browser.cdp('Target.attachToBrowserTarget', {});
      const { sessionId } = await browser.cdp('Target.attachToTarget', { targetId: info.targetId, flatten: true });
      await browser.cdp('Network.enable', { maxTotalBufferSize: 100000000, maxResourceBufferSize: 10485760 }, sessionId);
      await browser.cdp('Page.enable', {}, sessionId);
      await browser.cdp('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: false, flatten: true }, sessionId);
      const events = [];
      const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
      const drain = async () => {
        const batch = await browser.cdp('TovrinMcp.drainEvents', { max: 1000 });
        events.push(...batch.events);
        return batch.events.length;
      };
      const settle = async () => {
        let quiet = 0;
        for (let i = 0; i < 200 && quiet < 8; i++) {
          quiet = (await drain()) ? 0 : quiet + 1;
          await sleep(100);
        }
      };
      const navigate = async (url) => { await browser.cdp('Page.navigate', { url }, sessionId); await settle(); };
      const evaluate = async (expression) => {
        await browser.cdp('Runtime.evaluate', { expression, awaitPromise: true }, sessionId);
        await settle();
      };
      ${scenario}
      return { sessionId, targetId: info.targetId, events };` });
    assert.equal(run.structuredContent.ok, true, JSON.stringify(run.structuredContent));
    const { sessionId, targetId, events } = run.structuredContent.value;
    const lines = [JSON.stringify({ attach: { sessionId, targetId } }), ...events.map((e) => JSON.stringify(e))];
    writeFileSync(join(OUT, `${name}.jsonl`), lines.join('\n') + '\n');
    console.log(`${name}: ${events.length} events`);
    await ok('tabs', { action: 'close', page });
  }
} finally {
  await world.close();
}
