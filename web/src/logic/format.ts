// Numbers and short texts the window shows.

export function platformWord(desktopPlatform: string | undefined): string {
  switch (desktopPlatform) {
    case "macos":
      return "MAC";
    case "windows":
      return "PC";
    case "linux":
      return "LINUX";
    default:
      return "SERVER";
  }
}

// The header's status pill.
export function pillText(online: boolean, desktopPlatform: string | undefined): string {
  return online ? `${platformWord(desktopPlatform)} ONLINE` : "CONNECTING";
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function percentText(v: number | null | undefined): string {
  return finite(v) ? `${Math.round(v)}%` : "--";
}
export function percentBar(v: number | null | undefined): number {
  return finite(v) ? Math.min(100, Math.max(0, v)) : 0;
}
export function temperatureText(v: number | null | undefined): string {
  return finite(v) ? `${Math.round(v)}°` : "--";
}

// Received plus sent bytes per second: "1.5M/s", "12M/s", "1K/s".
export function networkText(rx: number | null | undefined, tx: number | null | undefined): string {
  if (!finite(rx) || !finite(tx)) return "--";
  const total = rx + tx;
  if (total >= 1_000_000) {
    const m = total / 1_000_000;
    return total < 10_000_000 ? `${m.toFixed(1)}M/s` : `${Math.round(m)}M/s`;
  }
  return `${Math.round(total / 1000)}K/s`;
}

// "123 456"
export function pinText(pin: string): string {
  return pin.length === 6 ? `${pin.slice(0, 3)} ${pin.slice(3)}` : pin;
}
// "ABCD EFGH IJKL"
export function securityCodeText(code: string): string {
  return code.length === 12 ? `${code.slice(0, 4)} ${code.slice(4, 8)} ${code.slice(8)}` : code;
}

// Seconds left until expiresAt, rounded up, never below 0 (an unreadable time counts as passed).
export function secondsLeft(expiresAt: string, nowMs: number): number {
  const t = Date.parse(expiresAt);
  if (!Number.isFinite(t)) return 0;
  return Math.max(0, Math.ceil((t - nowMs) / 1000));
}

export function localDate(iso: string | null | undefined): string {
  const t = iso ? Date.parse(iso) : NaN;
  return Number.isFinite(t) ? new Date(t).toLocaleDateString() : "";
}

// How long ago a device was last seen.
export function relativeTime(iso: string | null | undefined, nowMs: number): string {
  const t = iso ? Date.parse(iso) : NaN;
  if (!Number.isFinite(t)) return "never connected";
  const seconds = Math.max(0, (nowMs - t) / 1000);
  if (seconds < 60) return "online now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return new Date(t).toLocaleDateString();
}
