import { describe, expect, it } from "vitest";
import { applyState, readServerMessage, type AppState } from "./state";

describe("server messages", () => {
  const snapshot: AppState = { desktopPlatform: "macos", music: { isAvailable: true, isPlaying: true, title: "A", artist: "B" }, devices: [] };

  it("ignores a patch before any snapshot", () => {
    expect(applyState(null, readServerMessage(JSON.stringify({ type: "state.patch", state: { music: { title: "x" } } })))).toBeNull();
  });

  it("replaces a patched key whole, keeping the others", () => {
    const s = applyState(snapshot, readServerMessage(JSON.stringify({ type: "state.patch", state: { music: { isPlaying: false } } })));
    expect(s).toEqual({ desktopPlatform: "macos", music: { isPlaying: false }, devices: [] });
    expect(snapshot.music?.title).toBe("A");
  });

  it("replaces the state on a snapshot", () => {
    const next = { desktopPlatform: "linux" };
    expect(applyState(snapshot, readServerMessage(JSON.stringify({ type: "state.snapshot", state: next })))).toEqual(next);
  });

  it.each([
    ["not json", { kind: "invalid" }],
    ['{"type":"pairing.success","device":{"name":"  Pixel ","platform":" android "}}', { kind: "pairingSuccess", name: "Pixel", platform: "android" }],
    ['{"type":"pairing.success","device":{"name":"   "}}', { kind: "pairingSuccess", name: "Mobile device", platform: "mobile" }],
    ['{"type":"error","code":"deck_action_failed","message":""}', { kind: "deckError", message: "A deck action failed." }],
    ['{"type":"error","code":"other","message":"x"}', { kind: "ignored" }],
    ['{"type":"display.status","sessions":[1]}', { kind: "displayStatus", sessions: [1] }],
    ['{"type":"display.status"}', { kind: "displayStatus", sessions: null }],
    ['{"type":"camera.status","desktopOnly":false}', { kind: "ignored" }],
    ['{"type":"state.patch","state":[1]}', { kind: "ignored" }],
    ["[1,2]", { kind: "ignored" }],
  ])("%s", (text, expected) => expect(readServerMessage(text)).toEqual(expected));
});
