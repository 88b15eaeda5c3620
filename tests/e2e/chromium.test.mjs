// End-to-end on real pages: the stand-in browser backed by headless Chromium
// and the local test site, driven through the official MCP SDK client. A
// missing Chromium fails here with the stand-in's message; it is never
// skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync, statSync } from 'node:fs';
import { dirname } from 'node:path';
import { inflateSync } from 'node:zlib';
import { callOk, e2eWorld } from './harness.mjs';

let base;
let client;

e2eWorld('chromium', async (world) => {
  base = await world.startSite();
  await world.startPeer({ chromium: true });
  client = await world.connect();
});

const ok = (name, args) => callOk(client, name, args);

function refOf(text, pattern) {
  const line = text.split('\n').find((l) => pattern.test(l));
  assert.ok(line, `no line matches ${pattern} in:\n${text}`);
  return line.match(/\[ref=(e\d+)\]/)[1];
}

// The forms the site has received, once there are `count` of them (the
// submission lands after the click's answer).
async function posts(count) {
  for (let i = 0; i < 200; i++) {
    const got = await (await fetch(`${base}/posts.json`)).json();
    if (got.length >= count) return got;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`the site did not receive ${count} form(s)`);
}

test('a real form: navigate, snapshot, fill, submit, and the site sees the values', async () => {
  const listed = await ok('tabs', { action: 'list' });
  assert.ok(listed.structuredContent.pages.length >= 1, 'Chromium shows a page target');
  const { structuredContent: opened } = await ok('tabs', { action: 'new', url: 'about:blank' });
  const page = opened.page;

  const moved = await ok('navigate', { page, url: `${base}/form.html` });
  assert.equal(moved.structuredContent.url, `${base}/form.html`);

  const snapshot = await ok('snapshot', { page });
  const text = snapshot.content[0].text;
  assert.equal(snapshot.structuredContent.title, 'Sign up');
  assert.match(text, /heading "Sign up"/);
  const name = refOf(text, /textbox "Name"/);
  const email = refOf(text, /textbox "Email"/);
  const send = refOf(text, /button "Send"/);

  const filled = await ok('act', {
    page, kind: 'fill', fields: [{ ref: name, value: 'Ada' }, { ref: email, value: 'ada@example.com' }],
  });
  assert.equal(filled.structuredContent.fieldsCompleted, 2);
  const found = await ok('grep', { page, pattern: 'ada@example', over: 'ax' });
  assert.match(found.content[0].text, new RegExp(`textbox "Email" \\[ref=${email}\\].*ada@example\\.com`));

  await ok('act', { page, kind: 'click', ref: send });
  const [form] = await posts(1);
  assert.equal(form.name, 'Ada');
  assert.equal(form.email, 'ada@example.com');

  const back = await ok('navigate', { page, action: 'back' });
  assert.equal(back.structuredContent.url, `${base}/form.html`);
  const waited = await ok('wait', { page, for: 'text', value: 'Newsletter', timeout: 10000 });
  assert.equal(waited.structuredContent.matched, true);
  const read = await ok('read', { page, format: 'text' });
  assert.match(read.content[0].text, /Sign up/);
});

test('a real page: a script describes it, a plain screenshot at the viewport size, and a pdf', async () => {
  const { structuredContent: opened } = await ok('tabs', { action: 'new', url: 'about:blank' });
  const page = opened.page;
  await ok('navigate', { page, url: `${base}/form.html` });

  // A script describes the page (with the browser's target id) and reads
  // its title and viewport with raw CDP.
  const described = await ok('run', { code: `
    const info = await browser.pages.getInfo(${page});
    const read = async (expression) => (await browser.cdpJsonForPage(${page}, 'Runtime.evaluate',
      JSON.stringify({ expression, returnByValue: true }))).result.value;
    const title = await read('document.title');
    const size = await read('[Math.round(innerWidth * devicePixelRatio), Math.round(innerHeight * devicePixelRatio)]');
    return { info, title, size };` });
  assert.equal(described.structuredContent.ok, true, JSON.stringify(described.structuredContent));
  const { info, title, size: [width, height] } = described.structuredContent.value;
  assert.equal(info.pageId, page);
  assert.match(info.targetId, /^[0-9A-F]{32}$/);
  assert.equal(title, 'Sign up');

  const shot = await ok('screenshot', { page, format: 'png' });
  const image = shot.content.find((c) => c.type === 'image');
  assert.ok(image, 'the screenshot has an image item');
  assert.equal(image.mimeType, 'image/png');
  const png = Buffer.from(image.data, 'base64');
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.equal(png.subarray(12, 16).toString('latin1'), 'IHDR');
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [width, height]);

  // The evaluate tool: an expression, and statements that await and return.
  const evaluatedTitle = await ok('evaluate', { page, code: 'document.title' });
  assert.match(evaluatedTitle.content[0].text, /Sign up/);
  const evaluatedSum = await ok('evaluate', { page, code: 'const n = await Promise.resolve(40); return n + 2;' });
  assert.equal(evaluatedSum.content[0].text, '42');

  const printed = await ok('pdf', { page: String(page) });
  const { path, bytes } = printed.structuredContent;
  const pdf = readFileSync(path);
  rmSync(path, { force: true });
  assert.equal(pdf.length, bytes);
  assert.equal(pdf.subarray(0, 5).toString('latin1'), '%PDF-');
  assert.match(pdf.subarray(-16).toString('latin1'), /%%EOF\s*$/);
});

test('raw CDP from a script: the real network events of a navigation, drained from the scope', async () => {
  const { structuredContent: opened } = await ok('tabs', { action: 'new', url: 'about:blank' });
  const page = opened.page;
  const target = `${base}/links.html`;
  const drained = await ok('run', { timeout: 60000, code: `
    await browser.cdp('TovrinMcp.configureEvents',
      { methods: ['Network.requestWillBeSent', 'Network.responseReceived'] });
    await browser.cdpJsonForPage(${page}, 'Network.enable', '{}');
    await browser.cdpJsonForPage(${page}, 'Page.navigate', JSON.stringify({ url: ${JSON.stringify(target)} }));
    // Chromium's events may still be on their way when the navigation answers.
    let sent = null;
    let received = null;
    for (let i = 0; i < 200 && !(sent && received); i++) {
      const batch = await browser.cdp('TovrinMcp.drainEvents', { max: 1000 });
      for (const event of batch.events) {
        if (event.method === 'Network.requestWillBeSent' && event.params.request.url === ${JSON.stringify(target)}) sent = event;
        if (event.method === 'Network.responseReceived' && event.params.response.url === ${JSON.stringify(target)}) received = event;
      }
      if (!(sent && received)) await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return { sent, received };` });
  assert.equal(drained.structuredContent.ok, true, JSON.stringify(drained.structuredContent));
  const { sent, received } = drained.structuredContent.value;
  assert.ok(sent, 'Network.requestWillBeSent of the navigation was drained');
  assert.ok(received, 'Network.responseReceived of the navigation was drained');
  assert.equal(received.params.response.status, 200);
  assert.equal(sent.params.requestId, received.params.requestId);
  await ok('tabs', { action: 'close', page });
});

// An 8-bit RGB or RGBA PNG that is not interlaced, as the browser and the
// server write them, read back to RGBA pixels.
function decodePng(png) {
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let at = 8;
  let header;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.subarray(at + 4, at + 8).toString('latin1');
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colour: body[9], interlace: body[12] };
    if (type === 'IDAT') data.push(body);
    at += 12 + length;
  }
  assert.equal(header.depth, 8);
  assert.equal(header.interlace, 0);
  assert.ok(header.colour === 2 || header.colour === 6, `colour type ${header.colour}`);
  const channels = header.colour === 6 ? 4 : 3;
  const stride = header.width * channels;
  const raw = inflateSync(Buffer.concat(data));
  assert.equal(raw.length, (stride + 1) * header.height);
  const rows = Buffer.alloc(stride * header.height);
  for (let y = 0; y < header.height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const value = raw[y * (stride + 1) + 1 + x];
      const left = x >= channels ? rows[y * stride + x - channels] : 0;
      const up = y > 0 ? rows[(y - 1) * stride + x] : 0;
      const corner = x >= channels && y > 0 ? rows[(y - 1) * stride + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - corner;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - corner)];
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
      }
      rows[y * stride + x] = (value + predicted) & 0xff;
    }
  }
  const pixel = (x, y) => {
    const start = y * stride + x * channels;
    return [...rows.subarray(start, start + 3), channels === 4 ? rows[start + 3] : 255];
  };
  return { width: header.width, height: header.height, pixel };
}

function imageOf(result) {
  const image = result.content.find((c) => c.type === 'image');
  assert.ok(image, 'the screenshot has an image item');
  assert.equal(image.mimeType, 'image/png');
  const png = Buffer.from(image.data, 'base64');
  assert.equal(result.structuredContent.encodedLength, png.length);
  return decodePng(png);
}

test('advanced screenshots: an element, a scaled clip, a full page in strips, and a saved file', async () => {
  const { structuredContent: opened } = await ok('tabs', { action: 'new', url: 'about:blank' });
  const page = opened.page;
  await ok('navigate', { page, url: `${base}/box.html` });

  const element = await ok('screenshot', { page, selector: '#box' });
  const box = imageOf(element);
  assert.deepEqual([box.width, box.height], [120, 80]);
  assert.deepEqual(box.pixel(60, 40), [255, 0, 0, 255]);
  assert.deepEqual(element.structuredContent, {
    page, format: 'png', generation: element.structuredContent.generation, sourceWidth: 120, sourceHeight: 80,
    outputWidth: 120, outputHeight: 80, encodedLength: element.structuredContent.encodedLength, fullPage: false,
    annotate: false, scale: 1,
  });

  // From 10 px left of and above the box, twice as large.
  const clip = await ok('screenshot', { page, clip: { x: 20, y: 40, width: 50, height: 30 }, scale: 2 });
  const clipped = imageOf(clip);
  assert.deepEqual([clipped.width, clipped.height], [100, 60]);
  assert.deepEqual([clip.structuredContent.outputWidth, clip.structuredContent.outputHeight], [100, 60]);
  assert.deepEqual([clip.structuredContent.sourceWidth, clip.structuredContent.sourceHeight], [50, 30]);
  assert.equal(clip.structuredContent.scale, 2);
  assert.deepEqual(clipped.pixel(2, 2), [255, 255, 255, 255]);
  assert.deepEqual(clipped.pixel(60, 40), [255, 0, 0, 255]);

  // 3000 × 3000 CSS pixels at scale 1: lowered to fit 2^23 output pixels,
  // taken as strips of 120 image rows and stitched in order, 2896 rows in all.
  await ok('navigate', { page, url: `${base}/large.html` });
  const full = await ok('screenshot', { page, fullPage: true, scale: 1 });
  const large = imageOf(full);
  const shape = full.structuredContent;
  assert.equal(shape.fullPage, true);
  assert.equal(shape.scale, 0.965);
  assert.deepEqual([shape.sourceWidth, shape.sourceHeight], [3000, 3000]);
  assert.deepEqual([shape.outputWidth, shape.outputHeight], [large.width, large.height]);
  assert.ok(Math.abs(large.width - 2896) <= 1, `width ${large.width}`);
  assert.equal(large.height, 2896);
  assert.ok(large.width * large.height <= 8388608);
  assert.deepEqual(large.pixel(10, 10), [0, 0, 255, 255]);
  assert.deepEqual(large.pixel(10, large.height - 10), [0, 255, 0, 255]);

  // Saved: a private file in a private folder, and no image in the answer.
  await ok('navigate', { page, url: `${base}/box.html` });
  const saved = await ok('screenshot', { page, selector: '#box', saveTo: 'e2e-box.png' });
  const { path } = saved.structuredContent;
  try {
    assert.match(path, /\/e2e-box\.png$/);
    assert.deepEqual(saved.content, [{ type: 'text', text: `saved 120x80 png to ${path}` }]);
    assert.equal(saved.structuredContent.outputWidth, 120);
    assert.equal(statSync(path).mode & 0o7777, 0o600);
    assert.equal(statSync(dirname(path)).mode & 0o7777, 0o700);
    const file = decodePng(readFileSync(path));
    assert.deepEqual([file.width, file.height], [120, 80]);
    assert.deepEqual(file.pixel(0, 0), [255, 0, 0, 255]);
  } finally {
    rmSync(path, { force: true });
  }
  await ok('tabs', { action: 'close', page });
});
