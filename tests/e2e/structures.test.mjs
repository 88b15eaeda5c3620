// End-to-end: the tools that work on the browser's own structures (windows,
// tab groups, history, the session name), through the official MCP SDK
// client, against a stand-in browser with two windows, a collapsed group of
// two tabs and a short history.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { e2eWorld, requireBinaries } from './harness.mjs';

requireBinaries('server', 'peer');
const FIXTURE = join(dirname(fileURLToPath(import.meta.url)), 'structures.fixture.json');
const READING_GROUP = '0A0B0C0D0E0F10111213141516171819';
const STALE = 'page id is stale or unknown; call tabs list and use a current page id';

// A fresh stand-in browser per test: the tests change its windows and groups.
const world = e2eWorld('structures', (w) => w.startPeer({ fixture: FIXTURE }), { each: true });

async function connect() {
  const client = await world.connect();
  return async (name, args) => client.callTool({ name, arguments: args });
}

function success(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return { text: result.content[0].text, structured: result.structuredContent };
}

function failureText(result) {
  assert.equal(result.isError, true, JSON.stringify(result));
  assert.equal(result.structuredContent, undefined);
  return result.content[0].text;
}

test('windows bind page ids; a group is created, updated and closed; history and session names', async () => {
  const call = await connect();

  const listed = success(await call('windows', { action: 'list' }));
  assert.equal(listed.text, '2 windows');
  assert.deepEqual(listed.structured.windows, [
    { active: true, pages: [1, 2], tabCount: 2, type: 'normal', visible: true, windowId: 1 },
    { active: false, pages: [3, 4], tabCount: 2, type: 'normal', visible: false, windowId: 2 },
  ]);
  // Every other tool agrees with the ids windows bound.
  const tabs = success(await call('tabs', { action: 'list' }));
  assert.deepEqual(tabs.structured.pages.map((p) => [p.page, p.url]), [
    [1, 'https://example.com/'], [2, 'https://example.com/login'],
    [3, 'https://docs.example.org/guide'], [4, 'https://docs.example.org/api'],
  ]);

  const created = success(await call('tab_groups', { action: 'create', pages: [1, 2], title: 'Work' }));
  assert.equal(created.text, 'tab groups updated');
  const { groupId } = created.structured.group;
  assert.match(groupId, /^[0-9A-F]{32}$/);
  assert.deepEqual(created.structured.group, { collapsed: false, color: 'grey', groupId, pages: [1, 2], title: 'Work' });

  // A lower-case id is accepted and comes back in upper case.
  const updated = success(await call('tab_groups',
    { action: 'update', groupId: groupId.toLowerCase(), title: 'Work, renamed', color: 'green' }));
  assert.deepEqual(updated.structured.group,
    { collapsed: false, color: 'green', groupId, pages: [1, 2], title: 'Work, renamed' });

  const groups = success(await call('tab_groups', {}));
  assert.deepEqual(groups.structured.groups, [
    { collapsed: true, color: 'purple', groupId: READING_GROUP, pages: [3, 4], title: 'Reading' },
    { collapsed: false, color: 'green', groupId, pages: [1, 2], title: 'Work, renamed' },
  ]);

  const closed = success(await call('tab_groups', { action: 'close', groupId: groupId.toLowerCase() }));
  assert.deepEqual(closed, { text: 'tab groups updated', structured: { closedPages: [1, 2], groupId } });
  // The closed pages are gone for every tool.
  assert.equal(failureText(await call('tabs', { action: 'close', page: 1 })), STALE);
  assert.equal(failureText(await call('tab_groups', { action: 'ungroup', pages: [2] })), STALE);
  const after = success(await call('windows', { action: 'list' }));
  assert.deepEqual(after.structured.windows.map((w) => [w.windowId, w.pages]), [[2, [3, 4]]]);

  // A new window's tab gets the next page id; closing the window retires it.
  const opened = success(await call('windows', { action: 'create' }));
  assert.equal(opened.text, '1 window');
  assert.deepEqual(opened.structured.window.pages, [5]);
  const windowId = opened.structured.window.windowId;
  const shut = success(await call('windows', { action: 'close', windowId }));
  assert.equal(shut.text, '1 window');
  assert.deepEqual(shut.structured.closedPages, [5]);
  assert.equal(shut.structured.closedWindowId, windowId);
  assert.deepEqual(shut.structured.window.pages, [5]);
  assert.equal(failureText(await call('tabs', { action: 'close', page: 5 })), STALE);

  const history = success(await call('history', {}));
  assert.equal(history.text, [
    '1767312000000 "https://docs.example.org/guide"',
    '1767268800000 "https://example.com/login?next=home"',
    '1767225600000 "https://example.com/"',
  ].join('\n'));
  assert.deepEqual(history.structured.entries[0],
    { lastVisitTime: 1767312000000, title: 'Guide', typedCount: 0, url: 'https://docs.example.org/guide', visitCount: 1 });
  assert.deepEqual(success(await call('history', { maxResults: 1 })).structured.entries.map((e) => e.url),
    ['https://docs.example.org/guide']);

  assert.deepEqual(success(await call('name_session', { name: 'E2E: Group flow!' })), {
    text: 'renamed to tovrin-mcp/e2e-group-flow (was tovrin-mcp/session)',
    structured: { current: 'e2e-group-flow', prior: 'session' },
  });
  assert.deepEqual(success(await call('name_session', { name: 'second pass' })), {
    text: 'renamed to tovrin-mcp/second-pass (was tovrin-mcp/e2e-group-flow)',
    structured: { current: 'second-pass', prior: 'e2e-group-flow' },
  });
});

// Closing a group that holds tabs this connection never gave a page id:
// the call succeeds and retires only the page ids it knows.
test('closing a group with tabs the connection has not seen', async () => {
  const mine = await connect();
  const other = await connect();

  const opened = success(await mine('tabs', { action: 'new' }));
  const page = opened.structured.page;

  // The other connection puts the new tab into the fixture's group.
  const listed = success(await other('tabs', { action: 'list' }));
  const theirs = listed.structured.pages.find((p) => p.url === 'about:blank').page;
  const joined = success(await other('tab_groups',
    { action: 'create', pages: [theirs], groupId: READING_GROUP, title: 'Reading' }));
  assert.equal(joined.structured.group.pages.length, 3);

  const closed = success(await mine('tab_groups', { action: 'close', groupId: READING_GROUP }));
  assert.deepEqual(closed.structured, { closedPages: [page], groupId: READING_GROUP });
  assert.equal(failureText(await mine('tabs', { action: 'close', page })), STALE);
  const left = success(await mine('tabs', { action: 'list' }));
  assert.deepEqual(left.structured.pages.map((p) => p.url), ['https://example.com/', 'https://example.com/login']);
});
