// Key names of "hotkey" deck actions: what the editor offers, how it records them from key
// events, the order it keeps them in, their captions per target platform, the ready-made
// shortcuts, and the desktop's own check of a key list (so nothing offered here is refused when
// the deck is saved).

export type TargetPlatform = "mac" | "windows" | "linux";
export type Modifier = "primary" | "control" | "alt" | "shift" | "meta";

// The order modifiers are kept in; the one other key comes last.
export const MODIFIER_ORDER: readonly Modifier[] = ["primary", "control", "alt", "shift", "meta"];
export const isModifier = (k: string): k is Modifier => (MODIFIER_ORDER as readonly string[]).includes(k);

const range = (from: number, to: number, f: (i: number) => string) => Array.from({ length: to - from + 1 }, (_, i) => f(from + i));

export const LETTERS = range(0, 25, (i) => String.fromCharCode(97 + i));
export const DIGITS = range(0, 9, String);
export const FUNCTION_KEYS = range(1, 12, (i) => `f${i}`);
export const NAVIGATION_KEYS = [
  "space", "enter", "tab", "escape", "backspace", "delete", "insert", "printscreen",
  "up", "down", "left", "right", "home", "end", "pageup", "pagedown",
];
export const SYMBOL_KEYS = ["-", "=", "[", "]", "\\", ";", "'", ",", ".", "/", "`"];
export const NUMPAD_KEYS = [
  ...range(0, 9, (i) => `numpad_${i}`),
  "numpad_enter", "numpad_add", "numpad_decimal", "numpad_divide", "numpad_equal", "numpad_multiply", "numpad_subtract",
];

// The manual key list, in groups. "pause", "scrolllock" and "contextmenu" are left out: the
// desktop refuses a deck that holds one of them.
export const KEY_GROUPS: readonly { name: string; keys: readonly string[] }[] = [
  { name: "Numbers", keys: DIGITS },
  { name: "Letters", keys: LETTERS },
  { name: "Function Keys", keys: FUNCTION_KEYS },
  { name: "Navigation & Editing", keys: NAVIGATION_KEYS },
  { name: "Symbols & Punctuation", keys: SYMBOL_KEYS },
  { name: "Numpad", keys: NUMPAD_KEYS },
];
export const OFFERED_KEYS: ReadonlySet<string> = new Set(KEY_GROUPS.flatMap((g) => g.keys));

// A key list in the kept order: modifiers (each once) in MODIFIER_ORDER, then the last other key.
export function orderedKeys(keys: readonly string[]): string[] {
  const mods = MODIFIER_ORDER.filter((m) => keys.includes(m));
  const others = keys.filter((k) => !isModifier(k));
  return others.length ? [...mods, others[others.length - 1]] : mods;
}

export function toggleModifier(keys: readonly string[], m: Modifier): string[] {
  return orderedKeys(keys.includes(m) ? keys.filter((k) => k !== m) : [...keys, m]);
}

export function setMainKey(keys: readonly string[], key: string): string[] {
  return orderedKeys([...keys.filter(isModifier), key]);
}

export const hasMainKey = (keys: readonly string[]) => keys.some((k) => !isModifier(k));

// ---- Recording from key events ------------------------------------------------------------------

export interface KeyEventLike {
  key: string;
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  repeat?: boolean;
}

export type RecordStep =
  | { kind: "ignore" }
  | { kind: "cancel" }
  | { kind: "modifiers"; modifiers: Modifier[] }
  | { kind: "keys"; keys: string[] };

export function heldModifiers(e: KeyEventLike, target: TargetPlatform): Modifier[] {
  const held: Modifier[] = [];
  if (target === "mac") {
    if (e.metaKey) held.push("primary");
    if (e.ctrlKey) held.push("control");
  } else {
    if (e.ctrlKey) held.push("primary");
    if (e.metaKey) held.push("meta");
  }
  if (e.altKey) held.push("alt");
  if (e.shiftKey) held.push("shift");
  return orderedKeys(held) as Modifier[];
}

const CODE_NAMES: Record<string, string> = {
  Space: "space", Enter: "enter", NumpadEnter: "numpad_enter", Tab: "tab", Escape: "escape",
  Backspace: "backspace", Delete: "delete", Insert: "insert", PrintScreen: "printscreen",
  ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left", ArrowRight: "right",
  Home: "home", End: "end", PageUp: "pageup", PageDown: "pagedown",
  Minus: "-", Equal: "=", BracketLeft: "[", BracketRight: "]", Backslash: "\\", IntlBackslash: "\\",
  Semicolon: ";", Quote: "'", Comma: ",", Period: ".", Slash: "/", Backquote: "`",
  NumpadAdd: "numpad_add", NumpadDecimal: "numpad_decimal", NumpadDivide: "numpad_divide",
  NumpadEqual: "numpad_equal", NumpadMultiply: "numpad_multiply", NumpadSubtract: "numpad_subtract",
};
const MODIFIER_CODES = /^(Shift|Control|Alt|Meta|OS|AltGraph|CapsLock|Fn)/;
// Keys that give nothing when pressed: modifiers alone, and those the desktop refuses.
const SILENT_KEYS = new Set(["Pause", "ScrollLock", "ContextMenu", "Shift", "Control", "Alt", "Meta", "OS", "AltGraph", "CapsLock", "Fn", "Dead", "Unidentified"]);

// The key name of one key event's key, or none.
export function keyName(e: Pick<KeyEventLike, "key" | "code">): string | null {
  if (SILENT_KEYS.has(e.key) || MODIFIER_CODES.test(e.code) || e.code === "Pause" || e.code === "ScrollLock" || e.code === "ContextMenu")
    return null;
  let m = /^Key([A-Z])$/.exec(e.code);
  if (m) return m[1].toLowerCase();
  m = /^Digit([0-9])$/.exec(e.code);
  if (m) return m[1];
  m = /^Numpad([0-9])$/.exec(e.code);
  if (m) return `numpad_${m[1]}`;
  m = /^F([0-9]{1,2})$/.exec(e.code);
  if (m && Number(m[1]) >= 1 && Number(m[1]) <= 12) return `f${m[1]}`;
  if (e.code in CODE_NAMES) return CODE_NAMES[e.code];
  // Without a known position, the typed character, when the desktop takes it.
  const typed = e.key.length === 1 ? e.key.toLowerCase() : e.key === " " ? "space" : "";
  return OFFERED_KEYS.has(typed) ? typed : null;
}

// What one key-down while recording does.
export function recordStep(e: KeyEventLike, target: TargetPlatform): RecordStep {
  if (e.repeat) return { kind: "ignore" };
  const modifiers = heldModifiers(e, target);
  if (e.key === "Escape" && modifiers.length === 0) return { kind: "cancel" };
  const key = keyName(e);
  if (!key) return { kind: "modifiers", modifiers };
  return { kind: "keys", keys: [...modifiers, key] };
}

// ---- Captions -----------------------------------------------------------------------------------

const MAC_CAPTIONS: Record<string, string> = {
  primary: "⌘", control: "⌃", meta: "⌘", alt: "⌥", shift: "⇧", enter: "Return", backspace: "Delete",
  delete: "Fwd Delete", up: "↑", down: "↓", left: "←", right: "→", space: "Space", escape: "Esc",
};
const PC_CAPTIONS: Record<string, string> = {
  primary: "Ctrl", control: "Ctrl", alt: "Alt", shift: "Shift", enter: "Enter", backspace: "Backspace",
  delete: "Del", up: "↑", down: "↓", left: "←", right: "→", space: "Space", escape: "Esc",
  insert: "Ins", printscreen: "PrtSc", pageup: "PgUp", pagedown: "PgDn",
};
const NUMPAD_NAMES: Record<string, string> = {
  enter: "Enter", add: "+", decimal: ".", divide: "/", equal: "=", multiply: "*", subtract: "-",
};

export function keyCaption(key: string, target: TargetPlatform): string {
  const table = target === "mac" ? MAC_CAPTIONS : PC_CAPTIONS;
  if (key in table) return table[key];
  if (key === "meta") return target === "windows" ? "Win" : "Super";
  if (key.startsWith("numpad_")) {
    const rest = key.slice(7);
    return `Num ${NUMPAD_NAMES[rest] ?? rest.toUpperCase()}`;
  }
  return key.toUpperCase();
}

// "⌘⇧4" on the Mac, "Ctrl+Shift+4" elsewhere.
export function shortcutText(keys: readonly string[], target: TargetPlatform): string {
  const parts = keys.map((k) => keyCaption(k, target));
  if (target === "mac") return parts.map((p, i) => (i > 0 && p.length > 1 && !isModifier(keys[i - 1]) ? ` ${p}` : p)).join("");
  return parts.join("+");
}

// The modifier toggles of the manual editor.
export function modifierButtons(target: TargetPlatform): { key: Modifier; label: string }[] {
  if (target === "mac")
    return [
      { key: "primary", label: "Cmd" },
      { key: "shift", label: "Shift" },
      { key: "alt", label: "Option" },
      { key: "control", label: "Ctrl" },
    ];
  return [
    { key: "primary", label: "Ctrl" },
    { key: "meta", label: target === "windows" ? "Win" : "Super" },
    { key: "alt", label: "Alt" },
    { key: "shift", label: "Shift" },
  ];
}

export function targetOf(platform: string | undefined): TargetPlatform {
  return platform === "windows" ? "windows" : platform === "linux" ? "linux" : "mac";
}
export const TARGETS: { id: TargetPlatform; label: string }[] = [
  { id: "mac", label: "Mac" },
  { id: "windows", label: "Win" },
  { id: "linux", label: "Ubuntu / Linux" },
];

// ---- Presets ------------------------------------------------------------------------------------

export interface Preset {
  label: string;
  keys: string[];
}
const P = (label: string, ...keys: string[]): Preset => ({ label, keys });

export const PRESETS: Record<TargetPlatform, readonly Preset[]> = {
  mac: [
    P("Screenshot (Selection)", "primary", "shift", "4"),
    P("Screenshot (Full Screen)", "primary", "shift", "3"),
    P("Spotlight Search", "primary", "space"),
    P("Copy", "primary", "c"),
    P("Paste", "primary", "v"),
    P("Undo", "primary", "z"),
    P("Redo", "primary", "shift", "z"),
    P("Close Tab/Window", "primary", "w"),
    P("Quit Application", "primary", "q"),
    P("Select All", "primary", "a"),
    P("Save", "primary", "s"),
    P("Find", "primary", "f"),
    P("Force Quit Dialog", "primary", "alt", "escape"),
    P("Lock Screen", "primary", "control", "q"),
  ],
  windows: [
    P("Snipping Tool", "shift", "meta", "s"),
    P("Screenshot (Full Screen)", "printscreen"),
    P("Screenshot (Window)", "alt", "printscreen"),
    P("Search", "meta", "s"),
    P("Task Manager", "primary", "shift", "escape"),
    P("File Explorer", "meta", "e"),
    P("Show Desktop", "meta", "d"),
    P("Lock Screen", "meta", "l"),
    P("Emoji Picker", "meta", "."),
    P("Copy", "primary", "c"),
    P("Paste", "primary", "v"),
    P("Undo", "primary", "z"),
    P("Redo", "primary", "y"),
    P("Close Tab", "primary", "w"),
    P("Close Application", "alt", "f4"),
    P("Select All", "primary", "a"),
    P("Save", "primary", "s"),
    P("Find", "primary", "f"),
  ],
  linux: [
    P("Screenshot Tool", "printscreen"),
    P("Show Applications", "meta", "a"),
    P("Open Terminal", "primary", "alt", "t"),
    P("Application Switcher", "alt", "tab"),
    P("Lock Screen", "meta", "l"),
    P("Maximize Window", "meta", "up"),
    P("Restore Window", "meta", "down"),
    P("Previous Workspace", "meta", "pageup"),
    P("Next Workspace", "meta", "pagedown"),
    P("Copy", "primary", "c"),
    P("Paste", "primary", "v"),
    P("Undo", "primary", "z"),
    P("Redo", "primary", "shift", "z"),
    P("Close Tab", "primary", "w"),
    P("Close Application", "alt", "f4"),
    P("Select All", "primary", "a"),
    P("Save", "primary", "s"),
    P("Find", "primary", "f"),
  ],
};

// ---- The desktop's check of a key list ----------------------------------------------------------

const DESKTOP_MODIFIERS: Record<string, string> = {
  fn: "fn", alt: "alt", option: "alt", cmd: "meta", win: "meta", meta: "meta", super: "meta", command: "meta",
  ctrl: "ctrl", control: "ctrl", shift: "shift", primary: "primary",
};
const DESKTOP_NAMED = new Set([
  "escape", "enter", "tab", "space", "backspace", "delete", "insert", "ins", "prtscn", "printscreen", "home", "end",
  "pageup", "pagedown", "up", "down", "left", "right", ...FUNCTION_KEYS, ...NUMPAD_KEYS, "numpad_clear",
]);
const DESKTOP_ALIASES: Record<string, string> = {
  esc: "escape", return: "enter", arrowup: "up", arrowdown: "down", arrowleft: "left", arrowright: "right",
};
const SHIFTED: Record<string, string> = {
  "!": "1", "@": "2", "#": "3", $: "4", "%": "5", "^": "6", "&": "7", "*": "8", "(": "9", ")": "0",
  _: "-", "+": "=", "{": "[", "}": "]", "|": "\\", ":": ";", '"': "'", "<": ",", ">": ".", "?": "/", "~": "`",
};
const utf8Length = (s: string) => new TextEncoder().encode(s).length;

// The desktop's normalised key list, or its error sentence.
export function desktopHotkeyCheck(keys: unknown): { keys: string[] } | { error: string } {
  if (!Array.isArray(keys) || keys.length < 1 || keys.length > 8) return { error: "hotkey must contain between 1 and 8 keys" };
  const mods: string[] = [];
  let main: string | null = null;
  for (const k of keys) {
    if (typeof k !== "string") return { error: "hotkey contains an invalid key" };
    const t = k.trim();
    if (utf8Length(t) < 1 || utf8Length(t) > 32) return { error: "hotkey contains an invalid key" };
    const lower = t.replace(/[A-Z]/g, (c) => c.toLowerCase());
    if (lower in DESKTOP_MODIFIERS) {
      const m = DESKTOP_MODIFIERS[lower];
      if (!mods.includes(m)) mods.push(m);
      continue;
    }
    if (main !== null) return { error: "a hotkey can contain only one non-modifier key" };
    if ([...t].length === 1) {
      if (t in SHIFTED || /^[A-Z]$/.test(t)) {
        main = SHIFTED[t] ?? t.toLowerCase();
        if (!mods.includes("shift")) mods.push("shift");
      } else if (/^[a-z0-9\-=[\]\\;',./`]$/.test(t)) main = t;
      else return { error: `unsupported hotkey key: ${t}` };
    } else {
      const named = DESKTOP_ALIASES[lower] ?? lower;
      if (!DESKTOP_NAMED.has(named)) return { error: `unsupported hotkey key: ${t}` };
      main = named;
    }
  }
  if (main === null) return { error: "hotkey has no non-modifier key" };
  return { keys: [...mods, main] };
}
