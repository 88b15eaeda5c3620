// End-to-end as a host runs it: `scripts/serve BUILD_DIR` with
// TOVRIN_DEV_PEER=chromium as the server command, so the script starts the
// stand-in browser with headless Chromium on the development endpoint, and
// the official MCP SDK client drives a real page of the local test site.
// The command runs through tests/support/private_tmp.sh: the endpoint's
// fixed folder is then this test's own, never a stand-in someone else runs
// on this machine, and the stand-in ends with the server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { BUILD, callOk, e2eWorld, requireBinaries } from './harness.mjs';

requireBinaries('build', 'site');
const ROOT = fileURLToPath(new URL('../..', import.meta.url)).replace(/\/$/, '');

let base;
let client;
let stderr = '';

e2eWorld('serve', async (world) => {
  base = await world.startSite();
  client = await world.connect({
    command: `${ROOT}/tests/support/private_tmp.sh`,
    args: [ROOT, BUILD, '--', `${ROOT}/scripts/serve`, BUILD],
    env: { TOVRIN_DEV_PEER: 'chromium' },
    clientName: 'tovrin-e2e-serve',
    onStderr: (chunk) => { stderr += chunk; },
  });
});

const ok = (name, args) => callOk(client, name, args);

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
