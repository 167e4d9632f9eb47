// The Screen & Camera tab's rules: the webcam set-up state, the settings names per macOS
// version, the camera form's choices from the modes a device reports, the footers, and the
// second-screen lines.

export interface CameraMode {
  position: string;
  lensId?: string | null;
  lensLabel?: string | null;
  width: number;
  height: number;
  frameRates?: number[];
}
export interface SourceSettings {
  position?: string;
  lensId?: string | null;
  width?: number;
  height?: number;
  fps?: number;
  screenSaver?: boolean;
  stabilizationPolicy?: string | null;
  modes?: CameraMode[];
}
export interface SystemCamera {
  status?: string;
  available?: boolean;
  bundled?: boolean;
  message?: string | null;
  macosMajorVersion?: number | null;
}
export interface CameraDiagnosticsFull {
  sourceActive?: boolean;
  sourceDeviceId?: string | null;
  sourceSettings?: Record<string, SourceSettings>;
  lastResolution?: { width: number; height: number } | null;
  lastError?: string | null;
  systemCamera?: SystemCamera;
}

// ---- Webcam set-up ------------------------------------------------------------------------------

export type SetupButton = "enable" | "settings" | "check" | null;
export interface SetupView {
  ready: boolean;
  title: string;
  text: string;
  button: SetupButton;
}

const NOT_READY = new Set(["activating", "needsApproval", "needsRestart", "failed", "updateAvailable"]);

export function setupView(sc: SystemCamera | null | undefined): SetupView {
  const status = sc?.status;
  const message = (sc?.message ?? "").trim();
  const or = (fallback: string) => message || fallback;
  if (sc && sc.available === true && !NOT_READY.has(status ?? ""))
    return { ready: true, title: "Webcam enabled", text: "Choose Orbalune Camera in your video app after starting the camera.", button: null };
  const v = (title: string, text: string, button: SetupButton): SetupView => ({ ready: false, title, text, button });
  const name = versionInfo(sc?.macosMajorVersion).settingsName;
  switch (status) {
    case undefined:
      return v("Checking webcam", "Checking this computer’s camera setup…", null);
    case "readyToActivate":
      return v("Set up your webcam", "Enable Orbalune Camera once to make your phone available in video apps.", "enable");
    case "updateAvailable":
      return v("Webcam update available", "Update the installed camera component to match this Orbalune build.", "enable");
    case "needsApproval":
      return v("Approval needed", `Allow Orbalune Camera in ${name}, then return here. We’ll check again automatically.`, "settings");
    case "activating":
      return v("Setting up webcam", or("Complete any approval prompt on this computer. You can keep using Orbalune while setup finishes."), null);
    case "waitingForService":
      return v("Starting webcam", or("macOS approved the webcam. Waiting for its camera service to start; we check automatically."), null);
    case "needsRestart":
      return v("Restart needed", "Restart this Mac to finish enabling Orbalune Camera. Save your work first.", null);
    case "serviceUnavailable":
      return v(
        "Webcam service unavailable",
        or("macOS enabled the webcam but has not made it available. Check Camera Extensions; restart this Mac if it stays unavailable."),
        "settings",
      );
    case "needsSetup":
      return v("Set up your webcam", message, sc?.bundled ? "enable" : "check");
    case "notBundled":
      return v("Camera component missing", or("Install the complete Orbalune desktop app to enable its virtual webcam."), null);
    case "unsupported":
      return v("Webcam unavailable", message, null);
    case "failed":
      return v("Setup didn’t finish", or("Try again and complete the system approval prompt."), "enable");
    default:
      return v("Checking webcam", message, "check");
  }
}

export function setupButtonLabel(button: SetupButton, sc: SystemCamera | null | undefined): string {
  if (button === "enable") return sc?.status === "updateAvailable" ? "Update webcam" : "Enable webcam";
  if (button === "settings") return `Open ${versionInfo(sc?.macosMajorVersion).settingsName}`;
  if (button === "check") return "Check setup";
  return "";
}

const RECOVERY = "Reopen Orbalune and your video app. If the webcam is still unavailable, save your work and restart this Mac.";
const VERSION_NAMES: Record<number, string> = { 12: "macOS Monterey", 13: "macOS Ventura", 14: "macOS Sonoma" };

export interface VersionInfo {
  settingsName: string;
  helpLabel: string;
  approval: string;
  recovery: string;
}

export function versionInfo(major: number | null | undefined): VersionInfo {
  if (typeof major !== "number" || !Number.isFinite(major) || major <= 0)
    return {
      settingsName: "macOS settings",
      helpLabel: "macOS",
      approval:
        "On macOS 12.3–12, use System Preferences → Security & Privacy → General → Allow. On macOS 13–14, use System Settings → Privacy & Security → Security → Allow. On macOS 15 or later, use System Settings → General → Login Items & Extensions → Camera Extensions and turn on Orbalune.",
      recovery: RECOVERY,
    };
  if (major < 12)
    return {
      settingsName: "System Preferences",
      helpLabel: "macOS webcam requirements",
      approval: "Orbalune Camera requires macOS 12.3 or later. Upgrade macOS to use this computer as a webcam receiver.",
      recovery: "Orbalune Camera requires macOS 12.3 or later.",
    };
  if (major === 12)
    return {
      settingsName: "System Preferences",
      helpLabel: VERSION_NAMES[12],
      approval:
        "Open System Preferences → Security & Privacy → General. Unlock the padlock if asked, then click Allow next to the blocked Orbalune system software. Camera extensions require macOS 12.3 or later.",
      recovery: RECOVERY,
    };
  if (major <= 14)
    return {
      settingsName: "System Settings",
      helpLabel: VERSION_NAMES[major],
      approval:
        "Open System Settings → Privacy & Security. Scroll down to Security and click Allow next to the blocked Orbalune system software. Authenticate when asked. This approval is separate from the Camera privacy permission for your video app.",
      recovery: RECOVERY,
    };
  return {
    settingsName: "System Settings",
    helpLabel: `macOS ${major}`,
    approval:
      "Open System Settings → General → Login Items & Extensions. Scroll to Extensions, open Camera Extensions using its information button, then turn on Orbalune. Authenticate when asked.",
    recovery:
      "In Camera Extensions, turn Orbalune off and on, then wait a few seconds. If it is still unavailable, quit and reopen Orbalune and your video app. Restart this Mac only if that does not help.",
  };
}

// The set-up guide's steps (title, text), for a block that is not ready.
export function guideSteps(sc: SystemCamera | null | undefined, button: SetupButton): [string, string][] {
  const info = versionInfo(sc?.macosMajorVersion);
  return [
    button === "settings"
      ? [`Open ${info.settingsName}.`, " Use the button above to find Orbalune’s approval settings."]
      : ["Enable webcam.", " Use the button above in the installed Orbalune app in Applications."],
    ["Approve Orbalune.", ` ${info.approval}`],
    ["Return here.", " Authenticate if macOS asks. If a restart is required, Orbalune will show it here. Approval is checked automatically."],
    [`Help for ${info.helpLabel}.`, ` ${info.recovery}`],
  ];
}
export const READY_GUIDE =
  "Start the phone camera, then select Orbalune Camera in your video app’s camera menu. If it was already open during setup, close and reopen that app. If the camera disappears or disconnects, use Repair webcam in the signed Orbalune app in Applications to reinstall its camera component.";

// ---- The camera form ----------------------------------------------------------------------------

export interface CameraForm {
  position: string;
  lensId: string | null;
  resolution: string; // "720p" or "{width}x{height}"
  fps: number;
  screenSaver: boolean;
  stabilizationPolicy: string;
}
export const DEFAULT_FORM: CameraForm = { position: "back", lensId: null, resolution: "720p", fps: 30, screenSaver: false, stabilizationPolicy: "responsive" };
export const START_LIMIT_MS = 18_000;
export const NAMED_RESOLUTIONS: Record<string, [number, number]> = {
  "4k": [3840, 2160], "2160p": [3840, 2160], "1080p": [1920, 1080], "720p": [1280, 720], "480p": [640, 480],
};

export function resolutionSize(r: string): [number, number] | null {
  if (r in NAMED_RESOLUTIONS) return NAMED_RESOLUTIONS[r];
  const m = /^(\d+)x(\d+)$/.exec(r);
  return m ? [Number(m[1]), Number(m[2])] : null;
}

export function formFromSettings(s: SourceSettings | undefined): CameraForm {
  if (!s) return { ...DEFAULT_FORM };
  return {
    position: s.position === "front" ? "front" : "back",
    lensId: s.lensId ?? null,
    resolution: s.width && s.height ? `${s.width}x${s.height}` : DEFAULT_FORM.resolution,
    fps: typeof s.fps === "number" && s.fps > 0 ? s.fps : DEFAULT_FORM.fps,
    screenSaver: s.screenSaver === true,
    stabilizationPolicy: s.stabilizationPolicy === "maximum" ? "maximum" : "responsive",
  };
}

const usable = (modes: CameraMode[] | undefined) => (modes ?? []).filter((m) => (m.frameRates ?? []).length > 0);
const lensKey = (m: CameraMode) => m.lensId ?? m.position;

export interface LensOption {
  key: string; // the lens id, or the position when the device names none
  position: string;
  lensId: string | null;
  label: string;
}

export function lensOptions(modes: CameraMode[] | undefined): LensOption[] {
  const list = usable(modes);
  if (list.length === 0)
    return [
      { key: "back", position: "back", lensId: null, label: "Rear camera" },
      { key: "front", position: "front", lensId: null, label: "Front camera" },
    ];
  const out: LensOption[] = [];
  for (const m of list) {
    if (out.some((o) => o.key === lensKey(m))) continue;
    out.push({ key: lensKey(m), position: m.position, lensId: m.lensId ?? null, label: m.lensLabel || (m.position === "front" ? "Front camera" : "Rear camera") });
  }
  return out;
}

export interface ResolutionOption {
  value: string;
  label: string;
  width: number;
  height: number;
  frameRates: number[];
}
export const FALLBACK_RESOLUTIONS: ResolutionOption[] = [
  { value: "480p", label: "640 × 480", width: 640, height: 480, frameRates: [30] },
  { value: "720p", label: "1280 × 720", width: 1280, height: 720, frameRates: [30] },
  { value: "1080p", label: "1920 × 1080", width: 1920, height: 1080, frameRates: [30] },
];

export function resolutionOptions(modes: CameraMode[] | undefined, position: string, lensId: string | null): ResolutionOption[] {
  const list = usable(modes).filter((m) => m.position === position);
  if (list.length === 0) return FALLBACK_RESOLUTIONS;
  const lens = lensId && list.some((m) => m.lensId === lensId) ? lensId : list[0].lensId ?? null;
  const out: ResolutionOption[] = [];
  for (const m of list.filter((x) => (x.lensId ?? null) === lens)) {
    const value = `${m.width}x${m.height}`;
    const had = out.find((o) => o.value === value);
    if (had) had.frameRates = [...new Set([...had.frameRates, ...(m.frameRates ?? [])])].sort((a, b) => a - b);
    else out.push({ value, label: `${m.width} × ${m.height}`, width: m.width, height: m.height, frameRates: [...(m.frameRates ?? [])].sort((a, b) => a - b) });
  }
  return out;
}

const sameSize = (o: ResolutionOption, r: string) => {
  const s = resolutionSize(r);
  return !!s && o.width === s[0] && o.height === s[1];
};

export function nearestRate(rates: readonly number[], wanted: number): number {
  if (rates.length === 0) return 30;
  if (rates.includes(wanted)) return wanted;
  return rates.reduce((best, r) => (Math.abs(r - wanted) < Math.abs(best - wanted) ? r : best), rates[0]);
}

// After the lens or the offered modes change: keep the wanted resolution when offered, else
// 1280×720, else the last one; keep the fps when offered, else the nearest.
export function settleForm(form: CameraForm, options: ResolutionOption[]): CameraForm {
  const pick = options.find((o) => sameSize(o, form.resolution)) ?? options.find((o) => o.width === 1280 && o.height === 720) ?? options[options.length - 1];
  if (!pick) return form;
  const resolution = options === FALLBACK_RESOLUTIONS ? pick.value : `${pick.width}x${pick.height}`;
  return { ...form, resolution, fps: nearestRate(pick.frameRates, form.fps) };
}

export function frameRates(options: ResolutionOption[], resolution: string): number[] {
  const o = options.find((x) => sameSize(x, resolution));
  return o && o.frameRates.length ? o.frameRates : [30];
}

// ---- Texts --------------------------------------------------------------------------------------

export function stateMark(live: boolean, connecting: boolean, ready: boolean): string {
  if (live) return "Live";
  if (connecting) return "Connecting…";
  return ready ? "Standby" : "Setup needed";
}

export function cameraFooter(o: {
  connecting: boolean;
  live: boolean;
  deviceName: string | null;
  lastResolution?: { width: number; height: number } | null;
  ready: boolean;
  hasSources: boolean;
  chosenConnected: boolean;
}): string {
  if (o.connecting) return `Waiting for ${o.deviceName || "your device"}. Allow camera access on the device if asked.`;
  if (o.live) {
    const size = o.lastResolution ? ` · ${o.lastResolution.width} × ${o.lastResolution.height}` : "";
    return `${o.deviceName || "Your device"} is streaming${size}. Choose Orbalune Camera in your video app.`;
  }
  if (!o.ready) return "Finish webcam setup on this computer before starting.";
  if (!o.hasSources) return "Pair a phone or tablet in Devices to use its camera.";
  if (!o.chosenConnected) return "Select a connected phone or tablet. Keep Orbalune open on that device.";
  return "Your device will ask for camera access if needed. Keep Orbalune open while streaming.";
}
export const START_TIMEOUT_TEXT = "The device didn’t start its camera. Keep Orbalune open on your phone, allow camera access, and try again.";

export function audioBadge(installing: boolean, available: boolean | undefined): string {
  if (installing) return "Setting up…";
  if (available === undefined) return "Checking…";
  return available ? "Ready" : "Setup needed";
}
export function channelState(wanted: boolean | undefined, ready: boolean | undefined): string {
  if (ready) return "on";
  return wanted ? "starting…" : "off";
}

// ---- Second Screen ------------------------------------------------------------------------------

export const MAX_DISPLAYS = 5;
export interface DisplaySession {
  sessionId: string;
  deviceName?: string | null;
  platform?: string | null;
  state?: {
    width?: number;
    height?: number;
    framerate?: number;
    displayMode?: string;
    originX?: number;
    originY?: number;
    canExtend?: boolean;
    deviceModel?: string | null;
  };
}

export const displayMark = (n: number) => (n > 0 ? `${n} / ${MAX_DISPLAYS} ACTIVE` : "USB READY");
export function displayFooter(n: number): string {
  const left = Math.max(0, MAX_DISPLAYS - n);
  return `USB only · ${left} display ${left === 1 ? "slot" : "slots"} available`;
}
export function sessionName(s: DisplaySession): string {
  return s.deviceName || s.state?.deviceModel || "USB display";
}
export function sessionLines(s: DisplaySession): [string, string] {
  const st = s.state ?? {};
  const size = `${st.width ?? 0} × ${st.height ?? 0} · ${st.framerate ?? 0}Hz · USB`;
  const where =
    st.displayMode === "mirror" ? "Mirrors the main display" : st.displayMode === "primary" ? "Primary gaming display" : `Position ${st.originX ?? 0}, ${st.originY ?? 0}`;
  return [size, `${where} · ${s.platform || "mobile"}`];
}
export function readSessions(payload: unknown): DisplaySession[] {
  const list = (payload as { sessions?: unknown })?.sessions;
  return Array.isArray(list) ? (list.filter((s) => s && typeof s === "object" && typeof (s as DisplaySession).sessionId === "string") as DisplaySession[]) : [];
}
