// The set-up screen's rules: when the status blocks, when the screen shows, its texts, and when
// the connection services start by themselves.
import type { PreflightCheck, StartupPreflightStatus } from "../commands";
import { KEYS, type KeyValueStore } from "./storage";

export function checkOf(status: StartupPreflightStatus | null, id: string): PreflightCheck | undefined {
  return status?.checks.find((c) => c.id === id);
}

export function isReady(status: StartupPreflightStatus | null, id: string): boolean {
  return checkOf(status, id)?.state === "ready";
}

// A status blocks when canStart is false or a required check other than "connections" is not
// ready. No status yet does not block.
export function blocks(status: StartupPreflightStatus | null): boolean {
  if (!status) return false;
  if (!status.canStart) return true;
  return status.checks.some((c) => c.required && c.id !== "connections" && c.state !== "ready");
}

// Whether the set-up was finished in an earlier run.
export function finishedEarlier(store: KeyValueStore): boolean {
  return (
    store.get(KEYS.onboardingCompleted) === "1" ||
    store.get(KEYS.windowsPreflightComplete) === "1" ||
    store.get(KEYS.screenCaptureSkipped) === "1"
  );
}

export interface SetupVisibility {
  manual: boolean; // opened by hand (Settings, "Check Status")
  continuedThisRun: boolean; // Continue pressed in this run
  finishedEarlier: boolean;
  status: StartupPreflightStatus | null;
}

export function setupVisible(v: SetupVisibility): boolean {
  if (v.manual) return true;
  if (v.continuedThisRun && isReady(v.status, "installation")) return false;
  if (v.finishedEarlier) return blocks(v.status);
  return true;
}

export function footerSentence(status: StartupPreflightStatus | null): string {
  if (!isReady(status, "installation")) return "Install Orbalune first so permissions and setup stay attached to the app.";
  if (!isReady(status, "input")) return "You can continue with media and deck controls. Keyboard and pointer input needs attention.";
  if (!isReady(status, "screenCapture")) return "You can continue now and enable Second Screen later.";
  return "All required capabilities are ready.";
}

export function mainButtonText(o: { busy: boolean; manual: boolean; status: StartupPreflightStatus | null }): string {
  if (o.busy) return "Starting...";
  if (o.manual) return "Save & Continue";
  const input = isReady(o.status, "input");
  const screen = isReady(o.status, "screenCapture");
  if (!input) return "Continue with limited features";
  return screen ? "Continue" : "Continue without Second Screen";
}

export function checkTag(check: PreflightCheck): string {
  if (check.required) return "Required";
  switch (check.id) {
    case "screenCapture":
      return "Second Screen";
    case "network":
      return "LAN";
    case "usb":
      return "USB";
    default:
      return "Optional";
  }
}

export function stateMark(state: string): string {
  switch (state) {
    case "ready":
      return "Ready";
    case "pending":
      return "Waiting";
    case "unavailable":
      return "Unavailable";
    default:
      return "Needs attention";
  }
}

// Whether the connection services start by themselves now.
export function shouldAutoStart(o: {
  status: StartupPreflightStatus | null;
  starting: boolean;
  finished: boolean;
}): boolean {
  return !!o.status && !o.status.servicesStarted && !o.starting && o.finished && !blocks(o.status) && o.status.canStart;
}

export const RECONNECT_FIRST_MS = 250;
export const RECONNECT_CAP_MS = 5000;
// The delay after one that was just used: doubled, capped at 5 s.
export function nextReconnectDelay(current: number): number {
  return Math.min(current * 2, RECONNECT_CAP_MS);
}
