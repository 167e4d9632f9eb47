import { describe, expect, it } from "vitest";
import type { UpdateStatus } from "../commands";
import { memoryStore, updateSnoozeKey } from "./storage";
import { reminderText, reminderTitle, reminderVisible, snooze, SNOOZE_MS, updateButtonText } from "./update";

const now = 1_800_000_000_000;
const status = (latestVersion: string, extra: Partial<UpdateStatus> = {}): UpdateStatus => ({
  currentVersion: "0.1.19",
  latestVersion,
  minimumSupportedVersion: "0.1.0",
  channel: "macos",
  updateAvailable: true,
  updateRequired: false,
  ...extra,
});

describe("update reminder", () => {
  it.each([
    ["no update", status("0.1.19", { updateAvailable: false }), {}, false],
    ["available, never snoozed", status("1.2.0"), {}, true],
    ["snoozed until later", status("1.2.0"), { [updateSnoozeKey("macos", "1.2.0")]: String(now + 1) }, false],
    ["snooze ran out", status("1.2.0"), { [updateSnoozeKey("macos", "1.2.0")]: String(now) }, true],
    ["snooze is not a number", status("1.2.0"), { [updateSnoozeKey("macos", "1.2.0")]: "soon" }, true],
    ["newer version than the snoozed one", status("1.2.1"), { [updateSnoozeKey("macos", "1.2.0")]: String(now + 9e9) }, true],
    ["another channel's snooze", status("1.2.0"), { [updateSnoozeKey("linux", "1.2.0")]: String(now + 9e9) }, true],
    ["required ignores the snooze", status("1.2.0", { updateRequired: true }), { [updateSnoozeKey("macos", "1.2.0")]: String(now + 9e9) }, true],
  ])("%s", (_, s, keys, shown) => expect(reminderVisible(s, memoryStore(keys), now)).toBe(shown));

  it("snoozes one channel and version for 24 hours", () => {
    const store = memoryStore();
    snooze(status("1.2.0"), store, now);
    expect(store.data.get("orbalune.update.snooze.macos.1.2.0")).toBe(String(now + SNOOZE_MS));
    expect(reminderVisible(status("1.2.0"), store, now + SNOOZE_MS - 1)).toBe(false);
    expect(reminderVisible(status("1.2.0"), store, now + SNOOZE_MS)).toBe(true);
  });

  it("says where the update comes from", () => {
    expect(reminderTitle(status("2.0.0"))).toBe("Orbalune update available");
    expect(reminderText(status("2.0.0"))).toBe("Version 2.0.0 is ready through macOS download.");
    const required = status("2.0.0", { updateRequired: true, channel: "windowsStore" });
    expect(reminderTitle(required)).toBe("Orbalune update required");
    expect(reminderText(required)).toBe("Version 2.0.0 is ready through Microsoft Store. This installed version is no longer supported.");
    expect([updateButtonText(required, false), updateButtonText(status("2.0.0"), false), updateButtonText(required, true)]).toEqual([
      "Open Store",
      "Update now",
      "Opening...",
    ]);
  });
});
