// End-to-end: the settings families from a `run` script, through the
// official MCP SDK client, against the stand-in browser's default fixture.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const SERVER = process.env.TOVRIN_STDIO_BINARY;
const DEV_PEER = process.env.TOVRIN_DEV_PEER_BINARY;
assert.ok(SERVER && DEV_PEER, 'TOVRIN_STDIO_BINARY and TOVRIN_DEV_PEER_BINARY must name the binaries');

let dir;
let peer;
let client;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'tovrin-e2e-families-'));
  const socket = join(dir, 'browser.sock');
  peer = spawn(DEV_PEER, ['--socket', socket, '--ready-fd', '3'], { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
  let ready = '';
  for await (const chunk of peer.stdio[3]) {
    ready += chunk;
    if (ready.includes('ready\n')) break;
  }
  assert.equal(ready, 'ready\n');
  const transport = new StdioClientTransport({ command: SERVER, args: ['--browser-socket', socket], stderr: 'pipe' });
  client = new Client({ name: 'tovrin-e2e-families', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  peer?.kill('SIGKILL');
  if (dir) rmSync(dir, { recursive: true, force: true });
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
      familyError: await settle(browser.zoom.resetSite('example.org')),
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
      unsupported: await settle(browser.themes.useSystem()),
      cookieSet: await settle(browser.cookies.set({ name: '', url: 'nope', value: 'v' })),
      incognito: await settle(browser.extensionsManage.setIncognito(undefined, 'yes')),
    };`);
  assert.equal(envelope.ok, true, JSON.stringify(envelope));
  const { cookies, sessions, unsupported, cookieSet, incognito } = envelope.value;
  assert.equal(cookies.cookies[0].name, 'sid');
  assert.equal(cookies.cookies[0].expiresMs, 1798761600000);
  assert.deepEqual(Object.keys(cookies.cookies[0]), [...Object.keys(cookies.cookies[0])].sort());
  assert.equal(sessions.entries[0].id, 3);
  assert.match(unsupported.error, /^themes\.unsupported: the stand-in browser has no reply for themes\.useSystem$/);
  assert.match(cookieSet.error, /name/);
  assert.doesNotMatch(cookieSet.error, /url/);
  assert.match(incognito.error, /requires id/);
});
