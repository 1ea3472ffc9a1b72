// The console's live charts in a real browser: while a source uploads, the selected
// mountpoint's charts appear and move, and its tree item carries a green health mark.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { chromium } from "playwright-core";
import * as h from "./harness.mjs";

let home, caster, browser, page, source, client;

before(async () => {
  assert.ok(h.CASTER && fs.existsSync(h.CASTER), "CORVANE_CASTER must name the caster program");
  home = h.makeHome();
  caster = await h.startCaster(home);
  browser = await h.launchBrowser(chromium);
  page = browser.context.pages()[0] || (await browser.context.newPage());
});

after(async () => {
  source?.stop();
  client?.stop();
  await browser?.close();
  if (caster) {
    const code = await h.stopCaster(caster);
    assert.equal(code, 0, "the caster stops cleanly on SIGTERM:\n" + caster.stderr());
  }
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// What the page drew on a chart: samples, newest value and the pixels.
const chart = (id) => page.$eval(id, (c) => ({
  samples: Number(c.dataset.samples || 0),
  last: c.dataset.last === "" || c.dataset.last === undefined ? null : Number(c.dataset.last),
  pixels: c.toDataURL(),
  shown: c.getBoundingClientRect().width > 0,
}));

test("the selected mountpoint's charts appear and move while its source uploads", async () => {
  await page.goto(caster.consoleUrl + "/");
  await page.fill("#password", h.PASSWORD);
  await page.click("#loginButton");
  await page.waitForSelector("#dlg102");

  source = await h.startSource(caster.port, "LIVE1");
  client = await h.startClient(caster.port, "LIVE1");
  const rootLabel = `LIVE1@${h.ACCOUNT.key}(${h.ACCOUNT.user})`;
  await until(async () => (await page.$$eval("#tree li.mount > span", (els) => els.map((e) => e.textContent)))
    .includes(rootLabel), 10000, "the source in the tree");
  await page.click("#tree li.mount > span");

  const first = await until(async () => {
    const c = await chart("#chartBytes");
    return c.shown && c.samples >= 2 && c.last > 0 ? c : null;
  }, 20000, "the bytes chart with samples");
  assert.equal(await page.textContent("#liveMount"), `LIVE1@${h.ACCOUNT.key}`);
  const rovers = await until(async () => {
    const c = await chart("#chartRovers");
    return c.last === 1 ? c : null;
  }, 20000, "one rover on the rovers chart");
  assert.ok(rovers.samples >= 1);

  // The data moves: more samples, other pixels.
  const later = await until(async () => {
    const c = await chart("#chartBytes");
    return c.samples >= first.samples + 2 && c.pixels !== first.pixels ? c : null;
  }, 30000, "the chart to move");
  assert.ok(later.last > 0);

  // The health mark of an uploading source: green, with its age and error rate as title.
  const mark = await until(async () => page.$eval("#tree li.mount .health",
    (d) => ({ cls: d.className, title: d.title })).catch(() => null), 10000, "the health mark");
  assert.equal(mark.cls, "health green");
  assert.match(mark.title, /^Last block \d+\.\d s ago, \d+\.\d % frame errors in the last minute$/);

  const shot = h.screenshotPath("charts-live");
  await page.locator("#liveGroup").screenshot({ path: shot });
  await page.screenshot({ path: h.screenshotPath("charts-console") });
  console.log("chart screenshot: " + shot);
});
