// The console's dialogs in a real browser: a batch of accounts made in "User Manage" logs in
// with NTRIP at once; a relay with a white list, started against a second caster, turns to
// "Start" and serves a client; "Current Base" shows stations sending 1005 at their WGS-84
// positions on the built-in page and gives BD-09 positions (inside the offset region only) to an
// operator's page; "Count File" draws the stations of a chosen count file; Count Folder and the
// count-file chooser list the newest files of a year of hourly count files.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import * as h from "./harness.mjs";

let home, remoteHome, caster, remote, browser, page;
const cleanups = [];

before(async () => {
  assert.ok(h.CASTER && fs.existsSync(h.CASTER), "CORVANE_CASTER must name the caster program");
  home = h.makeHome();
  remoteHome = h.makeHome();
  caster = await h.startCaster(home);
  remote = await h.startCaster(remoteHome);
  browser = await h.launchBrowser(chromium);
  page = browser.context.pages()[0] || (await browser.context.newPage());
  await page.goto(caster.consoleUrl + "/login");
  await page.fill("#password", h.PASSWORD);
  await page.click("#loginButton");
  await page.waitForSelector("#dlg102");
});

after(async () => {
  for (const fn of cleanups.reverse()) fn();
  await browser?.close();
  for (const c of [caster, remote]) {
    if (!c) continue;
    const code = await h.stopCaster(c);
    assert.equal(code, 0, "the caster stops cleanly on SIGTERM:\n" + c.stderr());
  }
  for (const d of [home, remoteHome]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

async function until(fn, ms = 5000, what = "condition") {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const msgText = async () => ((await page.isVisible("#msgBox")) ? page.textContent("#msgText") : null);
async function expectMessage(text) {
  await until(async () => (await msgText()) === text, 5000, "the message " + JSON.stringify(text));
}
const tableRows = (sel) => page.$$eval(sel + " tbody tr", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));

// Bytes received on sock until at least n have come.
function receive(sock, n, ms = 10000) {
  return new Promise((resolve, reject) => {
    let got = 0;
    const timer = setTimeout(() => reject(new Error(`only ${got} bytes arrived`)), ms);
    sock.on("data", (d) => {
      got += d.length;
      if (got >= n) { clearTimeout(timer); resolve(got); }
    });
  });
}

let rov08Key = null;

test("User Manage: the batch rov07..rov09 is written, listed, and rov08 logs in with NTRIP at once", async () => {
  await page.click("#btn1008");
  await page.waitForSelector("#userBox[open]");
  assert.equal(await page.inputValue("#um1011"), "00002");
  assert.equal(await page.inputValue("#um1010"), "u00002");
  // The server checks what the page sends: a client limit out of range is refused first.
  await page.fill("#um1010", "rov");
  await page.fill("#um1012", "10000");
  await page.click("#um1017");
  await expectMessage("Out of range(0:unlimit, 1~9999)!");
  await page.click("#msgOk");
  await page.fill("#um1012", "");
  await page.fill("#um1021", "7");
  await page.fill("#um1024", "3");
  await page.selectOption("#um1027", { index: 0 });
  await page.click("#um1017");
  await until(async () => (await page.inputValue("#um1010")) === "", 5000, "the batch to finish");
  assert.equal(await page.inputValue("#um1021"), "09");
  assert.equal(await page.inputValue("#um1011"), "00005");
  const output = (await page.inputValue("#um1016")).split(/\r?\n/).filter((l) => l);
  assert.equal(output.length, 3);
  const m = output[1].match(/^NtripServer Password:rov08@([A-Za-z0-9+/]{8}), NtripClient User:rov08, Password:\1$/);
  assert.ok(m, output[1]);
  rov08Key = m[1];
  const rows = await tableRows("#um1022");
  assert.deepEqual(rows.map((r) => r[0]), ["00001", "00002", "00003", "00004"]);
  assert.deepEqual(rows.slice(1).map((r) => r[1].split("@")[0]), ["rov07", "rov08", "rov09"]);
  assert.match(fs.readFileSync(path.join(home, "lic.dat"), "latin1"), new RegExp(`\\r\\n00003 rov08 ${rov08Key.replace(/[+/]/g, "\\$&")}`));

  // Choosing a row shows its credentials.
  await page.click("#um1022 tbody tr:nth-child(3)");
  await until(async () => (await page.inputValue("#um1016")) ===
    `NtripServer Password:rov08@${rov08Key}, NtripClient User:rov08, Password:${rov08Key}`, 5000, "the row's output");
  await page.screenshot({ path: h.screenshotPath("10-user-manage-batch") });
  await page.click("#umCancel");

  const source = await h.ntripConnect(caster.port,
    `SOURCE rov08@${rov08Key} /MP8\r\nSource-Agent: NTRIP corvane-test\r\n\r\n`, "ICY 200 OK\r\n");
  cleanups.push(() => source.destroy());
  const auth = Buffer.from(`rov08:${rov08Key}`).toString("base64");
  const client = await h.ntripConnect(caster.port,
    `GET /MP8 HTTP/1.0\r\nUser-Agent: NTRIP corvane-test\r\nAuthorization: Basic ${auth}\r\n\r\n`, "ICY 200 OK\r\n");
  client.destroy();
  source.destroy();
});

test("Relay Config: a relay with a white list started against a second caster turns to Start and serves a client", async () => {
  assert.ok(rov08Key, "needs the accounts of the first test");
  const remoteSource = await h.startSource(remote.port, "REMOTE");
  cleanups.push(() => remoteSource.stop());

  await page.click("#btn1036");
  await page.waitForSelector("#relayBox[open]");
  // Add without a relay mountpoint is refused.
  await page.click("#rl1042");
  await expectMessage("Please config relay mountpoint.");
  await page.click("#msgOk");

  await page.fill("#rl1038", "127.0.0.1");
  await page.fill("#rl1002", String(remote.port));
  await page.fill("#rl1010", h.ACCOUNT.user);
  await page.fill("#rl1020", h.ACCOUNT.key);
  await page.click("#rl1018");
  await until(async () => (await page.inputValue("#rl1039")) === "REMOTE", 10000, "Get Table to fill the mountpoint");
  await page.fill("#rl1014", "R1");

  // The list dialog: rov08 into the white list; both lists filled is refused.
  await page.click("#rl1049");
  await page.waitForSelector("#wbBox[open]");
  const users = (await tableRows("#wb1006")).map((r) => r[0]);
  assert.ok(users.includes(`rov08@${rov08Key}`), users.join(" "));
  assert.ok(!users.some((u) => u.startsWith("VOLTHERN")));
  await page.click("#wb1048");
  await expectMessage("Please select item in userlist to add.");
  await page.click("#msgOk");
  const rovRow = `#wb1006 tbody tr:nth-child(${users.indexOf(`rov08@${rov08Key}`) + 1}) input`;
  await page.check(rovRow);
  await page.click("#wb1048");
  await page.check(rovRow);
  await page.click("#wb1050");
  await page.click("#wbOk");
  await expectMessage("WhiteList and BlackList cannot be setted at the same time.");
  await page.click("#msgOk");
  await page.check("#wb1002 tbody tr input");
  await page.click("#wb1051");
  await page.click("#wbOk");
  await until(async () => !(await page.isVisible("#wbBox")), 5000, "the list dialog to close");
  assert.equal(await page.isChecked("#rl1035"), true);

  await page.click("#rl1042");
  await expectMessage("Start the connection now?");
  assert.equal(await page.textContent("#msgCaption"), "Confirm");
  await page.click("#msgYes");
  const row = await until(async () => {
    const r = (await tableRows("#rl1037")).find((cells) => cells[7] === "RELAY_R1");
    return r && r[1] === "Start" ? r : null;
  }, 10000, "the relay's status Start");
  assert.equal(row[5], "", "the password column carries nothing");
  assert.equal(row[12], "B/W List");
  assert.equal(row[13], `,rov08@${rov08Key},`);
  const hidden = await page.$$eval("#rl1037 thead th", (ths) => ths.filter((t) => t.hidden).map((t) => t.textContent));
  assert.deepEqual(hidden, ["Index", "Password"]);
  assert.ok(fs.readFileSync(path.join(home, "relaymnt.dat"), "latin1").includes(`\t${h.ACCOUNT.user}\t${h.ACCOUNT.key}\tREMOTE\t`),
    "the password is kept in the file, for the worker");

  const auth = Buffer.from(`rov08:${rov08Key}`).toString("base64");
  const client = await h.ntripConnect(caster.port,
    `GET /RELAY_R1 HTTP/1.0\r\nUser-Agent: NTRIP corvane-test\r\nAuthorization: Basic ${auth}\r\n\r\n`, "ICY 200 OK\r\n");
  cleanups.push(() => client.destroy());
  assert.ok((await receive(client, 2000)) >= 2000, "the relayed stream reaches the client");
  await page.screenshot({ path: h.screenshotPath("11-relay-started") });

  // Choosing the row fills the form without the password; Modify while it runs is refused.
  await page.click("#rl1037 tbody tr:first-child");
  await until(async () => (await page.inputValue("#rl1014")) === "R1", 5000, "the form from the row");
  assert.equal(await page.inputValue("#rl1020"), "");
  await page.click("#rl1040");
  await expectMessage("Please first stop it before modify.");
  await page.click("#msgOk");
  await page.click("#rl1044");
  await until(async () => (await tableRows("#rl1037"))[0][1] !== "Start", 10000, "the relay to stop");
  client.destroy();
  remoteSource.stop();
  await page.click("#rlCancel");
  await until(async () => !(await page.$$eval("#tree li > span", (els) => els.map((e) => e.textContent)))
    .some((t) => t.startsWith("RELAY_R1")), 15000, "the relay mountpoint to leave the tree");
});

// A 1005 message for a station at the WGS-84 position (lat, lng, height).
function rtcm1005(lat, lng, height) {
  const a = 6378137, f = 1 / 298.257223563, e2 = f * (2 - f);
  const p = (lat * Math.PI) / 180, l = (lng * Math.PI) / 180;
  const n = a / Math.sqrt(1 - e2 * Math.sin(p) ** 2);
  const xyz = [(n + height) * Math.cos(p) * Math.cos(l), (n + height) * Math.cos(p) * Math.sin(l), (n * (1 - e2) + height) * Math.sin(p)];
  let bits = "";
  const put = (v, w) => { bits += BigInt.asUintN(w, BigInt(v)).toString(2).padStart(w, "0"); };
  put(1005, 12); put(1, 12); put(0, 6); put(1, 1); put(0, 1); put(0, 1); put(0, 1);
  put(Math.round(xyz[0] * 10000), 38); put(0, 1); put(0, 1);
  put(Math.round(xyz[1] * 10000), 38); put(0, 2);
  put(Math.round(xyz[2] * 10000), 38);
  const payload = Buffer.alloc(19);
  for (let i = 0; i < 19; i++) payload[i] = parseInt(bits.slice(i * 8, i * 8 + 8), 2);
  const frame = Buffer.concat([Buffer.from([0xd3, 0x00, 19]), payload]);
  let crc = 0;
  for (const b of frame) {
    crc ^= b << 16;
    for (let i = 0; i < 8; i++) { crc <<= 1; if (crc & 0x1000000) crc ^= 0x1864cfb; }
  }
  return Buffer.concat([frame, Buffer.from([(crc >> 16) & 255, (crc >> 8) & 255, crc & 255])]);
}

// The map conversion written out independently: WGS-84 to GCJ-02, then to BD-09.
function wgsToBd(lng, lat) {
  const pi = Math.PI, a = 6378245.0, ee = 0.00669342162296594323;
  const tLat = (x, y) => -100 + 2 * x + 3 * y + 0.2 * y * y + 0.1 * x * y + 0.2 * Math.sqrt(Math.abs(x)) +
    ((20 * Math.sin(6 * x * pi) + 20 * Math.sin(2 * x * pi)) * 2) / 3 +
    ((20 * Math.sin(y * pi) + 40 * Math.sin((y / 3) * pi)) * 2) / 3 +
    ((160 * Math.sin((y / 12) * pi) + 320 * Math.sin((y / 30) * pi)) * 2) / 3;
  const tLng = (x, y) => 300 + x + 2 * y + 0.1 * x * x + 0.1 * x * y + 0.1 * Math.sqrt(Math.abs(x)) +
    ((20 * Math.sin(6 * x * pi) + 20 * Math.sin(2 * x * pi)) * 2) / 3 +
    ((20 * Math.sin(x * pi) + 40 * Math.sin((x / 3) * pi)) * 2) / 3 +
    ((150 * Math.sin((x / 12) * pi) + 300 * Math.sin((x / 30) * pi)) * 2) / 3;
  const rad = (lat / 180) * pi;
  const magic = 1 - ee * Math.sin(rad) ** 2, sq = Math.sqrt(magic);
  const gLat = lat + (tLat(lng - 105, lat - 35) * 180) / (((a * (1 - ee)) / (magic * sq)) * pi);
  const gLng = lng + (tLng(lng - 105, lat - 35) * 180) / ((a / sq) * Math.cos(rad) * pi);
  const k = (pi * 3000) / 180;
  const z = Math.sqrt(gLng * gLng + gLat * gLat) + 0.00002 * Math.sin(gLat * k);
  const th = Math.atan2(gLat, gLng) + 0.000003 * Math.cos(gLng * k);
  return [z * Math.cos(th) + 0.0065, z * Math.sin(th) + 0.006];
}

const frameMarkers = () => page.frameLocator("#mapFrame").locator("body").evaluate(() =>
  window.ntripMarkers.map((m) => ({ lng: m.lngText, lat: m.latText, name: m.name })));

test("Base Map: Current Base draws WGS-84 positions on the built-in page, BD-09 ones inside the region for others", async () => {
  // Beijing lies inside the offset region; Seoul inside the offset box but outside the region.
  const stations = [{ mount: "BJ1005", lat: 39.9, lng: 116.4 }, { mount: "SEOUL1005", lat: 37.5665, lng: 126.978 }];
  for (const st of stations) {
    const source = await h.ntripConnect(caster.port,
      `SOURCE ${h.ACCOUNT.user}@${h.ACCOUNT.key} /${st.mount}\r\nSource-Agent: NTRIP corvane-test\r\n\r\n`, "ICY 200 OK\r\n");
    cleanups.push(() => source.destroy());
    const msg = rtcm1005(st.lat, st.lng, 50);
    for (let i = 0; i < 3; i++) source.write(msg);
    st.source = source;
  }

  let last = null;
  let reply = null;
  await page.click("#btn1035");
  await page.waitForSelector("#mapBox[open]");
  await page.frameLocator("#mapFrame").locator("#map").waitFor();
  const markers = await until(async () => {
    const [resp] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith("/api/action") && (r.request().postData() || "").includes("mapCurrentBase")),
      page.click("#map1"),
    ]);
    reply = await resp.json();
    await new Promise((r) => setTimeout(r, 200));
    const ms = await frameMarkers();
    last = ms;
    return ms.length === 2 ? ms : null;
  }, 10000, "two markers").catch((e) => { throw new Error(e.message + ": " + JSON.stringify(last)); });
  const near = (text, want, what) => {
    assert.match(text, /^\d+\.\d{12}$/);
    assert.ok(Math.abs(Number(text) - want) < 1e-6, `${what}: ${text} vs ${want}`);
  };
  // The built-in page draws on WGS-84 tiles or its grid: every position as the station sent it.
  const byLng = (a, b) => Number(a.lng) - Number(b.lng);
  markers.sort(byLng);
  for (const [i, st] of stations.entries()) {
    near(markers[i].lng, st.lng, st.mount + " longitude on the built-in page");
    near(markers[i].lat, st.lat, st.mount + " latitude on the built-in page");
    assert.equal(markers[i].name, `${h.ACCOUNT.user}@${h.ACCOUNT.key}`);
  }
  // A page on a BD-09 map service gets Beijing converted and Seoul unchanged.
  const bd = reply.calls.filter((c) => c.fn === "markSelectPoint").map((c) => ({ lng: c.args[0], lat: c.args[1] })).sort(byLng);
  assert.equal(bd.length, 2);
  const [bjLng, bjLat] = wgsToBd(116.4, 39.9);
  near(bd[0].lng, bjLng, "Beijing BD-09 longitude");
  near(bd[0].lat, bjLat, "Beijing BD-09 latitude");
  assert.ok(Math.abs(Number(bd[0].lng) - 116.4) > 0.005, "converted, not the WGS-84 position");
  near(bd[1].lng, 126.978, "Seoul longitude, outside the region");
  near(bd[1].lat, 37.5665, "Seoul latitude, outside the region");
  await page.screenshot({ path: h.screenshotPath("12-base-map-current") });
  for (const st of stations) st.source.destroy();
});

test("Base Map: Count File draws the chosen count file's stations, Show Circle adds circles", async () => {
  const countDir = path.join(home, "count");
  fs.mkdirSync(countDir, { recursive: true });
  const longName = "a-station-name-that-is-forty-chars-long!";
  fs.writeFileSync(path.join(countDir, "240101_000000.txt"), [
    "#flushtime=1704067200",
    `${longName},MPA@K,0,0,0,10,0,0,100,31.20,121.50,10.0,0,0,0`,
    "old,MPB@K,0,0,0,10,0,0,100,35.00,139.00,10.0,0,0,0",
    "tokyo,MPB@K,0,0,0,10,0,0,100,35.70,139.70,10.0,0,0,0",
    "nocount,MPC@K,0,0,0,10,0,0,0,30.00,120.00,10.0,0,0,0",
    "",
  ].join("\r\n"));
  await page.click("#map5");
  await page.waitForSelector("#countBox[open]");
  await page.click("#countFiles tbody tr:has-text('240101_000000.txt')");
  await page.click("#countOpen");
  const markers = await until(async () => {
    const ms = await frameMarkers();
    // The previous drawing's two markers stay until the count file's are drawn.
    return ms.length === 2 && ms.some((m) => m.name === "tokyo") ? ms : null;
  }, 5000, "the count file's two markers");
  assert.equal(markers[0].name, longName.slice(0, 31));
  assert.deepEqual(markers[1], { lng: "139.700000000000", lat: "35.700000000000", name: "tokyo" },
    "outside the offset area, the later line of the same key");
  await page.click("#map4");
  await until(async () => (await page.frameLocator("#mapFrame").locator("body").evaluate(() => window.ntripCircles.length)) === 2,
    5000, "two circles");
  await page.screenshot({ path: h.screenshotPath("13-base-map-count-file") });
  await page.click("#map2");
});

test("Count Folder and the count-file chooser list the newest files of a year of hourly count files", async () => {
  const countDir = path.join(home, "count");
  fs.mkdirSync(countDir, { recursive: true });
  // A year of hourly files (dated 2099, newer than any the caster writes while the test runs),
  // written in an order unrelated to their names, as a directory may hand them out.
  const p2 = (n) => String(n).padStart(2, "0");
  const names = [];
  for (let i = 0; i < 365 * 24; i++) {
    const d = new Date(Date.UTC(2099, 0, 1) + i * 3600e3);
    names.push(`99${p2(d.getUTCMonth() + 1)}${p2(d.getUTCDate())}_${p2(d.getUTCHours())}0000.txt`);
  }
  const order = names.map((n, i) => [(i * 7919) % names.length, n]).sort((a, b) => a[0] - b[0]);
  for (const [, n] of order) fs.writeFileSync(path.join(countDir, n), "#flushtime=0\r\n");
  const newest = [...names].sort().reverse().slice(0, 5000);
  assert.equal(newest[0], "991231_230000.txt");
  const firstColumn = (sel) => page.$$eval(sel + " tbody tr", (rows) => rows.map((r) => r.cells[0].textContent));

  await page.click("#btn1030");
  await page.waitForSelector("#folderBox[open]");
  const listed = await until(async () => {
    const rows = await firstColumn("#folderFiles");
    return rows.length && rows[0].startsWith("99") ? rows : null;
  }, 10000, "the Count Folder listing");
  assert.deepEqual(listed, newest, "Count Folder: the 5000 newest files, newest first");
  await page.click("#folderOk");

  await page.click("#btn1035");
  await page.waitForSelector("#mapBox[open]");
  await page.click("#map5");
  await page.waitForSelector("#countBox[open]");
  const offered = await until(async () => {
    const rows = await firstColumn("#countFiles");
    return rows.length && rows[0].startsWith("99") ? rows : null;
  }, 10000, "the count-file chooser");
  assert.deepEqual(offered, newest, "the chooser offers the same files");
  await page.click("#countCancel");
  await page.click("#map2");
});
