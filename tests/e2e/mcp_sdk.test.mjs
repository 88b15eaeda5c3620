// End-to-end: the real server binary, driven by the official MCP SDK client,
// against the stand-in browser over a real Unix socket.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { once } from 'node:events';
import Ajv2020 from 'ajv/dist/2020.js';
import { e2eWorld } from './harness.mjs';

let socket;

// A connected SDK client; `seen` collects every message the server sent.
// `env` adds to the SDK's default environment of the server.
async function connect(args, env = {}) {
  const seen = [];
  const client = await world.connect({ args, env, seen, clientName: 'tovrin-e2e' });
  return { client, seen };
}

const world = e2eWorld('sdk', async (w) => {
  ({ socket } = await w.startPeer());
});

test('initialize: server info, instructions and the negotiated version', async () => {
  const { client, seen } = await connect(['--browser-socket', socket]);
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'tovrin-mcp-stdio', version: '0.1.0' });
    assert.match(client.getInstructions(), /^Tovrin browser tools\. /);
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    const initialize = seen.find((m) => m.id !== undefined && m.result?.protocolVersion);
    assert.equal(initialize.result.protocolVersion, '2025-11-25');
  } finally {
    await client.close();
  }
});

// The advertised tools, in order, as the server's own golden listing holds them.
const GOLDEN_TOOL_NAMES = JSON.parse(
  readFileSync(new URL('../tool/golden/tools_list.json', import.meta.url), 'utf8'),
).tools.map((t) => t.name);

test('tools/list: every tool, with schemas that are valid draft 2020-12', async () => {
  const { client } = await connect(['--browser-socket', socket]);
  try {
    // listTools checks the answer against the SDK's own schema of a tool list.
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), GOLDEN_TOOL_NAMES);
    const ajv = new Ajv2020({ strict: false });
    for (const tool of tools) {
      for (const [kind, schema] of [['input', tool.inputSchema], ['output', tool.outputSchema]]) {
        if (schema === undefined) continue;
        assert.equal(ajv.validateSchema(schema), true, `${tool.name} ${kind}: ${ajv.errorsText(ajv.errors)}`);
        assert.doesNotThrow(() => ajv.compile(schema), `${tool.name} ${kind} schema compiles`);
      }
    }
  } finally {
    await client.close();
  }
});

test('tabs list: page ids for the stand-in browser tabs', async () => {
  const { client } = await connect(['--browser-socket', socket]);
  try {
    await client.listTools();  // so the client checks structured content against the output schema
    const result = await client.callTool({ name: 'tabs', arguments: { action: 'list' } });
    assert.equal(result.isError, false);
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, 'text');
    const pages = result.structuredContent.pages;
    assert.deepEqual(pages.map((p) => p.page), [1, 2, 3]);
    assert.deepEqual(pages.map((p) => p.ownership), ['mine', 'user', 'unrestricted']);
    // Only an unrestricted tab shows its reconnect-stable key.
    assert.deepEqual(pages.map((p) => p.tabKey), [undefined, undefined, 'fedcba9876543210fedcba9876543210.3']);
    assert.deepEqual(pages.map((p) => p.url),
      ['https://example.com/', 'https://example.com/login', 'https://docs.example.org/guide']);
    assert.equal(result.content[0].text,
      '[1] "https://example.com/"\n[2] "https://example.com/login"\n[3] "https://docs.example.org/guide"');
    assert.deepEqual(pages.map((p) => p.title), ['Example Domain', 'Sign in - Example', 'Guide - Example Docs']);
  } finally {
    await client.close();
  }
});

test('evaluate and pdf: a structured value, and a private PDF file', async () => {
  const tmp = mkdtempSync(join(world.dir, 'tmp-'));
  const { client } = await connect(['--browser-socket', socket], { TMPDIR: tmp });
  try {
    await client.callTool({ name: 'tabs', arguments: { action: 'list' } });
    const evaluated = await client.callTool({ name: 'evaluate', arguments: { page: 1, code: 'pageSummary()' } });
    assert.equal(evaluated.isError, false);
    assert.equal(evaluated.structuredContent, undefined);
    assert.equal(evaluated.content[0].text,
      '{\n  "links": 3,\n  "ratio": 1,\n  "tags": [\n    "a",\n    "b"\n  ],\n  "title": "Example Domain"\n}');
    assert.deepEqual(JSON.parse(evaluated.content[0].text),
      { links: 3, ratio: 1, tags: ['a', 'b'], title: 'Example Domain' });

    // A fresh temporary directory: pdf makes its own private directories.
    const printed = await client.callTool({ name: 'pdf', arguments: { page: '1', landscape: true } });
    assert.equal(printed.isError, false, printed.content[0].text);
    const { path, bytes, page } = printed.structuredContent;
    assert.equal(page, 1);
    assert.match(path, new RegExp(`^${tmp}/tovrin-mcp/pdf/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.pdf$`));
    assert.equal(printed.content[0].text, `saved PDF for page 1 to ${path}`);
    assert.equal(statSync(path).mode & 0o777, 0o600);
    assert.equal(statSync(join(tmp, 'tovrin-mcp')).mode & 0o777, 0o700);
    assert.equal(statSync(join(tmp, 'tovrin-mcp', 'pdf')).mode & 0o777, 0o700);
    const pdf = readFileSync(path);
    assert.equal(pdf.length, bytes);
    assert.equal(pdf.subarray(0, 5).toString('latin1'), '%PDF-');
    const xref = Number(/startxref\n(\d+)\n%%EOF\n?$/.exec(pdf.toString('latin1'))?.[1]);
    assert.equal(pdf.subarray(xref, xref + 4).toString('latin1'), 'xref', 'the cross-reference table is where the trailer says');
    assert.match(pdf.toString('latin1'), /\/MediaBox \[0 0 792 612\]/, 'printed landscape');
  } finally {
    await client.close();
  }
});

// The reference of the first line of `text` that matches `pattern`.
function refOf(text, pattern) {
  const line = text.split('\n').find((l) => pattern.test(l));
  assert.ok(line, `no line matches ${pattern} in:\n${text}`);
  return line.match(/\[ref=(e\d+)\]/)[1];
}

test('download and upload: references from the latest snapshot', async (t) => {
  const tmp = mkdtempSync(join(world.dir, 'tmp-'));
  const sources = mkdtempSync(join(world.dir, 'src-'));
  const { client } = await connect(['--browser-socket', socket], { TMPDIR: tmp });
  try {
    const { structuredContent: { pages } } = await client.callTool({ name: 'tabs', arguments: { action: 'list' } });
    const home = pages.find((p) => p.url === 'https://example.com/').page;
    const login = pages.find((p) => p.url === 'https://example.com/login').page;
    const homeSnapshot = await client.callTool({ name: 'snapshot', arguments: { page: home } });
    if (homeSnapshot.content[0].text === 'tool not available yet') {
      t.skip('references come from the snapshot tool, which this build lacks');
      return;
    }
    assert.equal(homeSnapshot.isError, false, homeSnapshot.content[0].text);

    const report = refOf(homeSnapshot.content[0].text, /link "Report"/);
    const downloaded = await client.callTool({ name: 'download', arguments: { page: home, ref: report } });
    assert.equal(downloaded.isError, false, downloaded.content[0].text);
    const { path, bytes, filename, mime } = downloaded.structuredContent;
    const served = '%PDF-1.4\n%stand-in report\n';
    assert.match(path, new RegExp(`^${tmp}/tovrin-mcp/download/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.download$`));
    assert.equal(downloaded.content[0].text, `saved download for page ${home} to ${path}`);
    assert.deepEqual([filename, mime, bytes], ['report.pdf', 'application/pdf', served.length]);
    assert.equal(readFileSync(path, 'latin1'), served);
    assert.equal(statSync(path).mode & 0o777, 0o600);

    // The stand-in takes the body only when every file matches its digest.
    const first = join(sources, 'first.txt');
    const second = join(sources, 'second file.bin');
    writeFileSync(first, 'first upload\n');
    writeFileSync(second, Buffer.from([0, 1, 2, 255, 254, 10]));
    const loginSnapshot = await client.callTool({ name: 'snapshot', arguments: { page: login } });
    const avatar = refOf(loginSnapshot.content[0].text, /"Avatar"/);
    const uploaded = await client.callTool({
      name: 'upload', arguments: { page: login, ref: avatar, files: [first, second] },
    });
    assert.equal(uploaded.isError, false, uploaded.content[0].text);
    assert.equal(uploaded.content[0].text, `Uploaded 2 file(s) to ${avatar}`);
    assert.deepEqual(uploaded.structuredContent, { page: login, ref: avatar, files: [first, second], uploaded: 2 });
    assert.deepEqual(readdirSync(tmp).filter((n) => n.startsWith('tovrin-mcp-upload-')), []);
  } finally {
    await client.close();
  }
});

test('a browser that is not there gives the fixed failure text', async () => {
  const { client } = await connect(['--browser-socket', join(world.dir, 'nobody-listens.sock')]);
  try {
    const result = await client.callTool({ name: 'tabs', arguments: { action: 'list' } });
    assert.equal(result.isError, true);
    assert.deepEqual(result.content, [
      { type: 'text', text: 'development browser unavailable. Start the Tovrin MCP development build and retry.' },
    ]);
  } finally {
    await client.close();
  }
});

test('closing standard input ends the process with status 0', async () => {
  const child = world.spawnServer();
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdin.write(JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
  }) + '\n');
  let out = '';
  for await (const chunk of child.stdout) {
    out += chunk;
    if (out.includes('\n')) break;
  }
  assert.equal(JSON.parse(out.split('\n')[0]).result.protocolVersion, '2025-06-18');
  child.stdin.end();
  // 'close' comes once the streams are drained too, so stderr is complete.
  const [code] = await once(child, 'close');
  assert.equal(code, 0);
  assert.equal(stderr, '');
});

// ---- run -------------------------------------------------------------------

const LIMIT_TEXT = 'too many concurrent browser.run calls on this connection (limit 4); wait for one to finish';

function run(client, code, timeout, options) {
  const args = timeout === undefined ? { code } : { code, timeout };
  return client.callTool({ name: 'run', arguments: args }, undefined, options);
}

test('run: the envelope as text and as structured content', async () => {
  const { client } = await connect(['--browser-socket', socket]);
  try {
    await client.listTools();  // so the client checks structured content against the run output schema
    const one = await run(client, 'return 1');
    assert.equal(one.isError, false);
    assert.deepEqual(one.content, [{ type: 'text', text: '{"logs":[],"ok":true,"value":1}' }]);
    assert.deepEqual(one.structuredContent, { logs: [], ok: true, value: 1 });

    const logged = await run(client, "console.log('a', {b: 1}); console.log(); return 'x'");
    assert.deepEqual(logged.structuredContent, { logs: ['a {"b":1}', ''], ok: true, value: 'x' });

    const thrown = await run(client, "console.log('before'); throw new TypeError('nope')");
    assert.equal(thrown.isError, false);
    assert.deepEqual(thrown.content,
      [{ type: 'text', text: '{"error":"TypeError: nope","logs":["before"],"ok":false}' }]);

    const looped = await run(client, 'while (true) {}', 300);
    assert.deepEqual(looped.structuredContent, { error: 'browser.run timed out', logs: [], ok: false });
  } finally {
    await client.close();
  }
});

test('run: timers and URL globals', async () => {
  const { client } = await connect(['--browser-socket', socket]);
  try {
    await client.listTools();
    const url = await run(client,
      "await new Promise(r => setTimeout(r, 20)); const u = new URL('/a?x=1 2', 'https://example.test');" +
      " u.searchParams.append('y', 'z'); return [u.href, String(u.searchParams)]");
    assert.deepEqual(url.structuredContent,
      { logs: [], ok: true, value: ['https://example.test/a?x=1+2&y=z', 'x=1+2&y=z'] });

    // The interval is still running when the body returns: the run answers
    // then, and the interval never runs again.
    const interval = await run(client,
      "await new Promise((resolve) => { let n = 0;" +
      " setInterval(() => { console.log('tick'); if (++n === 2) resolve(); }, 1); });" +
      " return 'body done'", 120000);
    assert.deepEqual(interval.structuredContent, { logs: ['tick', 'tick'], ok: true, value: 'body done' });
  } finally {
    await client.close();
  }
});

test('run: the browser SDK', async () => {
  const { client } = await connect(['--browser-socket', socket]);
  try {
    await client.listTools();
    const keys = await run(client, 'return Object.keys(browser)');
    assert.deepEqual(keys.structuredContent.value, [
      'pages', 'observe', 'input', 'navigation', 'read', 'grep', 'wait', 'capture', 'evaluate', 'download',
      'upload', 'pdf', 'tabGroups', 'windows', 'cdp', 'cdpJsonForPage', 'settings', 'history', 'bookmarks',
      'extensions', 'profiles', 'emulate', 'persistent', 'crawl', 'har', 'compare', 'captureSeries', 'inspect',
      'sitePermissions', 'downloads', 'browsingData', 'searchEngines', 'startup', 'zoom', 'cookies',
      'readingList', 'savedTabGroups', 'sessions', 'extensionsManage', 'profilesManage', 'prefs', 'themes',
      'system', 'newTabPage']);

    const frozen = await run(client, 'browser.pages = 1');
    assert.equal(frozen.structuredContent.ok, false);
    assert.match(frozen.structuredContent.error, /^TypeError: /);

    const hidden = await run(client,
      "return ['__tovrinMcpHostCall', '__tovrinMcpLog', '__tovrinMcpInternalSdkAllowed', '__tovrinMcpTimerWait'," +
      " '__tovrinMcpTimerCancel', '__tovrinMcpUrlParse', '__tovrinMcpUrlSet', '__tovrinMcpFormParse'," +
      " '__tovrinMcpFormSerialize'].map((name) => typeof globalThis[name])");
    assert.deepEqual(hidden.structuredContent.value, Array(9).fill('undefined'));

    // 257 calls under the sanitizers may outlast the default 30 s on a loaded machine.
    const limited = await run(client,
      'for (let i = 0; i < 257; i++) await browser.pages.list().catch(() => 0); return 1', 120000);
    assert.deepEqual(limited.structuredContent,
      { error: 'browser.run exceeded the 256 host call limit', logs: [], ok: false });

    const crawl = await run(client, 'return await browser.crawl.start({}).catch((e) => e.message)');
    assert.deepEqual(crawl.structuredContent,
      { logs: [], ok: true, value: 'invalid crawl config: missing field `startUrls`' });
  } finally {
    await client.close();
  }
});

test('run: scripts share pages with the agent and send raw CDP', async () => {
  const { client } = await connect(['--browser-socket', socket]);
  try {
    await client.listTools();
    const opened = await run(client, `
      const before = await browser.pages.list();
      const page = await browser.pages.newPage('https://example.com/login');
      const info = await browser.pages.getInfo(page);
      const title = await browser.evaluate(page, { code: 'document.title' });
      const mine = await browser.pages.list({ mine: true });
      const snapshot = await browser.observe(page).snapshot();
      const refOf = (pattern) => snapshot.text.split('\\n').find((l) => pattern.test(l)).match(/\\[ref=(e\\d+)\\]/)[1];
      const filled = await browser.input(page).fill(refOf(/textbox "Email"/), 'ada@example.com');
      await browser.input(page).click(refOf(/button "Sign in"/));
      const read = await browser.read(page);
      return { before: before.map((p) => p.pageId), page, info, title, mine: mine.map((p) => p.pageId),
               heading: snapshot.text.split('\\n')[0], filled: filled.fieldsCompleted, read };`);
    assert.equal(opened.structuredContent.ok, true, JSON.stringify(opened.structuredContent));
    const { before, page, info, title, mine, heading, filled, read } = opened.structuredContent.value;
    assert.deepEqual(before, [1, 2, 3]);
    assert.equal(typeof page, 'number');
    assert.equal(info.pageId, page);
    assert.equal(info.url, 'https://example.com/login');
    assert.equal(title, info.title);
    assert.ok(mine.includes(page));
    assert.equal(heading, '- heading "Sign in" [level=1]');
    assert.equal(filled, 1);
    // The click submitted the form: the page moved on to the welcome page.
    assert.match(read, /Welcome back/);

    // The agent sees the page the script opened.
    const tabs = await client.callTool({ name: 'tabs', arguments: { action: 'list' } });
    assert.ok(tabs.structuredContent.pages.some((p) => p.page === page && p.url === 'https://example.com/welcome'));

    const cdp = await run(client, `
      const version = await browser.cdp('Browser.getVersion');
      const missing = await browser.cdp('Nope.nothing').catch((e) => e.message);
      const bad = await browser.cdp('Page').catch((e) => e.message);
      const stale = await browser.cdpJsonForPage(999, 'Runtime.evaluate', '{}').catch((e) => e.message);
      return { product: version.product, missing, bad, stale };`);
    assert.equal(cdp.structuredContent.ok, true, JSON.stringify(cdp.structuredContent));
    assert.equal(cdp.structuredContent.value.product, 'Tovrin/1.0 (stand-in)');
    assert.match(cdp.structuredContent.value.missing, /^CDP error: /);
    assert.equal(cdp.structuredContent.value.bad, 'invalid CDP arguments');
    assert.equal(cdp.structuredContent.value.stale,
      'page id is stale or unknown; call tabs list and use a current page id');

    const closed = await run(client, `await browser.pages.close(${page}); return await browser.pages.getInfo(${page})`);
    assert.deepEqual(closed.structuredContent, { logs: [], ok: true, value: null });
    const after = await client.callTool({ name: 'tabs', arguments: { action: 'list' } });
    assert.ok(!after.structuredContent.pages.some((p) => p.page === page));
  } finally {
    await client.close();
  }
});

// A stand-in that holds at most `limit` raw-CDP scopes at once, for `body`.
async function withScopeLimit(limit, body) {
  const { socket: limitedSocket, peer: limitedPeer } =
    await world.startPeer({ name: `scopes-${limit}`, fixture: { cdp_scope_limit: limit } });
  const { client } = await connect(['--browser-socket', limitedSocket]);
  try {
    await body(client);
  } finally {
    await client.close();
    limitedPeer.kill('SIGKILL');
  }
}

test('run: a browser out of raw-CDP scopes gives the scope-limit text', async () => {
  await withScopeLimit(0, async (client) => {
    const refused = await run(client,
      "return await browser.cdp('Browser.getVersion').catch((e) => e.message)");
    assert.deepEqual(refused.structuredContent, {
      logs: [], ok: true,
      value: 'browser resource limit exceeded (raw-CDP scope or payload limit). Tovrin builds before the ' +
        'agent-observability patch allow one raw-CDP scope per connection, which browser.emulate, ' +
        'browser.persistent and advanced captures hold: call browser.persistent.reset() first, or update Tovrin.',
    });
  });
});

test('run: a run that used raw CDP leaves no scope behind', async () => {
  // With room for one scope, each run gets it only when the one before gave it back.
  await withScopeLimit(1, async (client) => {
    for (let i = 0; i < 3; i++) {
      const used = await run(client, "return (await browser.cdp('Browser.getVersion')).product");
      assert.deepEqual(used.structuredContent, { logs: [], ok: true, value: 'Tovrin/stand-in' }, `run ${i}`);
    }
    const failed = await run(client, "await browser.cdp('Browser.getVersion'); throw new Error('late')");
    assert.equal(failed.structuredContent.ok, false);
    const after = await run(client, "return (await browser.cdp('Browser.getVersion')).product");
    assert.deepEqual(after.structuredContent, { logs: [], ok: true, value: 'Tovrin/stand-in' });
  });
});

test('run: a raw CDP command in flight when the run is cancelled ends with the cancellation text', async () => {
  // One scope, and a command the stand-in answers only after an hour.
  const { socket: slowSocket, peer: slowPeer } = await world.startPeer({ name: 'slow-cdp', fixture: {
    cdp_scope_limit: 1, cdp: { 'Slow.call': { result: { slow: true }, delay_ms: 3600000 } },
  } });
  const { client, seen } = await connect(['--browser-socket', slowSocket]);
  try {
    const controller = new AbortController();
    // A probe may hold the one scope for a moment: the slow run then tries again.
    const slow = run(client,
      "for (;;) { try { return await browser.cdp('Slow.call'); } catch (e) { " +
      "if (!e.message.startsWith('browser resource limit exceeded')) throw e; } }",
      120000, { signal: controller.signal }).then(() => 'answered', () => 'aborted');
    // The slow command has reached the browser once its run holds the only scope.
    const probe = "return await browser.cdp('Browser.getVersion').then(() => 'free', (e) => e.message)";
    const bound = Date.now() + 20000;
    for (;;) {
      const probed = await run(client, probe);
      assert.equal(probed.structuredContent.ok, true);
      if (probed.structuredContent.value !== 'free') {
        assert.match(probed.structuredContent.value, /^browser resource limit exceeded/);
        break;
      }
      assert.ok(Date.now() < bound, 'the slow command reached the browser');
      await new Promise((r) => setTimeout(r, 10));
    }

    controller.abort();
    assert.equal(await slow, 'aborted');
    // The server still answers the cancelled call, with the cancellation of
    // the browser operation it cut off.
    const failed = () => seen.find((m) => m.result?.structuredContent?.ok === false);
    while (!failed() && Date.now() < bound) await new Promise((r) => setTimeout(r, 10));
    assert.deepEqual(failed()?.result.structuredContent,
      { error: 'request cancelled before completion', logs: [], ok: false });
    assert.equal(failed().result.isError, false, "the envelope carries the failure");

    // And the cancelled run gave its scope back.
    const after = await run(client, "return (await browser.cdp('Browser.getVersion')).product");
    assert.deepEqual(after.structuredContent, { logs: [], ok: true, value: 'Tovrin/stand-in' });
  } finally {
    await client.close();
    slowPeer.kill('SIGKILL');
  }
});

test('run: an aborted call frees its permit', async () => {
  const { client } = await connect(['--browser-socket', socket]);
  try {
    // Four endless runs, each answered only by its abort (or at once, by a
    // refusal, should a later call have been admitted before it).
    const held = [];
    const hold = () => {
      const entry = { controller: new AbortController(), answered: false };
      entry.outcome = run(client, 'while (true) {}', 120000, { signal: entry.controller.signal }).then(
        () => { entry.answered = true; }, () => {});
      held.push(entry);
    };
    for (let i = 0; i < 4; i++) hold();
    // Once the four hold the permits, a fifth is refused.
    const bound = Date.now() + 20000;
    for (;;) {
      const fifth = await run(client, 'return 5');
      const refused = held.filter((entry) => entry.answered);
      if (!fifth.structuredContent.ok && refused.length === 0) {
        assert.deepEqual(fifth.structuredContent, { error: LIMIT_TEXT, logs: [], ok: false });
        break;
      }
      for (const entry of refused) held.splice(held.indexOf(entry), 1);
      for (let i = held.length; i < 4; i++) hold();
      assert.ok(Date.now() < bound, 'four runs were admitted');
    }

    const abortedAt = Date.now();
    for (const entry of held) entry.controller.abort();
    await Promise.all(held.map((entry) => entry.outcome));

    // The SDK sent notifications/cancelled: each run is cancelled and its
    // permit comes back, so four runs at once are admitted again.
    let admitted;
    do {
      const batch = await Promise.all([1, 2, 3, 4].map((i) => run(client, `return ${i}`)));
      admitted = batch.every((r) => r.structuredContent.ok);
    } while (!admitted && Date.now() < bound);
    assert.ok(admitted, 'four runs are admitted again');
    console.log(`# permits back ${Date.now() - abortedAt} ms after the abort`);
  } finally {
    await client.close();
  }
});

test('run: closing standard input mid-run ends the process promptly with status 0', async () => {
  const child = world.spawnServer();
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const send = (message) => child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
  const lines = [];
  let pending = '';
  const answered = (id) => lines.some((line) => JSON.parse(line).id === id);
  const reading = (async () => {
    for await (const chunk of child.stdout) {
      pending += chunk;
      const parts = pending.split('\n');
      pending = parts.pop();
      lines.push(...parts.filter((p) => p.length > 0));
    }
  })();
  send({ id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
  send({ method: 'notifications/initialized' });
  send({ id: 2, method: 'tools/call', params: { name: 'run', arguments: { code: 'while (true) {}', timeout: 120000 } } });
  // Requests are read in order: once the ping is answered, the run has been
  // handed to the tool.
  send({ id: 3, method: 'ping' });
  const bound = Date.now() + 20000;
  while (!answered(3) && Date.now() < bound) await new Promise((r) => setTimeout(r, 5));
  assert.ok(answered(3), 'ping answered');

  const closedAt = Date.now();
  child.stdin.end();
  const [code] = await once(child, 'close');
  await reading;
  const took = Date.now() - closedAt;
  assert.equal(code, 0, `status ${code}, standard error: ${stderr}`);
  assert.equal(stderr, '');
  assert.ok(took < 20000, `exited after ${took} ms`);
  console.log(`# exited ${took} ms after standard input closed`);
});
