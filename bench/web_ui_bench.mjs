// The web UI's hot paths, in Debian's chromium driven by playwright-core:
//   1. a system-figures "state.patch" applied and rendered, with 50 devices listed (the Devices
//      tab open): p95 of performance.now() from the message to the figure on screen, against
//      the 16.7 ms frame; goal p95 ≤ 0.12 of a frame;
//   2. first render, navigation → the set-up dialog visible, against a static page with one
//      script of the same size from the same server in the same run; goal ≤ 2×;
//   3. the bundle: raw and gzip sizes of the entry JS and CSS; goal gzip ≤ 250 KiB.
// The page comes from a small static server over the built UI; the bridge answers as a desktop
// whose services run, and the server socket is a stand-in the page receives its messages on.
//
// usage: node web_ui_bench.mjs WEBDIR DISTDIR   (exit 1 when a goal is missed)
import { appendFileSync, readFileSync, existsSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import { join, extname, resolve } from "node:path";
import { gzipSync } from "node:zlib";

const [webDir, dist] = process.argv.slice(2);
const CHROMIUM = process.env.ORBALUNE_CHROMIUM || "/usr/bin/chromium";
if (!webDir || !dist) {
  console.error("usage: web_ui_bench.mjs WEBDIR DISTDIR");
  process.exit(2);
}
if (!existsSync(CHROMIUM)) {
  console.log(`skipped: no ${CHROMIUM}`);
  process.exit(0);
}
const { chromium } = createRequire(join(resolve(webDir), "package.json"))("playwright-core");
const FRAME_MS = 1000 / 60;
let failed = false;
// One goal line; also appended to ORBALUNE_BENCH_SUMMARY (tab-separated: program, path,
// reference, median, lowest, highest, runs, goal, verdict) for scripts/run-benchmarks.
const goal = (ok, text, row) => {
  console.log(`${ok ? "ok  " : "MISS"} ${text}`);
  if (!ok) failed = true;
  const summary = process.env.ORBALUNE_BENCH_SUMMARY;
  if (summary && row) {
    const fields = ["bench_web_ui", row.path, row.reference, row.median, row.low ?? "—", row.high ?? "—", String(row.runs ?? 1), row.goal, ok ? "met" : "MISSED"];
    appendFileSync(summary, fields.map((f) => String(f).replace(/[\t\n]/g, " ")).join("\t") + "\n");
  }
};

// ---- 3. The bundle -------------------------------------------------------------------------------
const entryJs = readFileSync(join(dist, "assets/index.js"));
const entryCss = readFileSync(join(dist, "assets/index.css"));
const kib = (n) => (n / 1024).toFixed(1) + " KiB";
const jsGz = gzipSync(entryJs, { level: 9 }).length;
const cssGz = gzipSync(entryCss, { level: 9 }).length;
console.log(`bundle: index.js ${kib(entryJs.length)} raw, ${kib(jsGz)} gzip; index.css ${kib(entryCss.length)} raw, ${kib(cssGz)} gzip`);
goal(jsGz + cssGz <= 250 * 1024, `bundle gzip ${kib(jsGz + cssGz)} ≤ 250 KiB`, {
  path: "web UI bundle (entry JS and CSS), gzip", reference: "—", median: kib(jsGz + cssGz), goal: "≤ 250 KiB",
});

// ---- The server: the built UI, and the static reference page ------------------------------------
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };
// The same size as the entry script: it writes one heading, padded with a comment.
const refHead = 'document.getElementById("app").innerHTML="<h2>Reference</h2>";\n/*';
const refScript = refHead + "x".repeat(Math.max(0, entryJs.length - refHead.length - 2)) + "*/";
const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://x");
  let body;
  let type;
  if (url.pathname === "/reference.html") {
    body = '<!doctype html><html><head><meta charset="utf-8"><title>Reference</title><script type="module" src="/reference.js"></script></head><body><div id="app"></div></body></html>';
    type = TYPES[".html"];
  } else if (url.pathname === "/reference.js") {
    body = refScript;
    type = TYPES[".js"];
  } else {
    const path = url.pathname === "/" ? "/index.html" : url.pathname;
    const file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.statusCode = 404;
      return res.end();
    }
    body = readFileSync(file);
    type = TYPES[extname(file)] ?? "application/octet-stream";
  }
  res.setHeader("content-type", type);
  res.setHeader("cache-control", "no-store");
  res.end(body);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });

// ---- 2. First render -----------------------------------------------------------------------------
async function firstRender(url, selector) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto("about:blank");
  const started = Date.now();
  await page.goto(url, { waitUntil: "commit" });
  await page.waitForSelector(selector, { state: "visible" });
  const inPage = await page.evaluate(() => performance.now());
  await context.close();
  return { wall: Date.now() - started, inPage };
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ui = [];
const ref = [];
for (let i = 0; i < 8; i++) {
  // Interleaved, so both see the same machine.
  ui.push((await firstRender(`${base}/`, "[role=dialog] h2")).inPage);
  ref.push((await firstRender(`${base}/reference.html`, "h2")).inPage);
}
const uiMs = median(ui.slice(2));
const refMs = median(ref.slice(2));
console.log(`first render: set-up dialog ${uiMs.toFixed(1)} ms, static page ${refMs.toFixed(1)} ms (median of 6, after 2 settling runs)`);
const pairs = ui.slice(2).map((u, i) => u / ref[i + 2]).sort((a, b) => a - b);
goal(uiMs <= 2 * refMs, `first render ${(uiMs / refMs).toFixed(2)}× the static page ≤ 2×`, {
  path: "web UI first render, navigation → set-up dialog visible",
  reference: "a static page with one script of the same size, interleaved",
  median: `${(uiMs / refMs).toFixed(2)}×`, low: pairs[0].toFixed(2), high: pairs[pairs.length - 1].toFixed(2),
  runs: pairs.length, goal: "≤ 2×",
});

// ---- 1. A system-figures patch with 50 devices ---------------------------------------------------
const status = {
  developmentMode: false,
  platform: "macos",
  servicesStarted: true,
  canStart: true,
  checks: ["installation", "input", "usb", "network", "screenCapture", "connections"].map((id) => ({ id, label: id, detail: "", state: "ready", required: id === "installation" || id === "input" || id === "connections" })),
};
const answers = {
  startup_preflight_status: status,
  start_companion_services: status,
  server_endpoint: { baseUrl: "http://127.0.0.1:9", wsUrl: "ws://127.0.0.1:9/ws", desktopName: "Bench Mac", authToken: "t", lanAddresses: ["192.168.1.2"] },
  accessibility_status: { supported: true, granted: true, requiresInstallation: false, inputBackend: "virtualHid" },
  pairing_status: null,
  pairing_security_code: "ABCDEF012345",
  usb_connection_status: { iosDevices: 0, iosActiveConnections: 0, androidActiveConnections: 0 },
  clipboard_sharing_enabled: false,
  autostart_status: { supported: true, enabled: false, requiresInstallation: false },
  second_screen_status: { sessions: [] },
  camera_status: { sourceActive: false },
};
const context = await browser.newContext();
await context.exposeBinding("__orbaluneTestInvoke", (_s, cmd) => (cmd in answers ? { ok: answers[cmd] } : { error: "not in this bench" }));
// The server socket: a stand-in that opens at once and hands the page's handler to the bench.
await context.addInitScript(() => {
  localStorage.setItem("orbalune.onboarding-completed-v1", "1");
  class BenchSocket extends EventTarget {
    static OPEN = 1;
    readyState = 0;
    constructor() {
      super();
      window.__benchSocket = this;
      setTimeout(() => {
        this.readyState = 1;
        this.onopen?.({});
      });
    }
    send() {}
    close() {
      this.readyState = 3;
    }
  }
  window.WebSocket = BenchSocket;
});
const page = await context.newPage();
await page.goto(`${base}/`);
await page.waitForFunction(() => window.__benchSocket?.readyState === 1 && window.__benchSocket.onmessage);
const devices = Array.from({ length: 50 }, (_, i) => ({
  id: `d${i}`,
  name: `Phone ${i}`,
  platform: i % 2 ? "ios" : "android",
  pairedAt: "2026-01-01T00:00:00.000Z",
  lastSeenAt: new Date(Date.now() - i * 60_000).toISOString(),
  isConnected: i < 5,
  connectionType: "lan",
}));
await page.evaluate((devices) => {
  const state = {
    desktopPlatform: "macos",
    profiles: [],
    activeProfileId: "p",
    music: { isAvailable: true, isPlaying: true, title: "Track", artist: "Artist" },
    system: { cpuPercent: 10, memoryPercent: 50, cpuTemperatureCelsius: 50, networkRxBytesPerSec: 1000, networkTxBytesPerSec: 0 },
    obs: { isConfigured: false, isConnected: false, isRecording: false, isStreaming: false },
    devices,
  };
  window.__benchSocket.onmessage({ data: JSON.stringify({ type: "state.snapshot", state }) });
}, devices);
await page.getByRole("tab", { name: "Devices" }).click();
await page.waitForFunction(() => document.querySelectorAll("li.device").length === 50);
const samples = await page.evaluate(async () => {
  const out = [];
  const figure = () => document.querySelector(".footer-hardware span")?.textContent;
  for (let i = 0; i < 260; i++) {
    const cpu = (i % 90) + 5;
    const patch = JSON.stringify({
      type: "state.patch",
      state: { system: { cpuPercent: cpu, memoryPercent: 40 + (i % 7), cpuTemperatureCelsius: 60, networkRxBytesPerSec: 1_500_000 + i, networkTxBytesPerSec: 1000 } },
    });
    const t0 = performance.now();
    window.__benchSocket.onmessage({ data: patch });
    while (figure() !== `CPU ${cpu}%`) await Promise.resolve();
    out.push(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 0));
  }
  return out.slice(20);
});
samples.sort((a, b) => a - b);
const p = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
console.log(`state.patch → rendered, 50 devices: p50 ${p(0.5).toFixed(3)} ms, p90 ${p(0.9).toFixed(3)} ms, p95 ${p(0.95).toFixed(3)} ms, max ${p(1).toFixed(3)} ms (${(p(0.95) / FRAME_MS).toFixed(3)} of a frame)`);
goal(p(0.95) <= 0.12 * FRAME_MS, `patch p95 ${(p(0.95) / FRAME_MS).toFixed(3)} of a frame ≤ 0.12`, {
  path: "web UI: a system-figures state.patch rendered with 50 devices, p95",
  reference: "the 16.7 ms frame", median: (p(0.95) / FRAME_MS).toFixed(3), runs: samples.length, goal: "≤ 0.12",
});

await browser.close();
server.close();
process.exit(failed ? 1 : 0);
