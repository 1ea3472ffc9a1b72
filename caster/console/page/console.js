// The operator console: draws the main window from /api/state (polled a few times a second) and
// sends each button, check box and selection to /api/action. All outside text is put on the
// page as text, never as markup. Message boxes and Yes/No questions are page dialogs.
"use strict";

const POLL_MS = 300;
const HEADERS = { "Content-Type": "application/json", "X-Corvane-Console": "1" };
const $ = (id) => document.getElementById(id);

let state = null;
let selectedUser = null; // the "Login User" row the operator selected (its User text)
let portDirty = false;   // the operator typed into "Port:" since the last Start
let shownSeq = 0;        // the number of the newest window message box this page has shown

// ---------------------------------------------------------------------------------------------
// Dialogs

function messageBox(text, caption) {
  return askBox(text, caption || "Corvane Ntrip Caster", false);
}

function askBox(text, caption, yesNo) {
  return new Promise((resolve) => {
    const box = $("msgBox");
    $("msgCaption").textContent = caption;
    $("msgText").textContent = text;
    $("msgOk").hidden = yesNo;
    $("msgYes").hidden = !yesNo;
    $("msgNo").hidden = !yesNo;
    const done = (answer) => {
      $("msgOk").onclick = $("msgYes").onclick = $("msgNo").onclick = null;
      box.onclose = null;
      if (box.open) box.close();
      resolve(answer);
    };
    $("msgOk").onclick = () => done(true);
    $("msgYes").onclick = () => done(true);
    $("msgNo").onclick = () => done(false);
    box.onclose = () => done(false);
    box.showModal();
    (yesNo ? $("msgYes") : $("msgOk")).focus();
  });
}

// A message box of the main window (numbered by the caster): shown once by this page, whether
// it comes with the reply to an action or pending in the state (raised by another operator, or
// while nobody watched); its OK dismisses it for every page.
async function windowMessage(text, seq) {
  if (seq <= shownSeq) return;
  shownSeq = seq;
  await messageBox(text);
  await action("ackMessage", { seq: seq });
}

// ---------------------------------------------------------------------------------------------
// Server calls

async function action(name, args) {
  const res = await fetch("/api/action", {
    method: "POST",
    headers: HEADERS,
    credentials: "same-origin",
    body: JSON.stringify(Object.assign({ action: name }, args || {})),
  });
  if (res.status === 401) {
    window.location.replace("/login");
    return {};
  }
  const body = await res.json().catch(() => ({}));
  if (!res.ok) {
    await messageBox(body.error || "The caster refused the request.");
    return {};
  }
  if (body.message && body.messageSeq) await windowMessage(body.message, body.messageSeq);
  else if (body.message) await messageBox(body.message);
  return body;
}

async function poll() {
  try {
    const res = await fetch("/api/state", { credentials: "same-origin", cache: "no-store" });
    if (res.status === 401) {
      window.location.replace("/login");
      return;
    }
    if (res.ok) render(await res.json());
  } catch (e) {
    // The caster is away (stopping, restarting): try again.
  }
  setTimeout(poll, POLL_MS);
}

// ---------------------------------------------------------------------------------------------
// Drawing

function cell(tag, text) {
  const el = document.createElement(tag);
  el.textContent = text;
  return el;
}

function fillHead(table, columns) {
  const row = table.tHead.rows[0];
  if (row.cells.length === columns.length) return;
  row.replaceChildren(...columns.map((c) => cell("th", c)));
}

function fillBody(table, rows, onRow) {
  const body = table.tBodies[0];
  const trs = rows.map((r, i) => {
    const tr = document.createElement("tr");
    tr.append(...r.map((c) => cell("td", c)));
    if (onRow) onRow(tr, r, i);
    return tr;
  });
  body.replaceChildren(...trs);
}

function treeItem(text, cls, selected, onClick) {
  const li = document.createElement("li");
  li.className = cls;
  li.setAttribute("role", "treeitem");
  const span = cell("span", text);
  if (selected) span.className = "selected";
  span.addEventListener("click", onClick);
  li.append(span);
  return li;
}

function renderTree(st) {
  const sel = st.selected;
  const items = st.tree.map((root) => {
    const rootSelected = sel && sel.root === root.label && sel.child === null;
    const li = treeItem(root.label, "mount", rootSelected, () => select(root.label, null));
    const health = healthOfLabel(root.label);
    if (health) li.firstChild.prepend(healthMark(health));
    if (root.children.length) {
      const ul = document.createElement("ul");
      ul.setAttribute("role", "group");
      ul.hidden = !root.expanded;
      ul.append(...root.children.map((child) => {
        const childSelected = sel && sel.root === root.label && sel.child === child;
        return treeItem(child, "client", childSelected, () => select(root.label, child));
      }));
      li.append(ul);
    }
    return li;
  });
  $("tree").replaceChildren(...items);
}

// A switch the operator has just clicked keeps its new state on the page until the caster's
// state can carry it: a poll answered before the click's action arrived would turn it back.
const SWITCH_SETTLE_MS = 2000;
const switchClicked = {};
function drawSwitch(id, on) {
  if (Date.now() - (switchClicked[id] || 0) > SWITCH_SETTLE_MS) $("chk" + id).checked = on;
}

function render(st) {
  state = st;
  document.title = st.title;
  $("title").textContent = st.title;
  $("localIp").textContent = st.localIp;
  if (!portDirty && document.activeElement !== $("port")) $("port").value = String(st.port);
  $("btn1").disabled = !st.startEnabled;
  $("btn3").disabled = !st.stopEnabled;
  drawSwitch(1004, st.logConsole);
  drawSwitch(1020, st.detail);
  drawSwitch(1021, st.openSourceTable);
  renderTree(st);

  fillHead($("connectInfo"), st.connectInfoColumns);
  fillBody($("connectInfo"), st.connectInfo);

  fillHead($("loginUser"), st.userColumns);
  if (selectedUser !== null && !st.users.some((u) => u[0] === selectedUser)) selectedUser = null;
  fillBody($("loginUser"), st.users, (tr, r) => {
    if (r[0] === selectedUser) tr.className = "selected";
    tr.addEventListener("click", () => {
      selectedUser = r[0];
      render(state);
    });
  });

  fillBody($("logConsole"), st.console.map((line) => [line]));
  $("note").textContent = "Note: You can find all NtripServer count info in " + st.countDir +
    " and also see log in " + st.logDir;
  // A pending box waits while another box or question of the page is open.
  if (st.messageSeq > st.messageAcked && st.messageSeq > shownSeq && !$("msgBox").open) {
    windowMessage(st.message, st.messageSeq);
  }
}

// ---------------------------------------------------------------------------------------------
// Controls

async function select(root, child) {
  await action("select", { root: root, child: child });
  refreshLive(root);
}

async function showFolder(which, caption) {
  const res = await fetch("/api/folder?which=" + encodeURIComponent(which), { credentials: "same-origin" });
  if (!res.ok) return;
  const body = await res.json();
  $("folderCaption").textContent = caption;
  $("folderPath").textContent = body.folder;
  fillBody($("folderFiles"), body.files.map((f) => [f.name, String(f.size), new Date(f.mtime * 1000).toLocaleString()]),
    (tr, r) => {
      const a = document.createElement("a");
      a.href = "/api/file?which=" + encodeURIComponent(which) + "&name=" + encodeURIComponent(r[0]);
      a.target = "_blank";
      a.rel = "noopener";
      a.textContent = r[0];
      tr.cells[0].replaceChildren(a);
    });
  $("folderBox").showModal();
}

function openUrl(url) {
  if (url) window.open(url, "_blank", "noopener");
}

function wire() {
  const on = (id, fn) => $(id).addEventListener("click", fn);
  on("btn1", async () => {
    await action("start", { port: $("port").value });
    portDirty = false;
  });
  on("btn3", () => action("stop"));
  on("btn2", async () => {
    const r = await action("exit", { confirmed: false });
    if (!r.confirm) return;
    if (!(await askBox(r.confirm, "Warning!", true))) return;
    const done = await action("exit", { confirmed: true });
    if (done.closing) document.body.replaceChildren(cell("p", "Corvane Ntrip Caster has stopped."));
  });
  on("btn1032", () => openUrl("/help"));
  on("btn1035", openMap);
  on("btn1036", openRelay);
  on("btn1008", openUserManage);
  wireDialogs();
  on("btn1030", () => showFolder("count", "Count Folder"));
  on("btn1031", () => showFolder("log", "Log Folder"));
  on("btn1029", async () => openUrl((await action("webBrowserConnection")).url));
  on("btn1034", async () => openUrl((await action("webBrowserUser", { user: selectedUser })).url));
  on("btn1023", () => action("reloadUser"));
  on("btn1009", () => action("disableUser", { user: selectedUser }));
  on("btn1028", () => action("reloadIni"));
  on("btn1026", async () => {
    if (await askBox("Are you confirm to flush statistics now?", "Warning!", true)) await action("statisticsNow");
  });
  for (const id of [1004, 1020, 1021]) {
    $("chk" + id).addEventListener("change", (e) => {
      switchClicked[id] = Date.now();
      action("check", { id: id, on: e.target.checked });
    });
  }
  $("port").addEventListener("input", () => { portDirty = true; });
  on("btnAbout", () => $("aboutBox").showModal());
  on("aboutOk", () => $("aboutBox").close());
  on("folderOk", () => $("folderBox").close());
  on("btnLogout", async () => {
    await fetch("/api/logout", { method: "POST", headers: HEADERS, credentials: "same-origin" });
    window.location.replace("/login");
  });
  // F2 anywhere shows or hides "Reload INI" and the local address; the key goes no further.
  document.addEventListener("keydown", (e) => {
    if (e.key !== "F2") return;
    e.preventDefault();
    $("btn1028").hidden = !$("btn1028").hidden;
    $("localIpBox").hidden = !$("localIpBox").hidden;
  });
}

// ---------------------------------------------------------------------------------------------
// User Manage

function userRows(rows) {
  fillBody($("um1022"), rows, (tr, r) => {
    tr.addEventListener("click", async () => {
      for (const other of $("um1022").tBodies[0].rows) other.classList.remove("hl");
      tr.classList.add("hl");
      const out = await action("userRow", { row: r[1] });
      if (out.output !== undefined) $("um1016").value = out.output;
    });
  });
}

async function openUserManage() {
  const o = await action("userOpen");
  $("um1011").value = o.index || "";
  $("um1010").value = o.user || "";
  $("um1012").value = $("um1019").value = $("um1013").value = "";
  $("um1021").value = $("um1024").value = "";
  $("um1027").selectedIndex = -1;
  $("um1014").checked = true;
  $("um1025").value = o.desc || "";
  $("um1016").value = "";
  if (o.list) fillHead($("um1022"), o.columns);
  else $("um1022").tHead.rows[0].replaceChildren();
  userRows(o.rows || []);
  $("userBox").showModal();
}

async function generateUsers() {
  $("um1017").disabled = true;
  try {
    const r = await action("userGenerate", {
      user: $("um1010").value, clientLimit: $("um1012").value, mountLimit: $("um1019").value,
      expiry: $("um1013").value, super: $("um1015").checked, desc: $("um1025").value,
      beginSeq: $("um1021").value, total: $("um1024").value, padding: $("um1027").selectedIndex,
    });
    if (r.output) $("um1016").value = r.output;
    if (r.beginSeq !== undefined) $("um1021").value = r.beginSeq;
    if (r.finished) {
      $("um1011").value = r.index;
      userRows(r.rows);
      $("um1010").value = "";
    }
  } finally {
    $("um1017").disabled = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Relay Config and White/Black List

let relayHighlight = null; // the RelayMountPoint of the highlighted row
let relayTimer = null;
const RELAY_FIELDS = { host: "rl1038", port: "rl1002", user: "rl1010", password: "rl1020", mount: "rl1039",
  relayMount: "rl1014", lat: "rl1011", lng: "rl1013", height: "rl1021", frequency: "rl1041" };

function relayForm() {
  const f = {};
  for (const [k, id] of Object.entries(RELAY_FIELDS)) f[k] = $(id).value;
  f.auth = $("rl1034").checked ? 0 : $("rl1035").checked ? 1 : 0;
  return f;
}

function clearRelayForm(unmark) {
  for (const id of Object.values(RELAY_FIELDS)) $(id).value = "";
  $("rl1034").checked = true;
  $("rl1035").checked = false;
  if (unmark) relayHighlight = null;
}

async function relayRefreshList() {
  const res = await fetch("/api/relay", { credentials: "same-origin", cache: "no-store" });
  if (!res.ok) return;
  const st = await res.json();
  const table = $("rl1037");
  fillHead(table, st.columns);
  for (const [i, th] of [...table.tHead.rows[0].cells].entries()) th.hidden = st.hidden.includes(i);
  if (relayHighlight !== null && !st.rows.some((r) => r[st.keyColumn] === relayHighlight)) relayHighlight = null;
  fillBody(table, st.rows, (tr, r) => {
    for (const i of st.hidden) tr.cells[i].hidden = true;
    tr.cells[st.statusColumn].className = "status";
    if (r[st.keyColumn] === relayHighlight) tr.classList.add("hl");
    tr.addEventListener("click", async () => {
      relayHighlight = r[st.keyColumn];
      const out = await action("relayChoose", { key: relayHighlight });
      if (out.form) {
        for (const [k, id] of Object.entries(RELAY_FIELDS)) $(id).value = out.form[k];
        $("rl1034").checked = out.form.auth === 0;
        $("rl1035").checked = out.form.auth !== 0;
      }
      relayRefreshList();
    });
  });
}

async function openRelay() {
  await action("relayOpen");
  clearRelayForm(true);
  $("rl1046").value = "RELAY_";
  await relayRefreshList();
  $("relayBox").showModal();
  // The Status column follows the relay notifications while the window is shown.
  clearInterval(relayTimer);
  relayTimer = setInterval(() => { if ($("relayBox").open) relayRefreshList(); }, POLL_MS);
}

async function relayAddOrModify(name) {
  const r = await action(name, relayForm());
  if (r.clearForm) clearRelayForm(name === "relayAdd");
  if (r.confirm && (await askBox(r.confirm, r.caption, true))) await action("relayStart", { key: r.startKey });
  await relayRefreshList();
}

async function relayDelete() {
  const r = await action("relayDelete", { confirmed: false });
  if (!r.confirm || !(await askBox(r.confirm, r.caption, true))) return;
  const done = await action("relayDelete", { confirmed: true });
  if (done.clearForm) clearRelayForm(false);
  await relayRefreshList();
}

async function relayGetTable() {
  const r = await action("relayGetTable", relayForm());
  if (!r.connected) return;
  const list = $("rl1039list");
  list.replaceChildren(...(r.mounts || []).map((m) => { const o = document.createElement("option"); o.value = m; return o; }));
  $("rl1039").value = r.mounts && r.mounts.length ? r.mounts[0] : "";
}

function checkList(table, entries) {
  fillBody(table, entries.map((e) => [e]), (tr) => {
    const box = document.createElement("input");
    box.type = "checkbox";
    tr.cells[0].prepend(box);
  });
}

function listEntries(table) {
  return [...table.tBodies[0].rows].map((tr) => tr.cells[0].textContent);
}

function checkedRows(table) {
  return [...table.tBodies[0].rows].filter((tr) => tr.cells[0].querySelector("input").checked);
}

async function openWbList() {
  const r = await action("wbOpen");
  checkList($("wb1006"), r.users || []);
  checkList($("wb1001"), r.white || []);
  checkList($("wb1002"), r.black || []);
  $("wbBox").showModal();
}

function wbAdd(target) {
  const rows = checkedRows($("wb1006"));
  if (!rows.length) return messageBox("Please select item in userlist to add.");
  const added = [];
  for (const tr of rows) {
    added.push(tr.cells[0].textContent);
    tr.cells[0].querySelector("input").checked = false;
  }
  checkList(target, [...added.reverse(), ...listEntries(target)]);
}

function wbDel(target, text) {
  const rows = checkedRows(target);
  if (!rows.length) return messageBox(text);
  for (const tr of rows) tr.remove();
}

async function wbOk() {
  const r = await action("wbOk", { white: listEntries($("wb1001")), black: listEntries($("wb1002")) });
  if (!r.accepted) return;
  $("wbBox").close();
  $("rl1035").checked = true;
  $("rl1034").checked = false;
}

// ---------------------------------------------------------------------------------------------
// Base Map

// Hands the view's calls to the map page's functions, in order; a page without them is skipped.
// A page that declares a WGS-84 map gets the positions unconverted, any other page (the
// operator's own, on a BD-09 map service) the converted ones.
function mapCalls(reply) {
  const page = $("mapFrame").contentWindow;
  const calls = page && page.ntripMarkerDatum === "WGS-84" ? reply.wgsCalls : reply.calls;
  for (const c of calls || []) {
    try {
      if (page && typeof page[c.fn] === "function") page[c.fn](...c.args);
    } catch (e) {
      // A failing page function stops nothing.
    }
  }
}

function openMap() {
  // Every press reloads the page.
  $("mapFrame").src = "/NtripMarker.html?t=" + Date.now();
  if (!$("mapBox").open) $("mapBox").showModal();
}

async function openCountFile() {
  const res = await fetch("/api/folder?which=count", { credentials: "same-origin" });
  if (!res.ok) return;
  const body = await res.json();
  $("countPath").textContent = body.folder;
  let chosen = null;
  fillBody($("countFiles"), body.files.map((f) => [f.name, String(f.size)]), (tr, r) => {
    tr.addEventListener("click", () => {
      chosen = r[0];
      for (const other of $("countFiles").tBodies[0].rows) other.classList.remove("hl");
      tr.classList.add("hl");
    });
  });
  const name = await new Promise((resolve) => {
    $("countOpen").onclick = () => { if (chosen !== null) { $("countBox").close(); resolve(chosen); } };
    $("countCancel").onclick = () => { $("countBox").close(); resolve(null); };
    $("countBox").showModal();
  });
  if (name === null) return;
  const r = await action("mapCountFile", { name: name });
  mapCalls(r);
}

function wireDialogs() {
  const on = (id, fn) => $(id).addEventListener("click", fn);
  on("um1017", generateUsers);
  on("umCancel", () => $("userBox").close());
  on("rl1042", () => relayAddOrModify("relayAdd"));
  on("rl1040", () => relayAddOrModify("relayModify"));
  on("rl1045", relayDelete);
  on("rl1043", () => action("relayStart", { key: relayHighlight }));
  on("rl1044", () => action("relayStop", { key: relayHighlight }));
  on("rl1018", relayGetTable);
  on("rl1049", openWbList);
  on("rlCancel", () => { $("relayBox").close(); clearInterval(relayTimer); });
  on("wb1048", () => wbAdd($("wb1001")));
  on("wb1049", () => wbDel($("wb1001"), "Please select item in whitelist to del."));
  on("wb1050", () => wbAdd($("wb1002")));
  on("wb1051", () => wbDel($("wb1002"), "Please select item in blacklist to del."));
  on("wbOk", wbOk);
  on("wbCancel", () => $("wbBox").close());
  on("map1", async () => mapCalls(await action("mapCurrentBase")));
  on("map4", async () => mapCalls(await action("mapShowCircle")));
  on("map5", openCountFile);
  on("map2", () => $("mapBox").close());
  // The page's own "ButtonCancel" closes the view too.
  $("mapFrame").addEventListener("load", () => {
    const doc = $("mapFrame").contentDocument;
    const cancel = doc && doc.getElementById("ButtonCancel");
    if (cancel) cancel.addEventListener("click", () => $("mapBox").close());
  });
}

// ---------------------------------------------------------------------------------------------
// Live charts and health marks: the caster keeps one sample a second per mountpoint; the page
// fetches the health of every mountpoint and the last hour of the selected one.

const LIVE_MS = 2000;
let liveHealth = [];  // [{mount, online, ageMs, errorRate, level}] of the latest fetch
let liveTimer = null;
let liveRound = 0;    // a refresh started later (a click) replaces the loop of an earlier one

// A tree root is labelled with its mountpoint key, followed by "(user)" for an upload.
function healthOfLabel(label) {
  let best = null;
  for (const h of liveHealth) {
    const match = label === h.mount || (label.startsWith(h.mount + "(") && label.endsWith(")"));
    if (match && (!best || h.mount.length > best.mount.length)) best = h;
  }
  return best;
}

function healthMark(h) {
  const dot = document.createElement("span");
  dot.className = "health " + h.level;
  dot.title = h.online
    ? "Last block " + (h.ageMs / 1000).toFixed(1) + " s ago, " + (h.errorRate * 100).toFixed(1) +
      " % frame errors in the last minute"
    : "No source";
  return dot;
}

function shortNumber(v) {
  if (v >= 1e6) return (v / 1e6).toFixed(v >= 1e7 ? 0 : 1) + "M";
  if (v >= 1e3) return (v / 1e3).toFixed(v >= 1e4 ? 0 : 1) + "k";
  return Number.isInteger(v) ? String(v) : v.toFixed(1);
}

// A scale top of 1, 2 or 5 times a power of ten, at least max.
function scaleTop(max) {
  if (max <= 1) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(max)));
  for (const f of [1, 2, 5, 10]) if (f * p >= max) return f * p;
  return 10 * p;
}

// One line chart of a series (oldest first, null: no sample) over the canvas; the canvas keeps
// the number of samples and the newest value in its data attributes.
function drawChart(canvas, values, title, color) {
  const g = canvas.getContext("2d");
  const W = canvas.width, H = canvas.height;
  const left = 44, right = 8, top = 18, bottom = 18;
  const pw = W - left - right, ph = H - top - bottom;
  g.clearRect(0, 0, W, H);
  g.fillStyle = "#fff";
  g.fillRect(0, 0, W, H);
  g.font = "11px sans-serif";
  const vals = values || [];
  let max = 0, samples = 0, last = null;
  for (const v of vals) {
    if (v === null) continue;
    samples++;
    last = v;
    if (v > max) max = v;
  }
  const topValue = scaleTop(max);
  // Grid and scales.
  g.strokeStyle = "#e0e0e0";
  g.fillStyle = "#606060";
  g.lineWidth = 1;
  g.textAlign = "right";
  g.textBaseline = "middle";
  for (const f of [0, 0.5, 1]) {
    const y = Math.round(top + ph * (1 - f)) + 0.5;
    g.beginPath();
    g.moveTo(left, y);
    g.lineTo(left + pw, y);
    g.stroke();
    g.fillText(shortNumber(topValue * f), left - 4, y);
  }
  g.textBaseline = "top";
  for (const [f, text] of [[0, "-60 min"], [0.25, "-45"], [0.5, "-30"], [0.75, "-15"], [1, "now"]]) {
    g.textAlign = f === 0 ? "left" : f === 1 ? "right" : "center";
    g.fillText(text, left + pw * f, top + ph + 4);
  }
  // The line, broken where seconds have no sample.
  g.strokeStyle = color;
  g.lineWidth = 1.5;
  g.beginPath();
  let open = false;
  const n = Math.max(vals.length - 1, 1);
  vals.forEach((v, i) => {
    if (v === null) {
      open = false;
      return;
    }
    const x = left + (pw * i) / n, y = top + ph * (1 - v / topValue);
    if (open) g.lineTo(x, y);
    else g.moveTo(x, y);
    open = true;
  });
  g.stroke();
  // Title with the newest value.
  g.fillStyle = "#000";
  g.textAlign = "left";
  g.textBaseline = "top";
  g.fillText(title + (last === null ? "" : ": " + shortNumber(last)), left, 3);
  canvas.dataset.samples = String(samples);
  canvas.dataset.last = last === null ? "" : String(last);
}

function drawLive(mount, series) {
  $("liveMount").textContent = mount || "no mountpoint selected";
  drawChart($("chartBytes"), series ? series.bytesIn : null, "Bytes in per second", "#206020");
  drawChart($("chartRovers"), series ? series.rovers : null, "Rovers", "#204080");
}

// Fetches the health marks and the series of the selected root (root: the tree label the
// operator just clicked; otherwise the window's selection), then polls again.
async function refreshLive(root) {
  clearTimeout(liveTimer);
  const round = ++liveRound;
  try {
    if (root === undefined) root = state && state.selected ? state.selected.root : null;
    for (let pass = 0; pass < 2; pass++) {
      const h = root ? healthOfLabel(root) : null;
      const res = await fetch("/api/action", {
        method: "POST",
        headers: HEADERS,
        credentials: "same-origin",
        body: JSON.stringify(h ? { action: "liveSeries", mount: h.mount } : { action: "liveSeries" }),
      });
      if (!res.ok) break;
      const body = await res.json();
      liveHealth = body.health || [];
      // A root seen for the first time is known by its mountpoint only after this fetch.
      if (!h && root && healthOfLabel(root)) continue;
      if (round !== liveRound) return;
      drawLive(h ? h.mount : null, body.series || null);
      if (state) renderTree(state);
      break;
    }
  } catch (e) {
    // The caster is away: try again.
  }
  if (round === liveRound) liveTimer = setTimeout(refreshLive, LIVE_MS);
}

wire();
poll();
drawLive(null, null);
refreshLive();
