// The operator console in a real browser: login, the live tree, Connect Info of a selected
// source, message boxes, the log console, F2, Stop, and requests without session or header.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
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

test("bad account input through the console is refused before anything is written", async () => {
  const value = (await browser.context.cookies()).find((c) => c.name === "corvane_console").value;
  const act = async (body) => {
    const res = await fetch(caster.consoleUrl + "/api/action", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Corvane-Console": "1", Cookie: "corvane_console=" + value },
      body: JSON.stringify(body),
    });
    assert.equal(res.status, 200);
    return res.json();
  };
  const read = (name) => (fs.existsSync(path.join(home, name)) ? fs.readFileSync(path.join(home, name), "latin1") : "");
  const lic = read("lic.dat");
  const badKey = "Not an account key: it must be 1 to 8 characters without blanks or control characters.";
  const cases = [
    [{ action: "disableUser", user: `${h.ACCOUNT.user}@${h.ACCOUNT.key}\r\n` }, badKey],
    [{ action: "disableUser", user: `${h.ACCOUNT.user}@KEY\nSECOND` }, badKey],
    [{ action: "disableUser", user: "x@" + "k".repeat(60 * 1024) }, badKey],
    [{ action: "disableUser", user: "x@" }, badKey],
    [{ action: "disableUser", user: "x@KEY 1" }, badKey],
    [{ action: "disableUser", user: "x@KEY\x1b1" }, badKey],
    [{ action: "userGenerate", user: "esc", desc: "\x1b]0;owned\x07" }, "User Descript must not hold control characters."],
    [{ action: "userGenerate", user: "bel", desc: "ring\x07" }, "User Descript must not hold control characters."],
    // A batch whose names would pass 16 characters: 14 + "100", and 15 + "0001".
    [{ action: "userGenerate", user: "abcdefghijklmn", beginSeq: "0", total: "101" },
      "UserName with its number is too long (at most 16 characters)!"],
    [{ action: "userGenerate", user: "abcdefghijklmno", total: "1", padding: 2 },
      "UserName with its number is too long (at most 16 characters)!"],
  ];
  for (const [body, message] of cases) {
    const r = await act(body);
    assert.equal(r.message, message, JSON.stringify(body).slice(0, 80));
  }
  assert.equal(read("licdisablelist.dat"), "");
  assert.equal(read("lic.dat"), lic);
  // The widest batch that fits is made whole: names of exactly 16 characters.
  const r = await act({ action: "userGenerate", user: "abcdefghijklmn", beginSeq: "98", total: "2" });
  assert.equal(r.created, 2, JSON.stringify(r));
  assert.match(r.output, /User:abcdefghijklmn98,.*\r\n.*User:abcdefghijklmn99,/);
  // The refused Disable User was a message box of the main window: the page shows the latest.
  await until(async () => (await msgText()) === badKey, 5000, "the refusal's message box on the page");
  await page.click("#msgOk");
  // The six refusals raised six boxes of the same text: a poll that came between them showed an
  // earlier one, and the later ones follow. Each is dismissed until the window has none pending.
  const state = async () => (await fetch(caster.consoleUrl + "/api/state", {
    headers: { "X-Corvane-Console": "1", Cookie: "corvane_console=" + value },
  })).json();
  await until(async () => {
    if ((await msgText()) === badKey) await page.click("#msgOk");
    const st = await state();
    return st.messageSeq === st.messageAcked && !(await page.isVisible("#msgBox"));
  }, 10000, "no window message box pending");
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

// Regression: a message box raised without this page's own request (Start pressed by another
// operator, a failure while nobody watched) reached the state but never the page.
test("a failed Start reaches the page as its message box, once", async () => {
  const value = (await browser.context.cookies()).find((c) => c.name === "corvane_console").value;
  const act = (body) => fetch(caster.consoleUrl + "/api/action", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Corvane-Console": "1", Cookie: "corvane_console=" + value },
    body: JSON.stringify(body),
  }).then((r) => r.json());
  // The caster listens on every address: a port taken on every address makes its Start fail.
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(0, "0.0.0.0", resolve));
  try {
    await page.click("#btn3");
    await until(async () => page.isEnabled("#btn1"), 5000, "stopped");
    const r = await act({ action: "start", port: String(blocker.address().port) });
    assert.equal(r.message, "Failed to Start!");
    await until(async () => (await msgText()) === "Failed to Start!", 5000, "the message box on the page");
    await page.screenshot({ path: h.screenshotPath("07-failed-to-start") });
    await page.click("#msgOk");
    assert.equal(await page.isEnabled("#btn1"), true, "Start stays enabled");
    // Dismissed: a reload does not show it again.
    await page.reload();
    await page.waitForSelector("#dlg102");
    await until(async () => (await page.inputValue("#port")) === String(blocker.address().port), 5000, "the state");
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await msgText(), null);
  } finally {
    blocker.close();
  }
  const again = await act({ action: "start", port: String(caster.port) });
  assert.equal(again.message, undefined, JSON.stringify(again));
  await until(async () => page.isEnabled("#btn3"), 5000, "running again");
});
