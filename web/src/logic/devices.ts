// The trusted devices as the Devices tab and the footer show them.
import type { CableDiagnostics } from "../commands";
import { localDate, relativeTime } from "./format";
import type { Device } from "./state";

export type DeviceFilter = "all" | "connected" | "ios" | "android";

export function trustedDevices(devices: Device[] | undefined): Device[] {
  return (devices ?? []).filter((d) => d.platform !== "desktop");
}
export const isConnected = (d: Device) => d.isConnected === true;

export function usbActive(usb: CableDiagnostics | null): boolean {
  return (usb?.iosActiveConnections ?? 0) + (usb?.androidActiveConnections ?? 0) > 0;
}

const seenAt = (d: Device) => {
  const t = d.lastSeenAt ? Date.parse(d.lastSeenAt) : NaN;
  return Number.isFinite(t) ? t : 0;
};

// Connected first, then last seen (newest first; never counts as 0), then by name.
export function sortDevices(devices: Device[]): Device[] {
  return [...devices].sort(
    (a, b) => Number(isConnected(b)) - Number(isConnected(a)) || seenAt(b) - seenAt(a) || a.name.localeCompare(b.name),
  );
}

export function filterDevices(devices: Device[], filter: DeviceFilter, text: string): Device[] {
  const needle = text.trim().toLowerCase();
  return devices.filter((d) => {
    if (filter === "connected" && !isConnected(d)) return false;
    if (filter === "ios" && d.platform.toLowerCase() !== "ios") return false;
    if (filter === "android" && d.platform.toLowerCase() !== "android") return false;
    return !needle || d.name.toLowerCase().includes(needle);
  });
}

export function filterButtons(devices: Device[]): { filter: DeviceFilter; label: string }[] {
  const n = (f: DeviceFilter) => filterDevices(devices, f, "").length;
  const out: { filter: DeviceFilter; label: string }[] = [{ filter: "all", label: `All (${devices.length})` }];
  if (n("connected") > 0) out.push({ filter: "connected", label: `Connected (${n("connected")})` });
  out.push({ filter: "ios", label: `iOS (${n("ios")})` }, { filter: "android", label: `Android (${n("android")})` });
  return out;
}

export function countPill(devices: Device[]): string {
  const connected = devices.filter(isConnected).length;
  return connected > 0 ? `${connected} online · ${devices.length} trusted` : `${devices.length} trusted`;
}

export function deviceIcon(d: Device): "computer" | "tablet" | "phone" {
  if (d.platform === "computer") return "computer";
  return /ipad|tablet|tab/i.test(d.name) ? "tablet" : "phone";
}

export function connectionBadge(d: Device): string | null {
  if (!isConnected(d)) return null;
  if (d.connectionType === "cable") return "USB Connected";
  if (d.connectionType === "both") return "USB + Wi-Fi";
  return "Connected";
}

export function deviceStatusLine(d: Device, nowMs: number): string {
  const paired = ` · Paired ${localDate(d.pairedAt)}`;
  if (isConnected(d)) {
    const how =
      d.connectionType === "cable"
        ? " · High-speed USB session"
        : d.connectionType === "both"
          ? " · USB + Wi-Fi multi-link"
          : " · Local Wi-Fi network";
    return `Active now${how}${paired}`;
  }
  return `Last seen: ${relativeTime(d.lastSeenAt, nowMs)}${paired}`;
}

// The footer's device line.
export function footerDeviceLine(devices: Device[], usb: CableDiagnostics | null): string {
  const connected = devices.filter(isConnected).length;
  if (connected > 0) return `${connected} ${connected === 1 ? "Device" : "Devices"} Connected`;
  if (usbActive(usb)) return "USB Device Connected";
  if (devices.length > 0) return `${devices.length} Trusted ${devices.length === 1 ? "Device" : "Devices"}`;
  return "Ready to Pair";
}

// The service strip's devices entry.
export function serviceDevicesText(devices: Device[]): string {
  const connected = devices.filter(isConnected).length;
  if (connected > 0) return `${connected} connected`;
  return `${devices.length} ${devices.length === 1 ? "device" : "devices"}`;
}
