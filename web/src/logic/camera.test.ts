import { describe, expect, it } from "vitest";
import {
  cameraFooter,
  displayFooter,
  displayMark,
  FALLBACK_RESOLUTIONS,
  frameRates,
  lensOptions,
  resolutionOptions,
  sessionLines,
  settleForm,
  setupButtonLabel,
  setupView,
  versionInfo,
  DEFAULT_FORM,
  type CameraMode,
} from "./camera";

describe("webcam set-up states", () => {
  const cases: [Record<string, unknown> | null, string, string | null][] = [
    [null, "Checking webcam", null],
    [{ status: "readyToActivate", available: false }, "Set up your webcam", "Enable webcam"],
    [{ status: "updateAvailable", available: true }, "Webcam update available", "Update webcam"],
    [{ status: "needsApproval", macosMajorVersion: 15 }, "Approval needed", "Open System Settings"],
    [{ status: "activating" }, "Setting up webcam", null],
    [{ status: "waitingForService" }, "Starting webcam", null],
    [{ status: "needsRestart", available: true }, "Restart needed", null],
    [{ status: "serviceUnavailable", macosMajorVersion: 12 }, "Webcam service unavailable", "Open System Preferences"],
    [{ status: "needsSetup", bundled: true, message: "m" }, "Set up your webcam", "Enable webcam"],
    [{ status: "needsSetup", bundled: false, message: "m" }, "Set up your webcam", "Check setup"],
    [{ status: "notBundled" }, "Camera component missing", null],
    [{ status: "unsupported", message: "Needs macOS 12.3" }, "Webcam unavailable", null],
    [{ status: "failed", available: true }, "Setup didn’t finish", "Enable webcam"],
    [{ status: "somethingNew", message: "?" }, "Checking webcam", "Check setup"],
    [{ status: "ready", available: true }, "Webcam enabled", null],
  ];
  it.each(cases)("%j -> %s / %s", (sc, title, button) => {
    const v = setupView(sc as never);
    expect(v.title).toBe(title);
    expect(v.button ? setupButtonLabel(v.button, sc as never) : null).toBe(button);
  });

  it("uses the message where one is given, else its own text", () => {
    expect(setupView({ status: "activating", message: "Waiting for approval" }).text).toBe("Waiting for approval");
    expect(setupView({ status: "notBundled", message: "" }).text).toBe("Install the complete Orbalune desktop app to enable its virtual webcam.");
    expect(setupView({ status: "needsApproval", macosMajorVersion: 13 }).text).toBe("Allow Orbalune Camera in System Settings, then return here. We’ll check again automatically.");
  });

  it.each([
    [11, "System Preferences", "macOS webcam requirements"],
    [12, "System Preferences", "macOS Monterey"],
    [13, "System Settings", "macOS Ventura"],
    [14, "System Settings", "macOS Sonoma"],
    [15, "System Settings", "macOS 15"],
    [26, "System Settings", "macOS 26"],
    [null, "macOS settings", "macOS"],
  ])("macOS %s -> %s, %s", (v, name, label) => {
    expect(versionInfo(v).settingsName).toBe(name);
    expect(versionInfo(v).helpLabel).toBe(label);
  });
});

describe("camera modes", () => {
  const modes: CameraMode[] = [
    { position: "back", lensId: "wide", lensLabel: "Wide", width: 1920, height: 1080, frameRates: [30, 60] },
    { position: "back", lensId: "wide", lensLabel: "Wide", width: 1280, height: 720, frameRates: [30] },
    { position: "back", lensId: "ultra", lensLabel: "Ultra Wide", width: 3840, height: 2160, frameRates: [24, 30] },
    { position: "front", lensId: "front", lensLabel: null, width: 640, height: 480, frameRates: [15] },
    { position: "front", lensId: "broken", width: 1280, height: 720, frameRates: [] },
  ];

  it("without modes offers the three fallbacks and 30 fps", () => {
    expect(lensOptions([]).map((l) => l.label)).toEqual(["Rear camera", "Front camera"]);
    const options = resolutionOptions(undefined, "back", null);
    expect(options).toBe(FALLBACK_RESOLUTIONS);
    expect(options.map((o) => o.label)).toEqual(["640 × 480", "1280 × 720", "1920 × 1080"]);
    expect(frameRates(options, "720p")).toEqual([30]);
  });

  it("lists one entry per lens with frame rates, labelled", () => {
    expect(lensOptions(modes).map((l) => [l.key, l.label])).toEqual([["wide", "Wide"], ["ultra", "Ultra Wide"], ["front", "Front camera"]]);
    expect(resolutionOptions(modes, "back", null).map((o) => o.value)).toEqual(["1920x1080", "1280x720"]);
    expect(resolutionOptions(modes, "back", "ultra").map((o) => o.value)).toEqual(["3840x2160"]);
  });

  it("1080p at 30 and 60 fps with 24 wanted takes 30", () => {
    const options = resolutionOptions(modes, "back", "wide");
    expect(settleForm({ ...DEFAULT_FORM, resolution: "1920x1080", fps: 24 }, options)).toMatchObject({ resolution: "1920x1080", fps: 30 });
  });

  it("keeps the wanted size when offered, else 1280×720, else the last", () => {
    expect(settleForm({ ...DEFAULT_FORM, resolution: "1080p", fps: 60 }, resolutionOptions(modes, "back", "wide"))).toMatchObject({ resolution: "1920x1080", fps: 60 });
    expect(settleForm({ ...DEFAULT_FORM, resolution: "4k" }, resolutionOptions(modes, "back", "wide"))).toMatchObject({ resolution: "1280x720", fps: 30 });
    expect(settleForm({ ...DEFAULT_FORM, resolution: "4k", fps: 60 }, resolutionOptions(modes, "front", null))).toMatchObject({ resolution: "640x480", fps: 15 });
  });
});

describe("footers and second screen", () => {
  const base = { connecting: false, live: false, deviceName: "Pixel", ready: true, hasSources: true, chosenConnected: true };
  it.each([
    [{ connecting: true }, "Waiting for Pixel. Allow camera access on the device if asked."],
    [{ connecting: true, deviceName: null }, "Waiting for your device. Allow camera access on the device if asked."],
    [{ live: true, lastResolution: { width: 1280, height: 720 } }, "Pixel is streaming · 1280 × 720. Choose Orbalune Camera in your video app."],
    [{ live: true, deviceName: null }, "Your device is streaming. Choose Orbalune Camera in your video app."],
    [{ ready: false }, "Finish webcam setup on this computer before starting."],
    [{ hasSources: false }, "Pair a phone or tablet in Devices to use its camera."],
    [{ chosenConnected: false }, "Select a connected phone or tablet. Keep Orbalune open on that device."],
    [{}, "Your device will ask for camera access if needed. Keep Orbalune open while streaming."],
  ])("%j", (o, text) => expect(cameraFooter({ ...base, ...o })).toBe(text));

  it.each([
    [0, "USB READY", "USB only · 5 display slots available"],
    [4, "4 / 5 ACTIVE", "USB only · 1 display slot available"],
    [5, "5 / 5 ACTIVE", "USB only · 0 display slots available"],
  ])("%d sessions", (n, mark, footer) => {
    expect(displayMark(n)).toBe(mark);
    expect(displayFooter(n)).toBe(footer);
  });

  it("describes a session", () => {
    const state = { width: 2048, height: 1536, framerate: 60, displayMode: "extended", originX: 1920, originY: 0, canExtend: true };
    expect(sessionLines({ sessionId: "s", platform: "ios", state })).toEqual(["2048 × 1536 · 60Hz · USB", "Position 1920, 0 · ios"]);
    expect(sessionLines({ sessionId: "s", state: { ...state, displayMode: "mirror" } })[1]).toBe("Mirrors the main display · mobile");
  });
});
