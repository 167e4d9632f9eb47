import { describe, expect, it } from "vitest";
import {
  actionComplete,
  ACTION_GROUPS,
  buttonComplete,
  buttonStyle,
  configForSave,
  customIconName,
  darkerShade,
  defaultAction,
  guessIcon,
  ICON_CATALOG,
  iconKind,
  makeId,
  parseCustomIconName,
  upgradeStyle,
  type DeckAction,
  type Profile,
} from "./deck";
import { desktopHotkeyCheck, orderedKeys, PRESETS } from "./deck_keys";
import { profileFromTemplate, TEMPLATES } from "./deck_templates";

describe("completeness", () => {
  const cases: [DeckAction, boolean][] = [
    [{ type: "hotkey", keys: ["primary", "z"] }, true],
    [{ type: "hotkey", keys: ["primary", "shift"] }, false],
    [{ type: "hotkey", keys: [] }, false],
    [{ type: "open_app", path: "  " }, false],
    [{ type: "open_app", path: "/Applications/Notes.app", args: [] }, true],
    [{ type: "open_url", url: "https://" }, false],
    [{ type: "open_url", url: "example.com" }, false],
    [{ type: "open_url", url: "ftp://example.com" }, false],
    [{ type: "open_url", url: " https://example.com/a " }, true],
    [{ type: "open_url", url: "http://127.0.0.1:8080" }, true],
    [{ type: "obs_scene_switch", sceneName: " " }, false],
    [{ type: "obs_scene_switch", sceneName: "Main" }, true],
    [{ type: "obs_source_toggle", sceneName: "Main", sourceName: "" }, false],
    [{ type: "obs_source_toggle", sceneName: "Main", sourceName: "Cam" }, true],
    [{ type: "obs_mute_toggle", inputName: "" }, false],
    [{ type: "obs_mute_toggle", inputName: "Mic/Aux" }, true],
    ...["media_play_pause", "media_previous", "media_next", "volume_mute", "volume_down", "volume_up", "obs_record_toggle", "obs_stream_toggle", "page_switch", "profile_switch"].map(
      (type): [DeckAction, boolean] => [{ type }, true],
    ),
  ];
  it.each(cases)("%j -> %s", (action, complete) => expect(actionComplete(action)).toBe(complete));

  it("needs a label that is not blank", () => {
    expect(buttonComplete({ id: "b", label: "  ", actions: [{ type: "volume_up" }] })).toBe(false);
    expect(buttonComplete({ id: "b", label: "Up", actions: [{ type: "volume_up" }] })).toBe(true);
  });

  it("gives every offered type a default; the texted ones are complete at once except open_url and open_app", () => {
    const profile = profileFromTemplate(null, 1, () => 0);
    for (const g of ACTION_GROUPS)
      for (const { type } of g.types) {
        const a = defaultAction(type, profile, [profile]);
        expect(a.type).toBe(type);
        expect(actionComplete(a)).toBe(type !== "open_url" && type !== "open_app");
      }
    expect(defaultAction("page_switch", profile, [profile])).toEqual({ type: "page_switch", pageId: profile.pages[0].id });
  });
});

describe("icon guess", () => {
  const cases: [string, string | undefined, string][] = [
    ["Step Back", "hotkey", "undo"],
    ["Prev Frame", "hotkey", "previous"],
    ["Zoom", "hotkey", "zoom-in"],
    ["Zoom Out", "hotkey", "zoom-out"],
    ["Project Manager", "hotkey", "app"],
    ["Quick Actions", "hotkey", "search"],
    ["Play / Stop", "hotkey", "play"],
    ["Mic Mute", "obs_mute_toggle", "volume-mute"],
    ["Rectangle", "hotkey", "square"],
    ["Fill", "hotkey", "palette"],
    ["", "open_url", "web"],
    ["Launch", "obs_scene_switch", "monitor"],
    ["Launch", "page_switch", "forward"],
    ["Launch", "hotkey", "pointer"],
    ["Launch", undefined, "pointer"],
  ];
  it.each(cases)("%j (%s) -> %s", (label, type, icon) => expect(guessIcon(label, type)).toBe(icon));
});

describe("identifiers", () => {
  it("reads {prefix}-{base36 ms}-{6 base36}", () => {
    let i = 0;
    const random = () => [0, 0.999, 0.5, 0.1, 0.2, 0.3][i++];
    expect(makeId("custom-button", 1_700_000_000_000, random)).toBe(`custom-button-${(1_700_000_000_000).toString(36)}-0zi37a`);
    expect(makeId("custom-page")).toMatch(/^custom-page-[0-9a-z]+-[0-9a-z]{6}$/);
  });
});

describe("colours and icon names", () => {
  it.each([
    ["#ffffff", "#76777a"],
    ["#000000", "#030408"],
    ["#24262e", "#14161c"],
    ["#7928CA", "#3a1663"],
  ])("the darker shade of %s is %s", (c, d) => expect(darkerShade(c)).toBe(d));

  it("names single colours and gradients, and reads them back", () => {
    expect(customIconName({ iconId: "zoom-in", color: "#8A1A1D", end: null })).toBe("app-icon-custom-zoom-in-8a1a1d.png");
    expect(customIconName({ iconId: "undo", color: "#7928ca", end: "#ff0080" })).toBe("app-icon-custom-undo-7928caff0080.png");
    expect(customIconName({ iconId: "undo", color: "#7928ca", end: "#7928ca" })).toBe("app-icon-custom-undo-7928ca.png");
    expect(parseCustomIconName("app-icon-custom-volume-mute-7928caff0080.png")).toEqual({ iconId: "volume-mute", color: "#7928ca", end: "#ff0080" });
    expect(parseCustomIconName("app-icon-custom-nosuch-7928ca.png")).toBeNull();
  });

  it("tells the kinds of icon apart and upgrades all but photos and application icons", () => {
    expect(iconKind("app-icon-photo-0123456789abcdef01234567.png")).toBe("photo");
    expect(iconKind("app-icon-com.apple.Notes.png")).toBe("app");
    expect(iconKind("builtin:undo")).toBe("builtin");
    const b = (iconAssetId: string | null, label = "Copy", color: string | null = "#8a1a1d") => ({ id: "b", label, iconAssetId, color, actions: [{ type: "hotkey", keys: ["primary", "c"] }] });
    expect(upgradeStyle(b("app-icon-photo-0123456789abcdef01234567.png"))).toBeNull();
    expect(upgradeStyle(b("app-icon-com.apple.Notes.png"))).toBeNull();
    expect(upgradeStyle(b("builtin:pen"))).toEqual({ iconId: "pen", color: "#8a1a1d", end: null });
    expect(upgradeStyle(b("app-icon-custom-undo-7928caff0080.png"))).toEqual({ iconId: "undo", color: "#7928ca", end: "#ff0080" });
    expect(upgradeStyle(b(null, "Copy", null))).toEqual({ iconId: "copy", color: "#24262e", end: null });
    expect(buttonStyle(b("builtin:pen"))).toEqual({ iconId: "pen", color: "#8a1a1d", end: null });
    expect(buttonStyle(b("builtin:nosuch"))).toEqual({ iconId: "copy", color: "#8a1a1d", end: null });
  });

  it("has 47 catalog icons with distinct ids", () => {
    expect(ICON_CATALOG).toHaveLength(47);
    expect(new Set(ICON_CATALOG.map((i) => i.id)).size).toBe(47);
  });
});

describe("templates and presets", () => {
  const hotkeys = [
    ...TEMPLATES.flatMap((t) => t.pages.flatMap((p) => p.buttons.map(([label, a]) => [`${t.name}: ${label}`, a] as const))),
    ...Object.entries(PRESETS).flatMap(([target, list]) => list.map((p) => [`${target}: ${p.label}`, { type: "hotkey", keys: p.keys }] as const)),
  ].filter(([, a]) => a.type === "hotkey");

  it.each(hotkeys)("%s passes the desktop's key check, in the kept order", (_name, a) => {
    const keys = a.keys as string[];
    expect(desktopHotkeyCheck(keys)).not.toHaveProperty("error");
    expect(orderedKeys(keys)).toEqual(keys);
  });

  it("has 14 Mac, 18 Windows and 18 Linux presets", () => {
    expect([PRESETS.mac.length, PRESETS.windows.length, PRESETS.linux.length]).toEqual([14, 18, 18]);
  });

  it("makes profiles of 4-column pages with guessed icons and fresh ids", () => {
    for (const t of [...TEMPLATES.map((x) => x.id), null]) {
      const p: Profile = profileFromTemplate(t);
      expect(p.activePageId).toBe(p.pages[0].id);
      for (const page of p.pages) {
        expect(page.columns).toBe(4);
        for (const b of page.buttons) expect(b.iconAssetId).toBe(`builtin:${guessIcon(b.label, b.actions[0].type)}`);
      }
      const ids = [p.id, ...p.pages.flatMap((g) => [g.id, ...g.buttons.map((b) => b.id)])];
      expect(new Set(ids).size).toBe(ids.length);
    }
    const blank = profileFromTemplate(null);
    expect(blank.name).toBe("Custom Profile");
    expect(blank.pages.map((g) => [g.name, g.buttons.map((b) => [b.label, b.actions])])).toEqual([["Main", [["Undo", [{ type: "hotkey", keys: ["primary", "z"] }]]]]]);
  });

  it("trims labels and action texts when saving", () => {
    const p = profileFromTemplate(null);
    p.pages[0].buttons[0].label = "  " + "x".repeat(40);
    p.pages[0].buttons[0].actions = [{ type: "open_url", url: " https://a.example/ " }];
    const saved = configForSave({ profiles: [p], activeProfileId: p.id }).profiles[0].pages[0].buttons[0];
    expect(saved.label).toBe("x".repeat(30));
    expect(saved.actions[0]).toEqual({ type: "open_url", url: "https://a.example/" });
  });
});
