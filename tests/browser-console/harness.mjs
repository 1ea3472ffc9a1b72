// Shared pieces of the console's browser tests: a caster process on loopback with a temporary
// home, NTRIP peers over real sockets, and Debian's chromium driven by playwright-core.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const CASTER = process.env.CORVANE_CASTER;
export const DATA_DIR = process.env.CORVANE_DATA_DIR;
export const SCREENSHOTS = process.env.CORVANE_SCREENSHOTS || path.join(os.tmpdir(), "corvane-console-screenshots");
export const PASSWORD = "console-test-password";
export const ACCOUNT = { user: "rover", key: "KEY12345" };

export const CHROMIUM_ARGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// A port the kernel chose, held for a program that cannot take port 0 and report it (gpsd): a
// helper process keeps sockets bound to it on 127.0.0.1 and ::1 without listening, so neither an
// outgoing connection nor another bind takes it, while a program that sets SO_REUSEADDR (gpsd
// does) binds it too. Node cannot bind without listening, hence the helper. Resolves with
// { port, release() }.
const HOLD_PORT = `
import socket, sys
held = []
for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((host, held[0].getsockname()[1] if held else 0))
    held.append(s)
print(held[0].getsockname()[1], flush=True)
sys.stdin.read()
`;
export function holdPort() {
  return new Promise((resolve, reject) => {
    const proc = spawn("python3", ["-c", HOLD_PORT], { stdio: ["pipe", "pipe", "pipe"] });
    let out = "", err = "";
    const release = () => new Promise((done) => {
      if (proc.exitCode !== null || proc.signalCode !== null) return done();
      proc.once("exit", done);
      proc.stdin.end();
    });
    proc.stdout.on("data", (d) => {
      out += d.toString();
      if (out.includes("\n")) resolve({ port: Number(out.trim()), release });
    });
    proc.stderr.on("data", (d) => { err += d.toString(); });
    proc.on("exit", (code) => reject(new Error(`no port held (${code}): ${err}`)));
  });
}

// A temporary home with one account, the console password set through the program's option,
// and optional profile text.
export function makeHome(profile) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-console-"));
  fs.writeFileSync(path.join(home, "lic.dat"), `00001 ${ACCOUNT.user} ${ACCOUNT.key} x 0 0 0 test\r\n`);
  if (profile) fs.writeFileSync(path.join(home, "CorvaneNtripCaster.ini"), profile);
  const r = spawnSync(CASTER, ["--home", home, "--set-console-password"], { input: PASSWORD + "\n" });
  if (r.status !== 0) throw new Error("setting the console password failed: " + r.stderr);
  return home;
}

// Starts the caster and its console on ports the kernel chooses; resolves once the caster has
// printed the console's address (stderr) and the ports it bound (stdout). The process's stderr
// is kept (stderr()).
export async function startCaster(home, extraArgs = []) {
  const proc = spawn(CASTER, ["--home", home, "--port", "0", "--console-port", "0", ...extraArgs],
    { cwd: home, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  let stdout = "";
  const [port, consoleUrl] = await new Promise((resolve, reject) => {
    // Generous: a busy machine may take many seconds to schedule a new process.
    const timer = setTimeout(() => reject(new Error("caster did not start: " + stderr)), 60000);
    const check = () => {
      const p = stdout.match(/^CorvaneNtripCaster ports: ntrip=(\d+)/m);
      const m = stderr.match(/Operator console: (http:\/\/[^\s]+)/);
      if (p && m) {
        clearTimeout(timer);
        resolve([Number(p[1]), m[1].replace(/\/$/, "")]);
      }
    };
    proc.stdout.on("data", (d) => { stdout += d.toString(); check(); });
    proc.stderr.on("data", (d) => { stderr += d.toString(); check(); });
    proc.on("exit", (code) => reject(new Error(`caster exited (${code}): ${stderr}`)));
  });
  return { proc, port, consoleUrl, stderr: () => stderr };
}

export function stopCaster(caster) {
  return new Promise((resolve) => {
    if (caster.proc.exitCode !== null) return resolve(caster.proc.exitCode);
    caster.proc.once("exit", (code) => resolve(code));
    caster.proc.kill("SIGTERM");
  });
}

// Connects, sends the request and resolves with the socket once the reply starts with expect.
export function ntripConnect(port, request, expect) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, "127.0.0.1");
    let got = "";
    const timer = setTimeout(() => { sock.destroy(); reject(new Error("no reply: " + JSON.stringify(got))); }, 10000);
    const onData = (d) => {
      got += d.toString("latin1");
      if (got.length >= expect.length) {
        clearTimeout(timer);
        sock.off("data", onData);
        if (!got.startsWith(expect)) {
          sock.destroy();
          reject(new Error("unexpected reply: " + JSON.stringify(got.slice(0, 200))));
        } else {
          resolve(sock);
        }
      }
    };
    sock.on("data", onData);
    sock.on("error", reject);
    sock.on("connect", () => sock.write(request));
  });
}

// An NTRIP 1.0 source on mount that uploads the recorded RTCM 3 file in small blocks, over and
// over, until stopped.
export async function startSource(port, mount) {
  const sock = await ntripConnect(port,
    `SOURCE ${ACCOUNT.user}@${ACCOUNT.key} /${mount}\r\nSource-Agent: NTRIP corvane-test\r\n\r\n`, "ICY 200 OK\r\n");
  const data = fs.readFileSync(path.join(DATA_DIR, "str17_msm7_1006_500s.rtcm3"));
  let offset = 0;
  const timer = setInterval(() => {
    if (sock.destroyed) return;
    const end = Math.min(offset + 1024, data.length);
    sock.write(data.subarray(offset, end));
    offset = end >= data.length ? 0 : end;
  }, 50);
  sock.on("error", () => {});
  return { sock, stop: () => { clearInterval(timer); sock.destroy(); } };
}

export async function startClient(port, mount) {
  const auth = Buffer.from(`${ACCOUNT.user}:${ACCOUNT.key}`).toString("base64");
  const sock = await ntripConnect(port,
    `GET /${mount} HTTP/1.0\r\nUser-Agent: NTRIP corvane-test\r\nAuthorization: Basic ${auth}\r\n\r\n`, "ICY 200 OK\r\n");
  sock.on("data", () => {});
  sock.on("error", () => {});
  return { sock, label: `127.0.0.1(${sock.localPort})`, stop: () => sock.destroy() };
}

export async function launchBrowser(chromium) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1440, height: 1000 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function screenshotPath(name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  return path.join(SCREENSHOTS, name + ".png");
}
