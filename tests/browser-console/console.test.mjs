// The operator console in a real browser: login, the live tree, Connect Info of a selected
// source, message boxes, the log console, F2, Stop, and requests without session or header.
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

// Polls fn until it returns a truthy value or the bound runs out.
async function until(fn, ms = 5000, what = "condition") {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const treeTexts = () => page.$$eval("#tree li > span", (els) => els.map((e) => e.textContent));
const msgText = async () => ((await page.isVisible("#msgBox")) ? page.textContent("#msgText") : null);

test("a wrong password is refused and nothing of the console is served without login", async () => {
  await page.goto(caster.consoleUrl + "/");
  assert.match(page.url(), /\/login$/);
  await page.fill("#password", "not-the-password");
  await page.click("#loginButton");
  await until(async () => (await page.textContent("#loginError")) === "Wrong password.", 5000, "the refusal");
  await page.screenshot({ path: h.screenshotPath("01-login-refused") });
  assert.equal((await fetch(caster.consoleUrl + "/api/state")).status, 401);
  assert.equal((await fetch(caster.consoleUrl + "/console.js")).status, 401);
  assert.equal((await fetch(caster.consoleUrl + "/help")).status, 401);
});

test("the right password logs in and the tree shows a source and its client within a second", async () => {
  // The failed attempt above slows this address down for a second.
  await new Promise((r) => setTimeout(r, 1200));
  await page.fill("#password", h.PASSWORD);
  await page.click("#loginButton");
  await page.waitForSelector("#dlg102");
  assert.equal(await page.textContent("#title"), "Corvane Ntrip Caster");
  const session = (await browser.context.cookies()).find((c) => c.name === "corvane_console");
  assert.ok(session && session.httpOnly && session.sameSite === "Strict");

  source = await h.startSource(caster.port, "MP1");
  const connected = Date.now();
  const rootLabel = `MP1@${h.ACCOUNT.key}(${h.ACCOUNT.user})`;
  await until(async () => (await treeTexts()).includes(rootLabel), 3000, "the source in the tree");
  assert.ok(Date.now() - connected < 1000, "the source appears within a second");
  client = await h.startClient(caster.port, "MP1");
  await until(async () => (await treeTexts()).includes(client.label), 3000, "the client in the tree");
  const users = await page.$$eval("#loginUser tbody tr", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
  assert.deepEqual(users[0], [`${h.ACCOUNT.user}@${h.ACCOUNT.key}`, "1", "1", "1", "1"]);
});

test("selecting the source fills Connect Info with its format and counters", async () => {
  await page.click("#tree li.mount > span");
  const row = await until(async () => {
    const cells = await page.$$eval("#connectInfo tbody tr td", (tds) => tds.map((t) => t.textContent));
    return cells.length === 8 && cells[4] === "RTCM3" && Number(cells[1]) > 0 && /^\d+\/[1-9]\d*$/.test(cells[6]) ? cells : null;
  }, 10000, "Connect Info of the source");
  assert.match(row[0], /^\d\d-\d\d-\d\d \d\d:\d\d:\d\d\([+-]\d{4}\)\[MP1@KEY12345\]$/);
  assert.equal(row[3], "-");
  assert.equal(row[5], "-");
  assert.match(row[7], /^-?\d+\.\d{7}\/-?\d+\.\d{7}\/-?\d+\.\d{4}$/);
  const headers = await page.$$eval("#connectInfo thead th", (ths) => ths.map((t) => t.textContent));
  assert.deepEqual(headers, ["Start Time", "Receive Bytes(KB)", "Send Bytes(KB)", "Skip Send", "RTCM Type", "GGA Info",
    "Err/Valid Package(Total)", "Lat/Long/Height"]);
  await page.screenshot({ path: h.screenshotPath("02-source-selected") });
});

test("Disable User without a selected row shows its message box", async () => {
  await page.click("#btn1009");
  await until(async () => (await msgText()) === "Please select item.", 5000, "the message box");
  await page.screenshot({ path: h.screenshotPath("03-please-select-item") });
  await page.click("#msgOk");
  assert.equal(await page.isVisible("#msgBox"), false);
});

test("the log console shows server messages while its check box is on", async () => {
  await page.check("#chk1004");
  await until(async () => fs.readFileSync(home + "/CorvaneNtripCaster.ini", "utf8").includes("LOGCONSOLE=1"), 5000,
    "the switch kept in the profile");
  const second = await h.startClient(caster.port, "MP1");
  try {
    await until(async () => (await page.$$eval("#logConsole tbody td", (tds) => tds.map((t) => t.textContent)))
      .some((t) => /^\d{4}\/\d\d\/\d\d-\d\d:\d\d:\d\d NtripClient MP1\(rover\) was connected\.$/.test(t)), 5000,
    "the server message in the log console");
    await page.screenshot({ path: h.screenshotPath("04-log-console") });
  } finally {
    second.stop();
  }
});

test("F2 shows Reload INI and the local address, and hides them again", async () => {
  assert.equal(await page.isVisible("#btn1028"), false);
  await page.keyboard.press("F2");
  assert.equal(await page.isVisible("#btn1028"), true);
  assert.equal(await page.textContent("#btn1028"), "Reload INI");
  assert.equal(await page.isVisible("#localIp"), true);
  await page.screenshot({ path: h.screenshotPath("05-f2") });
  await page.keyboard.press("F2");
  assert.equal(await page.isVisible("#btn1028"), false);
});

test("Statistics Now asks first and does nothing on No", async () => {
  await page.click("#btn1026");
  await until(async () => (await msgText()) === "Are you confirm to flush statistics now?", 5000, "the question");
  assert.equal(await page.textContent("#msgCaption"), "Warning!");
  await page.click("#msgNo");
  assert.equal(await page.isVisible("#msgBox"), false);
});

test("an action without the session or without the header is refused", async () => {
  const value = (await browser.context.cookies()).find((c) => c.name === "corvane_console").value;
  const post = (headers) => fetch(caster.consoleUrl + "/api/action", {
    method: "POST",
    headers: Object.assign({ "Content-Type": "application/json" }, headers),
    body: JSON.stringify({ action: "stop" }),
  });
  assert.equal((await post({ "X-Corvane-Console": "1" })).status, 401, "no session");
  assert.equal((await post({ Cookie: "corvane_console=forged", "X-Corvane-Console": "1" })).status, 401, "forged session");
  assert.equal((await post({ Cookie: "corvane_console=" + value })).status, 403, "no header");
  assert.equal(await page.isEnabled("#btn3"), true, "the engine still runs");
});

test("Stop empties the tree and enables Start", async () => {
  assert.ok((await treeTexts()).length > 0);
  await page.click("#btn3");
  await until(async () => (await treeTexts()).length === 0, 5000, "an empty tree");
  await until(async () => page.isEnabled("#btn1"), 5000, "Start enabled");
  assert.equal(await page.isEnabled("#btn3"), false);
  await page.screenshot({ path: h.screenshotPath("06-stopped") });
  await page.click("#btn1");
  await until(async () => page.isEnabled("#btn3"), 5000, "running again");
});
