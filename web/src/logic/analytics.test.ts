import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Analytics, type AnalyticsEnv } from "./analytics";
import { memoryStore } from "./storage";

const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Orbalune/0.1.19";

function setup(status = 200, address = "https://stats.example.test/") {
  const store = memoryStore({ "orbalune.analytics.enabled": "true" });
  const fetch = vi.fn(async (_url: string, _init: { body: string }) => {
    if (status === 0) throw new TypeError("network down");
    return { ok: status >= 200 && status < 300, status };
  });
  const env: AnalyticsEnv = {
    store,
    address,
    userAgent: MAC_UA,
    fetch,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    randomUUID: () => "00000000-0000-4000-8000-000000000001",
  };
  const analytics = new Analytics(env);
  const sent = () => fetch.mock.calls.map(([, init]) => JSON.parse(init.body));
  return { store, fetch, analytics, sent };
}
const flush = () => vi.advanceTimersByTimeAsync(0);

describe("analytics queue", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("queues nothing without consent, and consent queues its own event sent after 30 s", async () => {
    const { store, analytics, fetch, sent } = setup();
    store.set("orbalune.analytics.enabled", "false");
    analytics.record("orbalune_media_control", { command: "next" });
    expect(analytics.queue).toEqual([]);
    analytics.setEnabled(true);
    expect(store.data.get("orbalune.analytics.enabled")).toBe("true");
    expect(analytics.queue).toEqual([{ name: "orbalune_analytics_enabled", params: { source: "desktop_preferences" } }]);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(fetch).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(fetch.mock.calls[0][0]).toBe("https://stats.example.test/v1/analytics/events");
    expect(sent()[0]).toEqual({
      clientId: "00000000-0000-4000-8000-000000000001",
      consent: true,
      platform: "desktop_macos",
      appVersion: "0.1.0",
      buildType: "production",
      events: [{ name: "orbalune_analytics_enabled", params: { source: "desktop_preferences" } }],
    });
    expect(store.data.get("orbalune.analytics.client-id")).toBe("00000000-0000-4000-8000-000000000001");
    expect(analytics.queue).toEqual([]);
  });

  it("sends at once when the tenth event is queued", async () => {
    const { analytics, fetch, sent } = setup();
    for (let i = 0; i < 9; i++) analytics.record("orbalune_media_control", { command: "next" });
    await flush();
    expect(fetch).not.toHaveBeenCalled();
    analytics.record("orbalune_media_control", { command: "previous" });
    await flush();
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(sent()[0].events).toHaveLength(10);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it.each([
    [503, 1],
    [500, 1],
    [0, 1],
    [400, 0],
    [404, 0],
    [200, 0],
  ])("answer %i keeps %i event(s)", async (status, kept) => {
    const { analytics } = setup(status);
    analytics.record("orbalune_pairing_result", { result: "opened", transport: "lan_or_usb" });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(analytics.queue).toHaveLength(kept);
  });

  it("cuts the queue to 25, keeping the oldest", async () => {
    const { analytics, sent } = setup(503);
    for (let i = 0; i < 60; i++) analytics.queue.push({ name: "orbalune_media_control", params: { command: `c${i}` } });
    await analytics.send();
    expect(sent()[0].events).toHaveLength(25);
    expect(analytics.queue).toHaveLength(25);
    expect(analytics.queue.map((e) => e.params.command)).toEqual(Array.from({ length: 25 }, (_, i) => `c${i}`));
  });

  it("drops unknown names and parameters that are not accepted or too long", () => {
    const { analytics } = setup();
    analytics.record("orbalune_secret_event", { result: "x" });
    analytics.record("orbalune_deck_action", { action_type: "a".repeat(65), source: "b".repeat(64), label: "Play", legacy: true, result: { nested: 1 } });
    expect(analytics.queue).toEqual([{ name: "orbalune_deck_action", params: { source: "b".repeat(64), legacy: true } }]);
  });

  it("turning consent off empties the queue and cancels the timer", async () => {
    const { analytics, fetch, store } = setup();
    analytics.record("orbalune_media_control", { command: "next" });
    analytics.setEnabled(false);
    expect(store.data.get("orbalune.analytics.enabled")).toBe("false");
    expect(analytics.queue).toEqual([]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fetch).not.toHaveBeenCalled();
  });

  it("never sends without an address, but still queues and cuts", async () => {
    const { analytics, fetch } = setup(200, "");
    for (let i = 0; i < 40; i++) analytics.record("orbalune_media_control", { command: `c${i}` });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fetch).not.toHaveBeenCalled();
    expect(analytics.queue).toHaveLength(25);
    expect(analytics.queue[0].params.command).toBe("c0");
  });
});
