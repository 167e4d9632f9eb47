// The button inspector: label, action, icon, colour and position of the selected button. Edits
// are kept as a draft; a complete draft is applied 350 ms after the last edit, and at once when
// the inspector closes.
import { memo } from "preact/compat";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { errorText } from "../../bridge";
import { commands } from "../../commands";
import {
  ACTION_GROUPS,
  actionComplete,
  buttonComplete,
  buttonStyle,
  defaultAction,
  GRADIENT_DEFAULT,
  GRADIENTS,
  ICON_CATALOG,
  iconKind,
  LABEL_MAX,
  normalColor,
  SHOWN_DEFAULT_COLOR,
  SOLID_COLORS,
  trimmedAction,
  type DeckAction,
  type DeckButton,
  type IconStyle,
  type Profile,
} from "../../logic/deck";
import { targetOf } from "../../logic/deck_keys";
import { Debounce } from "../../logic/save_queue";
import { useShell } from "../common/hooks";
import { CropDialog } from "./CropDialog";
import { Glyph } from "./glyphs";
import { ShortcutField } from "./ShortcutField";

const windowTimers = { setTimeout: (f: () => void, ms: number) => window.setTimeout(f, ms), clearTimeout: (h: unknown) => window.clearTimeout(h as number) };

export interface InspectorProps {
  button: DeckButton;
  profile: Profile;
  profiles: Profile[];
  index: number;
  count: number;
  onApply: (b: DeckButton) => void;
  onMove: (to: number) => void;
  onDelete: () => void;
}

function TextField(props: { label: string; value: string; placeholder?: string; maxLength?: number; onInput: (v: string) => void }) {
  return (
    <label class="field">
      <span>{props.label}</span>
      <input type="text" value={props.value} placeholder={props.placeholder} maxLength={props.maxLength} onInput={(e) => props.onInput((e.target as HTMLInputElement).value)} />
    </label>
  );
}

export function Inspector(props: InspectorProps) {
  const shell = useShell(({ state: s }) => [s.appState?.desktopPlatform]);
  const [draft, setDraft] = useState<DeckButton>(props.button);
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const [waiting, setWaiting] = useState(false);
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [iconError, setIconError] = useState<string | null>(null);
  const [crop, setCrop] = useState<string | null>(null); // the image being cropped, as a data URL
  // The icon and colours last chosen; the stored icon follows once it has been rendered.
  const [chosenStyle, setChosenStyle] = useState<IconStyle>(() => buttonStyle(props.button));
  const chosenRef = useRef(chosenStyle);
  const [colorMode, setColorMode] = useState<"solid" | "gradient">(buttonStyle(props.button).end ? "gradient" : "solid");
  const debounce = useMemo(() => new Debounce(windowTimers), []);
  const onApply = useRef(props.onApply);
  onApply.current = props.onApply;
  const propsRef = useRef(props);
  propsRef.current = props;
  const fileInput = useRef<HTMLInputElement>(null);

  // A pending complete edit is applied when the inspector closes.
  useEffect(() => () => debounce.flush(), [debounce]);

  const edit = (next: DeckButton) => {
    setDraft(next);
    draftRef.current = next;
    setTestResult(null);
    if (buttonComplete(next)) {
      setWaiting(true);
      debounce.schedule(() => {
        setWaiting(false);
        onApply.current(draftRef.current);
      });
    } else {
      debounce.cancel();
      setWaiting(false);
    }
  };
  const editWith = (f: (b: DeckButton) => DeckButton) => edit(f(draftRef.current));

  const action: DeckAction = draft.actions[0] ?? { type: "hotkey", keys: [] };
  const setAction = (a: DeckAction) => editWith((b) => ({ ...b, actions: [a] }));
  const kind = iconKind(draft.iconAssetId);
  const style = chosenStyle;

  // Renders and stores the icon for a style, then puts it on the button (unless another style
  // was chosen meanwhile).
  const useStyle = (next: IconStyle) => {
    setIconError(null);
    chosenRef.current = next;
    setChosenStyle(next);
    editWith((b) => ({ ...b, color: next.color }));
    void shell.deck.icons.iconFor(next).then((id) => {
      if (chosenRef.current === next) editWith((b) => ({ ...b, iconAssetId: id, color: next.color }));
    });
  };
  const setColors = (color: string, end: string | null) => {
    const current = iconKind(draftRef.current.iconAssetId);
    if (current === "photo" || current === "app") {
      chosenRef.current = { ...chosenRef.current, color, end };
      setChosenStyle(chosenRef.current);
      editWith((b) => ({ ...b, color }));
    } else useStyle({ iconId: chosenRef.current.iconId, color, end });
  };

  const chooseApp = async (forAction: boolean) => {
    setIconError(null);
    try {
      const app = await commands.chooseApplication();
      if (!app) return;
      editWith((b) => {
        let next = b;
        if (app.iconAssetId) next = { ...next, iconAssetId: app.iconAssetId };
        if (forAction) {
          next = { ...next, actions: [{ type: "open_app", path: app.path, args: [] }] };
          if (!next.label.trim() || next.label === "New Button") next = { ...next, label: app.displayName };
        }
        return next;
      });
    } catch (e) {
      setIconError(errorText(e));
    }
  };

  const openPhoto = (file: File | undefined) => {
    if (!file || !/^image\/(png|jpeg|webp|gif|svg\+xml)$/.test(file.type)) return;
    const reader = new FileReader();
    reader.onload = () => typeof reader.result === "string" && setCrop(reader.result);
    reader.readAsDataURL(file);
  };

  const test = async () => {
    setTesting(true);
    setTestResult(null);
    const a = trimmedAction(action);
    shell.analytics.record("orbalune_deck_action", { action_type: a.type, source: "desktop_test" });
    try {
      await commands.testDeckAction(a);
      setTestResult({ ok: true, text: "Action completed" });
    } catch (e) {
      setTestResult({ ok: false, text: errorText(e) || "Action failed" });
    } finally {
      setTesting(false);
    }
  };

  // Callbacks that keep their identity, so the key list and the icon grid are not drawn again
  // on every edit (they only use refs and state setters).
  const stable = useRef({
    keys: (keys: string[]) => setAction({ type: "hotkey", keys }),
    icon: (iconId: string) => useStyle({ iconId, color: chosenRef.current.color, end: chosenRef.current.end }),
    actionType: (type: string) => setAction(defaultAction(type, propsRef.current.profile, propsRef.current.profiles)),
    colors: (color: string, end: string | null) => setColors(color, end),
  });

  const status = !buttonComplete(draft) ? "Draft" : waiting ? "Saving..." : "Saved";
  const text = (k: string) => (typeof action[k] === "string" ? (action[k] as string) : "");
  const field = (label: string, key: string, placeholder?: string) => (
    <TextField label={label} value={text(key)} placeholder={placeholder} onInput={(v) => setAction({ ...action, [key]: v })} />
  );

  return (
    <section class="panel inspector" aria-label="Button inspector">
      <div class="panel-head">
        <h2>Button inspector</h2>
        <span class={`mark ${status === "Saved" ? "live" : ""}`} role="status" aria-label="Save status">
          {status}
        </span>
      </div>
      <TextField label="Label" value={draft.label} placeholder="Button label" maxLength={LABEL_MAX} onInput={(v) => editWith((b) => ({ ...b, label: v }))} />
      <ActionSelect type={action.type} onChange={stable.current.actionType} />
      {action.type === "hotkey" && (
        <MemoShortcutField keys={Array.isArray(action.keys) ? (action.keys as string[]) : NO_KEYS} initialTarget={targetOf(shell.state.appState?.desktopPlatform)} onChange={stable.current.keys} />
      )}
      {action.type === "open_app" && (
        <div class="row">
          {field("Application Path", "path", "/Applications/App.app")}
          <button type="button" onClick={() => void chooseApp(true)}>
            Choose...
          </button>
        </div>
      )}
      {action.type === "open_url" && field("Website URL", "url", "https://")}
      {action.type === "page_switch" && (
        <label class="field">
          <span>Target Page</span>
          <select value={text("pageId")} onChange={(e) => setAction({ ...action, pageId: (e.target as HTMLSelectElement).value })}>
            {props.profile.pages.map((g) => (
              <option key={g.id} value={g.id}>
                {g.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {action.type === "profile_switch" && (
        <label class="field">
          <span>Target Profile</span>
          <select value={text("profileId")} onChange={(e) => setAction({ ...action, profileId: (e.target as HTMLSelectElement).value })}>
            {props.profiles.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {(action.type === "obs_scene_switch" || action.type === "obs_source_toggle") && field("OBS Scene Name", "sceneName")}
      {action.type === "obs_source_toggle" && field("OBS Source Name", "sourceName")}
      {action.type === "obs_mute_toggle" && field("OBS Audio Source", "inputName")}
      <div class="row">
        <button type="button" disabled={testing || !actionComplete(action)} onClick={() => void test()}>
          {testing ? "Testing..." : "Test"}
        </button>
        {testResult && (
          <span class={testResult.ok ? "notice" : "error"} role="status">
            {testResult.text}
          </span>
        )}
      </div>

      <h3>Icon</h3>
      <div
        class="icon-field"
        onDragOver={(e) => e.preventDefault()}
        onDrop={(e) => {
          e.preventDefault();
          openPhoto(e.dataTransfer?.files?.[0]);
        }}
      >
        <div class="row">
          <button
            type="button"
            onClick={(e) => {
              if (e.shiftKey || e.altKey) setCrop(logoDataUrl());
              else fileInput.current?.click();
            }}
          >
            Choose Photo...
          </button>
          <input ref={fileInput} type="file" hidden accept="image/png,image/jpeg,image/webp,image/gif,image/svg+xml" onChange={(e) => openPhoto((e.target as HTMLInputElement).files?.[0])} />
          <button type="button" onClick={() => void chooseApp(false)}>
            Use App Icon...
          </button>
        </div>
        {kind === "photo" && (
          <div class="icon-card">
            <img src={shell.assetUrl(draft.iconAssetId!) ?? undefined} alt="" width={48} height={48} />
            <span>Custom Photo</span>
            <button type="button" onClick={() => setCrop(shell.assetUrl(draft.iconAssetId!))}>
              Recrop
            </button>
            <button type="button" onClick={() => useStyle({ iconId: style.iconId, color: normalColor(draft.color ?? "") ?? SHOWN_DEFAULT_COLOR, end: null })}>
              Remove
            </button>
          </div>
        )}
        {kind === "app" && (
          <div class="icon-card">
            <img src={shell.assetUrl(draft.iconAssetId!) ?? undefined} alt="" width={48} height={48} />
            <span>Application icon</span>
            <button type="button" onClick={() => useStyle({ iconId: style.iconId, color: normalColor(draft.color ?? "") ?? SHOWN_DEFAULT_COLOR, end: null })}>
              Remove
            </button>
          </div>
        )}
        {iconError && <p class="error">{iconError}</p>}
        <IconGrid chosen={kind !== "photo" && kind !== "app" ? style.iconId : null} onPick={stable.current.icon} />
      </div>

      <h3>Color &amp; Style</h3>
      <div class="segmented" role="group" aria-label="Color style">
        <button type="button" aria-pressed={colorMode === "solid"} class={colorMode === "solid" ? "active" : ""} onClick={() => setColorMode("solid")}>
          Solid
        </button>
        <button type="button" aria-pressed={colorMode === "gradient"} class={colorMode === "gradient" ? "active" : ""} onClick={() => setColorMode("gradient")}>
          Gradient
        </button>
      </div>
      {colorMode === "solid" ? (
        <SolidColors color={style.color} onPick={stable.current.colors} />
      ) : (
        <GradientColors start={style.end ? style.color : GRADIENT_DEFAULT.start} end={style.end ?? GRADIENT_DEFAULT.end} onPick={stable.current.colors} />
      )}

      <h3>Position</h3>
      <div class="row">
        <span class="muted">
          {props.index + 1} of {props.count}
        </span>
        <button type="button" disabled={props.index === 0} onClick={() => (debounce.flush(), props.onMove(props.index - 1))}>
          Move back
        </button>
        <button type="button" disabled={props.index >= props.count - 1} onClick={() => (debounce.flush(), props.onMove(props.index + 1))}>
          Move forward
        </button>
        <button type="button" class="danger" onClick={() => (debounce.cancel(), props.onDelete())}>
          Delete button
        </button>
      </div>
      {crop && (
        <CropDialog
          source={crop}
          onClose={() => setCrop(null)}
          onApplied={(id) => {
            setCrop(null);
            editWith((b) => ({ ...b, iconAssetId: id }));
          }}
        />
      )}
    </section>
  );
}

const NO_KEYS: string[] = [];
const MemoShortcutField = memo(ShortcutField);

const IconGrid = memo(function IconGrid(props: { chosen: string | null; onPick: (id: string) => void }) {
  return (
    <div class="icon-grid" role="group" aria-label="Icons">
      {ICON_CATALOG.map((i) => (
        <button type="button" key={i.id} aria-label={i.label} title={i.label} aria-pressed={props.chosen === i.id} onClick={() => props.onPick(i.id)}>
          <Glyph id={i.id} size={20} />
        </button>
      ))}
    </div>
  );
});

// The action picker: a native select with one group per kind of action.
const ActionSelect = memo(function ActionSelect(props: { type: string; onChange: (type: string) => void }) {
  return (
    <label class="field">
      <span>Action</span>
      <select value={props.type} onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}>
        {ACTION_GROUPS.map((g) => (
          <optgroup key={g.label} label={g.label}>
            {g.types.map((t) => (
              <option key={t.type} value={t.type}>
                {t.label}
              </option>
            ))}
          </optgroup>
        ))}
      </select>
    </label>
  );
});

// The colour sections are drawn again only when their colours change (a move does not).
const SolidColors = memo(function SolidColors(props: { color: string; onPick: (c: string, end: null) => void }) {
  const [hex, setHex] = useState(props.color.slice(1));
  useEffect(() => setHex(props.color.slice(1)), [props.color]);
  return (
    <div class="colors">
      <div class="swatches" role="group" aria-label="Colors">
        {SOLID_COLORS.map((c) => (
          <button type="button" key={c.name} aria-label={c.name} title={c.name} aria-pressed={props.color === c.color} class="swatch" style={{ background: c.color }} onClick={() => props.onPick(c.color, null)} />
        ))}
      </div>
      <label class="field inline">
        <span>Custom color</span>
        <input type="color" value={props.color} onChange={(e) => props.onPick((e.target as HTMLInputElement).value.toLowerCase(), null)} />
      </label>
      <label class="field inline">
        <span>Hex</span>
        <input
          type="text"
          value={hex}
          maxLength={7}
          onInput={(e) => {
            const v = (e.target as HTMLInputElement).value;
            setHex(v);
            const c = normalColor(v);
            if (c) props.onPick(c, null);
          }}
        />
      </label>
    </div>
  );
});

const GradientColors = memo(function GradientColors(props: { start: string; end: string; onPick: (a: string, b: string) => void }) {
  return (
    <div class="colors">
      <div class="swatches" role="group" aria-label="Gradients">
        {GRADIENTS.map((g) => (
          <button
            type="button"
            key={g.name}
            aria-label={g.name}
            title={g.name}
            aria-pressed={props.start === g.start && props.end === g.end}
            class="swatch"
            style={{ background: `linear-gradient(135deg, ${g.start}, ${g.end})` }}
            onClick={() => props.onPick(g.start, g.end)}
          />
        ))}
      </div>
      <label class="field inline">
        <span>Start color</span>
        <input type="color" value={props.start} onChange={(e) => props.onPick((e.target as HTMLInputElement).value.toLowerCase(), props.end)} />
      </label>
      <label class="field inline">
        <span>End color</span>
        <input type="color" value={props.end} onChange={(e) => props.onPick(props.start, (e.target as HTMLInputElement).value.toLowerCase())} />
      </label>
    </div>
  );
});

// The product logo as an SVG data URL, for the crop dialog opened with Shift or Option.
function logoDataUrl(): string {
  const svg =
    '<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512"><rect width="512" height="512" fill="#121318"/>' +
    '<circle cx="256" cy="256" r="150" fill="none" stroke="#6c8cff" stroke-width="36"/><path d="M256 106a150 150 0 0 1 0 300z" fill="#6c8cff"/></svg>';
  return `data:image/svg+xml;base64,${btoa(svg)}`;
}
