import { describe, expect, it } from "vitest";
import { networkText, percentBar, percentText, pillText, pinText, relativeTime, secondsLeft, securityCodeText, temperatureText } from "./format";

describe("status pill", () => {
  it.each([
    [true, "macos", "MAC ONLINE"],
    [true, "windows", "PC ONLINE"],
    [true, "linux", "LINUX ONLINE"],
    [true, "beos", "SERVER ONLINE"],
    [true, undefined, "SERVER ONLINE"],
    [false, "macos", "CONNECTING"],
  ])("online %s platform %s", (online, platform, text) => expect(pillText(online, platform)).toBe(text));
});

describe("system figures", () => {
  it.each([
    [1_500_000, 0, "1.5M/s"],
    [12_000_000, 0, "12M/s"],
    [999, 0, "1K/s"],
    [600_000, 400_000, "1.0M/s"],
    [9_990_000, 0, "10.0M/s"],
    [0, 0, "0K/s"],
    [null, 5, "--"],
  ])("network %s + %s", (rx, tx, text) => expect(networkText(rx, tx)).toBe(text));

  it("percent, bar and temperature", () => {
    expect([percentText(42.6), percentText(null), percentText(Number.NaN)]).toEqual(["43%", "--", "--"]);
    expect([percentBar(140), percentBar(-3), percentBar(55)]).toEqual([100, 0, 55]);
    expect([temperatureText(61.4), temperatureText(undefined)]).toEqual(["61°", "--"]);
  });
});

describe("pairing figures", () => {
  it("splits the pin and the security code", () => {
    expect(pinText("123456")).toBe("123 456");
    expect(securityCodeText("ABCDEF012345")).toBe("ABCD EF01 2345");
  });

  const now = Date.parse("2026-01-01T00:00:00.000Z");
  it.each([
    ["2026-01-01T00:01:00.000Z", 60],
    ["2026-01-01T00:00:00.001Z", 1],
    ["2026-01-01T00:00:00.000Z", 0],
    ["2025-12-31T23:59:00.000Z", 0],
    ["garbage", 0],
  ])("countdown to %s", (expires, left) => expect(secondsLeft(expires, now)).toBe(left));
});

describe("relative times", () => {
  const now = Date.parse("2026-01-02T12:00:00.000Z");
  const ago = (s: number) => new Date(now - s * 1000).toISOString();
  it.each([
    [null, "never connected"],
    [ago(59), "online now"],
    [ago(60), "1m ago"],
    [ago(3599), "59m ago"],
    [ago(3600), "1h ago"],
    [ago(86399), "23h ago"],
    [ago(86400), new Date(now - 86400_000).toLocaleDateString()],
  ])("%s", (iso, text) => expect(relativeTime(iso, now)).toBe(text));
});
