// The web UI's hot paths, in Debian's chromium driven by playwright-core:
//   1. a system-figures "state.patch" applied and rendered, with 50 devices listed (the Devices
//      tab open): p95 of performance.now() from the message to the figure on screen, against
//      the 16.7 ms frame; goal p95 ≤ 0.12 of a frame;
//   2. first render, navigation → the set-up dialog visible, against a static page with one
//      script of the same size from the same server in the same run; goal ≤ 2×;
//   3. the bundle: raw and gzip sizes of the entry JS and CSS; goal gzip ≤ 250 KiB;
//   4. one 512-pixel deck icon rendered and PNG-encoded, against toDataURL of a blank 512-pixel
//      canvas in the same page; goal ≤ 4×, with the icon's background the picture the canvas's
//      own gradients paint (at most 3 levels apart in any pixel, 1.5 in any 8 × 8 block's mean);
//   5. the first-load icon upgrade of 180 buttons, from the snapshot's arrival to the upgrade's
//      one save: the longest task (long tasks as chromium reports them; where a browser does not,
//      the longest gap of a 0 ms timer chain); goal ≤ 50 ms (3 frames);
//   6. the deck editor with an 8 × 6 page: a button moved, from the click to the grid showing
//      it; goal p95 ≤ 0.25 of a frame;
//   7. the Computers tab with five linked computers: a pointermove during a drag, from the event
//      to the moved screen, goal p95 ≤ 0.1 of a frame; the snap on drop, goal p95 ≤ 1 ms.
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
// An init script: set-up counts as done, and the server socket is a stand-in that opens at once
// and hands the page's handler to the bench (window.__benchSocket).
function benchSocket() {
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
}
const context = await browser.newContext();
await context.exposeBinding("__orbaluneTestInvoke", (_s, cmd) => (cmd in answers ? { ok: answers[cmd] } : { error: "not in this bench" }));
await context.addInitScript(benchSocket);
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


// ---- 4. One rendered deck icon -------------------------------------------------------------------
// The renderer and the layout rules, bundled on their own and loaded into a blank page.
const esbuild = createRequire(join(resolve(webDir), "package.json"))("esbuild");
const probe = await esbuild.build({
  stdin: {
    contents:
      'import { renderIcon, pngBase64, paintBackground } from "./src/ui/deck/iconRenderer"; import { snapPosition } from "./src/logic/layout"; ' +
      "window.__bench = { renderIcon, pngBase64, paintBackground, snapPosition };",
    resolveDir: resolve(webDir),
    loader: "ts",
  },
  bundle: true,
  write: false,
  format: "iife",
  jsx: "automatic",
  jsxImportSource: "preact",
  define: { __ORBALUNE_ANALYTICS_URL__: '""' },
});
const probeContext = await browser.newContext();
const probePage = await probeContext.newPage();
await probePage.goto(`${base}/reference.html`);
await probePage.addScriptTag({ content: probe.outputFiles[0].text });
const icon = await probePage.evaluate(() => {
  const { renderIcon, pngBase64 } = window.__bench;
  const styles = ["undo", "copy", "zoom-in", "mic", "web", "pen"].map((iconId, i) => ({ iconId, color: `#${(0x203040 + i * 0x111111).toString(16)}`, end: i % 2 ? "#ff0080" : null }));
  const blank = document.createElement("canvas");
  blank.width = blank.height = 512;
  blank.getContext("2d").fillRect(0, 0, 1, 1);
  const canvas = document.createElement("canvas");
  const ours = [];
  const ref = [];
  for (let i = 0; i < 60; i++) {
    let t = performance.now();
    pngBase64(renderIcon(styles[i % styles.length], canvas));
    ours.push(performance.now() - t);
    t = performance.now();
    blank.toDataURL("image/png");
    ref.push(performance.now() - t);
  }
  const med = (xs) => xs.slice(10).sort((a, b) => a - b)[Math.floor((xs.length - 10) / 2)];
  return { ours: med(ours), ref: med(ref) };
});
// The icon's background (fill and glow) beside the same painted with the canvas's own gradients,
// which dither: the figure above counts only for the same picture.
const fidelity = await probePage.evaluate(() => {
  const { paintBackground } = window.__bench;
  const S = 512;
  const pairs = [["#24262e", "#13151c"], ["#8a1a1d", "#42100f"], ["#7928ca", "#ff0080"], ["#0ea5e9", "#2563eb"], ["#f59e0b", "#e11d48"], ["#ffffff", "#000000"]];
  let pixel = 0;
  let block = 0;
  for (const [start, end] of pairs) {
    const reference = document.createElement("canvas");
    reference.width = reference.height = S;
    const ctx = reference.getContext("2d");
    const fill = ctx.createLinearGradient(0, 0, S, S);
    fill.addColorStop(0, start);
    fill.addColorStop(1, end);
    ctx.fillStyle = fill;
    ctx.fillRect(0, 0, S, S);
    const glow = ctx.createRadialGradient(S * 0.5, S * 0.48, 0, S * 0.5, S * 0.48, S * 0.42);
    glow.addColorStop(0, "rgba(255,255,255,0.14)");
    glow.addColorStop(0.65, "rgba(255,255,255,0.04)");
    glow.addColorStop(1, "rgba(255,255,255,0)");
    ctx.fillStyle = glow;
    ctx.fillRect(0, 0, S, S);
    const ours = document.createElement("canvas");
    ours.width = ours.height = S;
    paintBackground(ours.getContext("2d"), start, end);
    const a = ctx.getImageData(0, 0, S, S).data;
    const b = ours.getContext("2d").getImageData(0, 0, S, S).data;
    for (let i = 0; i < a.length; i++) pixel = Math.max(pixel, Math.abs(a[i] - b[i]));
    for (let by = 0; by < S; by += 8)
      for (let bx = 0; bx < S; bx += 8)
        for (let c = 0; c < 4; c++) {
          let d = 0;
          for (let y = by; y < by + 8; y++) for (let x = bx; x < bx + 8; x++) d += a[(y * S + x) * 4 + c] - b[(y * S + x) * 4 + c];
          block = Math.max(block, Math.abs(d) / 64);
        }
  }
  return { pixel, block };
});
console.log(`deck icon: render and PNG ${icon.ours.toFixed(2)} ms, blank toDataURL ${icon.ref.toFixed(2)} ms (medians of 50)`);
console.log(`deck icon: background against the canvas's gradients: at most ${fidelity.pixel} levels in a pixel, ${fidelity.block.toFixed(2)} in an 8 × 8 block's mean`);
const sameIcon = fidelity.pixel <= 3 && fidelity.block <= 1.5;
goal(icon.ours <= 4 * icon.ref && sameIcon, `deck icon ${(icon.ours / icon.ref).toFixed(2)}× a blank toDataURL ≤ 4×${sameIcon ? "" : ", but its background is not the canvas's picture"}`, {
  path: "web UI: one 512-pixel deck icon rendered and PNG-encoded (median of 50)",
  reference: "toDataURL of a blank 512-pixel canvas, alternating", median: `${(icon.ours / icon.ref).toFixed(2)}×`, runs: 50, goal: "≤ 4×",
});

// ---- 7b. The snap on drop ------------------------------------------------------------------------
const snap = await probePage.evaluate(() => {
  const { snapPosition } = window.__bench;
  const pc = (id, x, y) => ({ id, name: id, x, y, width: 1, height: 1, enabled: true });
  const layout = { computers: [pc("a", 1, 0), pc("b", -1, 0), pc("c", 0, -1), pc("d", 0, 1), pc("e", 2, 0)] };
  const out = [];
  for (let i = 0; i < 400; i++) {
    const t = performance.now();
    snapPosition(layout, "e", 3 + (i % 7) * 0.3, -2 + (i % 5) * 0.5);
    out.push(performance.now() - t);
  }
  out.sort((a, b) => a - b);
  return { p50: out[200], p95: out[380] };
});
console.log(`computers: snap on drop with five linked computers p50 ${snap.p50.toFixed(3)} ms, p95 ${snap.p95.toFixed(3)} ms`);
goal(snap.p95 <= 1, `snap p95 ${snap.p95.toFixed(3)} ms ≤ 1 ms`);
await probeContext.close();

// ---- 5 and 6. The deck: the first-load upgrade of 180 buttons, then edits on an 8 × 6 page --------
const deckButton = (p, g, i) => ({
  id: `b-${p}-${g}-${i}`,
  label: ["Copy", "Undo", "Record", "Zoom", "Mic Mute", "Browser"][i % 6] + ` ${i}`,
  iconAssetId: null,
  color: `#${((p * 48 + g * 24 + i) * 0x010305 + 0x101010).toString(16).slice(-6).padStart(6, "0")}`,
  actions: [{ type: "hotkey", keys: ["primary", "c"] }],
});
// 180 buttons: profile 0 holds the 8 × 6 page the edits use.
const deckProfiles = [
  { id: "p0", name: "Big", activePageId: "g0", pages: [{ id: "g0", name: "Grid", columns: 8, buttons: Array.from({ length: 48 }, (_, i) => deckButton(0, 0, i)) }] },
  ...[1, 2, 3].map((p) => ({ id: `p${p}`, name: `P${p}`, activePageId: `g${p}0`, pages: [{ id: `g${p}0`, name: "A", columns: 4, buttons: Array.from({ length: 44 }, (_, i) => deckButton(p, 0, i)) }] })),
];
const deckContext = await browser.newContext();
// The bridge answers inside the page here: the desktop does its work away from the page, and
// handing 400 KB of icon data to this bench's own process would be measured as the page's work.
await deckContext.addInitScript(benchSocket);
await deckContext.addInitScript((answers) => {
  window.__deckSaves = 0;
  window.__orbaluneTestInvoke = async (cmd, args) => {
    if (cmd === "store_custom_deck_icon") return { ok: args.preferredId };
    if (cmd === "save_deck_config") return (window.__deckSaves++, { ok: null });
    return cmd in answers ? { ok: answers[cmd] } : { error: "not in this bench" };
  };
  // Long tasks as chromium reports them, from the page's start on: [start, duration].
  window.__longTasks = [];
  window.__longTasksReported = PerformanceObserver.supportedEntryTypes?.includes("longtask") ?? false;
  if (window.__longTasksReported)
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push([e.startTime, e.duration]);
    }).observe({ type: "longtask" });
}, answers);
const deckPage = await deckContext.newPage();
await deckPage.goto(`${base}/`);
await deckPage.waitForFunction(() => window.__benchSocket?.readyState === 1 && window.__benchSocket.onmessage);
// The snapshot goes to the page first, as text; then it arrives as a message in a task of its own,
// the way the server socket delivers it, so that the bench's own handing over is not measured.
await deckPage.evaluate((text) => (window.__snapshotText = text), JSON.stringify({ type: "state.snapshot", state: { desktopPlatform: "macos", profiles: deckProfiles, activeProfileId: "p0", devices: [] } }));
await deckPage.evaluate(() => {
  // The longest gap of a 0 ms timer chain, for browsers that do not report long tasks. It is
  // no task's length: a gap also holds the drawing between two tasks, and any time the machine
  // gives the page none.
  window.__gap = 0;
  window.__t0 = performance.now();
  let last = window.__t0;
  const tick = () => {
    const now = performance.now();
    window.__gap = Math.max(window.__gap, now - last);
    last = now;
    if (!window.__stopTicks) setTimeout(tick, 0);
  };
  setTimeout(() => window.__benchSocket.onmessage({ data: window.__snapshotText }), 0);
  setTimeout(tick, 0);
});
// The upgrade ends with its one save.
await deckPage.waitForFunction(() => window.__deckSaves > 0, null, { timeout: 180_000, polling: 50 });
const deckSaves = await deckPage.evaluate(() => window.__deckSaves);
const upgrade = await deckPage.evaluate(() => {
  window.__stopTicks = true;
  const after = window.__longTasks.filter(([start]) => start >= window.__t0);
  return {
    total: performance.now() - window.__t0,
    gap: window.__gap,
    reported: window.__longTasksReported,
    longTask: Math.max(0, ...after.map(([, d]) => d)),
    longTasks: after.map(([start, d]) => `${Math.round(d)} ms at ${Math.round(start - window.__t0)} ms`),
  };
});
const longest = upgrade.reported ? upgrade.longTask : upgrade.gap;
console.log(
  `deck: first-load upgrade of 180 buttons ${upgrade.total.toFixed(0)} ms in all, ${deckSaves} save; longest task ${longest.toFixed(1)} ms ` +
    (upgrade.reported
      ? `(${upgrade.longTasks.length} long tasks reported${upgrade.longTasks.length ? ": " + upgrade.longTasks.join(", ") : ""}; longest gap of a 0 ms timer chain ${upgrade.gap.toFixed(1)} ms)`
      : `(the longest gap of a 0 ms timer chain: this browser does not report long tasks)`),
);
goal(deckSaves === 1 && longest <= 50, `upgrade longest task ${longest.toFixed(1)} ms ≤ 50 ms, one save`, {
  path: "web UI: first-load icon upgrade of 180 buttons, longest task", reference: "—", median: `${longest.toFixed(1)} ms`, goal: "≤ 50 ms",
});

// An edit on the 8 × 6 page: the selected button moved one place, until the grid shows it.
await deckPage.locator('[data-button-id="b-0-0-0"]').click();
await deckPage.getByRole("button", { name: "Move forward" }).waitFor();
const edits = await deckPage.evaluate(async () => {
  const out = [];
  const id = "b-0-0-0";
  const order = () => Array.from(document.querySelectorAll("[data-button-id]"), (e) => e.getAttribute("data-button-id"));
  const button = (name) => Array.from(document.querySelectorAll(".inspector button")).find((b) => b.textContent === name);
  let forward = true;
  for (let i = 0; i < 220; i++) {
    const at = order().indexOf(id);
    if (at === 47) forward = false;
    if (at === 0) forward = true;
    const want = forward ? at + 1 : at - 1;
    const t0 = performance.now();
    button(forward ? "Move forward" : "Move back").click();
    while (order()[want] !== id) await Promise.resolve();
    out.push(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 0));
  }
  return out.slice(20).sort((a, b) => a - b);
});
const q = (xs, f) => xs[Math.min(xs.length - 1, Math.floor(f * xs.length))];
console.log(`deck: 8 × 6 page, a move → grid shown: p50 ${q(edits, 0.5).toFixed(3)} ms, p95 ${q(edits, 0.95).toFixed(3)} ms (${(q(edits, 0.95) / FRAME_MS).toFixed(3)} of a frame)`);
goal(q(edits, 0.95) <= 0.25 * FRAME_MS, `deck edit p95 ${(q(edits, 0.95) / FRAME_MS).toFixed(3)} of a frame ≤ 0.25`, {
  path: "web UI: deck editor, 8 × 6 page, a move → grid shown, p95", reference: "the 16.7 ms frame",
  median: (q(edits, 0.95) / FRAME_MS).toFixed(3), runs: edits.length, goal: "≤ 0.25",
});
await deckContext.close();

// ---- 7a. The Computers tab: pointermove during a drag ---------------------------------------------
const linked = ["a", "b", "c", "d", "e"].map((id) => ({ id, name: `Mac ${id.toUpperCase()}`, address: `192.168.1.${id.charCodeAt(0)}`, fingerprint: "ab".repeat(32) }));
const placements = [
  [1, 0], [-1, 0], [0, -1], [0, 1], [2, 0],
].map(([x, y], i) => ({ id: linked[i].id, name: linked[i].name, x, y, width: 1, height: 1, enabled: true }));
const monitors = (w, h) => ({ width: w, height: h, monitors: [{ id: "m1", x: 0, y: 0, width: w, height: h, primary: true, kind: "builtin", pixelWidth: w * 2, pixelHeight: h * 2 }] });
const computerAnswers = {
  ...answers,
  computer_links: linked,
  computer_layout: { computers: placements },
  computer_connection_status: Object.fromEntries(linked.map((l) => [l.id, true])),
  computer_capture_status: { enabled: false, starting: false, activeComputerId: null, inputReady: true, error: null },
  computer_display_topologies: { local: monitors(1512, 982), peers: Object.fromEntries(linked.map((l) => [l.id, monitors(1920, 1080)])) },
  discover_nearby_computers: [],
};
const computersContext = await browser.newContext({ viewport: { width: 1280, height: 900 } });
await computersContext.exposeBinding("__orbaluneTestInvoke", (_s, cmd) => (cmd in computerAnswers ? { ok: computerAnswers[cmd] } : { error: "not in this bench" }));
await computersContext.addInitScript(() => {
  localStorage.setItem("orbalune.onboarding-completed-v1", "1");
});
const computersPage = await computersContext.newPage();
await computersPage.goto(`${base}/`);
await computersPage.getByRole("tab", { name: "Computers" }).click();
await computersPage.waitForFunction(() => document.querySelectorAll(".screen.remote").length === 5);
const moves = await computersPage.evaluate(async () => {
  const screen = document.querySelector('.screen[data-computer-id="e"]');
  const view = document.querySelector(".arrangement-view");
  const r = screen.getBoundingClientRect();
  const x0 = r.left + r.width / 2;
  const y0 = r.top + r.height / 2;
  const ev = (type, target, x, y) => target.dispatchEvent(new PointerEvent(type, { bubbles: true, pointerId: 1, clientX: x, clientY: y, isPrimary: true }));
  ev("pointerdown", screen, x0, y0);
  const out = [];
  for (let i = 1; i <= 240; i++) {
    const dx = (i % 40) + 1;
    const t0 = performance.now();
    ev("pointermove", view, x0 + dx, y0 + 1);
    while (!screen.style.transform.includes(`translate(${dx}px`)) await Promise.resolve();
    out.push(performance.now() - t0);
    await new Promise((r) => setTimeout(r, 0));
  }
  ev("pointerup", view, x0, y0);
  return out.slice(20).sort((a, b) => a - b);
});
console.log(`computers: pointermove during a drag → screen moved: p50 ${q(moves, 0.5).toFixed(3)} ms, p95 ${q(moves, 0.95).toFixed(3)} ms (${(q(moves, 0.95) / FRAME_MS).toFixed(3)} of a frame)`);
goal(q(moves, 0.95) <= 0.1 * FRAME_MS, `pointermove p95 ${(q(moves, 0.95) / FRAME_MS).toFixed(3)} of a frame ≤ 0.1`);
await computersContext.close();

await browser.close();
server.close();
process.exit(failed ? 1 : 0);
