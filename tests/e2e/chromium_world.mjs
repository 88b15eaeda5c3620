// What the end-to-end tests on real pages start: the local test site as a
// process of its own, and the stand-in browser in its Chromium mode.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

// The test site; resolves to the process and its base URL
// ("http://127.0.0.1:PORT"). Ending its standard input stops it.
export async function startSite(binary) {
  const site = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let base = '';
  for await (const line of createInterface({ input: site.stdout })) {
    base = line.trim();
    break;
  }
  assert.match(base, /^http:\/\/127\.0\.0\.1:\d+$/);
  return { site, base };
}

// The stand-in on `socket` with headless Chromium, once it reports ready.
// A missing Chromium fails here with the stand-in's message.
export async function startChromiumStandIn(binary, socket) {
  const peer = spawn(binary, ['--socket', socket, '--ready-fd', '3', '--chromium'],
    { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] });
  let ready = '';
  for await (const chunk of peer.stdio[3]) {
    ready += chunk;
    if (ready.includes('ready\n')) break;
  }
  assert.equal(ready, 'ready\n', 'the stand-in did not start Chromium (see its message above)');
  return peer;
}
