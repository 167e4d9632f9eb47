// The ready-made profiles of "New profile", and the blank one.
import { guessIcon, makeId, type DeckAction, type DeckButton, type Profile } from "./deck";

type ButtonRow = [label: string, action: DeckAction, color?: string];
interface Template {
  id: string;
  name: string;
  description: string;
  pages: { name: string; buttons: ButtonRow[] }[];
}

const COLORS = ["#29435c", "#713033", "#315642", "#4b3b69", "#8a1a1d", "#303033"];
const hk = (...keys: string[]): DeckAction => ({ type: "hotkey", keys });
const act = (type: string, extra: Record<string, unknown> = {}): DeckAction => ({ type, ...extra });
const scene = (sceneName: string) => act("obs_scene_switch", { sceneName });
const mute = (inputName: string) => act("obs_mute_toggle", { inputName });

const UNDO = hk("primary", "z");
const REDO = hk("primary", "shift", "z");

export const TEMPLATES: readonly Template[] = [
  {
    id: "obs",
    name: "OBS Studio",
    description: "Stream, recording, scenes, and audio controls",
    pages: [
      {
        name: "Stream & Record",
        buttons: [
          ["Record", act("obs_record_toggle"), "#8a1a1d"],
          ["Stream", act("obs_stream_toggle"), "#713033"],
          ["Mic Mute", mute("Mic/Aux"), "#4b3b69"],
          ["Desktop Mute", mute("Desktop Audio"), "#4b3b69"],
          ["Main Scene", scene("Main"), "#29435c"],
          ["Camera", scene("Camera"), "#29435c"],
          ["BRB", scene("BRB"), "#29435c"],
          ["Webcam", act("obs_source_toggle", { sceneName: "Main", sourceName: "Webcam" }), "#315642"],
        ],
      },
      {
        name: "Audio & Scenes",
        buttons: [
          ["Mic Mute", mute("Mic/Aux"), "#4b3b69"],
          ["Desktop Mute", mute("Desktop Audio"), "#4b3b69"],
          ["Game Audio", mute("Game Audio"), "#4b3b69"],
          ["Music", mute("Music"), "#4b3b69"],
          ["Starting", scene("Starting Soon"), "#29435c"],
          ["Live Scene", scene("Main"), "#29435c"],
          ["Intermission", scene("Intermission"), "#29435c"],
          ["Ending", scene("Ending"), "#29435c"],
        ],
      },
    ],
  },
  {
    id: "power",
    name: "Power User",
    description: "Navigation, editing, windows, and media",
    pages: [
      {
        name: "Navigation",
        buttons: [
          ["Copy", hk("primary", "c")], ["Paste", hk("primary", "v")], ["Undo", UNDO], ["Redo", REDO],
          ["Find", hk("primary", "f")], ["Save", hk("primary", "s")], ["New Tab", hk("primary", "t")], ["Close Tab", hk("primary", "w")],
        ],
      },
      {
        name: "System",
        buttons: [
          ["Play / Pause", act("media_play_pause")], ["Previous", act("media_previous")], ["Next", act("media_next")],
          ["Mute", act("volume_mute")], ["Volume Down", act("volume_down")], ["Volume Up", act("volume_up")],
          ["Screenshot", hk("primary", "shift", "4")], ["App Switcher", hk("primary", "tab")],
        ],
      },
    ],
  },
  {
    id: "figma",
    name: "Figma",
    description: "Tools, editing, and object arrangement",
    pages: [
      {
        name: "Tools",
        buttons: [
          ["Move", hk("v")], ["Frame", hk("f")], ["Text", hk("t")], ["Pen", hk("p")],
          ["Rectangle", hk("r")], ["Ellipse", hk("o")], ["Hand", hk("h")], ["Comments", hk("c")],
        ],
      },
      {
        name: "Edit",
        buttons: [
          ["Undo", UNDO], ["Redo", REDO], ["Duplicate", hk("primary", "d")], ["Group", hk("primary", "g")],
          ["Quick Actions", hk("primary", "/")], ["Show UI", hk("primary", "\\")], ["Zoom In", hk("shift", "=")], ["Zoom Out", hk("-")],
        ],
      },
      {
        name: "Arrange",
        buttons: [
          ["Bring Forward", hk("]")], ["Send Backward", hk("[")], ["Bring Front", hk("primary", "]")], ["Send Back", hk("primary", "[")],
          ["Outline", hk("primary", "shift", "o")], ["Flatten", hk("primary", "e")], ["Components", hk("alt", "2")], ["Layers", hk("alt", "1")],
        ],
      },
    ],
  },
  {
    id: "resolve",
    name: "DaVinci Resolve",
    description: "Editing, playback, and workspace switching",
    pages: [
      {
        name: "Edit",
        buttons: [
          ["Selection", hk("a")], ["Blade", hk("b")], ["Split Clip", hk("primary", "b")], ["Trim Edit", hk("t")],
          ["Undo", UNDO], ["Redo", REDO], ["Copy", hk("primary", "c")], ["Paste", hk("primary", "v")],
        ],
      },
      {
        name: "Playback",
        buttons: [
          ["Play / Stop", hk("space")], ["Reverse", hk("j")], ["Pause", hk("k")], ["Forward", hk("l")],
          ["Prev Frame", hk("left")], ["Next Frame", hk("right")], ["Mark In", hk("i")], ["Mark Out", hk("o")],
        ],
      },
      {
        name: "Workspace",
        buttons: [
          ["Edit Page", hk("shift", "4")], ["Fusion Page", hk("shift", "5")], ["Color Page", hk("shift", "6")], ["Fairlight", hk("shift", "7")],
          ["Deliver", hk("shift", "8")], ["Full Screen", hk("primary", "f")], ["Save", hk("primary", "s")], ["Project Manager", hk("shift", "1")],
        ],
      },
    ],
  },
  {
    id: "photoshop",
    name: "Photoshop",
    description: "Core tools, layers, and document actions",
    pages: [
      {
        name: "Tools",
        buttons: [
          ["Move", hk("v")], ["Marquee", hk("m")], ["Lasso", hk("l")], ["Object Select", hk("w")], ["Crop", hk("c")], ["Brush", hk("b")],
          ["Clone Stamp", hk("s")], ["Eraser", hk("e")], ["Gradient", hk("g")], ["Type", hk("t")], ["Pen", hk("p")], ["Zoom", hk("z")],
        ],
      },
      {
        name: "Layers",
        buttons: [
          ["New Layer", hk("primary", "shift", "n")], ["Duplicate Layer", hk("primary", "j")], ["Group Layers", hk("primary", "g")],
          ["Merge Layers", hk("primary", "e")], ["Bring Forward", hk("primary", "]")], ["Send Backward", hk("primary", "[")],
          ["Transform", hk("primary", "t")], ["Deselect", hk("primary", "d")],
        ],
      },
      {
        name: "Edit",
        buttons: [
          ["Undo", UNDO], ["Step Back", hk("primary", "alt", "z")], ["Save", hk("primary", "s")], ["Save As", hk("primary", "shift", "s")],
          ["Fit Screen", hk("primary", "0")], ["100%", hk("primary", "1")], ["Preferences", hk("primary", "k")], ["Fill", hk("shift", "f5")],
        ],
      },
    ],
  },
];

export const TEMPLATE_COLUMNS = 4;

// A new profile from a template (none: the blank profile), with fresh identifiers.
export function profileFromTemplate(templateId: string | null, now: number = Date.now(), random: () => number = Math.random): Profile {
  const t = TEMPLATES.find((x) => x.id === templateId);
  const pages = t
    ? t.pages
    : [{ name: "Main", buttons: [["Undo", UNDO] as ButtonRow] }];
  const madePages = pages.map((page, pi) => ({
    id: makeId("custom-page", now, random),
    name: page.name,
    columns: TEMPLATE_COLUMNS,
    buttons: page.buttons.map(([label, action, color], bi): DeckButton => ({
      id: makeId("custom-button", now, random),
      label,
      iconAssetId: `builtin:${guessIcon(label, action.type)}`,
      color: color ?? COLORS[(pi * 3 + bi) % COLORS.length],
      actions: [structuredClone(action)],
    })),
  }));
  return { id: makeId("custom-profile", now, random), name: t ? t.name : "Custom Profile", activePageId: madePages[0].id, pages: madePages };
}
