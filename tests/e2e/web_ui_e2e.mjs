// The web UI end to end: Debian's chromium, driven by playwright-core, against the real test host
// (orbalune-ui-testhost) in this network namespace. The page comes from the host's Q as
// http://orbalune.localhost/; the test plays the window's bridge (window.__orbaluneTestInvoke
// forwards to POST /invoke, and the host's /events frames go to window.__orbaluneEmit) and acts
// as a user: clicks, types and reads what is on screen.
//
// usage: node web_ui_e2e.mjs TESTHOST WEBDIR [CASE...]   (run inside `unshare -rn`; brings lo up)
// Exits 0 when every case held; prints "FAIL: <case>: <why>" lines otherwise.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync, chmodSync, existsSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import net from "node:net";

const [host, webDir, ...only] = process.argv.slice(2);
if (!host || !webDir) {
  console.error("usage: web_ui_e2e.mjs TESTHOST WEBDIR [CASE...]");
  process.exit(2);
}
const CHROMIUM = process.env.ORBALUNE_CHROMIUM || "/usr/bin/chromium";
if (!existsSync(CHROMIUM)) {
  console.log(`SKIP: no ${CHROMIUM} (scripts/install-deps installs Debian's chromium)`);
  process.exit(77);
}
const { chromium, expect } = loadPlaywright();
const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Orbalune/0.1.19";
const TIMEOUT = 45_000; // generous: the suite runs beside every other test

function loadPlaywright() {
  const require = createRequire(join(resolve(webDir), "package.json"));
  const pw = require("playwright-core");
  // playwright-core has no test runner: a small polling assertion stands in for expect().
  const expect = async (what, probe, timeout = TIMEOUT) => {
    const end = Date.now() + timeout;
    let last;
    for (;;) {
      try {
        last = await probe();
        if (last === true) return;
      } catch (e) {
        last = e.message;
      }
      if (Date.now() > end) throw new Error(`${what} (last: ${JSON.stringify(last)})`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  return { chromium: pw.chromium, expect };
}

// ---- The test host -----------------------------------------------------------------------------

async function portBlockFree(p) {
  for (let i = 0; i < 5; i++) {
    const ok = await new Promise((resolve) => {
      const s = net.createServer();
      s.once("error", () => resolve(false));
      s.listen(p + i, "127.0.0.1", () => s.close(() => resolve(true)));
    });
    if (!ok) return false;
  }
  return true;
}

async function freePortBlock() {
  for (;;) {
    const p = 20000 + Math.floor(Math.random() * 40000);
    if (p !== 4177 && (await portBlockFree(p))) return p;
  }
}

async function startHost({ seed, env: extraEnv = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), "orbalune-web-e2e-"));
  const config = join(home, "config");
  mkdirSync(config, { recursive: true, mode: 0o700 });
  for (const [name, text] of Object.entries(seed ?? {})) {
    writeFileSync(join(config, name), text);
    chmodSync(join(config, name), 0o600);
  }
  const p = await freePortBlock();
  const env = {
    PATH: "/usr/bin:/bin",
    HOME: home,
    XDG_CONFIG_HOME: join(home, "xdg"),
    ORBALUNE_CONFIG_DIR: config,
    ORBALUNE_HOST: "127.0.0.1",
    ORBALUNE_PORT: String(p),
    ORBALUNE_CAMERA_BRIDGE_PORT: String(await freePortBlock()),
    ORBALUNE_PLATFORM_JOURNAL: join(home, "journal.jsonl"),
    BRISQUELL_ZUZARED_HELPER: join(home, "no-helper"),
    USBMUXD_SOCKET_ADDRESS: "UNIX:" + join(home, "no-usbmuxd"),
    ...extraEnv,
  };
  for (const k of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) if (process.env[k]) env[k] = process.env[k];
  const proc = spawn(host, ["--ui-port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  const line = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the test host did not start: " + stderr.slice(-2000))), 90_000);
    proc.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) {
        clearTimeout(timer);
        resolve(out.split("\n")[0]);
      }
    });
    proc.once("exit", (code) => reject(new Error(`the test host ended (${code}): ${stderr.slice(-2000)}`)));
  });
  const { Q, token } = JSON.parse(line);
  const exited = new Promise((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal })));
  return {
    p,
    q: Q,
    token,
    home,
    config,
    async stop() {
      if (proc.exitCode === null) proc.kill("SIGTERM");
      const timer = setTimeout(() => proc.kill("SIGKILL"), 60_000);
      const { code } = await exited;
      clearTimeout(timer);
      rmSync(home, { recursive: true, force: true });
      if (code !== 0) throw new Error(`the test host exited with ${code}: ${stderr.slice(-2000)}`);
      if (stderr.includes("Sanitizer")) throw new Error("sanitizer report: " + stderr.slice(-4000));
    },
  };
}

async function invokeHost(h, cmd, args) {
  const r = await fetch(`http://127.0.0.1:${h.q}/invoke`, {
    method: "POST",
    headers: { authorization: `Bearer ${h.token}`, "content-type": "application/json" },
    body: JSON.stringify({ cmd, args }),
  });
  return { status: r.status, text: await r.text() };
}

// ---- The browser ---------------------------------------------------------------------------------

async function openPage(h, { clock = false, failing = {}, hold = {}, initScript, routeEvents = false } = {}) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [`--host-resolver-rules=MAP orbalune.localhost 127.0.0.1:${h.q}`, "--no-sandbox"],
  });
  const context = await browser.newContext({ userAgent: MAC_UA, viewport: { width: 1180, height: 820 } });
  const calls = []; // {cmd, args, answer}
  await context.exposeBinding("__orbaluneTestInvoke", async (_source, cmd, args) => {
    if (hold[cmd]) await hold[cmd];
    if (cmd in failing) {
      calls.push({ cmd, args, answer: JSON.stringify({ error: failing[cmd] }) });
      return { error: failing[cmd] };
    }
    const { status, text } = await invokeHost(h, cmd, args ?? {});
    calls.push({ cmd, args, answer: text });
    if (status !== 200) return { error: `the test host answered ${status}` };
    return JSON.parse(text);
  });
  // With routeEvents, the page's /events socket passes through here (the route goes in before the
  // script that opens the socket): the host's frames go on to the page, and sendEvent() adds
  // frames of the test's own on the same socket.
  const eventSockets = [];
  if (routeEvents)
    await context.routeWebSocket(new RegExp(`/events\\?token=`), (ws) => {
      ws.connectToServer();
      eventSockets.push(ws);
    });
  // The window's events: the host's /events stream, handed to the page's receiver.
  await context.addInitScript(({ q, token }) => {
    Object.defineProperty(Navigator.prototype, "platform", { get: () => "MacIntel" });
    const events = new WebSocket(`ws://127.0.0.1:${q}/events?token=${token}`);
    events.onmessage = (m) => {
      const { event, payload } = JSON.parse(m.data);
      window.__orbaluneEmit?.(event, payload);
    };
  }, { q: h.q, token: h.token });
  if (initScript) await context.addInitScript(initScript);
  const sendEvent = async (event, payload) => {
    await expect("the page's /events socket is open", async () => eventSockets.length > 0);
    for (const ws of eventSockets) ws.send(JSON.stringify({ event, payload }));
  };
  const page = await context.newPage();
  const dialogs = [];
  const errors = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    void d.dismiss();
  });
  page.on("pageerror", (e) => errors.push(e.message));
  if (clock) await page.clock.install({ time: new Date("2026-12-01T00:00:00Z") });
  await page.goto("http://orbalune.localhost/");
  return { browser, context, page, calls, dialogs, errors, sendEvent };
}

const storage = (page, key) => page.evaluate((k) => window.localStorage.getItem(k), key);
const setupDialog = (page) => page.getByRole("dialog", { name: "Prepare Orbalune" });

async function finishSetup(page) {
  const dialog = setupDialog(page);
  await dialog.waitFor({ timeout: TIMEOUT });
  await expect("the set-up checks arrive", async () => (await dialog.locator(".checks li").count()) === 6);
  await dialog.getByRole("button", { name: /^Continue/ }).click();
  await dialog.waitFor({ state: "detached", timeout: TIMEOUT });
  await expect("the status pill reads MAC ONLINE", async () => (await page.locator(".header .pill").textContent()) === "MAC ONLINE");
}

function postJson(port, path, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request(
      { host: "127.0.0.1", port, path, method: data ? "POST" : "GET", headers: data ? { "content-type": "application/json" } : {} },
      (res) => {
        let text = "";
        res.on("data", (d) => (text += d));
        res.on("end", () => resolve({ status: res.statusCode, text }));
      },
    );
    req.on("error", reject);
    if (data) req.write(data);
    req.end();
  });
}

// A phone pairing the way a real client does: GET /pair, then POST /pair/confirm with the PIN.
async function pairPhone(h, pin, name) {
  const window = await postJson(h.p, "/pair");
  if (window.status !== 200) throw new Error(`GET /pair: ${window.status} ${window.text}`);
  const { id } = JSON.parse(window.text);
  const confirmed = await postJson(h.p, "/pair/confirm", { pin, sessionId: id, name, platform: "android" });
  if (confirmed.status !== 200) throw new Error(`POST /pair/confirm: ${confirmed.status} ${confirmed.text}`);
  return JSON.parse(confirmed.text).token;
}

// A paired phone keeping its WebSocket open (Debian's python3 with websockets), until stop().
function connectPhone(h, token) {
  const script = "import asyncio,sys,websockets\n" +
    "async def main():\n" +
    "  async with websockets.connect(sys.argv[1]) as ws:\n" +
    "    print('open', flush=True)\n" +
    "    async for _ in ws: pass\n" +
    "asyncio.run(main())\n";
  const proc = spawn("/usr/bin/python3", ["-c", script, `ws://127.0.0.1:${h.p}/ws?token=${token}`], { stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  const opened = new Promise((resolve, reject) => {
    proc.stdout.on("data", (d) => String(d).includes("open") && resolve());
    proc.once("exit", (code) => reject(new Error(`the phone ended (${code}): ${err}`)));
  });
  return { opened, stop: () => proc.kill("SIGTERM") };
}

// A test host whose simulated Mac starts from `state` (ORBALUNE_SIM_STATE).
async function startHostWithSim(state) {
  const dir = mkdtempSync(join(tmpdir(), "orbalune-web-sim-"));
  const file = join(dir, "sim.json");
  writeFileSync(file, JSON.stringify(state));
  const h = await startHost({ env: { ORBALUNE_SIM_STATE: file } });
  const stop = h.stop;
  h.stop = async () => {
    try {
      await stop();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  };
  return h;
}

const CAMERA_EXTENSION = "com.orbalune.desktop.cameraextension";
const VIRTUAL_CAMERA = [{ uid: "B2C8B733-EAC7-4DCA-BA2A-BEE0E7D16B77", alive: true }];

// Opens Screen & Camera; its first visit opens the feature guide once, closed here.
async function openScreenTab(page) {
  await page.getByRole("tab", { name: /^Screen & Camera/ }).click();
  const guide = page.getByRole("dialog", { name: "Set up Camera and Second Screen" });
  await guide.waitFor({ timeout: TIMEOUT });
  if ((await storage(page, "orbalune.section-setup-v1.macos.media")) !== "1") throw new Error("the first-visit key is not stored");
  await guide.getByRole("button", { name: "Finish later" }).click();
  await guide.waitFor({ state: "detached", timeout: TIMEOUT });
}
const webcamBlock = (page) => page.getByRole("region", { name: "Computer setup" }).getByRole("group", { name: "Webcam setup" });

async function openPairingCode(page) {
  await page.getByRole("tab", { name: "Devices" }).click();
  // The first visit opens the USB help once.
  const help = page.getByRole("dialog", { name: "Connect your phone by USB" });
  await help.waitFor({ timeout: TIMEOUT });
  if ((await storage(page, "orbalune.section-setup-v1.macos.devices")) !== "1") throw new Error("the first-visit key is not stored");
  await help.getByRole("button", { name: "Close" }).click();
  await help.waitFor({ state: "detached", timeout: TIMEOUT });
  await page.getByRole("button", { name: "Show pairing code" }).click();
  const pin = page.getByTestId("pairing-pin");
  await pin.waitFor({ timeout: TIMEOUT });
  const shown = await pin.textContent();
  if (!/^\d{3} \d{3}$/.test(shown)) throw new Error(`the PIN reads ${JSON.stringify(shown)}`);
  return shown.replace(" ", "");
}


// ---- The deck ------------------------------------------------------------------------------------

const readJson = (path) => JSON.parse(readFileSync(path, "utf8"));
const deckFile = (h) => join(h.config, "deck-profiles.json");
const storedButtons = (h) => (existsSync(deckFile(h)) ? readJson(deckFile(h)).profiles.flatMap((p) => p.pages.flatMap((g) => g.buttons)) : []);
const callsOf = (b, cmd) => b.calls.filter((c) => c.cmd === cmd);
const journalOf = (h) =>
  existsSync(join(h.home, "journal.jsonl"))
    ? readFileSync(join(h.home, "journal.jsonl"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
    : [];

// Size and the alpha of the top-left corner and of the centre of a PNG, read with PIL.
function pngFacts(path) {
  const script = "import sys,json\nfrom PIL import Image\nim=Image.open(sys.argv[1]).convert('RGBA')\nw,h=im.size\n" +
    "print(json.dumps({'format':Image.open(sys.argv[1]).format,'size':[w,h],'corner':im.getpixel((0,0))[3],'centre':im.getpixel((w//2,h//2))[3]}))";
  return JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, path], { encoding: "utf8" }));
}

async function openDeck(h, options = {}) {
  const b = await openPage(h, options);
  await finishSetup(b.page);
  await b.page.locator("[data-button-id]").first().waitFor({ timeout: TIMEOUT });
  return b;
}

const inspector = (page) => page.getByRole("region", { name: "Button inspector" });
const saveStatus = (page) => inspector(page).getByRole("status", { name: "Save status" });

// Waits until the desktop's copy of the deck settles after the first-load icon upgrade.
async function upgraded(h) {
  await expect("the four buttons carry rendered icons", async () => {
    const b = storedButtons(h);
    return b.length === 4 && b.every((x) => /^app-icon-custom-/.test(x.iconAssetId ?? "")) || b.map((x) => x.iconAssetId);
  });
}

// ---- The cases ---------------------------------------------------------------------------------

const cases = {

  async cameraSetupStates() {
    // Each simulated state of the camera extension, with the title and the button the tab shows.
    const table = [
      [{}, "Camera component missing", null],
      [{ cameraExtensionBundled: true, systemExtension: { properties: [] } }, "Set up your webcam", "Enable webcam"],
      [
        { cameraExtensionBundled: true, systemExtension: { properties: [{ bundleId: CAMERA_EXTENSION, enabled: false, awaitingApproval: true }] } },
        "Approval needed",
        "Open System Settings",
      ],
      [{ cameraExtensionBundled: true, cameraDevices: VIRTUAL_CAMERA }, "Webcam enabled", null],
    ];
    for (const [state, title, button] of table) {
      const h = await startHostWithSim(state);
      const b = await openPage(h);
      try {
        const { page } = b;
        await finishSetup(page);
        await openScreenTab(page);
        const block = webcamBlock(page);
        await expect(`${title}`, async () => (await block.locator(".setup-title").textContent()) === title || (await block.locator(".setup-title").textContent()));
        const buttons = await block.getByRole("button").allTextContents();
        const want = button ? [button, title === "Webcam enabled" ? "Webcam setup & help" : "Setup help"] : [title === "Webcam enabled" ? "Webcam setup & help" : "Setup help"];
        if (JSON.stringify(buttons) !== JSON.stringify(want)) throw new Error(`${title}: buttons ${JSON.stringify(buttons)}`);
        if (title === "Approval needed") {
          await block.getByRole("button", { name: "Setup help" }).click();
          await block.getByText("Help for macOS 15.").waitFor({ timeout: TIMEOUT });
          await block.getByRole("button", { name: "Open System Settings" }).click();
          await block.getByText("System Settings opened. Complete the steps below, then return to Orbalune.").waitFor({ timeout: TIMEOUT });
        }
        if (title === "Camera component missing") {
          // The Second Screen panel without sessions, reached with the arrow key.
          await page.getByRole("tab", { name: /^Camera/ }).focus();
          await page.keyboard.press("ArrowRight");
          const second = page.getByRole("region", { name: "Second Screen" });
          await second.getByText("USB READY").waitFor({ timeout: TIMEOUT });
          await second.getByText("Connect a mobile device by USB").waitFor();
          await second.getByText("USB only · 5 display slots available").waitFor();
        }
        if (b.errors.length) throw new Error("page errors: " + b.errors.join("; "));
      } finally {
        await b.browser.close();
        await h.stop();
      }
    }
  },

  async cameraStartLimit() {
    const h = await startHostWithSim({ cameraExtensionBundled: true, cameraDevices: VIRTUAL_CAMERA });
    const b = await openPage(h, { clock: true });
    let phone;
    try {
      const { page } = b;
      await finishSetup(page);
      const pin = await openPairingCode(page);
      const token = await pairPhone(h, pin, "Camera Phone");
      phone = connectPhone(h, token);
      await phone.opened;
      await openScreenTab(page);
      const camera = page.getByRole("region", { name: "Camera" });
      await expect("the phone is chosen", async () => (await camera.getByLabel("Phone or tablet").locator("option:checked").textContent()) === "Camera Phone · Connected");
      await webcamBlock(page).getByText("Webcam enabled").waitFor({ timeout: TIMEOUT });
      const start = camera.getByRole("button", { name: "Start camera" });
      await expect("Start camera is enabled", async () => !(await start.isDisabled()));
      await start.click();
      await camera.getByText("Connecting…").waitFor({ timeout: TIMEOUT });
      await camera.getByText("Waiting for Camera Phone. Allow camera access on the device if asked.").waitFor();
      await expect("configure_camera was called", async () => callsOf(b, "configure_camera").length === 1);
      const args = callsOf(b, "configure_camera")[0].args;
      if (args.active !== true || args.resolution !== "720p" || args.fps !== 30 || args.torch !== false || args.zoom !== 1 || args.lensId !== null)
        throw new Error(`configure_camera ${JSON.stringify(args)}`);
      await page.clock.runFor(17_000);
      if (await camera.getByText(/didn’t start/).count()) throw new Error("the limit came before 18 s");
      await page.clock.runFor(1_100);
      await camera.getByText("The device didn’t start its camera. Keep Orbalune open on your phone, allow camera access, and try again.").waitFor({ timeout: 5000 });
      await camera.getByRole("button", { name: "Start camera" }).waitFor();
      // The desktop's own start watchdog (15 s of real time) then pushes its failure with the
      // camera's diagnostics; the panel shows the push's message.
      await camera.getByText("The phone or tablet did not start its camera. Keep Orbalune open and try again.").waitFor({ timeout: 40_000 });
      if (b.errors.length) throw new Error("page errors: " + b.errors.join("; "));
    } finally {
      phone?.stop();
      await b.browser.close();
      await h.stop();
    }
  },

  async computersEmpty() {
    // No linked computers: the empty states, five places free, and the link form's own rules.
    const h = await startHost();
    const b = await openPage(h);
    try {
      const { page } = b;
      await finishSetup(page);
      await page.getByRole("tab", { name: "Computers" }).click();
      const links = page.getByRole("region", { name: "Linked computers" });
      await links.getByText("Linked computers will appear here. Start with the pairing form below.").waitFor({ timeout: TIMEOUT });
      await links.getByText("0 online · 0 linked").waitFor();
      const form = page.getByRole("region", { name: "Link another computer" });
      await form.getByText("5 available").waitFor();
      await form.getByText("Select the nearby computer showing the pairing code.").waitFor();
      const submit = form.getByRole("button", { name: "Link computer" });
      if (!(await submit.isDisabled())) throw new Error("Link computer is enabled without a computer");
      await form.getByRole("button", { name: "Enter IP address instead" }).click();
      await form.getByLabel("Local IP address").fill("192.168.1.25");
      await form.getByLabel("Security code").pressSequentially("ab-12 cd:34-ef56-7890");
      const code = await form.getByLabel("Security code").inputValue();
      if (code !== "AB12 CD34 EF56") throw new Error(`the security code reads ${JSON.stringify(code)}`);
      await form.getByText("Enter all six digits of the pairing code.").waitFor();
      await form.getByLabel("Six-digit pairing code").pressSequentially("12a3-4567");
      const pin = await form.getByLabel("Six-digit pairing code").inputValue();
      if (pin !== "123456") throw new Error(`the pin reads ${JSON.stringify(pin)}`);
      await expect("Link computer is enabled", async () => !(await submit.isDisabled()));
      if (b.errors.length) throw new Error("page errors: " + b.errors.join("; "));
    } finally {
      await b.browser.close();
      await h.stop();
    }
  },

  async computersSeeded() {
    // Two linked computers from the files a desktop keeps, Beta right of this computer and Gamma
    // left of it. Their addresses are in a documentation range: nothing answers in this namespace.
    const link = (id, name, address, byte) => ({ id, name, address, fingerprint: byte.repeat(32), token: `${id}-token-`.padEnd(40, byte) });
    const place = (id, name, x, y) => ({ id, name, x, y, width: 1, height: 1, enabled: true });
    const beta = link("desk-beta-0000-0000-0002", "Desk Beta", "192.0.2.12", "b2");
    const gamma = link("desk-gamma-0000-0000-0003", "Desk Gamma", "192.0.2.13", "c3");
    const h = await startHost({
      seed: {
        "computer-links.json": JSON.stringify([beta, gamma], null, 2),
        "computer-layout.json": JSON.stringify({ computers: [place(beta.id, beta.name, 1, 0), place(gamma.id, gamma.name, -1, 0)] }, null, 2),
      },
    });
    const b = await openPage(h);
    const layoutFile = () => readJson(join(h.config, "computer-layout.json")).computers;
    const stored = (id) => layoutFile().find((c) => c.id === id);
    try {
      const { page } = b;
      await finishSetup(page);
      await page.getByRole("tab", { name: "Computers" }).click();

      // The list: both computers with their addresses, two of five places taken.
      const links = page.getByRole("region", { name: "Linked computers" });
      await links.getByText("0 online · 2 linked").waitFor({ timeout: TIMEOUT });
      const row = (l) => links.locator(`li[data-computer-id="${l.id}"]`);
      for (const l of [beta, gamma]) {
        await row(l).getByText(l.name, { exact: true }).waitFor();
        const line = await row(l).locator("p").textContent();
        if (line !== `${l.address} · Offline · Sharing ready`) throw new Error(`${l.name}: ${JSON.stringify(line)}`);
      }
      await page.getByRole("region", { name: "Link another computer" }).getByText("3 available").waitFor();
      if ((await page.content()).includes(beta.token)) throw new Error("a link's token reached the page");

      // A drag of Beta's screen to under this computer and a little further: the drop snaps to
      // this computer's bottom edge. One unit is the local screen's drawn width and height.
      const arrangement = page.getByRole("region", { name: "Arrangement" });
      const local = await arrangement.locator('.screen.local').boundingBox();
      const screen = arrangement.locator(`.screen[data-computer-id="${beta.id}"]`);
      await screen.waitFor();
      const from = await screen.boundingBox();
      const start = { x: from.x + from.width / 2, y: from.y + from.height / 2 };
      // Beta's wanted top left: (0.25, 1.3), a third of a unit below the edge it snaps to.
      const to = { x: start.x + (0.25 - 1) * local.width, y: start.y + 1.3 * local.height };
      await page.mouse.move(start.x, start.y);
      await page.mouse.down();
      for (let i = 1; i <= 8; i++) await page.mouse.move(start.x + ((to.x - start.x) * i) / 8, start.y + ((to.y - start.y) * i) / 8);
      await page.mouse.up();
      await expect("the layout file holds Beta's new place", async () => stored(beta.id).y !== 0 || JSON.stringify(stored(beta.id)));
      const moved = stored(beta.id);
      // One pixel in either direction is at most 1/width of a unit.
      if (moved.y !== 1 || Math.abs(moved.x - 0.25) > 2 / local.width || moved.width !== 1 || moved.height !== 1 || moved.enabled !== true)
        throw new Error(`Beta is stored at ${JSON.stringify(moved)}`);
      if (JSON.stringify(stored(gamma.id)) !== JSON.stringify(place(gamma.id, gamma.name, -1, 0))) throw new Error(`Gamma moved: ${JSON.stringify(stored(gamma.id))}`);
      if (layoutFile().length !== 2) throw new Error(`the layout holds ${layoutFile().length} computers`);
      // The screen is drawn where the file says: under the local screen, its top on the local bottom.
      await expect("Beta's screen is drawn under this computer", async () => {
        const now = await screen.boundingBox();
        const l = await arrangement.locator(".screen.local").boundingBox();
        return Math.abs(now.y - (l.y + l.height)) <= 1.5 || JSON.stringify([now, l]);
      });

      // Pause and resume: the placement's `enabled` in the file follows.
      await row(beta).getByRole("button", { name: "Pause sharing" }).click();
      await expect("Beta is paused in the file", async () => stored(beta.id).enabled === false);
      await links.getByText(`Sharing will stay paused when ${beta.name} reconnects. Saved on this computer.`).waitFor({ timeout: TIMEOUT });
      await expect("the row reads Sharing paused", async () => (await row(beta).locator("p").textContent()) === `${beta.address} · Offline · Sharing paused`);
      if (stored(gamma.id).enabled !== true) throw new Error("pausing Beta paused Gamma");
      if (stored(beta.id).y !== 1) throw new Error("pausing moved Beta");
      await row(beta).getByRole("button", { name: "Resume sharing" }).click();
      await expect("Beta is resumed in the file", async () => stored(beta.id).enabled === true);
      await links.getByText(`Sharing will resume when ${beta.name} reconnects. Saved on this computer.`).waitFor({ timeout: TIMEOUT });
      await row(beta).getByRole("button", { name: "Pause sharing" }).waitFor();
      if (b.errors.length) throw new Error("page errors: " + b.errors.join("; "));
    } finally {
      await b.browser.close();
      await h.stop();
    }
  },

  async deckFirstLoad() {
    const h = await startHost();
    const b = await openDeck(h);
    try {
      const { page } = b;
      await upgraded(h);
      await page.waitForTimeout(1000);
      const stores = callsOf(b, "store_custom_deck_icon");
      const wanted = ["volume-mute-334155", "play-0f766e", "web-2563eb", "copy-4b3b69"].map((x) => `app-icon-custom-${x}.png`);
      if (JSON.stringify(stores.map((c) => c.args.preferredId).sort()) !== JSON.stringify(wanted.slice().sort()))
        throw new Error(`stores ${JSON.stringify(stores.map((c) => c.args.preferredId))}`);
      const saves = callsOf(b, "save_deck_config");
      if (saves.length !== 1) throw new Error(`${saves.length} saves`);
      const ids = storedButtons(h).map((x) => x.iconAssetId);
      for (const id of ids) {
        const facts = pngFacts(join(h.config, "deck-icons", id));
        if (facts.format !== "PNG" || facts.size.join("x") !== "512x512" || facts.corner !== 0 || facts.centre !== 255)
          throw new Error(`${id}: ${JSON.stringify(facts)}`);
      }
      if ((await page.locator("[data-button-id]").count()) !== 4) throw new Error("not four tiles");
      // The icons were made away from the page's main thread.
      const workers = page.workers().map((w) => new URL(w.url()).pathname);
      if (JSON.stringify(workers) !== '["/assets/iconWorker.js"]') throw new Error(`workers ${JSON.stringify(workers)}`);
      if (b.errors.length) throw new Error("page errors: " + b.errors.join("; "));
    } finally {
      await b.browser.close();
      await h.stop();
    }
  },

  async deckOpenUrl() {
    const h = await startHost();
    const b = await openDeck(h);
    try {
      const { page } = b;
      await upgraded(h);
      await page.getByRole("button", { name: "Add button" }).click();
      const panel = inspector(page);
      await panel.getByLabel("Label").fill("Docs");
      await panel.getByRole("combobox", { name: "Action" }).selectOption("open_url");
      const groups = await panel.getByRole("combobox", { name: "Action" }).locator("optgroup").evaluateAll((l) => l.map((g) => g.label));
      if (JSON.stringify(groups) !== JSON.stringify(["Keyboard and apps", "Media", "Navigation", "OBS Studio"])) throw new Error(`groups ${groups}`);
      await expect("Draft with only https://", async () => (await saveStatus(page).textContent()) === "Draft");
      await page.waitForTimeout(800);
      if (storedButtons(h).some((x) => x.actions.some((a) => a.type === "open_url" && a.url !== "https://example.com")))
        throw new Error("an incomplete open_url was saved");
      if (storedButtons(h).some((x) => x.label === "Docs")) throw new Error("a draft was saved");
      const url = "https://example.org/e2e?x=1";
      await panel.getByLabel("Website URL").fill(url);
      await expect("the button is saved", async () => storedButtons(h).some((x) => x.label === "Docs" && x.actions[0].url === url));
      await expect("Saved", async () => (await saveStatus(page).textContent()) === "Saved");

      // Test runs the action on this computer: the system's open with the URL.
      await panel.getByRole("button", { name: "Test" }).click();
      await panel.getByText("Action completed").waitFor({ timeout: TIMEOUT });
      const run = journalOf(h).find((e) => e.api === "process.run" && (e.args ?? []).includes(url));
      if (!run || !/open$/.test(run.program)) throw new Error(`no open of the URL: ${JSON.stringify(journalOf(h).filter((e) => e.api === "process.run"))}`);

      // The same icon and colour on two buttons is rendered and stored once.
      const before = callsOf(b, "store_custom_deck_icon").length;
      for (const tile of [page.locator("[data-button-id]").nth(0), page.locator("[data-button-id]").nth(1)]) {
        await tile.click();
        await inspector(page).getByRole("button", { name: "Ruby" }).click();
        await inspector(page).getByRole("button", { name: "Pen", exact: true }).click();
        await page.waitForTimeout(400);
      }
      await expect("both buttons carry the pen icon", async () => storedButtons(h).filter((x) => x.iconAssetId === "app-icon-custom-pen-8a1a1d.png").length === 2);
      const pens = callsOf(b, "store_custom_deck_icon").slice(before).filter((c) => c.args.preferredId === "app-icon-custom-pen-8a1a1d.png");
      if (pens.length !== 1) throw new Error(`${pens.length} stores of the pen icon`);
      if (b.errors.length) throw new Error("page errors: " + b.errors.join("; "));
    } finally {
      await b.browser.close();
      await h.stop();
    }
  },

  async deckShortcut() {
    const h = await startHost();
    const b = await openDeck(h, { routeEvents: true });
    try {
      const { page } = b;
      await upgraded(h);
      const copy = storedButtons(h).find((x) => x.label === "Copy");
      await page.locator(`[data-button-id="${copy.id}"]`).click();
      const panel = inspector(page);
      // The manual key list is there while a hotkey is edited, without the keys the desktop refuses.
      if ((await panel.locator("[data-key]").count()) < 90) throw new Error("the key list is missing");
      for (const k of ["pause", "scrolllock", "contextmenu"])
        if (await panel.locator(`[data-key="${k}"]`).count()) throw new Error(`${k} is offered`);

      // A recording ended by the desktop's recorder.
      const field = panel.getByRole("button", { name: "Shortcut" });
      await field.click();
      await expect("Listening", async () => (await field.textContent()) === "Listening...");
      await expect("start_shortcut_recording", async () => callsOf(b, "start_shortcut_recording").length === 1);
      await b.sendEvent("shortcut-recorded", ["primary", "alt", "k"]);
      await expect("the recorded keys are saved", async () => JSON.stringify(storedButtons(h).find((x) => x.id === copy.id).actions[0].keys) === '["primary","alt","k"]');
      await expect("stop_shortcut_recording once", async () => callsOf(b, "stop_shortcut_recording").length === 1);

      // A recording from the page's own keys: Shift alone records nothing, then ⌘⇧4.
      await field.click();
      await page.keyboard.down("Shift");
      await page.waitForTimeout(100);
      if ((await field.textContent()) === "Listening..." ) throw new Error("the held Shift is not shown");
      await page.keyboard.down("Meta");
      await page.keyboard.press("Digit4");
      await page.keyboard.up("Meta");
      await page.keyboard.up("Shift");
      await expect("⌘⇧4 is saved", async () => JSON.stringify(storedButtons(h).find((x) => x.id === copy.id).actions[0].keys) === '["primary","shift","4"]');
      await expect("stop_shortcut_recording twice in all", async () => callsOf(b, "stop_shortcut_recording").length === 2);
      if ((await field.textContent()) !== "⌘⇧4") throw new Error(`the field reads ${await field.textContent()}`);

      // A manual key.
      await panel.locator('[data-key="f5"]').click();
      await expect("⌘⇧F5 is saved", async () => JSON.stringify(storedButtons(h).find((x) => x.id === copy.id).actions[0].keys) === '["primary","shift","f5"]');
      // A recording left open ends when the inspector goes.
      await field.click();
      await expect("a third recording", async () => callsOf(b, "start_shortcut_recording").length === 3);
      await page.locator(`[data-button-id="${copy.id}"]`).click();
      await expect("stop_shortcut_recording three times", async () => callsOf(b, "stop_shortcut_recording").length === 3);
      await page.waitForTimeout(300);
      if (callsOf(b, "stop_shortcut_recording").length !== 3) throw new Error("stop_shortcut_recording called more than once for one recording");
      if (b.errors.length) throw new Error("page errors: " + b.errors.join("; "));
    } finally {
      await b.browser.close();
      await h.stop();
    }
  },
  async firstRun() {
    const h = await startHost();
    const b = await openPage(h);
    try {
      const { page } = b;
      const dialog = setupDialog(page);
      await dialog.waitFor({ timeout: TIMEOUT });
      await expect("six rows", async () => (await dialog.locator(".checks li").count()) === 6);
      const labels = await dialog.locator(".check-label").allTextContents();
      const expected = ["Installed application", "Keyboard and pointer control", "USB device support", "Local network", "Screen Recording", "Local and USB connections"];
      if (JSON.stringify(labels) !== JSON.stringify(expected)) throw new Error(`rows ${JSON.stringify(labels)}`);
      if (await dialog.getByRole("checkbox").isChecked()) throw new Error("the analytics consent starts ticked");
      await finishSetup(page);
      if ((await storage(page, "orbalune.onboarding-completed-v1")) !== "1") throw new Error("onboarding key not stored");
      if ((await storage(page, "orbalune.analytics.enabled")) !== "false") throw new Error("analytics consent not stored as false");
      if (b.errors.length) throw new Error("page errors: " + b.errors.join("; "));
    } finally {
      await b.browser.close();
      await h.stop();
    }
  },

  async pairing() {
    const h = await startHost();
    const b = await openPage(h);
    try {
      const { page } = b;
      await finishSetup(page);
      const pin = await openPairingCode(page);
      await pairPhone(h, pin, "E2E Phone");
      await page.getByText("E2E Phone paired successfully. Code remains available for other devices.").waitFor({ timeout: TIMEOUT });
      const row = page.locator("li.device", { hasText: "E2E Phone" });
      await row.waitFor({ timeout: TIMEOUT });
      const stored = () => readFileSync(join(h.config, "paired-devices.json"), "utf8");
      if (!stored().includes("E2E Phone")) throw new Error("the device is not in paired-devices.json");
      await row.getByRole("button", { name: "Remove" }).click();
      await row.getByText("Remove access from this device?").waitFor({ timeout: TIMEOUT });
      await row.getByRole("button", { name: "Remove", exact: true }).click();
      await row.waitFor({ state: "detached", timeout: TIMEOUT });
      await expect("the device leaves paired-devices.json", async () => !stored().includes("E2E Phone"));
      await page.getByText("No trusted devices yet").waitFor({ timeout: TIMEOUT });
    } finally {
      await b.browser.close();
      await h.stop();
    }
  },

  async reconnectDelays() {
    const h = await startHost();
    // Every socket to the fallback endpoint, with the (fake) time it was made and closed.
    const watch = () => {
      const Real = window.WebSocket;
      window.__opened = [];
      window.__closed = [];
      window.WebSocket = class extends Real {
        constructor(url, protocols) {
          super(url, protocols);
          if (!String(url).startsWith("ws://localhost:4177/ws?token=")) return;
          window.__opened.push(Date.now());
          this.addEventListener("close", () => window.__closed.push(Date.now()));
        }
      };
    };
    // server_endpoint fails, and its answers wait until the clock is paused.
    let release;
    const held = new Promise((r) => (release = r));
    const b = await openPage(h, {
      clock: true,
      failing: { server_endpoint: "endpoint unavailable in this test" },
      hold: { server_endpoint: held },
      initScript: watch,
    });
    try {
      const { page } = b;
      const dialog = setupDialog(page);
      await dialog.waitFor({ timeout: TIMEOUT });
      await expect("six rows", async () => (await dialog.locator(".checks li").count()) === 6);
      await dialog.getByRole("button", { name: /^Continue/ }).click();
      await dialog.waitFor({ state: "detached", timeout: TIMEOUT });
      const now = await page.evaluate(() => Date.now());
      await page.clock.pauseAt(now + 1000);
      release();
      const counts = () => page.evaluate(() => [window.__opened.length, window.__closed.length]);
      const want = [250, 500, 1000, 2000, 4000, 5000, 5000];
      for (let i = 0; i < want.length; i++) {
        // The attempt fails in real time; the fake clock stands still meanwhile.
        await expect(`attempt ${i + 1} fails`, async () => { const c = await counts(); return JSON.stringify(c) === JSON.stringify([i + 1, i + 1]) || c; });
        await page.clock.runFor(want[i] - 1);
        if ((await counts())[0] !== i + 1) throw new Error(`attempt ${i + 2} came before ${want[i]} ms`);
        await page.clock.runFor(1);
        await expect(`attempt ${i + 2} after ${want[i]} ms`, async () => (await counts())[0] === i + 2);
        if ((await page.locator(".header .pill").textContent()) !== "CONNECTING") throw new Error("the pill does not read CONNECTING");
      }
      const [opened, closed] = await page.evaluate(() => [window.__opened, window.__closed]);
      const gaps = opened.slice(1).map((t, i) => t - closed[i]);
      if (JSON.stringify(gaps) !== JSON.stringify(want)) throw new Error(`delays ${JSON.stringify(gaps)}`);
    } finally {
      await b.browser.close();
      await h.stop();
    }
  },

  async updateReminder() {
    const site = await startManifestServer("0.2.0");
    const h = await startHost({ env: { ORBALUNE_PRODUCT_SITE: site.url, ORBALUNE_UPDATE_CA_FILE: site.caFile } });
    const b = await openPage(h);
    try {
      const { page } = b;
      await finishSetup(page);
      const reminder = page.getByRole("status", { name: "Update" });
      await reminder.waitFor({ timeout: 60_000 });
      await reminder.getByText("Orbalune update available").waitFor();
      await reminder.getByText("Version 0.2.0 is ready through macOS download.").waitFor();
      const before = Date.now();
      await reminder.getByRole("button", { name: "Remind me tomorrow" }).click();
      await reminder.waitFor({ state: "detached", timeout: TIMEOUT });
      const until = Number(await storage(page, "orbalune.update.snooze.macos.0.2.0"));
      const day = 24 * 3600 * 1000;
      if (!(until >= before + day - 5000 && until <= Date.now() + day + 5000)) throw new Error(`snooze until ${until}`);
      if (site.requests() < 1) throw new Error("the manifest was never fetched");
    } finally {
      await b.browser.close();
      await h.stop();
      site.close();
    }
  },

  async clipboardConsent() {
    const h = await startHost();
    const b = await openPage(h);
    try {
      const { page } = b;
      await finishSetup(page);
      await page.getByRole("button", { name: "Settings" }).click();
      const settings = page.getByRole("dialog", { name: "Settings & Preferences" });
      const toggle = settings.getByRole("switch", { name: "Clipboard Sharing" });
      await expect("the clipboard setting is read", async () => !(await toggle.isDisabled()));
      await toggle.click();
      const consent = page.getByRole("dialog", { name: "Enable Clipboard Sharing?" });
      await consent.waitFor({ timeout: TIMEOUT });
      const focused = await page.evaluate(() => document.activeElement?.textContent);
      if (focused !== "Cancel") throw new Error(`focus starts on ${JSON.stringify(focused)}`);
      if (existsSync(join(h.config, "privacy.json")) && readFileSync(join(h.config, "privacy.json"), "utf8").includes("true"))
        throw new Error("sharing turned on before consent");
      await consent.getByRole("button", { name: "Enable Sharing" }).click();
      await expect("the switch is on", async () => (await toggle.getAttribute("aria-checked")) === "true");
      const stored = JSON.parse(readFileSync(join(h.config, "privacy.json"), "utf8"));
      if (JSON.stringify(stored) !== '{"clipboardSharing":true}') throw new Error(`privacy.json ${JSON.stringify(stored)}`);
    } finally {
      await b.browser.close();
      await h.stop();
    }
  },

  async obsPassword() {
    const secret = "s3cret-Pa55-obs";
    const h = await startHost({ seed: { "obs.json": JSON.stringify({ host: "127.0.0.1", port: 4455, password: secret }) } });
    const b = await openPage(h);
    try {
      const { page } = b;
      await finishSetup(page);
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("button", { name: "Setup / Guide" }).click();
      const obs = page.getByRole("dialog", { name: "OBS Studio Integration Guide" });
      const password = obs.getByLabel("Password");
      await expect("the saved-password hint", async () => (await password.getAttribute("placeholder")) === "Saved password (leave blank to keep)");
      await obs.getByRole("button", { name: "Remove saved password" }).waitFor();
      if ((await password.inputValue()) !== "") throw new Error("the password field is filled");
      const html = await page.content();
      if (html.includes(secret)) throw new Error("the password is in the page");
      if (b.calls.some((c) => c.answer.includes(secret))) throw new Error("the password came through the bridge");
      await obs.getByRole("button", { name: "Save & Connect" }).click();
      await obs.getByText("Saved! Connecting...").waitFor({ timeout: TIMEOUT });
      const save = b.calls.find((c) => c.cmd === "save_obs_config");
      if (!save || save.args.keepPassword !== true || save.args.password !== null) throw new Error(`save_obs_config ${JSON.stringify(save?.args)}`);
      const stored = JSON.parse(readFileSync(join(h.config, "obs.json"), "utf8"));
      if (stored.password !== secret) throw new Error("saving lost the stored password");
    } finally {
      await b.browser.close();
      await h.stop();
    }
  },

  async hostileName() {
    const h = await startHost();
    const b = await openPage(h);
    try {
      const { page } = b;
      const name = "<img src=x onerror=alert(1)>";
      await finishSetup(page);
      const pin = await openPairingCode(page);
      await pairPhone(h, pin, name);
      const row = page.locator("li.device").first();
      await row.waitFor({ timeout: TIMEOUT });
      const shown = await row.locator(".device-name").textContent();
      if (shown !== name) throw new Error(`the name reads ${JSON.stringify(shown)}`);
      await page.getByText(`${name} paired successfully. Code remains available for other devices.`).waitFor({ timeout: TIMEOUT });
      if ((await page.locator("main img").count()) !== 0) throw new Error("the name became an element");
      await page.waitForTimeout(300);
      if (b.dialogs.length) throw new Error(`a script ran: ${b.dialogs.join(", ")}`);
    } finally {
      await b.browser.close();
      await h.stop();
    }
  },
};

// A local HTTPS server with the release manifest, its certificate made for 127.0.0.1 here.
async function startManifestServer(latest) {
  const dir = mkdtempSync(join(tmpdir(), "orbalune-manifest-"));
  const key = join(dir, "key.pem");
  const cert = join(dir, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"], { stdio: "ignore" });
  const channel = { latestVersion: latest, minimumSupportedVersion: "0.1.0" };
  const body = JSON.stringify({
    schemaVersion: 1,
    publishedAt: "2026-12-01T00:00:00Z",
    channels: { macos: channel, windowsStandalone: channel, windowsStandaloneX86: channel, windowsStore: channel },
  });
  let requests = 0;
  const server = https.createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    if (req.url === "/desktop-release.json") {
      requests++;
      res.setHeader("content-type", "application/json");
      res.end(body);
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `https://127.0.0.1:${server.address().port}`,
    caFile: cert,
    requests: () => requests,
    close() {
      server.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// ---- Run -----------------------------------------------------------------------------------------

execFileSync("ip", ["link", "set", "lo", "up"]);
let failed = 0;
for (const [name, run] of Object.entries(cases)) {
  if (only.length && !only.includes(name)) continue;
  const started = Date.now();
  try {
    await run();
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL: ${name}: ${e.stack ?? e}`);
  }
}
process.exit(failed ? 1 : 0);
