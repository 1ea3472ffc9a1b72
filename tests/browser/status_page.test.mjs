// The caster's pages in a real browser: a running CorvaneNtripCaster with one source uploading a
// recorded station epoch and one client reading it; the browser opens the login page, types the
// user and the password, presses Query and must land on the status page that lists the source
// and the client, with no script error on the way. Screenshots of both pages are written to
// CORVANE_SHOT_DIR.
//
// Environment (set by ctest): CORVANE_CASTER (the program), CORVANE_DATA_DIR (recorded streams),
// CORVANE_SHOT_DIR (where the screenshots go), CORVANE_CHROMIUM (default /usr/bin/chromium).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const caster = process.env.CORVANE_CASTER;
const dataDir = process.env.CORVANE_DATA_DIR;
const shotDir = process.env.CORVANE_SHOT_DIR || os.tmpdir();
const chromiumPath = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';
const stepMs = 20000;

// Resolves with fn's result, or rejects after ms.
function within(ms, what, promise) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

function readTextOr(file, otherwise = '') {
  try {
    return readFileSync(file, 'latin1');
  } catch {
    return otherwise;
  }
}

// A loopback connection that collects what arrives.
function connect(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.received = Buffer.alloc(0);
    sock.on('data', (d) => { sock.received = Buffer.concat([sock.received, d]); });
    sock.once('connect', () => resolve(sock));
    sock.once('error', reject);
  });
}

async function waitFor(pred, what, ms = stepMs) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await pred()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out: ${what}`);
}

let dir, port, proc, logSink, source, client, browser, keepAlive;
// Epochs the source has sent so far. It sends one every few seconds for as long as the test runs:
// the caster removes a source silent for 10 s, and a busy machine can take longer than that to
// start the browser and walk through the login.
let epochsSent = 0;
const sourceRequest = 'SOURCE alice@ALICEKEY /MP1\r\nSource-Agent: NTRIP browser-test\r\n\r\n';
const epoch = readFileSync(path.join(dataDir || '.', 'uscl00chl0_all_types_1epoch.rtcm3'));

before(async () => {
  assert.ok(caster, 'CORVANE_CASTER is not set');
  dir = mkdtempSync(path.join(os.tmpdir(), 'corvane-browser-'));
  writeFileSync(path.join(dir, 'lic.dat'), '00001 alice ALICEKEY x 0 0 0 a\r\n');
  // The caster's log collector: accepts and discards.
  logSink = net.createServer((s) => { s.on('data', () => {}); s.on('error', () => {}); });
  await new Promise((r) => logSink.listen(0, '127.0.0.1', r));
  writeFileSync(path.join(dir, 'mlog.conf'), `server=127.0.0.1\nport=${logSink.address().port}\n`);

  // The kernel chooses the port; the caster names it in its home once it listens.
  proc = spawn(caster, ['--home', dir, '--port', '0'], { cwd: dir, stdio: 'ignore' });
  await waitFor(async () => {
    assert.equal(proc.exitCode, null, 'the caster exited');
    if (!port) port = Number((/^ntrip=(\d+)$/m.exec(readTextOr(path.join(dir, 'ports'))) || [])[1] || 0);
    if (!port) return false;
    try {
      (await connect(port)).destroy();
      return true;
    } catch {
      return false;
    }
  }, 'the caster accepts');

  source = await connect(port);
  source.write(sourceRequest);
  await waitFor(() => source.received.toString('latin1') === 'ICY 200 OK\r\n', 'the source is admitted');
  client = await connect(port);
  const basic = Buffer.from('alice:ALICEKEY').toString('base64');
  client.write(`GET /MP1 HTTP/1.0\r\nUser-Agent: NTRIP browser-test\r\nAuthorization: Basic ${basic}\r\n\r\n`);
  await waitFor(() => client.received.length >= 12, 'the client is admitted');
  assert.equal(client.received.toString('latin1'), 'ICY 200 OK\r\n');
  source.write(epoch);
  epochsSent = 1;
  await waitFor(() => client.received.length >= 12 + epoch.length, 'the client receives the epoch');
  assert.ok(client.received.subarray(12).equals(epoch), 'the client got the epoch byte for byte');
  keepAlive = setInterval(() => {
    source.write(epoch);
    epochsSent++;
  }, 3000);

  const profile = mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
  // launchPersistentContext takes the fresh profile directory as --user-data-dir.
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 800 },
    timeout: 60000,
  });
  browser.profile = profile;
});

after(async () => {
  if (browser) {
    await browser.close();
    rmSync(browser.profile, { recursive: true, force: true });
  }
  clearInterval(keepAlive);
  source?.destroy();
  client?.destroy();
  if (proc && proc.exitCode === null) {
    const exited = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGTERM');
    await within(stepMs, 'the caster stops', exited).catch(() => proc.kill('SIGKILL'));
  }
  logSink?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('login page leads to the status page of the running caster', async () => {
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  // The login page, the answer to every path that names no page, comes with the status
  // "400 Bad Request" (the browser's own request for /favicon.ico gets it too); the browser
  // reports that status on its console. Every other console error is a fault.
  const origin = `http://127.0.0.1:${port}`;
  const loginStatus = 'Failed to load resource: the server responded with a status of 400 (Bad Request)';
  const loginUrls = [`${origin}/`, `${origin}/favicon.ico`];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (m.text() === loginStatus && loginUrls.includes(m.location().url)) return;
    problems.push(`console: ${m.text()} ${JSON.stringify(m.location())}`);
  });
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss(); });
  mkdirSync(shotDir, { recursive: true });

  const login = await page.goto(`${origin}/`, { timeout: stepMs });
  assert.equal(login.status(), 400);
  assert.equal(await page.title(), 'Ntrip Status');
  // The logo is an image the browser could decode.
  await page.waitForFunction(() => document.images.length === 1 && document.images[0].complete, null,
    { timeout: stepMs });
  assert.ok(await page.evaluate(() => document.images[0].naturalWidth) > 0, 'the logo is shown');
  await page.fill('#user', 'alice');
  await page.fill('#pass', 'ALICEKEY');
  assert.equal(await page.getAttribute('#pass', 'type'), 'password');
  await page.screenshot({ path: path.join(shotDir, 'browser-login.png'), fullPage: true });

  await Promise.all([
    page.waitForURL('**/Ntrip.html?usr=alice&pwd=ALICEKEY', { timeout: stepMs }),
    page.click('text=Query'),
  ]);
  await page.waitForLoadState('load', { timeout: stepMs });

  // Bytes received in KB: the request and the epochs; the client was sent the reply and the
  // epochs. Both as the page must show them once it has caught up with epochsSent.
  const receivedKb = () => ((sourceRequest.length + epochsSent * epoch.length) / 1024).toFixed(3);
  const sentKb = () => ((12 + epochsSent * epoch.length) / 1024).toFixed(3);
  const tableRows = () => page.$$eval('table[border] tr', (trs) =>
    trs.map((tr) => [...tr.cells].map((td) => td.textContent.trim())));
  // The counters follow the fan-out (statistics after the block, bytes sent at the send's
  // completion): the page is reloaded until it has caught up.
  let rows = await tableRows();
  let wantReceived = receivedKb(), wantSent = sentKb();
  for (let i = 0; i < 100; i++) {
    const s = rows.find((r) => r[0] === 'Server');
    const c = rows.find((r) => r[0] === 'Client');
    if (s && s[4] === wantReceived && s[5] === 'RTCM3' && c && c[4] === wantSent) break;
    await new Promise((r) => setTimeout(r, 100));
    wantReceived = receivedKb();
    wantSent = sentKb();
    await page.reload({ timeout: stepMs });
    rows = await tableRows();
  }
  const serverRow = rows.find((r) => r[0] === 'Server');
  const clientRow = rows.find((r) => r[0] === 'Client');
  assert.ok(serverRow, `a source row: ${JSON.stringify(rows)}`);
  assert.deepEqual([serverRow[1], serverRow[2], serverRow[4], serverRow[5]], ['127.0.0.1', 'MP1', wantReceived, 'RTCM3']);
  assert.match(serverRow[6], /^-33\.4498\d{3}\/-70\.6813\d{3}\/570\.7\d{3}$/);
  assert.ok(clientRow, `a client row: ${JSON.stringify(rows)}`);
  assert.deepEqual([clientRow[1], clientRow[2]], ['127.0.0.1', 'MP1']);
  assert.equal(clientRow[4], wantSent);
  // The statistics row of the mountpoint and its hourly grid.
  assert.ok(rows.some((r) => r[0] === 'MP1' && r.length === 6), `a statistics row: ${JSON.stringify(rows)}`);
  assert.match(await page.textContent('caption'), /^MP1 Hourly online rate from /);
  // The user and password were kept in cookies for the next visit.
  const cookies = Object.fromEntries((await browser.cookies(origin)).map((c) => [c.name.trim(), c.value]));
  assert.equal(cookies.user, 'alice');
  assert.equal(cookies.pass, 'ALICEKEY');
  await page.screenshot({ path: path.join(shotDir, 'browser-status.png'), fullPage: true });

  // Back on the login page, the fields are filled from the cookies.
  await page.goto(`${origin}/`, { timeout: stepMs });
  assert.equal(await page.inputValue('#user'), 'alice');
  assert.equal(await page.inputValue('#pass'), 'ALICEKEY');

  assert.deepEqual(problems, [], problems.join('\n'));
  await page.close();
});
