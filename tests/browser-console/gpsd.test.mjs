// Interoperation with gpsd (Debian's 3.22) as an NTRIP client: it first asks "GET /" without
// credentials for the source table, so it receives a stream only while the caster serves the
// open source table. A new home, with nothing set, serves it and keeps that in its profile.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import * as h from "./harness.mjs";

const cleanups = [];
after(async () => {
  for (const fn of cleanups.reverse()) await fn();
});

function spawnTracked(cmd, args) {
  const proc = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"] });
  cleanups.push(() => new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
    proc.once("exit", resolve);
    proc.kill("SIGTERM");
  }));
  return proc;
}

// Runs gpspipe -w against gpsd until a JSON line satisfies pred (or the bound runs out).
async function watchFor(gpsdPort, pred, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const pipe = spawnTracked("gpspipe", ["-w", `127.0.0.1:${gpsdPort}`]);
    const found = await new Promise((resolve) => {
      let buf = "";
      const timer = setTimeout(() => resolve(null), Math.min(5000, Math.max(0, end - Date.now())));
      pipe.stdout.on("data", (d) => {
        buf += d.toString();
        let nl;
        while ((nl = buf.indexOf("\n")) >= 0) {
          const line = buf.slice(0, nl).trim();
          buf = buf.slice(nl + 1);
          try {
            const obj = JSON.parse(line);
            if (pred(obj)) {
              clearTimeout(timer);
              return resolve(obj);
            }
          } catch (e) {
            // not JSON: ignored
          }
        }
      });
      pipe.on("exit", () => { clearTimeout(timer); resolve(null); });
    });
    pipe.kill("SIGTERM");
    if (found) return found;
  }
  return null;
}

test("gpsd receives RTCM 3 from a source through a caster in a new home", async () => {
  const home = h.makeHome();
  assert.ok(!fs.existsSync(path.join(home, "CorvaneNtripCaster.ini")), "nothing set");
  cleanups.push(() => fs.rmSync(home, { recursive: true, force: true }));
  const caster = await h.startCaster(home);
  cleanups.push(() => h.stopCaster(caster));
  const source = await h.startSource(caster.port, "MP1");
  cleanups.push(() => source.stop());

  const held = await h.holdPort();
  cleanups.push(() => held.release());
  const gpsdPort = held.port;
  const device = `ntrip://${h.ACCOUNT.user}:${h.ACCOUNT.key}@127.0.0.1:${caster.port}/MP1`;
  const gpsd = spawnTracked("gpsd", ["-N", "-n", "-S", String(gpsdPort), device]);
  let gpsdLog = "";
  gpsd.stderr.on("data", (d) => { gpsdLog += d.toString(); });

  const msg = await watchFor(gpsdPort, (o) => o.class === "RTCM3" && o.device === device, 30000);
  assert.ok(msg, "no RTCM3 message from gpsd; its log:\n" + gpsdLog);
  assert.ok(Number.isInteger(msg.type) && msg.type >= 1001 && msg.type <= 1230, "an RTCM 3 message type: " + msg.type);
  assert.match(fs.readFileSync(path.join(home, "CorvaneNtripCaster.ini"), "latin1"), /\[CONSOLE\][^[]*\nOPENTABLE=1\n/,
    "the profile keeps the switch on");
});
