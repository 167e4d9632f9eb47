import { describe, expect, it } from "vitest";
import type { StartupPreflightStatus } from "../commands";
import {
  blocks,
  checkTag,
  finishedEarlier,
  footerSentence,
  mainButtonText,
  nextReconnectDelay,
  RECONNECT_FIRST_MS,
  setupVisible,
  shouldAutoStart,
  stateMark,
} from "./setup";
import { memoryStore } from "./storage";

type States = Partial<Record<"installation" | "input" | "usb" | "network" | "screenCapture" | "connections", string>>;
function status(states: States = {}, canStart = true, servicesStarted = false): StartupPreflightStatus {
  const row = (id: keyof States, required: boolean) => ({ id, label: id, detail: "", state: states[id] ?? "ready", required });
  return {
    developmentMode: false,
    platform: "macos",
    servicesStarted,
    canStart,
    checks: [
      row("installation", true),
      row("input", true),
      row("usb", false),
      row("network", false),
      row("screenCapture", false),
      row("connections", true),
    ],
  };
}

describe("blocking rule", () => {
  it.each([
    ["no status", null, false],
    ["all ready", status(), false],
    ["canStart false", status({}, false), true],
    ["input needs action", status({ input: "needsAction" }), true],
    ["installation needs action", status({ installation: "needsAction" }), true],
    ["connections pending does not block", status({ connections: "pending" }), false],
    ["optional checks do not block", status({ usb: "pending", network: "needsAction", screenCapture: "unavailable" }), false],
  ])("%s", (_, s, expected) => expect(blocks(s)).toBe(expected));
});

describe("set-up screen visibility", () => {
  const onlyScreen = status({ screenCapture: "needsAction", connections: "pending" });
  const noInput = status({ input: "needsAction", connections: "pending" });
  const notInstalled = status({ installation: "needsAction" }, false);
  // stored keys × status × manual/continued
  it.each([
    // manual, continued, stored keys, status, shown
    [true, false, {}, status(), true],
    [true, true, { "orbalune.onboarding-completed-v1": "1" }, status(), true],
    [false, true, {}, noInput, false],
    [false, true, {}, notInstalled, true],
    [false, false, {}, status(), true],
    [false, false, {}, null, true],
    [false, false, { "orbalune.onboarding-completed-v1": "1" }, onlyScreen, false],
    [false, false, { "orbalune.onboarding-completed-v1": "1" }, noInput, true],
    [false, false, { "orbalune.onboarding-completed-v1": "1" }, null, false],
    [false, false, { "orbalune.windows-preflight-complete-v1": "1" }, noInput, true],
    [false, false, { "orbalune.screen-capture-skipped": "1" }, onlyScreen, false],
    [false, false, { "orbalune.onboarding-completed-v1": "0" }, onlyScreen, true],
  ])("manual %s continued %s keys %j", (manual, continuedThisRun, keys, s, shown) => {
    const store = memoryStore(keys as Record<string, string>);
    expect(setupVisible({ manual, continuedThisRun, finishedEarlier: finishedEarlier(store), status: s })).toBe(shown);
  });
});

describe("set-up texts", () => {
  it.each([
    [status({ installation: "needsAction", input: "needsAction" }), "Install Orbalune first so permissions and setup stay attached to the app."],
    [status({ input: "needsAction" }), "You can continue with media and deck controls. Keyboard and pointer input needs attention."],
    [status({ screenCapture: "needsAction" }), "You can continue now and enable Second Screen later."],
    [status(), "All required capabilities are ready."],
    [null, "Install Orbalune first so permissions and setup stay attached to the app."],
  ])("footer %#", (s, text) => expect(footerSentence(s)).toBe(text));

  it.each([
    [true, false, status(), "Starting..."],
    [false, true, status({ input: "needsAction" }), "Save & Continue"],
    [false, false, status({ screenCapture: "needsAction" }), "Continue without Second Screen"],
    [false, false, status(), "Continue"],
    [false, false, status({ input: "needsAction" }), "Continue with limited features"],
    [false, false, status({ input: "needsAction", screenCapture: "needsAction" }), "Continue with limited features"],
  ])("main button busy %s manual %s", (busy, manual, s, text) => expect(mainButtonText({ busy, manual, status: s })).toBe(text));

  it("tags and marks", () => {
    const [installation, , usb, network, screen] = status().checks;
    expect([installation, usb, network, screen].map(checkTag)).toEqual(["Required", "USB", "LAN", "Second Screen"]);
    expect(checkTag({ id: "other", label: "", detail: "", state: "ready", required: false })).toBe("Optional");
    expect(["ready", "pending", "unavailable", "needsAction"].map(stateMark)).toEqual(["Ready", "Waiting", "Unavailable", "Needs attention"]);
  });
});

describe("automatic start", () => {
  it.each([
    [status(), false, true, true],
    [status(), true, true, false],
    [status(), false, false, false],
    [status({}, true, true), false, true, false],
    [status({ input: "needsAction" }), false, true, false],
    [status({}, false), false, true, false],
    [null, false, true, false],
  ])("%#", (s, starting, finished, expected) => expect(shouldAutoStart({ status: s, starting, finished })).toBe(expected));
});

describe("reconnect delays", () => {
  it("double from 250 ms and stay at 5,000 ms", () => {
    const delays = [RECONNECT_FIRST_MS];
    while (delays.length < 8) delays.push(nextReconnectDelay(delays[delays.length - 1]));
    expect(delays).toEqual([250, 500, 1000, 2000, 4000, 5000, 5000, 5000]);
  });
});
