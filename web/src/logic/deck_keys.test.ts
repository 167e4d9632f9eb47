import { describe, expect, it } from "vitest";
import { desktopHotkeyCheck, keyCaption, KEY_GROUPS, orderedKeys, recordStep, shortcutText, toggleModifier, type KeyEventLike, type TargetPlatform } from "./deck_keys";

const ev = (key: string, code: string, mods: Partial<KeyEventLike> = {}): KeyEventLike => ({ key, code, metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...mods });

describe("recording keys", () => {
  const cases: [string, KeyEventLike, TargetPlatform, unknown][] = [
    ["⌘⇧4 on the Mac", ev("$", "Digit4", { metaKey: true, shiftKey: true }), "mac", { kind: "keys", keys: ["primary", "shift", "4"] }],
    ["Ctrl+C on Windows", ev("c", "KeyC", { ctrlKey: true }), "windows", { kind: "keys", keys: ["primary", "c"] }],
    ["Win+E on Windows", ev("e", "KeyE", { metaKey: true }), "windows", { kind: "keys", keys: ["meta", "e"] }],
    ["Control+Option+Q on the Mac", ev("œ", "KeyQ", { ctrlKey: true, altKey: true }), "mac", { kind: "keys", keys: ["control", "alt", "q"] }],
    ["an AZERTY A by position", ev("q", "KeyA", { metaKey: true }), "mac", { kind: "keys", keys: ["primary", "a"] }],
    ["keypad 7", ev("7", "Numpad7"), "mac", { kind: "keys", keys: ["numpad_7"] }],
    ["F5", ev("F5", "F5"), "mac", { kind: "keys", keys: ["f5"] }],
    ["F13 is not a desktop key", ev("F13", "F13"), "mac", { kind: "modifiers", modifiers: [] }],
    ["the arrow up", ev("ArrowUp", "ArrowUp", { shiftKey: true }), "linux", { kind: "keys", keys: ["shift", "up"] }],
    ["backslash", ev("\\", "Backslash", { metaKey: true }), "mac", { kind: "keys", keys: ["primary", "\\"] }],
    ["Shift alone", ev("Shift", "ShiftLeft", { shiftKey: true }), "mac", { kind: "modifiers", modifiers: ["shift"] }],
    ["Pause", ev("Pause", "Pause"), "mac", { kind: "modifiers", modifiers: [] }],
    ["Scroll Lock", ev("ScrollLock", "ScrollLock", { ctrlKey: true }), "windows", { kind: "modifiers", modifiers: ["primary"] }],
    ["the Menu key", ev("ContextMenu", "ContextMenu"), "windows", { kind: "modifiers", modifiers: [] }],
    ["Escape alone cancels", ev("Escape", "Escape"), "mac", { kind: "cancel" }],
    ["Control+Escape records", ev("Escape", "Escape", { ctrlKey: true }), "mac", { kind: "keys", keys: ["control", "escape"] }],
    ["a repeat is ignored", ev("a", "KeyA", { repeat: true }), "mac", { kind: "ignore" }],
    ["Insert stays", ev("Insert", "Insert"), "windows", { kind: "keys", keys: ["insert"] }],
    ["an unknown position falls back to the typed character", ev("/", "", {}), "mac", { kind: "keys", keys: ["/"] }],
    ["an unknown character gives nothing", ev("é", "", {}), "mac", { kind: "modifiers", modifiers: [] }],
  ];
  it.each(cases)("%s", (_n, e, target, step) => expect(recordStep(e, target)).toEqual(step));
});

describe("key order", () => {
  it("keeps modifiers in primary, control, alt, shift, meta order with the key last", () => {
    expect(orderedKeys(["shift", "a", "meta", "primary", "alt", "control"])).toEqual(["primary", "control", "alt", "shift", "meta", "a"]);
    expect(orderedKeys(["a", "b"])).toEqual(["b"]);
    expect(toggleModifier(["z", "primary"], "shift")).toEqual(["primary", "shift", "z"]);
    expect(toggleModifier(["primary", "shift", "z"], "primary")).toEqual(["shift", "z"]);
  });

  it("offers no key the desktop refuses", () => {
    const offered = KEY_GROUPS.flatMap((g) => g.keys);
    for (const k of ["pause", "scrolllock", "contextmenu"]) expect(offered).not.toContain(k);
    for (const k of offered) expect(desktopHotkeyCheck(["primary", k])).toEqual({ keys: ["primary", k] });
  });
});

describe("the desktop's check", () => {
  it.each([
    [["ctrl", "alt"], "hotkey has no non-modifier key"],
    [["a", "b"], "a hotkey can contain only one non-modifier key"],
    [[], "hotkey must contain between 1 and 8 keys"],
    [[" "], "hotkey contains an invalid key"],
    [["pause"], "unsupported hotkey key: pause"],
    [["Ctrl", "F13"], "unsupported hotkey key: F13"],
  ])("%j -> %s", (keys, error) => expect(desktopHotkeyCheck(keys)).toEqual({ error }));
  it("normalises aliases and shifted characters", () => {
    expect(desktopHotkeyCheck(["Cmd", "+"])).toEqual({ keys: ["meta", "shift", "="] });
    expect(desktopHotkeyCheck(["control", "Esc"])).toEqual({ keys: ["ctrl", "escape"] });
  });
});

describe("captions", () => {
  it("writes Mac captions with symbols and others in words", () => {
    expect(shortcutText(["primary", "shift", "4"], "mac")).toBe("⌘⇧4");
    expect(shortcutText(["primary", "alt", "escape"], "mac")).toBe("⌘⌥Esc");
    expect(shortcutText(["primary", "c"], "windows")).toBe("Ctrl+C");
    expect(keyCaption("numpad_7", "mac")).toBe("Num 7");
    expect(keyCaption("delete", "mac")).toBe("Fwd Delete");
    expect(keyCaption("meta", "linux")).toBe("Super");
  });
});
