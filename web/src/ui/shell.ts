// The window's shell: what it keeps (set-up status, endpoint, application state, socket, polls)
// and the actions of its screens. Screens read `state` and re-render on `subscribe`.
import { errorText, onEvent } from "../bridge";
import {
  commands,
  type AccessibilityStatus,
  type AutostartStatus,
  type CableDiagnostics,
  type PairingSession,
  type ServerEndpoint,
  type StartupPreflightStatus,
  type UpdateStatus,
} from "../commands";
import { Analytics } from "../logic/analytics";
import { trustedDevices, usbActive } from "../logic/devices";
import { secondsLeft } from "../logic/format";
import { applyState, readServerMessage, type AppState } from "../logic/state";
import {
  blocks,
  finishedEarlier,
  isReady,
  nextReconnectDelay,
  RECONNECT_FIRST_MS,
  setupVisible,
  shouldAutoStart,
} from "../logic/setup";
import { KEYS, safeStore, sectionSetupKey, type KeyValueStore } from "../logic/storage";
import { reminderVisible, snooze } from "../logic/update";
import { DeckController } from "./deck/deckController";

declare const __ORBALUNE_ANALYTICS_URL__: string;

export type Tab = "deck" | "devices" | "computers" | "screen" | "system";
export const TABS: { id: Tab; label: string }[] = [
  { id: "deck", label: "Deck" },
  { id: "devices", label: "Devices" },
  { id: "computers", label: "Computers" },
  { id: "screen", label: "Screen & Camera" },
  { id: "system", label: "System & Media" },
];

// The endpoint used when server_endpoint fails; its token is never accepted by the desktop, so
// the socket keeps retrying until the connection is set up anew.
export const FALLBACK_ENDPOINT: ServerEndpoint = {
  baseUrl: "http://localhost:4177",
  wsUrl: "ws://localhost:4177/ws",
  desktopName: "This computer",
  authToken: "orbalune-dev-fallback-000",
  lanAddresses: [],
};

const PREFLIGHT_EVERY_MS = 30_000;
const USB_EVERY_MS = 2_500;
const UPDATE_EVERY_MS = 6 * 60 * 60 * 1000;

export interface ShellState {
  platform: "macos" | "windows" | "linux";
  tab: Tab;
  now: number;
  status: StartupPreflightStatus | null;
  setupError: string | null;
  setupBusy: boolean; // Continue or an automatic start is running
  setupAction: string | null; // the row action that runs
  manualSetup: boolean;
  setupForced: boolean; // a failed check opened it
  continuedThisRun: boolean;
  finished: boolean;
  analyticsChoice: boolean;
  screenCapturePending: boolean;
  screenCaptureConfirm: boolean;
  accessibility: AccessibilityStatus | null;
  endpoint: ServerEndpoint | null;
  appState: AppState | null;
  online: boolean;
  usb: CableDiagnostics | null;
  pairing: PairingSession | null;
  pairingSuccess: { name: string; platform: string } | null;
  securityCode: string | null;
  secondScreenSessions: unknown[];
  cameraActive: boolean;
  deckError: string | null;
  deckSaveError: string | null;
  cameraEvent: Record<string, unknown> | null; // the latest "camera.status" push
  update: UpdateStatus | null;
  autostart: AutostartStatus | null;
  autostartReadFailed: boolean;
  clipboard: boolean | null;
  clipboardError: string | null;
  settingsOpen: boolean;
  obsOpen: boolean;
  usbHelpOpen: boolean;
  featureGuideOpen: boolean;
}

export function detectPlatform(userAgent: string, platform: string): ShellState["platform"] {
  const text = `${userAgent} ${platform}`;
  if (text.includes("Win")) return "windows";
  if (text.includes("Linux")) return "linux";
  return "macos";
}

function randomUuid(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === "function") return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export class Shell {
  readonly store: KeyValueStore = safeStore(() => window.localStorage);
  readonly analytics: Analytics;
  readonly deck: DeckController;
  state: ShellState;
  private listeners = new Set<() => void>();
  private checking = false;
  private preflightTimer: number | undefined;
  private accessibilityTimer: number | undefined;
  private usbTimer: number | undefined;
  private updateTimer: number | undefined;
  private clockTimer: number | undefined;
  private socket: WebSocket | null = null;
  private reconnectTimer: number | undefined;
  private reconnectDelay = RECONNECT_FIRST_MS;
  private connectionRun = 0; // changes each time the connection starts or stops
  private closing = false;
  private cleanups: (() => void)[] = [];
  private guidesShown = new Set<string>();

  constructor() {
    const platform = detectPlatform(navigator.userAgent, navigator.platform);
    this.analytics = new Analytics({
      store: this.store,
      address: __ORBALUNE_ANALYTICS_URL__,
      userAgent: navigator.userAgent,
      fetch: (url, init) => fetch(url, init),
      setTimeout: (fn, ms) => window.setTimeout(fn, ms),
      clearTimeout: (h) => window.clearTimeout(h as number),
      randomUUID: randomUuid,
    });
    this.state = {
      platform,
      tab: "deck",
      now: Date.now(),
      status: null,
      setupError: null,
      setupBusy: false,
      setupAction: null,
      manualSetup: false,
      setupForced: false,
      continuedThisRun: false,
      finished: finishedEarlier(this.store),
      analyticsChoice: this.store.get(KEYS.analyticsEnabled) === "true",
      screenCapturePending: this.store.get(KEYS.screenCaptureSetupPending) === "1",
      screenCaptureConfirm: false,
      accessibility: null,
      endpoint: null,
      appState: null,
      online: false,
      usb: null,
      pairing: null,
      pairingSuccess: null,
      securityCode: null,
      secondScreenSessions: [],
      cameraActive: false,
      deckError: null,
      deckSaveError: null,
      cameraEvent: null,
      update: null,
      autostart: null,
      autostartReadFailed: false,
      clipboard: null,
      clipboardError: null,
      settingsOpen: false,
      obsOpen: false,
      usbHelpOpen: false,
      featureGuideOpen: false,
    };
    this.deck = new DeckController(this);
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  set(patch: Partial<ShellState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of Array.from(this.listeners)) fn();
    this.afterChange();
  }

  get setupShown(): boolean {
    const s = this.state;
    if (s.setupForced) return true;
    return setupVisible({ manual: s.manualSetup, continuedThisRun: s.continuedThisRun, finishedEarlier: s.finished, status: s.status });
  }

  get trusted() {
    return trustedDevices(this.state.appState?.devices);
  }

  get usbActive(): boolean {
    return usbActive(this.state.usb);
  }

  get updateShown(): boolean {
    return reminderVisible(this.state.update, this.store, this.state.now);
  }

  // ---- Start-up ------------------------------------------------------------------------------

  start(): void {
    document.documentElement.dataset.platform = this.state.platform;
    if (this.store.get(KEYS.screenCaptureRequestAfterRestart) === "1") {
      this.store.remove(KEYS.screenCaptureRequestAfterRestart);
      void this.requestScreenCapture(true);
    }
    void this.checkSetup();
    this.preflightTimer = window.setInterval(() => void this.checkSetup(), PREFLIGHT_EVERY_MS);
    void this.pollAccessibility();
    this.updateTimer = window.setTimeout(() => {
      void this.checkUpdate();
      this.updateTimer = window.setInterval(() => void this.checkUpdate(), UPDATE_EVERY_MS);
    }, 2500 + Math.random() * 5000);
    void this.readAutostart();
    this.clockTimer = window.setInterval(() => this.tick(), 1000);

    const onFocus = () => {
      void this.checkSetup();
      void this.pollAccessibility();
      void this.readAutostart();
    };
    const onVisible = () => {
      if (document.visibilityState !== "visible") return;
      void this.pollAccessibility();
      void this.checkUpdate();
      void this.readAutostart();
    };
    const onHide = () => void this.analytics.send(true);
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    window.addEventListener("pagehide", onHide);
    this.cleanups.push(
      () => window.removeEventListener("focus", onFocus),
      () => document.removeEventListener("visibilitychange", onVisible),
      () => window.removeEventListener("pagehide", onHide),
      onEvent("navigate", (payload) => {
        if (typeof payload === "string" && TABS.some((t) => t.id === payload)) this.set({ tab: payload as Tab });
      }),
    );
  }

  stop(): void {
    this.closing = true;
    for (const c of this.cleanups.splice(0)) c();
    window.clearInterval(this.preflightTimer);
    window.clearTimeout(this.accessibilityTimer);
    window.clearInterval(this.updateTimer);
    window.clearTimeout(this.updateTimer);
    window.clearInterval(this.clockTimer);
    this.stopConnection();
  }

  private tick(): void {
    const now = Date.now();
    const pairing = this.state.pairing && secondsLeft(this.state.pairing.expiresAt, now) <= 0 ? null : this.state.pairing;
    this.set({ now, pairing });
  }

  // ---- Set-up checks -------------------------------------------------------------------------

  async checkSetup(): Promise<void> {
    if (this.checking) return;
    this.checking = true;
    try {
      const status = await commands.startupPreflightStatus();
      this.keepStatus(status);
      await this.refreshAccessAndEndpoint();
    } catch {
      console.error("Failed to inspect startup requirements");
      this.set({ setupError: "Orbalune could not inspect this computer's permissions.", setupForced: true });
    } finally {
      this.checking = false;
    }
  }

  private keepStatus(status: StartupPreflightStatus): void {
    const patch: Partial<ShellState> = { status };
    if (isReady(status, "screenCapture")) {
      this.store.remove(KEYS.screenCaptureSetupPending);
      this.store.remove(KEYS.screenCaptureSkipped);
      patch.screenCapturePending = false;
      patch.setupError = null;
    } else if (this.store.get(KEYS.screenCaptureSetupPending) === "1") {
      patch.screenCapturePending = true;
      patch.setupError =
        "Enable Orbalune in Screen Recording settings. If Orbalune is missing from the list, choose Request Again to recreate the permission entry.";
    }
    this.set(patch);
  }

  private async refreshAccessAndEndpoint(): Promise<void> {
    const [access, endpoint] = await Promise.allSettled([commands.accessibilityStatus(), commands.serverEndpoint()]);
    const patch: Partial<ShellState> = {};
    if (access.status === "fulfilled") patch.accessibility = access.value;
    if (endpoint.status === "fulfilled") patch.endpoint = endpoint.value;
    this.set(patch);
  }

  async retryChecks(): Promise<void> {
    try {
      this.keepStatus(await commands.startupPreflightStatus());
      await this.refreshAccessAndEndpoint();
    } catch {
      this.set({ setupError: "Orbalune could not refresh the setup checks." });
    }
  }

  openSetupByHand(): void {
    this.set({ settingsOpen: false, manualSetup: true });
    void this.retryChecks();
  }

  closeSetup(): void {
    this.set({ manualSetup: false });
  }

  // The set-up screen's main button.
  async continueSetup(): Promise<void> {
    if (this.state.setupBusy || !isReady(this.state.status, "installation")) return;
    this.analytics.setEnabled(this.state.analyticsChoice);
    this.set({ setupBusy: true });
    try {
      const status = await commands.startCompanionServices();
      this.store.set(KEYS.onboardingCompleted, "1");
      if (this.state.platform === "macos") {
        this.store.set(KEYS.screenCaptureSkipped, "1");
        this.store.remove(KEYS.screenCaptureSetupPending);
      }
      this.set({
        finished: true,
        continuedThisRun: true,
        manualSetup: false,
        setupForced: false,
        setupBusy: false,
        setupError: null,
        screenCapturePending: this.state.platform === "macos" ? false : this.state.screenCapturePending,
      });
      this.keepStatus(status);
    } catch {
      this.set({ setupBusy: false, setupError: "Orbalune could not start its connection services." });
    }
  }

  private async autoStart(): Promise<void> {
    this.set({ setupBusy: true });
    try {
      const status = await commands.startCompanionServices();
      this.set({ setupBusy: false, setupError: null });
      this.keepStatus(status);
    } catch {
      console.error("Failed to start Orbalune services");
      this.set({ setupBusy: false, setupError: "Orbalune could not start its connection services." });
    }
  }

  // Runs one of the set-up screen's row actions with its failure sentence.
  async setupAction(name: string, work: () => Promise<unknown>, failure: string | ((e: unknown) => string)): Promise<void> {
    if (this.state.setupAction) return;
    this.set({ setupAction: name });
    try {
      await work();
      this.set({ setupAction: null });
    } catch (e) {
      this.set({ setupAction: null, setupError: typeof failure === "string" ? failure : failure(e) });
    }
  }

  requestInputAccess() {
    return this.setupAction(
      "input",
      async () => {
        this.set({ accessibility: await commands.requestAccessibilityAccess() });
        this.keepStatus(await commands.startupPreflightStatus());
      },
      "Orbalune could not request Accessibility access.",
    );
  }
  openAccessibilitySettings() {
    return this.setupAction("accessibilitySettings", () => commands.openAccessibilitySettings(), "Orbalune could not open Accessibility settings.");
  }
  openScreenCaptureSettings() {
    return this.setupAction("screenSettings", () => commands.openScreenCaptureSettings(), "Orbalune could not open Screen Recording settings.");
  }
  repairAccessibility() {
    return this.setupAction(
      "repair",
      async () => this.set({ accessibility: await commands.repairAccessibilityAccess() }),
      (e) => errorText(e) || "Orbalune could not repair Accessibility access.",
    );
  }
  restartApp() {
    return this.setupAction("restart", () => commands.restartApp(), "Orbalune could not restart automatically. Quit and reopen the app once.");
  }

  // The Screen Recording request, after its confirmation dialog.
  async requestScreenCapture(afterRestart = false): Promise<void> {
    this.set({ screenCaptureConfirm: false });
    if (this.state.screenCapturePending && !afterRestart) {
      this.store.set(KEYS.screenCaptureRequestAfterRestart, "1");
      try {
        await commands.restartApp();
      } catch {
        this.store.remove(KEYS.screenCaptureRequestAfterRestart);
        this.set({
          setupError:
            "Orbalune could not restart before requesting Screen Recording access. Quit and reopen it, then choose Request Again.",
        });
      }
      return;
    }
    this.store.set(KEYS.screenCaptureSetupPending, "1");
    this.store.remove(KEYS.screenCaptureSkipped);
    this.set({ screenCapturePending: true });
    try {
      const granted = await commands.requestScreenCaptureAccess();
      const status = await commands.startupPreflightStatus();
      this.set({ status });
      if (granted || isReady(status, "screenCapture")) {
        this.store.remove(KEYS.screenCaptureSetupPending);
        this.set({ screenCapturePending: false });
      }
      if (!granted)
        this.set({
          setupError:
            "Screen Recording was not granted. If you declined Apple's prompt or previously denied access, use Open Settings, enable Orbalune, then restart it once.",
        });
    } catch {
      this.set({ setupError: "Orbalune could not request Screen Recording access." });
    }
  }

  // ---- Accessibility poll --------------------------------------------------------------------

  async pollAccessibility(): Promise<void> {
    window.clearTimeout(this.accessibilityTimer);
    let next = 30_000;
    try {
      const accessibility = await commands.accessibilityStatus();
      this.set({ accessibility });
      next = accessibility.granted ? 30_000 : 2_000;
    } catch {
      // The last status stays (none yet reads as not granted); asked again after 30 s.
    }
    if (this.closing) return;
    window.clearTimeout(this.accessibilityTimer);
    this.accessibilityTimer = window.setTimeout(() => void this.pollAccessibility(), next);
  }

  // ---- After every change: the automatic start and the connection ---------------------------

  // The first visit of the Devices tab opens the USB help once, that of Screen & Camera the
  // feature guide (per platform, kept in storage).
  private firstVisitGuide(): void {
    const s = this.state;
    if ((s.tab !== "devices" && s.tab !== "screen") || this.setupShown || s.settingsOpen || s.usbHelpOpen || s.featureGuideOpen) return;
    const key = sectionSetupKey(s.platform, s.tab === "devices" ? "devices" : "media");
    if (this.guidesShown.has(key)) return;
    this.guidesShown.add(key);
    if (this.store.get(key) === "1") return;
    this.store.set(key, "1");
    this.set(s.tab === "devices" ? { usbHelpOpen: true } : { featureGuideOpen: true });
  }

  private afterChange(): void {
    const s = this.state;
    this.firstVisitGuide();
    if (shouldAutoStart({ status: s.status, starting: s.setupBusy, finished: s.finished })) void this.autoStart();
    const running = !!s.status?.servicesStarted;
    if (running && !this.connectionActive) this.startConnection();
    else if (!running && this.connectionActive) this.stopConnection();
  }

  private connectionActive = false;

  private startConnection(): void {
    this.connectionActive = true;
    const run = ++this.connectionRun;
    this.reconnectDelay = RECONNECT_FIRST_MS;
    void (async () => {
      commands
        .pairingSecurityCode()
        .then((securityCode) => run === this.connectionRun && this.set({ securityCode }))
        .catch(() => undefined);
      this.analytics.sessionStarted();
      let endpoint: ServerEndpoint;
      try {
        endpoint = await commands.serverEndpoint();
      } catch {
        endpoint = FALLBACK_ENDPOINT;
      }
      if (run !== this.connectionRun) return;
      this.set({ endpoint });
      commands
        .pairingStatus()
        .then((pairing) => run === this.connectionRun && this.set({ pairing }))
        .catch(() => run === this.connectionRun && this.set({ pairing: null }));
      commands
        .secondScreenStatus()
        .then((p) => run === this.connectionRun && this.keepDisplaySessions(p))
        .catch(() => undefined);
      commands
        .cameraStatus()
        .then((c) => run === this.connectionRun && this.set({ cameraActive: c.sourceActive === true }))
        .catch(() => undefined);
      commands
        .clipboardSharingEnabled()
        .then((clipboard) => run === this.connectionRun && this.set({ clipboard, clipboardError: null }))
        .catch(() => run === this.connectionRun && this.set({ clipboardError: "Clipboard setting unavailable" }));
      void this.pollUsb(run);
      this.usbTimer = window.setInterval(() => void this.pollUsb(run), USB_EVERY_MS);
      this.openSocket(run, endpoint);
    })();
  }

  private stopConnection(): void {
    this.connectionActive = false;
    this.connectionRun++;
    window.clearInterval(this.usbTimer);
    window.clearTimeout(this.reconnectTimer);
    const socket = this.socket;
    this.socket = null;
    socket?.close();
    if (this.state.online) this.set({ online: false });
  }

  private async pollUsb(run: number): Promise<void> {
    try {
      const usb = await commands.usbConnectionStatus();
      if (run === this.connectionRun) this.set({ usb });
    } catch {
      /* the next poll tries again */
    }
  }

  private keepDisplaySessions(payload: unknown): void {
    const sessions = (payload as { sessions?: unknown })?.sessions;
    this.set({ secondScreenSessions: Array.isArray(sessions) ? sessions : [] });
  }

  private openSocket(run: number, endpoint: ServerEndpoint): void {
    let socket: WebSocket;
    try {
      socket = new WebSocket(`${endpoint.wsUrl}?token=${encodeURIComponent(endpoint.authToken)}`);
    } catch {
      this.scheduleReconnect(run, endpoint);
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (run !== this.connectionRun) return;
      this.reconnectDelay = RECONNECT_FIRST_MS;
      this.set({ online: true });
      this.analytics.record("orbalune_connection_changed", { result: "connected", transport: "local_service" });
      socket.send(JSON.stringify({ type: "client.hello", platform: "desktop" }));
    };
    socket.onerror = () => socket.close();
    socket.onclose = () => {
      if (run !== this.connectionRun) return;
      this.socket = null;
      this.set({ online: false });
      if (!this.closing)
        this.analytics.record("orbalune_connection_changed", { result: "disconnected", transport: "local_service" });
      this.scheduleReconnect(run, endpoint);
    };
    socket.onmessage = (event) => {
      if (run !== this.connectionRun || typeof event.data !== "string") return;
      this.onServerText(event.data);
    };
  }

  private scheduleReconnect(run: number, endpoint: ServerEndpoint): void {
    if (this.closing || run !== this.connectionRun) return;
    const delay = this.reconnectDelay;
    this.reconnectDelay = nextReconnectDelay(delay);
    window.clearTimeout(this.reconnectTimer);
    this.reconnectTimer = window.setTimeout(() => run === this.connectionRun && this.openSocket(run, endpoint), delay);
  }

  private onServerText(text: string): void {
    const m = readServerMessage(text);
    switch (m.kind) {
      case "snapshot":
      case "patch":
        this.set({ appState: this.deck.merge(applyState(this.state.appState, m)) });
        this.deck.profilesArrived();
        break;
      case "pairingSuccess":
        this.set({ pairingSuccess: { name: m.name, platform: m.platform } });
        break;
      case "deckError":
        this.set({ deckError: m.message });
        break;
      case "displayStatus":
        if (m.sessions) this.set({ secondScreenSessions: m.sessions });
        else commands.secondScreenStatus().then((p) => this.keepDisplaySessions(p)).catch(() => undefined);
        break;
      case "cameraStatus":
        this.set({ cameraActive: m.event.active === true || m.event.sourceActive === true, cameraEvent: m.event });
        break;
      case "invalid":
        console.error("Invalid desktop service message");
        break;
      default:
        break;
    }
  }

  // Sends a message on the socket while it is open; otherwise it is dropped.
  send(message: Record<string, unknown>): void {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify(message));
  }

  mediaControl(command: "previous" | "play_pause" | "next"): void {
    this.send({ type: "media.control", command });
    this.analytics.record("orbalune_media_control", { command });
  }

  assetUrl(assetId: string): string | null {
    const e = this.state.endpoint;
    if (!e) return null;
    return `${e.baseUrl}/assets/${encodeURIComponent(assetId)}?token=${encodeURIComponent(e.authToken)}`;
  }

  // ---- Update, autostart, clipboard ----------------------------------------------------------

  async checkUpdate(): Promise<void> {
    try {
      this.set({ update: await commands.checkForUpdate() });
    } catch {
      /* failures are ignored */
    }
  }

  snoozeUpdate(): void {
    const u = this.state.update;
    if (!u || u.updateRequired) return;
    snooze(u, this.store, Date.now());
    this.analytics.record("orbalune_update_action", { result: "snoozed", source: u.channel });
    this.set({ now: Date.now() });
  }

  async readAutostart(): Promise<void> {
    try {
      this.set({ autostart: await commands.autostartStatus(), autostartReadFailed: false });
    } catch {
      this.set({ autostartReadFailed: true });
    }
  }

  get setupBlocks(): boolean {
    return blocks(this.state.status);
  }
}
