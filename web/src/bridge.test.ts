import { afterEach, describe, expect, it } from "vitest";
import { BRIDGE_UNAVAILABLE, emit, installEventReceiver, invokeRaw, onEvent } from "./bridge";

const g = globalThis as Record<string, unknown>;
afterEach(() => {
  delete g.webkit;
  delete g.__orbaluneTestInvoke;
  delete g.__orbaluneEmit;
});

describe("bridge transports", () => {
  it("posts {cmd,args} as JSON text to the window's handler and parses the reply text", async () => {
    const posted: string[] = [];
    g.webkit = { messageHandlers: { orbalune: { postMessage: async (m: string) => (posted.push(m), '{"servicesStarted":true}') } } };
    g.__orbaluneTestInvoke = async () => ({ ok: "not this one" });
    await expect(invokeRaw("startup_preflight_status")).resolves.toEqual({ servicesStarted: true });
    await invokeRaw("revoke_device", { deviceId: "d1" });
    expect(posted).toEqual(['{"cmd":"startup_preflight_status","args":{}}', '{"cmd":"revoke_device","args":{"deviceId":"d1"}}']);
  });

  it("hands callers the plain sentence of a rejected reply", async () => {
    g.webkit = { messageHandlers: { orbalune: { postMessage: async () => Promise.reject(new Error("Second Screen session is no longer active")) } } };
    await expect(invokeRaw("stop_second_screen", { sessionId: "s" })).rejects.toThrow(/^Second Screen session is no longer active$/);
  });

  it.each([
    [{ ok: { a: 1 } }, { a: 1 }, null],
    [{ ok: null }, null, null],
    [{ error: "could not update startup setting: denied" }, null, "could not update startup setting: denied"],
    [{ nothing: 1 }, null, "the test bridge answered neither ok nor error"],
  ])("test transport answer %j", async (answer, value, error) => {
    g.__orbaluneTestInvoke = async () => answer;
    const call = invokeRaw("autostart_status");
    if (error) await expect(call).rejects.toThrow(error);
    else await expect(call).resolves.toEqual(value);
  });

  it("fails without a transport", async () => {
    await expect(invokeRaw("server_endpoint")).rejects.toThrow(BRIDGE_UNAVAILABLE);
  });

  it("delivers window events by name", () => {
    installEventReceiver();
    const got: unknown[] = [];
    const off = onEvent("shortcut-recorded", (p) => got.push(p));
    (g.__orbaluneEmit as (n: string, p: unknown) => void)("shortcut-recorded", { keys: ["cmd", "k"] });
    emit("other", 1);
    off();
    emit("shortcut-recorded", 2);
    expect(got).toEqual([{ keys: ["cmd", "k"] }]);
  });
});
