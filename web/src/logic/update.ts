// The update reminder: whether an answer of check_for_update shows, and its texts.
import type { UpdateStatus } from "../commands";
import { updateSnoozeKey, type KeyValueStore } from "./storage";

export const SNOOZE_MS = 24 * 60 * 60 * 1000;

export function reminderVisible(status: UpdateStatus | null, store: KeyValueStore, nowMs: number): boolean {
  if (!status || !status.updateAvailable) return false;
  if (status.updateRequired) return true;
  const raw = store.get(updateSnoozeKey(status.channel, status.latestVersion));
  const until = raw === null ? 0 : Number(raw);
  return !Number.isFinite(until) || until <= nowMs;
}

export function destinationName(channel: string): string {
  switch (channel) {
    case "linux":
      return "Linux download";
    case "windowsStore":
      return "Microsoft Store";
    case "windowsStandaloneX86":
      return "Windows 32-bit installer";
    case "windowsStandalone":
      return "Windows installer";
    default:
      return "macOS download";
  }
}

export function reminderTitle(status: UpdateStatus): string {
  return status.updateRequired ? "Orbalune update required" : "Orbalune update available";
}

export function reminderText(status: UpdateStatus): string {
  const text = `Version ${status.latestVersion} is ready through ${destinationName(status.channel)}.`;
  return status.updateRequired ? `${text} This installed version is no longer supported.` : text;
}

export function updateButtonText(status: UpdateStatus, busy: boolean): string {
  if (busy) return "Opening...";
  return status.channel === "windowsStore" ? "Open Store" : "Update now";
}

// Stores the snooze of this channel and version.
export function snooze(status: UpdateStatus, store: KeyValueStore, nowMs: number): void {
  store.set(updateSnoozeKey(status.channel, status.latestVersion), String(nowMs + SNOOZE_MS));
}
