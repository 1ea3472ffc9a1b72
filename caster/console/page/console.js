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
  if (body.message) await messageBox(body.message);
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

function render(st) {
  state = st;
  document.title = st.title;
  $("title").textContent = st.title;
  $("localIp").textContent = st.localIp;
  if (!portDirty && document.activeElement !== $("port")) $("port").value = String(st.port);
  $("btn1").disabled = !st.startEnabled;
  $("btn3").disabled = !st.stopEnabled;
  $("chk1004").checked = st.logConsole;
  $("chk1020").checked = st.detail;
  $("chk1021").checked = st.openSourceTable;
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
}

// ---------------------------------------------------------------------------------------------
// Controls

async function select(root, child) {
  await action("select", { root: root, child: child });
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
  const later = (what) => () => messageBox(what + " opens with the next version of the console.");
  on("btn1035", later("The base map view"));
  on("btn1036", later("The relay configuration"));
  on("btn1008", later("The user management dialog"));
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
    $("chk" + id).addEventListener("change", (e) => action("check", { id: id, on: e.target.checked }));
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

wire();
poll();
