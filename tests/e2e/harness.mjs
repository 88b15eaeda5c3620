// What every end-to-end test starts and stops: a temporary directory, the
// stand-in browser (its model, a fixture, or headless Chromium), the local
// test site, the server behind an SDK client or as a raw process. A world
// made by `e2eWorld` starts before the file's tests (or before each) and is
// torn down after them, even when a start or a test failed; whatever is
// still running when Node exits is killed then.
import { after, afterEach, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

// The binaries CTest names in the environment.
export const SERVER = process.env.TOVRIN_STDIO_BINARY;
export const DEV_PEER = process.env.TOVRIN_DEV_PEER_BINARY;
export const SITE = process.env.TOVRIN_TEST_SITE_BINARY;
export const BUILD = process.env.TOVRIN_BUILD_DIR;

const VARIABLES = {
  server: ['TOVRIN_STDIO_BINARY', SERVER],
  peer: ['TOVRIN_DEV_PEER_BINARY', DEV_PEER],
  site: ['TOVRIN_TEST_SITE_BINARY', SITE],
  build: ['TOVRIN_BUILD_DIR', BUILD],
};

// A tool call that must succeed: its result, or the test fails with the
// tool's text. `timeout` is the SDK's wait for the answer, in milliseconds.
export async function callOk(client, name, args, { timeout } = {}) {
  const result = await client.callTool({ name, arguments: args }, undefined, timeout ? { timeout } : undefined);
  assert.equal(result.isError, false, `${name} ${JSON.stringify(args)}: ${result.content[0]?.text}`);
  return result;
}

// The value a run script returns; a failed run fails the test with its
// envelope. `timeout` is the script's own limit; the SDK waits half a minute
// longer for the answer.
export async function runValue(client, code, { timeout = 60000 } = {}) {
  const { structuredContent: envelope } = await callOk(client, 'run', { timeout, code }, { timeout: timeout + 30000 });
  assert.equal(envelope.ok, true, JSON.stringify(envelope));
  return envelope.value;
}

// Fails at once when a variable the test needs is missing.
export function requireBinaries(...names) {
  const missing = names.map((name) => VARIABLES[name]).filter(([, value]) => !value).map(([variable]) => variable);
  assert.equal(missing.length, 0, `${missing.join(', ')} must name the binaries`);
}

// The SDK stops waiting for an answer after a minute unless a call says
// otherwise; a loaded machine can take longer over a call (a full page
// captured in strips), and only a test's own bound, or ctest's, should end
// the wait for an answer on its way. A call that sets a time-out keeps it.
const PATIENT_MS = 300000;

function patient(client) {
  const request = client.request.bind(client);
  client.request = (message, schema, options) => request(message, schema, { timeout: PATIENT_MS, ...options });
}

// Each SDK client's transport, for a test that kills its server.
const transports = new WeakMap();

// Children not yet told to stop; killed outright if Node exits first.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

function track(child) {
  running.add(child);
  child.on('exit', () => running.delete(child));
  return child;
}

function stop(child, signal) {
  running.delete(child);
  if (child.exitCode === null && child.signalCode === null) child.kill(signal);
}

// Waits for "ready\n" on the stand-in's descriptor 3.
async function awaitReady(peer, message) {
  let ready = '';
  for await (const chunk of peer.stdio[3]) {
    ready += chunk;
    if (ready.includes('ready\n')) break;
  }
  assert.equal(ready, 'ready\n', message);
}

export class World {
  // `name` names the temporary directory and the SDK clients.
  constructor(name) {
    this.name = name;
    this.dir = undefined;
    this.socket = undefined;  // the first stand-in's
    this.peer = undefined;    // the first stand-in
    this.base = undefined;    // the test site's "http://127.0.0.1:PORT"
    this.client = undefined;  // the first SDK client
    this.site = undefined;
    this.stops = [];
  }

  // The world's temporary directory, made on first use.
  tempDir() {
    if (!this.dir) this.dir = mkdtempSync(join(tmpdir(), `tovrin-e2e-${this.name}-`));
    return this.dir;
  }

  // The test site; ending its standard input stops it.
  async startSite() {
    requireBinaries('site');
    const site = track(spawn(SITE, [], { stdio: ['pipe', 'pipe', 'inherit'] }));
    this.site = site;
    this.stops.push(() => { running.delete(site); site.stdin.end(); });
    let base = '';
    for await (const line of createInterface({ input: site.stdout })) {
      base = line.trim();
      break;
    }
    assert.match(base, /^http:\/\/127\.0\.0\.1:\d+$/);
    this.base = base;
    return base;
  }

  // A stand-in listening on `name`.sock of the temporary directory, once it
  // reports ready: headless Chromium with `chromium`, else its model with
  // `fixture` (a file path, or an object written to `name`.json). A missing
  // Chromium fails here with the stand-in's message. Resolves to its socket
  // and process.
  async startPeer({ name = 'browser', chromium = false, fixture, args = [] } = {}) {
    requireBinaries('peer');
    const socket = join(this.tempDir(), `${name}.sock`);
    const all = ['--socket', socket, '--ready-fd', '3'];
    if (typeof fixture === 'string') {
      all.push('--fixture', fixture);
    } else if (fixture) {
      const file = join(this.dir, `${name}.json`);
      writeFileSync(file, JSON.stringify(fixture));
      all.push('--fixture', file);
    }
    if (chromium) all.push('--chromium');
    all.push(...args);
    const peer = track(spawn(DEV_PEER, all, { stdio: ['ignore', 'ignore', 'inherit', 'pipe'] }));
    // Chromium mode stops its browser on SIGTERM.
    this.stops.push(() => stop(peer, chromium ? 'SIGTERM' : 'SIGKILL'));
    await awaitReady(peer, chromium ? 'the stand-in did not start Chromium (see its message above)' : undefined);
    if (!this.peer) {
      this.peer = peer;
      this.socket = socket;
    }
    return { socket, peer };
  }

  // An SDK client of a server (by default the server binary on the first
  // stand-in's socket). `env` adds to the SDK's default environment of the
  // server; `seen`, when given, collects every message the server sent;
  // `onNotification` receives the notifications no handler takes.
  async connect({ socket = this.socket, args = ['--browser-socket', socket], command = SERVER, env,
    clientName = `tovrin-e2e-${this.name}`, seen, onNotification, stderr = 'pipe', onStderr } = {}) {
    if (command === SERVER) requireBinaries('server');
    const transport = new StdioClientTransport({ command, args, stderr, ...(env ? { env } : {}) });
    if (seen) {
      const start = transport.start.bind(transport);
      transport.start = async () => {
        const deliver = transport.onmessage;
        transport.onmessage = (message, extra) => {
          seen.push(message);
          deliver?.(message, extra);
        };
        return start();
      };
    }
    if (onStderr) transport.stderr.on('data', onStderr);
    const client = new Client({ name: clientName, version: '1.0.0' });
    patient(client);
    if (onNotification) client.fallbackNotificationHandler = async (notification) => onNotification(notification);
    this.stops.push(() => client.close());
    transports.set(client, transport);
    await client.connect(transport);
    if (!this.client) this.client = client;
    return client;
  }

  // The server process behind an SDK client of this world.
  serverProcess(client) {
    return transports.get(client)?._process;
  }

  // The server as a raw process with piped standard streams.
  spawnServer(args = ['--browser-socket', this.socket]) {
    requireBinaries('server');
    const child = track(spawn(SERVER, args, { stdio: ['pipe', 'pipe', 'pipe'] }));
    this.stops.push(() => stop(child, 'SIGKILL'));
    return child;
  }

  // Closes the clients, stops the processes (latest first) and removes the
  // temporary directory; every step runs even when one before it failed.
  async close() {
    const failures = [];
    for (const step of this.stops.splice(0).reverse()) {
      try {
        await step();
      } catch (error) {
        failures.push(error);
      }
    }
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
    this.dir = this.socket = this.peer = this.base = this.client = this.site = undefined;
    if (failures.length > 0) throw failures[0];
  }
}

// A world set up by `setup(world)` before the file's tests and torn down
// after them; with `each`, a fresh one around every test. The root's hook
// may start while the module is still being evaluated: the setup waits for
// that to end, so it can use what the module declares after this call.
export function e2eWorld(name, setup, { each = false } = {}) {
  const world = new World(name);
  (each ? beforeEach : before)(async () => {
    await null;
    await setup(world);
  });
  (each ? afterEach : after)(() => world.close());
  return world;
}
