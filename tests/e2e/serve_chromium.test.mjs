// End-to-end as a host runs it: `scripts/serve BUILD_DIR` with
// TOVRIN_DEV_PEER=chromium as the server command, so the script starts the
// stand-in browser with headless Chromium on the development endpoint, and
// the official MCP SDK client drives a real page of the local test site.
// The command runs through tests/support/private_tmp.sh: the endpoint's
// fixed folder is then this test's own, never a stand-in someone else runs
// on this machine, and the stand-in ends with the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const BUILD = process.env.TOVRIN_BUILD_DIR;
const SITE = process.env.TOVRIN_TEST_SITE_BINARY;
assert.ok(BUILD && SITE, 'TOVRIN_BUILD_DIR and TOVRIN_TEST_SITE_BINARY must name the build folder and the test site');
const ROOT = fileURLToPath(new URL('../..', import.meta.url)).replace(/\/$/, '');

let site;
let base;
let client;
let stderr = '';

before(async () => {
  site = spawn(SITE, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: site.stdout });
  for await (const line of lines) {
    base = line.trim();
    break;
  }
  assert.match(base, /^http:\/\/127\.0\.0\.1:\d+$/);

  const transport = new StdioClientTransport({
    command: `${ROOT}/tests/support/private_tmp.sh`,
    args: [ROOT, BUILD, '--', `${ROOT}/scripts/serve`, BUILD],
    env: { TOVRIN_DEV_PEER: 'chromium' },
    stderr: 'pipe',
  });
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  client = new Client({ name: 'tovrin-e2e-serve', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  site?.stdin.end();
});

async function ok(name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name} ${JSON.stringify(args)}: ${result.content[0]?.text}`);
  return result;
}

test('scripts/serve in Chromium mode: a real page navigated and read as a snapshot', async () => {
  assert.match(stderr, /^run: started the stand-in browser with headless Chromium on the development endpoint /m);
  const listed = await ok('tabs', { action: 'list' });
  assert.ok(listed.structuredContent.pages.length >= 1, 'Chromium shows a page target');
  const { structuredContent: { page } } = await ok('tabs', { action: 'new', url: 'about:blank' });

  const moved = await ok('navigate', { page, url: `${base}/form.html` });
  assert.equal(moved.structuredContent.url, `${base}/form.html`);
  const snapshot = await ok('snapshot', { page });
  assert.equal(snapshot.structuredContent.title, 'Sign up');
  const text = snapshot.content[0].text;
  assert.match(text, /heading "Sign up"/);
  assert.match(text, /textbox "Email" \[ref=e\d+\]/);
});
