// End-to-end: the page tools on the stand-in browser's login page, through
// the official MCP SDK client: snapshot, act, diff, a stale reference, grep,
// navigate and wait, as an agent strings them together.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { e2eWorld } from './harness.mjs';

let client;

e2eWorld('pages', async (world) => {
  await world.startPeer();
  client = await world.connect();
});

async function call(name, args) {
  return client.callTool({ name, arguments: args });
}

async function ok(name, args) {
  const result = await call(name, args);
  assert.equal(result.isError, false, `${name} ${JSON.stringify(args)}: ${result.content[0]?.text}`);
  return result;
}

// The reference of the first line of `text` that matches `pattern`.
function refOf(text, pattern) {
  const line = text.split('\n').find((l) => pattern.test(l));
  assert.ok(line, `no line matches ${pattern} in:\n${text}`);
  return line.match(/\[ref=(e\d+)\]/)[1];
}

test('snapshot, fill, diff, stale reference, grep, navigate back and wait', async () => {
  const { structuredContent: { pages } } = await ok('tabs', { action: 'list' });
  const page = pages.find((p) => p.url === 'https://example.com/login').page;

  const snapshot = await ok('snapshot', { page });
  const text = snapshot.content[0].text;
  assert.match(text, /^- heading "Sign in" \[level=1\]$/m);
  assert.match(text, /- checkbox "Remember me" \[ref=e\d+\]/);
  assert.match(text, /- combobox "Language" \[ref=e\d+\]: English/);
  assert.equal(snapshot.structuredContent.text, text);
  assert.equal(snapshot.structuredContent.title, 'Sign in - Example');

  // The first diff shows the page; it is the baseline of the next one.
  const first = await ok('diff', { page });
  assert.equal(first.structuredContent.changed, true);
  assert.equal(first.structuredContent.removed, 0);

  const email = refOf(text, /textbox "Email"/);
  const filled = await ok('act', { page, kind: 'fill', ref: email, value: 'ada@example.com' });
  assert.equal(filled.structuredContent.fieldsCompleted, 1);

  const diff = await ok('diff', { page });
  const changed = diff.content[0].text.split('\n').filter((l) => l.startsWith('+') || l.startsWith('-'));
  assert.deepEqual(changed, [
    `-  - textbox "Email" [ref=${email}]`,
    `+  - textbox "Email" [ref=${email}]: ada@example.com`,
  ]);
  assert.deepEqual([diff.structuredContent.removed, diff.structuredContent.added], [1, 1]);

  // A link that navigates moves the page on; the old references are stale.
  const account = refOf(text, /link "Create an account"/);
  const clicked = await ok('act', { page, kind: 'click', ref: account });
  assert.equal(clicked.structuredContent.ref, account);
  const stale = await call('act', { page, kind: 'fill', ref: email, value: 'again' });
  assert.equal(stale.isError, true);
  assert.equal(stale.content[0].text, 'reference is stale; snapshot the page again before acting');

  // grep over the snapshot publishes it: its references work for act.
  const found = await ok('grep', { page, pattern: 'home', over: 'ax' });
  assert.equal(found.structuredContent.count, 1);
  const home = refOf(found.content[0].text, /link "Home"/);
  await ok('act', { page, kind: 'hover', ref: home });

  const read = await ok('read', { page, format: 'links' });
  assert.match(read.content[0].text, /\[Home\]\(https:\/\/example\.com\/\)/);

  const back = await ok('navigate', { page, action: 'back' });
  assert.equal(back.content[0].text, 'navigated -> https://example.com/login');
  const waited = await ok('wait', { page, for: 'text', value: 'Accounts are free', timeout: 5000 });
  assert.equal(waited.content[0].text, 'matched (text)');
  const missing = await ok('wait', { page, for: 'selector', value: '#nowhere', timeout: 50 });
  assert.equal(missing.content[0].text, 'timed out after 50ms');
  assert.equal(missing.structuredContent.matched, false);
});
