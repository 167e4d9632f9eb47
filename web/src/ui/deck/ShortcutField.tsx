// The shortcut of a "hotkey" button: recorded from the keyboard (the desktop's recorder and the
// page's own key events), or put together by hand from modifier toggles, a key list and presets.
import { useEffect, useRef, useState } from "preact/hooks";
import { onEvent } from "../../bridge";
import { commands } from "../../commands";
import {
  isModifier,
  KEY_GROUPS,
  keyCaption,
  modifierButtons,
  OFFERED_KEYS,
  orderedKeys,
  PRESETS,
  recordStep,
  setMainKey,
  shortcutText,
  TARGETS,
  toggleModifier,
  type TargetPlatform,
} from "../../logic/deck_keys";

export function ShortcutField(props: { keys: string[]; initialTarget: TargetPlatform; onChange: (keys: string[]) => void }) {
  const [target, setTarget] = useState<TargetPlatform>(props.initialTarget);
  const [recording, setRecording] = useState(false);
  const [held, setHeld] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const onChange = useRef(props.onChange);
  onChange.current = props.onChange;
  // The running recording's end: unsubscribes and tells the desktop once.
  const stopRef = useRef<(() => void) | null>(null);

  const stop = () => {
    const s = stopRef.current;
    stopRef.current = null;
    s?.();
    setRecording(false);
    setHeld([]);
  };

  const start = () => {
    if (stopRef.current) return;
    setError(null);
    setRecording(true);
    setHeld([]);
    const offs = [
      onEvent("shortcut-recorded", (payload) => {
        // Only keys the desktop takes are kept; anything else records nothing.
        if (Array.isArray(payload) && payload.every((k) => typeof k === "string" && (isModifier(k) || OFFERED_KEYS.has(k)))) {
          const keys = orderedKeys(payload as string[]);
          if (keys.some((k) => !isModifier(k))) onChange.current(keys);
        }
        stop();
      }),
      onEvent("shortcut-recording-modifiers", (payload) => {
        if (Array.isArray(payload)) setHeld(payload.filter((k): k is string => typeof k === "string"));
      }),
      onEvent("shortcut-recording-cancelled", () => stop()),
    ];
    stopRef.current = () => {
      for (const off of offs) off();
      commands.stopShortcutRecording().catch(() => undefined);
    };
    commands.startShortcutRecording().catch((e) => setError(e instanceof Error ? e.message : String(e)));
  };

  // Recording ends when the field goes away.
  useEffect(() => () => stopRef.current?.(), []);

  const onKeyDown = (e: KeyboardEvent) => {
    if (!recording) return;
    e.preventDefault();
    e.stopPropagation();
    const step = recordStep(e, target);
    if (step.kind === "cancel") stop();
    else if (step.kind === "modifiers") setHeld(step.modifiers);
    else if (step.kind === "keys") {
      onChange.current(step.keys);
      stop();
    }
  };
  const onKeyUp = (e: KeyboardEvent) => {
    if (!recording) return;
    const step = recordStep({ key: "Shift", code: "ShiftLeft", metaKey: e.metaKey, ctrlKey: e.ctrlKey, altKey: e.altKey, shiftKey: e.shiftKey }, target);
    if (step.kind === "modifiers") setHeld(step.modifiers);
  };

  const keys = props.keys;
  const main = keys.find((k) => !isModifier(k));
  return (
    <div class="shortcut-field">
      <div class="segmented" role="group" aria-label="Target platform">
        {TARGETS.map((t) => (
          <button type="button" key={t.id} aria-pressed={target === t.id} class={target === t.id ? "active" : ""} onClick={() => setTarget(t.id)}>
            {t.label}
          </button>
        ))}
      </div>
      <button
        type="button"
        class={`shortcut-record ${recording ? "recording" : ""}`}
        aria-label="Shortcut"
        onClick={() => (recording ? stop() : start())}
        onKeyDown={onKeyDown}
        onKeyUp={onKeyUp}
        onBlur={() => recording && stop()}
      >
        {recording ? (held.length ? `${shortcutText(held, target)} …` : "Listening...") : keys.length ? shortcutText(keys, target) : "Click to record"}
      </button>
      {error && <p class="error">{error}</p>}
      <div class="modifiers" role="group" aria-label="Modifiers">
        {modifierButtons(target).map((m) => (
          <button type="button" key={m.key} aria-pressed={keys.includes(m.key)} class={keys.includes(m.key) ? "active" : ""} onClick={() => props.onChange(toggleModifier(keys, m.key))}>
            {m.label}
          </button>
        ))}
        <button type="button" onClick={() => props.onChange([])}>
          Clear
        </button>
      </div>
      <div class="key-list">
        {KEY_GROUPS.map((g) => (
          <div key={g.name} class="key-group">
            <p class="label">{g.name}</p>
            {g.keys.map((k) => (
              <button type="button" key={k} data-key={k} aria-pressed={main === k} class={main === k ? "active" : ""} onClick={() => props.onChange(setMainKey(keys, k))}>
                {keyCaption(k, target)}
              </button>
            ))}
          </div>
        ))}
      </div>
      <div class="presets">
        <p class="label">Presets</p>
        {PRESETS[target].map((p) => (
          <button type="button" key={p.label} onClick={() => props.onChange(p.keys.slice())}>
            {p.label} - {shortcutText(p.keys, target)}
          </button>
        ))}
      </div>
    </div>
  );
}
