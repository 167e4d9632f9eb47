// The button deck as the editor sees it: the stored records, the actions with their defaults and
// completeness, identifiers, the icon catalog with its guess from a label, colours, the names of
// rendered icons, and the ready-made profiles.
import { hasMainKey } from "./deck_keys";

export interface DeckAction {
  type: string;
  [key: string]: unknown;
}
export interface DeckButton {
  id: string;
  label: string;
  iconAssetId?: string | null;
  color?: string | null;
  actions: DeckAction[];
}
export interface DeckPage {
  id: string;
  name: string;
  columns: number;
  buttons: DeckButton[];
}
export interface Profile {
  id: string;
  name: string;
  activePageId: string;
  pages: DeckPage[];
}
export interface DeckConfig {
  profiles: Profile[];
  activeProfileId: string;
}

export const COLUMN_CHOICES = [3, 4, 5, 6, 7, 8] as const;
export const LABEL_MAX = 32;
export const NEW_BUTTON_COLOR = "#28282b";
export const SHOWN_DEFAULT_COLOR = "#24262e";

// "{prefix}-{ms in base 36}-{6 random base-36 characters}".
export function makeId(prefix: string, now: number = Date.now(), random: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 6; i++) tail += Math.floor(random() * 36).toString(36);
  return `${prefix}-${now.toString(36)}-${tail}`;
}

// ---- Actions ------------------------------------------------------------------------------------

export const ACTION_GROUPS: readonly { label: string; types: readonly { type: string; label: string }[] }[] = [
  {
    label: "Keyboard and apps",
    types: [
      { type: "hotkey", label: "Keyboard shortcut" },
      { type: "open_app", label: "Open application" },
      { type: "open_url", label: "Open website" },
    ],
  },
  {
    label: "Media",
    types: [
      { type: "media_play_pause", label: "Play / pause" },
      { type: "media_previous", label: "Previous track" },
      { type: "media_next", label: "Next track" },
      { type: "volume_mute", label: "Mute" },
      { type: "volume_down", label: "Volume down" },
      { type: "volume_up", label: "Volume up" },
    ],
  },
  {
    label: "Navigation",
    types: [
      { type: "page_switch", label: "Switch page" },
      { type: "profile_switch", label: "Switch profile" },
    ],
  },
  {
    label: "OBS Studio",
    types: [
      { type: "obs_scene_switch", label: "OBS: Switch Scene" },
      { type: "obs_source_toggle", label: "OBS: Toggle Source" },
      { type: "obs_record_toggle", label: "OBS: Toggle Recording" },
      { type: "obs_stream_toggle", label: "OBS: Toggle Streaming" },
      { type: "obs_mute_toggle", label: "OBS: Toggle Audio Mute" },
    ],
  },
];

// The action a newly chosen type starts with.
export function defaultAction(type: string, profile: Profile | undefined, profiles: readonly Profile[]): DeckAction {
  switch (type) {
    case "hotkey":
      return { type, keys: ["primary", "z"] };
    case "open_app":
      return { type, path: "", args: [] };
    case "open_url":
      return { type, url: "https://" };
    case "page_switch":
      return { type, pageId: profile?.pages[0]?.id ?? "" };
    case "profile_switch":
      return { type, profileId: profiles[0]?.id ?? "" };
    case "obs_scene_switch":
      return { type, sceneName: "Scene" };
    case "obs_source_toggle":
      return { type, sceneName: "Scene", sourceName: "Source" };
    case "obs_mute_toggle":
      return { type, inputName: "Mic/Aux" };
    default:
      return { type };
  }
}

const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");

export function webUrlOk(v: unknown): boolean {
  const t = text(v);
  if (!t) return false;
  try {
    const u = new URL(t);
    return (u.protocol === "http:" || u.protocol === "https:") && u.host !== "";
  } catch {
    return false;
  }
}

// Whether the action may be saved and tested.
export function actionComplete(a: DeckAction | undefined): boolean {
  if (!a) return false;
  switch (a.type) {
    case "hotkey":
      return Array.isArray(a.keys) && hasMainKey(a.keys as string[]);
    case "open_app":
      return text(a.path) !== "";
    case "open_url":
      return webUrlOk(a.url);
    case "obs_scene_switch":
      return text(a.sceneName) !== "";
    case "obs_source_toggle":
      return text(a.sceneName) !== "" && text(a.sourceName) !== "";
    case "obs_mute_toggle":
      return text(a.inputName) !== "";
    default:
      return true;
  }
}

// The action as saved: text fields trimmed.
export function trimmedAction(a: DeckAction): DeckAction {
  const out: DeckAction = { ...a };
  for (const k of ["path", "url", "pageId", "profileId", "sceneName", "sourceName", "inputName"])
    if (typeof out[k] === "string") out[k] = (out[k] as string).trim();
  return out;
}

export function buttonComplete(b: DeckButton): boolean {
  return b.label.trim() !== "" && actionComplete(b.actions[0]);
}

// ---- Icons --------------------------------------------------------------------------------------

export const ICON_CATALOG: readonly { id: string; label: string }[] = [
  ["pointer", "Pointer"], ["move", "Move"], ["hand", "Hand"], ["frame", "Frame"], ["square", "Rectangle"],
  ["circle", "Ellipse"], ["type", "Text"], ["pen", "Pen"], ["brush", "Brush"], ["crop", "Crop"],
  ["eraser", "Eraser"], ["stamp", "Stamp"], ["palette", "Color"], ["magic", "Effects"], ["layers", "Layers"],
  ["group", "Group"], ["select", "Selection"], ["scissors", "Cut"], ["copy", "Copy"], ["paste", "Paste"],
  ["undo", "Undo"], ["redo", "Redo"], ["save", "Save"], ["new", "New"], ["search", "Search"],
  ["settings", "Settings"], ["sliders", "Adjust"], ["zoom-in", "Zoom in"], ["zoom-out", "Zoom out"], ["play", "Play"],
  ["pause", "Pause"], ["previous", "Previous"], ["next", "Next"], ["volume-mute", "Mute"], ["volume-down", "Volume down"],
  ["volume-up", "Volume up"], ["back", "Back"], ["forward", "Forward"], ["app", "Application"], ["web", "Website"],
  ["monitor", "Display"], ["fullscreen", "Full screen"], ["expand", "Expand"], ["comment", "Comment"], ["video", "Video"],
  ["stream", "Stream"], ["mic", "Microphone"],
].map(([id, label]) => ({ id, label }));
const ICON_IDS = new Set(ICON_CATALOG.map((i) => i.id));
export const isIconId = (id: string) => ICON_IDS.has(id);

const GUESSES: readonly [RegExp, string][] = [
  [/undo|step back/, "undo"],
  [/redo/, "redo"],
  [/copy/, "copy"],
  [/paste/, "paste"],
  [/save/, "save"],
  [/find|search|quick action/, "search"],
  [/new/, "new"],
  [/blade|split|cut/, "scissors"],
  [/previous|prev frame|reverse/, "previous"],
  [/next|forward/, "next"],
  [/play/, "play"],
  [/pause|stop/, "pause"],
  [/mute/, "volume-mute"],
  [/volume down/, "volume-down"],
  [/volume up/, "volume-up"],
  [/move|transform/, "move"],
  [/frame/, "frame"],
  [/text|type/, "type"],
  [/pen/, "pen"],
  [/brush/, "brush"],
  [/crop/, "crop"],
  [/eraser/, "eraser"],
  [/stamp/, "stamp"],
  [/rectangle/, "square"],
  [/ellipse/, "circle"],
  [/hand/, "hand"],
  [/comment/, "comment"],
  [/layer/, "layers"],
  [/group|component/, "group"],
  [/select|marquee|lasso/, "select"],
  [/zoom in/, "zoom-in"],
  [/zoom out/, "zoom-out"],
  [/zoom|fit|100%/, "zoom-in"],
  [/color|gradient|fill/, "palette"],
  [/full screen|fullscreen/, "fullscreen"],
  [/preference|setting/, "settings"],
  [/record/, "video"],
  [/stream/, "stream"],
  [/mic/, "mic"],
  [/browser|website/, "web"],
  [/app|workspace|page|manager/, "app"],
];
const BY_ACTION: Record<string, string> = {
  open_url: "web", open_app: "app", media_play_pause: "play", media_previous: "previous", media_next: "next",
  volume_mute: "volume-mute", volume_down: "volume-down", volume_up: "volume-up", obs_scene_switch: "monitor",
  obs_source_toggle: "layers", obs_record_toggle: "video", obs_stream_toggle: "stream", obs_mute_toggle: "mic",
  page_switch: "forward", profile_switch: "app",
};

export function guessIcon(label: string, actionType: string | undefined): string {
  const l = label.toLowerCase();
  for (const [re, id] of GUESSES) if (re.test(l)) return id;
  return (actionType && BY_ACTION[actionType]) || "pointer";
}

// ---- Colours ------------------------------------------------------------------------------------

export const SOLID_COLORS: readonly { name: string; color: string }[] = [
  { name: "Obsidian", color: "#24262e" },
  { name: "Ruby", color: "#8a1a1d" },
  { name: "Sapphire", color: "#1d3d63" },
  { name: "Emerald", color: "#1e4732" },
  { name: "Amethyst", color: "#4b3b69" },
  { name: "Amber", color: "#7a3e14" },
  { name: "Teal", color: "#144e5a" },
  { name: "Midnight", color: "#121318" },
];
export const GRADIENTS: readonly { name: string; start: string; end: string }[] = [
  { name: "Aurora", start: "#7928ca", end: "#ff0080" },
  { name: "Oceanic", start: "#0ea5e9", end: "#2563eb" },
  { name: "Emerald", start: "#059669", end: "#10b981" },
  { name: "Sunset", start: "#f59e0b", end: "#e11d48" },
  { name: "Cyber", start: "#6366f1", end: "#ec4899" },
  { name: "Obsidian", start: "#374151", end: "#111827" },
  { name: "Cosmic", start: "#4c1d95", end: "#1e1b4b" },
  { name: "Solar", start: "#dc2626", end: "#f97316" },
];
export const GRADIENT_DEFAULT = { start: "#7928ca", end: "#ff0080" };

export const isHexColor = (v: unknown): v is string => typeof v === "string" && /^#[0-9a-f]{6}$/.test(v);

// "#A1b2C3" or "a1b2c3" -> "#a1b2c3"; anything but six hex digits -> none.
export function normalColor(v: string): string | null {
  const t = v.trim().replace(/^#/, "");
  return /^[0-9a-fA-F]{6}$/.test(t) ? `#${t.toLowerCase()}` : null;
}

// Per channel 45 % of the colour and 55 % of "#06080e", rounded.
export function darkerShade(color: string): string {
  const base = [0x06, 0x08, 0x0e];
  const c = normalColor(color) ?? SHOWN_DEFAULT_COLOR;
  return (
    "#" +
    [0, 1, 2]
      .map((i) => Math.round(0.45 * parseInt(c.slice(1 + 2 * i, 3 + 2 * i), 16) + 0.55 * base[i]))
      .map((v) => v.toString(16).padStart(2, "0"))
      .join("")
  );
}

export interface IconStyle {
  iconId: string;
  color: string; // "#rrggbb"
  end: string | null; // the gradient end, none for a solid colour
}

// The stored name of a rendered icon: "app-icon-custom-{icon}-{rrggbb}[{rrggbb}].png".
export function customIconName(s: IconStyle): string {
  const hex = (c: string) => (normalColor(c) ?? SHOWN_DEFAULT_COLOR).slice(1);
  const end = s.end && normalColor(s.end) !== normalColor(s.color) ? hex(s.end) : "";
  return `app-icon-custom-${s.iconId}-${hex(s.color)}${end}.png`;
}

export function parseCustomIconName(name: string | null | undefined): IconStyle | null {
  const m = /^app-icon-custom-(.+)-([0-9a-f]{6})([0-9a-f]{6})?\.png$/.exec(name ?? "");
  if (!m || !isIconId(m[1])) return null;
  return { iconId: m[1], color: `#${m[2]}`, end: m[3] ? `#${m[3]}` : null };
}

export type IconKind = "custom" | "photo" | "app" | "builtin" | "none";
export function iconKind(name: string | null | undefined): IconKind {
  if (!name) return "none";
  if (name.startsWith("builtin:")) return "builtin";
  if (name.startsWith("app-icon-custom-")) return "custom";
  if (/^app-icon-photo-[0-9a-f]{24}\.png$/.test(name)) return "photo";
  if (name.startsWith("app-icon-")) return "app";
  return "none";
}

// The rendered icon a button should carry, for the first-load upgrade; none for photos and
// application icons, which stay.
export function upgradeStyle(b: DeckButton): IconStyle | null {
  const kind = iconKind(b.iconAssetId);
  return kind === "photo" || kind === "app" ? null : buttonStyle(b);
}

// The style shown for a button: its rendered icon's, else its colour with its catalog icon (or
// the one guessed from its label).
export function buttonStyle(b: DeckButton): IconStyle {
  const parsed = parseCustomIconName(b.iconAssetId);
  if (parsed) return parsed;
  const builtin = iconKind(b.iconAssetId) === "builtin" ? (b.iconAssetId as string).slice(8) : "";
  return {
    iconId: isIconId(builtin) ? builtin : guessIcon(b.label, b.actions[0]?.type),
    color: normalColor(b.color ?? "") ?? SHOWN_DEFAULT_COLOR,
    end: null,
  };
}

// ---- Editing ------------------------------------------------------------------------------------

export function newButton(now?: number, random?: () => number): DeckButton {
  return { id: makeId("custom-button", now, random), label: "New Button", iconAssetId: null, color: NEW_BUTTON_COLOR, actions: [{ type: "hotkey", keys: ["space"] }] };
}

export function activeProfile(c: DeckConfig): Profile | undefined {
  return c.profiles.find((p) => p.id === c.activeProfileId) ?? c.profiles[0];
}
export function activePage(p: Profile | undefined): DeckPage | undefined {
  return p?.pages.find((g) => g.id === p.activePageId) ?? p?.pages[0];
}

// A copy of the configuration with one profile replaced by `f` of it.
export function mapProfile(c: DeckConfig, id: string, f: (p: Profile) => Profile): DeckConfig {
  return { ...c, profiles: c.profiles.map((p) => (p.id === id ? f(p) : p)) };
}
export function mapPage(p: Profile, id: string, f: (g: DeckPage) => DeckPage): Profile {
  return { ...p, pages: p.pages.map((g) => (g.id === id ? f(g) : g)) };
}
export function mapButton(g: DeckPage, id: string, f: (b: DeckButton) => DeckButton): DeckPage {
  return { ...g, buttons: g.buttons.map((b) => (b.id === id ? f(b) : b)) };
}
export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
  if (from < 0 || from >= list.length || to < 0 || to >= list.length) return list.slice();
  const out = list.slice();
  const [x] = out.splice(from, 1);
  out.splice(to, 0, x);
  return out;
}

// The configuration as saved: labels cut to 32 characters and trimmed, action texts trimmed.
export function configForSave(c: DeckConfig): DeckConfig {
  return {
    activeProfileId: c.activeProfileId,
    profiles: c.profiles.map((p) => ({
      ...p,
      pages: p.pages.map((g) => ({
        ...g,
        buttons: g.buttons.map((b) => ({ ...b, label: [...b.label].slice(0, LABEL_MAX).join("").trim(), actions: b.actions.map(trimmedAction) })),
      })),
    })),
  };
}

// Reads profiles from the application state; anything malformed is dropped.
export function readDeck(profiles: unknown, activeProfileId: unknown): DeckConfig | null {
  if (!Array.isArray(profiles)) return null;
  const ok = profiles.filter(
    (p): p is Profile => !!p && typeof p === "object" && typeof (p as Profile).id === "string" && Array.isArray((p as Profile).pages),
  );
  return { profiles: ok, activeProfileId: typeof activeProfileId === "string" ? activeProfileId : ok[0]?.id ?? "" };
}
