// End-to-end: the settings families and the typed settings from a `run`
// script, through the official MCP SDK client, against the stand-in
// browser's default fixture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { e2eWorld } from './harness.mjs';

let client;

e2eWorld('families', async (world) => {
  await world.startPeer();
  client = await world.connect();
});

// The run's envelope; the call itself must succeed.
async function run(code) {
  const result = await client.callTool({ name: 'run', arguments: { code, timeout: 60000 } });
  assert.equal(result.isError, false, JSON.stringify(result));
  return result.structuredContent;
}

// What a promise rejected with, or the value it resolved to.
const settle = 'const settle = (p) => p.then((v) => ({ value: v }), (e) => ({ error: e.message }));';

test('zoom keeps its levels; refusals and family errors reach the script as texts', async () => {
  const envelope = await run(settle + `
    const set = await browser.zoom.setSite('example.org', 2);
    const read = await browser.zoom.get();
    return {
      set, read,
      refused: await settle(browser.zoom.setSite('example.org', 9)),
      badHost: await settle(browser.zoom.setSite('Example.org', 1)),
      familyError: await settle(browser.zoom.resetSite('example.net')),
    };`);
  assert.equal(envelope.ok, true, JSON.stringify(envelope));
  const { set, read, refused, badHost, familyError } = envelope.value;
  const levels = { default: 1, sites: [{ host: 'example.com', zoom: 1.25 }, { host: 'example.org', zoom: 2 }] };
  assert.deepEqual(set, levels);
  assert.deepEqual(read, levels);
  assert.match(refused.error, /zoom must be a number 0\.25\.\.=5/);
  assert.match(badHost.error, /host must be a lowercase hostname/);
  assert.deepEqual(familyError, { error: 'zoom.invalidArgument: no zoom level is set for this host' });
});

test('families with their own check orders and reshaped replies', async () => {
  const envelope = await run(settle + `
    return {
      cookies: await browser.cookies.list(),
      sessions: await browser.sessions.list(),
      missing: await settle(browser.downloads.pause(99)),
      cookieSet: await settle(browser.cookies.set({ name: '', url: 'nope', value: 'v' })),
      incognito: await settle(browser.extensionsManage.setIncognito(undefined, 'yes')),
    };`);
  assert.equal(envelope.ok, true, JSON.stringify(envelope));
  const { cookies, sessions, missing, cookieSet, incognito } = envelope.value;
  assert.equal(cookies.cookies[0].name, 'sid');
  assert.equal(cookies.cookies[0].expiresMs, 1798761600000);
  assert.deepEqual(Object.keys(cookies.cookies[0]), [...Object.keys(cookies.cookies[0])].sort());
  assert.equal(sessions.entries[0].id, 3);
  assert.deepEqual(missing, { error: 'downloads.notFound: no such entry' });
  assert.match(cookieSet.error, /name/);
  assert.doesNotMatch(cookieSet.error, /url/);
  assert.match(incognito.error, /requires id/);
});

test('one operation of every family: replies reshaped, keys in byte order, integral doubles as integers', async () => {
  const envelope = await run(`
    return {
      sitePermissions: await browser.sitePermissions.getDefault('camera'),
      downloads: await browser.downloads.list(),
      browsingData: await browser.browsingData.listTypes(),
      searchEngines: await browser.searchEngines.list(),
      startup: await browser.startup.get(),
      zoom: await browser.zoom.get(),
      cookies: await browser.cookies.list(),
      readingList: await browser.readingList.list(),
      savedTabGroups: await browser.savedTabGroups.list(),
      sessions: await browser.sessions.list(),
      extensionsManage: await browser.extensionsManage.get('abcdefghijklmnopabcdefghijklmnop'),
      profilesManage: await browser.profilesManage.list(),
      prefs: await browser.prefs.get('browser.showHomeButton'),
      themes: await browser.themes.get(),
      system: await browser.system.get(),
      newTabPage: await browser.newTabPage.get(),
    };`);
  assert.equal(envelope.ok, true, JSON.stringify(envelope));
  const v = envelope.value;
  assert.equal(Object.keys(v).length, 16);
  // Every object the families hand back has its keys in byte order.
  const sorted = (value, path) => {
    if (Array.isArray(value)) return value.forEach((item, i) => sorted(item, `${path}[${i}]`));
    if (value === null || typeof value !== 'object') return;
    const keys = Object.keys(value);
    assert.deepEqual(keys, [...keys].sort(), `keys of ${path}`);
    for (const key of keys) sorted(value[key], `${path}.${key}`);
  };
  for (const [family, reply] of Object.entries(v)) sorted(reply, family);
  assert.equal(v.sitePermissions.setting, 'ask');
  assert.deepEqual(v.sitePermissions.allowedDefault, ['ask', 'block']);
  // 2.0 and 1767225601500.0 on the wire arrive as integers.
  assert.equal(v.downloads.downloads[0].id, 2);
  assert.equal(v.downloads.downloads[0].endTime, 1767225601500);
  assert.equal(v.downloads.downloads[0].totalBytes, -1);
  assert.equal(v.browsingData.historyDeletionAllowed, true);
  assert.equal(v.searchEngines.engines[0].keyword, 'search.example');
  assert.equal(v.startup.homePage, 'https://example.com/');
  assert.equal(v.zoom.sites[0].zoom, 1.25);
  assert.equal(v.readingList.entries[0].creationTime, 1767225600000);
  assert.equal(v.savedTabGroups.groups[0].tabs[0].title, 'Example');
  assert.equal(v.sessions.entries[0].id, 3);
  assert.deepEqual(v.extensionsManage.sites, ['https://example.com']);
  assert.equal(v.profilesManage.profiles[0].avatar, 0);
  assert.equal(v.prefs.value, true);
  assert.equal(v.themes.colorVariant, 'system');
  assert.equal(v.system.hardwareAcceleration.restartRequired, true);
  assert.equal(v.newTabPage.maxShortcuts, 10);
  assert.equal(v.newTabPage.shortcuts.length, 1);
});

test('every operation has an answer, and a change shows in the next read', async () => {
  const envelope = await run(`
    return {
      cookieSettings: await browser.cookies.getSettings(),
      prefs: await browser.prefs.list(),
      downloadSettings: await browser.downloads.getSettings(),
      cleared: await browser.downloads.clearCompleted(),
      downloads: await browser.downloads.list(),
      types: await browser.sitePermissions.listTypes(),
      bangs: await browser.searchEngines.bangs(),
      restored: await browser.sessions.restoreMostRecent(),
      sessions: await browser.sessions.list(),
      updates: await browser.extensionsManage.checkUpdates(),
      theme: await browser.themes.useDefault(),
      mode: await browser.cookies.setThirdPartyMode('blockThirdParty'),
      modeRead: await browser.cookies.getSettings(),
    };`);
  assert.equal(envelope.ok, true, JSON.stringify(envelope));
  const v = envelope.value;
  assert.equal(v.cookieSettings.thirdPartyMode, 'off');
  assert.equal(v.prefs.prefs[0].name, 'browser.showHomeButton');
  assert.equal(v.downloadSettings.folder, '/home/user/Downloads');
  assert.deepEqual([v.cleared.removed, v.downloads.downloads.length], [1, 0]);
  assert.equal(v.types.types[0].type, 'camera');
  assert.deepEqual(v.bangs, { bangs: [] });
  assert.deepEqual([v.restored.restored, v.sessions.entries.length], [1, 0]);
  assert.deepEqual(v.updates, { requested: true });
  assert.equal(v.theme.kind, 'default');
  assert.equal(v.mode.thirdPartyMode, 'blockThirdParty');
  assert.deepEqual(v.modeRead, v.mode);
});

test('typed settings: an enum with its allowed values, a change read back, a value refused on the host', async () => {
  const envelope = await run(settle + `
    return {
      layout: await browser.settings.get('appearance.browserLayout'),
      set: await browser.settings.set('privacy.doNotTrack', false),
      after: await browser.settings.get('privacy.doNotTrack'),
      refused: await settle(browser.settings.set('appearance.fontSize', 73)),
    };`);
  assert.equal(envelope.ok, true, JSON.stringify(envelope));
  const { layout, set, after, refused } = envelope.value;
  assert.equal(layout.value, 'compact');
  assert.equal(layout.type, 'enum');
  assert.deepEqual(layout.allowedValues, ['classic', 'compact', 'vertical', 'dynamic']);
  assert.equal(set.value, false);
  assert.deepEqual(after, set);
  assert.equal(after.restartRequired, false);
  assert.deepEqual(refused, { error: 'browser.settings.set requires a valid integer value' });
});
