// End-to-end: history, bookmarks, extensions and profiles from `run`
// scripts through the official MCP SDK client against the stand-in browser,
// and the typed settings against stand-ins whose catalog offers schema 3
// only, or only the older boolean settings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { e2eWorld } from './harness.mjs';

// A stand-in on its own socket (with `fixture` written to a file when given)
// and a connected client of a server in front of it.
async function connect(name, fixture) {
  const { socket } = await world.startPeer({ name, fixture });
  return world.connect({ socket, clientName: `tovrin-e2e-data-${name}` });
}

let client;

const world = e2eWorld('data', async () => {
  client = await connect('default');
});

// The run's envelope; the call itself must succeed.
async function run(code, on = client) {
  const result = await on.callTool({ name: 'run', arguments: { code, timeout: 60000 } });
  assert.equal(result.isError, false, JSON.stringify(result));
  return result.structuredContent;
}

// What a promise rejected with, or the value it resolved to.
const settle = 'const settle = (p) => p.then((v) => ({ value: v }), (e) => ({ error: e.message }));';

test('history: search, then a previewed range deleted with its token', async () => {
  const envelope = await run(`
    const found = await browser.history.search({ query: 'example' });
    const preview = await browser.history.previewDeleteRange({ startTime: 0, endTime: 8640000000000000 });
    const deleted = await browser.history.deleteRange({ previewToken: preview.previewToken });
    const after = await browser.history.search({ query: 'example' });
    return { found, preview, deleted, after };`);
  assert.equal(envelope.ok, true, JSON.stringify(envelope));
  const { found, preview, deleted, after } = envelope.value;
  assert.ok(found.length >= 1, JSON.stringify(found));
  assert.ok(found.some((entry) => entry.url === 'https://example.com/'), JSON.stringify(found));
  assert.deepEqual(Object.keys(found[0]).sort(), ['lastVisitTime', 'title', 'typedCount', 'url', 'visitCount']);
  assert.match(preview.previewToken, /^[0-9a-f]{32}$/);
  assert.equal(preview.expiresInMs, 60000);
  assert.equal(preview.semantics, 'matchingVisitsAtDeletion');
  assert.equal(preview.startTime, 0);
  assert.equal(preview.endTime, 8640000000000000);
  assert.ok(preview.entries.length >= found.length);
  assert.deepEqual(deleted, { acknowledged: true });
  assert.deepEqual(after, []);
});

test('history refusals: checked on the host, or in the browser client before sending', async () => {
  const envelope = await run(settle + `
    return {
      noSlash: await settle(browser.history.deleteUrl('https://example.com')),
      ftp: await settle(browser.history.deleteUrl('ftp://example.com/')),
      token: await settle(browser.history.deleteRange({ previewToken: 'ABCDEF0123456789ABCDEF0123456789' })),
      emptyQuery: await settle(browser.history.search()),
      tooMany: await settle(browser.history.search({ query: 'a', maxResults: 70000 })),
    };`);
  assert.equal(envelope.ok, true, JSON.stringify(envelope));
  const v = envelope.value;
  assert.deepEqual(v.noSlash, { error: 'browser.history.deleteUrl requires a canonical http or https URL' });
  assert.deepEqual(v.ftp, v.noSlash);
  assert.deepEqual(v.token, { error: 'browser.history.deleteRange requires a 32-character lowercase hex previewToken' });
  assert.deepEqual(v.emptyQuery, { error: 'browser operation failed' });
  assert.deepEqual(v.tooMany, { error: 'browser.history.search maxResults must be 1..=1000' });
});

test('bookmarks: the tree, a bookmark created on the bar, a folder removed with its descendants', async () => {
  const envelope = await run(settle + `
    const tree = await browser.bookmarks.getTree();
    const created = await browser.bookmarks.create({ parentId: 'bookmarkBar', title: 'New', url: 'https://new.example/' });
    const folder = await browser.bookmarks.create({ parentId: 'bookmarkBar', title: 'Folder' });
    await browser.bookmarks.create({ parentId: folder.id, title: 'Inner', url: 'https://inner.example/' });
    const notEmpty = await settle(browser.bookmarks.remove(folder.id));
    const mismatch = await settle(browser.bookmarks.removeTree(folder.id, { expectedDescendants: 5 }));
    const removed = await browser.bookmarks.removeTree(folder.id, { expectedDescendants: 1 });
    const bar = await browser.bookmarks.getChildren('bookmarkBar');
    return { tree, created, folder, notEmpty, mismatch, removed, bar };`);
  assert.equal(envelope.ok, true, JSON.stringify(envelope));
  const { tree, created, folder, notEmpty, mismatch, removed, bar } = envelope.value;
  assert.equal(tree.nodes.length, 1);
  const root = tree.nodes[0];
  assert.equal(root.role, 'root');
  assert.equal(root.parentId, undefined);
  assert.ok(root.descendants >= 5, JSON.stringify(root));
  const barNode = root.children.find((node) => node.role === 'bookmarkBar');
  assert.equal(barNode.id, '1');
  assert.equal(barNode.descendants, undefined);
  const first = barNode.children[0];
  assert.equal(first.type, 'url');
  assert.equal(first.childCount, undefined);
  assert.equal(first.children, undefined);
  assert.equal(created.parentId, '1');
  assert.equal(created.url, 'https://new.example/');
  assert.equal(created.type, 'url');
  assert.equal(folder.type, 'folder');
  assert.equal(folder.url, undefined);
  assert.deepEqual(notEmpty, { error: 'bookmarks.folderNotEmpty: folder is not empty; use removeTree' });
  assert.deepEqual(mismatch, {
    error: 'bookmarks.descendantMismatch: folder descendant count does not match expectedDescendants',
  });
  assert.deepEqual(removed, { removed: 2 });
  assert.ok(bar.nodes.some((node) => node.id === created.id));
  assert.ok(!bar.nodes.some((node) => node.id === folder.id));
});

test('extensions and profiles: the lists, and refusals of the browser client reach the script', async () => {
  const id = 'abcdefghijklmnopabcdefghijklmnop';
  const envelope = await run(settle + `
    return {
      list: await browser.extensions.list(),
      withArgument: await settle(browser.extensions.list(1)),
      developerMode: await browser.extensions.developerMode.set(true),
      relative: await settle(browser.extensions.installPacked({ file: 'x.crx', expectedId: '${id}', expectedSha256: '${'a'.repeat(64)}' })),
      upperSha: await settle(browser.extensions.installPacked({ file: '/x.crx', expectedId: '${id}', expectedSha256: '${'A'.repeat(64)}' })),
      badId: await settle(browser.extensions.enable('ABC')),
      noSha: await settle(browser.extensions.installPacked({ file: '/x.crx', expectedId: '${id}' })),
      profiles: await browser.profiles.list(),
    };`);
  assert.equal(envelope.ok, true, JSON.stringify(envelope));
  const v = envelope.value;
  assert.deepEqual(v.list[0], { id, state: 'enabled', userModifiable: true });
  assert.equal(v.list[1].state, 'disabled');
  assert.deepEqual(v.withArgument, { error: 'invalid browser.extensions arguments or operation' });
  assert.equal(v.developerMode, true);
  const packedFailed =
    "browser.extensions.installPacked failed: the file's SHA-256 does not match expectedSha256, or it could not be staged";
  assert.deepEqual(v.relative, { error: packedFailed });
  assert.deepEqual(v.upperSha, { error: packedFailed });
  assert.deepEqual(v.badId, { error: 'browser.extensions.enable failed: browser operation failed' });
  assert.deepEqual(v.noSha, { error: 'browser.extensions expectedSha256 is required' });
  const bound = v.profiles.filter((profile) => profile.bound);
  assert.equal(bound.length, 1);
  assert.equal(bound[0].loaded, true);
  for (const profile of v.profiles) assert.match(profile.id, /^[0-9a-f]{32}$/);
});

test('settings fall back: schema 3 only, then only the older boolean settings', async () => {
  const schema3 = await connect('schema3', { settings: { 'appearance.browserLayout': 'vertical' }, operation_versions: { '0x800': 3 } });
  const plain = await connect('plain', { settings: { 'privacy.doNotTrack': true }, operation_versions: { '0x800': 2 } });
  const code = settle + `
    return {
      layout: await settle(browser.settings.get('appearance.browserLayout')),
      font: await settle(browser.settings.get('appearance.fontSize')),
      dnt: await settle(browser.settings.get('privacy.doNotTrack')),
      setMany: await settle(browser.settings.setMany([{ name: 'privacy.doNotTrack', value: false }])),
    };`;
  const three = await run(code, schema3);
  assert.equal(three.ok, true, JSON.stringify(three));
  assert.equal(three.value.layout.value.value, 'vertical');
  assert.deepEqual(three.value.font, {
    error: 'browser.settings appearance.bookmarkBar and appearance.fontSize require schema 4',
  });
  assert.equal(three.value.dnt.value.type, 'boolean');

  const older = await run(code, plain);
  assert.equal(older.ok, true, JSON.stringify(older));
  assert.deepEqual(older.value.layout, { error: 'browser.settings appearance.browserLayout requires schema 3' });
  assert.deepEqual(older.value.font, three.value.font);
  assert.equal(older.value.dnt.value.name, 'privacy.doNotTrack');
  assert.equal(older.value.dnt.value.value, true);
  assert.equal(older.value.setMany.value[0].value, false);
});
