// End-to-end: the real server binary, driven by the official MCP SDK client,
// against the stand-in browser over a real Unix socket.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import Ajv2020 from 'ajv/dist/2020.js';

const SERVER = process.env.TOVRIN_STDIO_BINARY;
const DEV_PEER = process.env.TOVRIN_DEV_PEER_BINARY;
assert.ok(SERVER && DEV_PEER, 'TOVRIN_STDIO_BINARY and TOVRIN_DEV_PEER_BINARY must name the binaries');

let dir;
let peer;
let socket;

// Starts the stand-in browser and waits until it listens.
async function startPeer(socketPath) {
  const child = spawn(DEV_PEER, ['--socket', socketPath, '--ready-fd', '3'], {
    stdio: ['ignore', 'ignore', 'inherit', 'pipe'],
  });
  let ready = '';
  for await (const chunk of child.stdio[3]) {
    ready += chunk;
    if (ready.includes('ready\n')) break;
  }
  assert.equal(ready, 'ready\n');
  return child;
}

// A connected SDK client; `seen` collects every message the server sent.
async function connect(args) {
  const transport = new StdioClientTransport({ command: SERVER, args, stderr: 'pipe' });
  const seen = [];
  const start = transport.start.bind(transport);
  transport.start = async () => {
    const deliver = transport.onmessage;
    transport.onmessage = (message, extra) => {
      seen.push(message);
      deliver?.(message, extra);
    };
    return start();
  };
  const client = new Client({ name: 'tovrin-e2e', version: '1.0.0' });
  await client.connect(transport);
  return { client, seen };
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'tovrin-e2e-'));
  socket = join(dir, 'browser.sock');
  peer = await startPeer(socket);
});

after(() => {
  peer?.kill('SIGKILL');
  if (dir) rmSync(dir, { recursive: true, force: true });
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

test('tools/list: 18 tools whose schemas are valid draft 2020-12', async () => {
  const { client } = await connect(['--browser-socket', socket]);
  try {
    // listTools checks the answer against the SDK's own schema of a tool list.
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ['tabs', 'tab_groups', 'history', 'navigate', 'snapshot', 'diff', 'act', 'download', 'upload', 'read',
        'grep', 'screenshot', 'pdf', 'wait', 'windows', 'evaluate', 'run', 'name_session'],
    );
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

test('a browser that is not there gives the fixed failure text', async () => {
  const { client } = await connect(['--browser-socket', join(dir, 'nobody-listens.sock')]);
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
  const child = spawn(SERVER, ['--browser-socket', socket], { stdio: ['pipe', 'pipe', 'pipe'] });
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
