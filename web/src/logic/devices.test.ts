import { describe, expect, it } from "vitest";
import {
  connectionBadge,
  countPill,
  deviceIcon,
  deviceStatusLine,
  filterButtons,
  filterDevices,
  footerDeviceLine,
  sortDevices,
  trustedDevices,
} from "./devices";
import type { Device } from "./state";

const now = Date.parse("2026-03-01T10:00:00.000Z");
const minutesAgo = (m: number) => new Date(now - m * 60_000).toISOString();
const dev = (id: string, name: string, platform: string, extra: Partial<Device> = {}): Device => ({ id, name, platform, pairedAt: "2026-01-01T00:00:00.000Z", ...extra });

const list = [
  dev("a", "Never Phone", "android"),
  dev("b", "Recent iPhone", "ios", { lastSeenAt: minutesAgo(5) }),
  dev("c", "Old Pixel", "android", { lastSeenAt: minutesAgo(500) }),
  dev("d", "Live iPad", "ios", { isConnected: true, connectionType: "cable", lastSeenAt: minutesAgo(900) }),
  dev("e", "Alpha", "android"),
  dev("m", "This Mac", "desktop", { isConnected: true }),
];

describe("device order and filters", () => {
  const trusted = trustedDevices(list);
  it("leaves the desktop out and orders connected, then recent, then by name", () => {
    expect(sortDevices(trusted).map((d) => d.id)).toEqual(["d", "b", "c", "e", "a"]);
  });
  it.each([
    ["all", "", ["a", "b", "c", "d", "e"]],
    ["connected", "", ["d"]],
    ["ios", "", ["b", "d"]],
    ["android", "  pixel ", ["c"]],
    ["all", "IPHONE", ["b"]],
    ["all", "nothing", []],
  ] as const)("%s / %j", (filter, text, ids) => expect(filterDevices(trusted, filter, text).map((d) => d.id)).toEqual(ids));

  it("labels the filters and the count", () => {
    expect(filterButtons(trusted).map((f) => f.label)).toEqual(["All (5)", "Connected (1)", "iOS (2)", "Android (3)"]);
    expect(filterButtons(trusted.filter((d) => d.id !== "d")).map((f) => f.label)).toEqual(["All (4)", "iOS (1)", "Android (3)"]);
    expect(countPill(trusted)).toBe("1 online · 5 trusted");
    expect(countPill([])).toBe("0 trusted");
  });
});

describe("device rows", () => {
  it.each([
    [dev("x", "Work", "computer"), "computer"],
    [dev("x", "Ann's iPad", "ios"), "tablet"],
    [dev("x", "Galaxy TAB S9", "android"), "tablet"],
    [dev("x", "Pixel", "android"), "phone"],
  ] as const)("icon of %j", (d, icon) => expect(deviceIcon(d)).toBe(icon));

  it.each([
    [{ isConnected: true, connectionType: "cable" }, "USB Connected", "Active now · High-speed USB session"],
    [{ isConnected: true, connectionType: "both" }, "USB + Wi-Fi", "Active now · USB + Wi-Fi multi-link"],
    [{ isConnected: true, connectionType: "lan" }, "Connected", "Active now · Local Wi-Fi network"],
    [{ isConnected: false, lastSeenAt: minutesAgo(5) }, null, "Last seen: 5m ago"],
    [{}, null, "Last seen: never connected"],
  ])("%j", (extra, badge, line) => {
    const d = dev("x", "P", "ios", extra);
    expect(connectionBadge(d)).toBe(badge);
    expect(deviceStatusLine(d, now)).toBe(`${line} · Paired ${new Date("2026-01-01T00:00:00.000Z").toLocaleDateString()}`);
  });

  it.each([
    [[dev("x", "P", "ios", { isConnected: true })], null, "1 Device Connected"],
    [[dev("x", "P", "ios", { isConnected: true }), dev("y", "Q", "ios", { isConnected: true })], null, "2 Devices Connected"],
    [[dev("x", "P", "ios")], { androidActiveConnections: 1 }, "USB Device Connected"],
    [[dev("x", "P", "ios")], null, "1 Trusted Device"],
    [[dev("x", "P", "ios"), dev("y", "Q", "ios")], null, "2 Trusted Devices"],
    [[], null, "Ready to Pair"],
  ])("footer line %#", (devices, usb, text) => expect(footerDeviceLine(devices, usb)).toBe(text));
});
