// A modal dialog: labelled by its title, Tab cycles within it, Escape and the backdrop close it
// (unless closing is refused), and focus goes back where it was when it closes.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

let ids = 0;

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

export function Dialog(props: {
  title: string;
  eyebrow?: string;
  className?: string;
  onClose?: () => void; // none: Escape and the backdrop do nothing
  role?: "dialog" | "alertdialog";
  initialFocus?: string; // a selector inside the dialog
  children: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useRef(`dialog-title-${++ids}`);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = props.initialFocus ? box.current?.querySelector<HTMLElement>(props.initialFocus) : null;
    (first ?? box.current?.querySelector<HTMLElement>(FOCUSABLE) ?? box.current)?.focus();
    return () => before?.focus?.();
  }, []);
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape" && props.onClose) {
      e.stopPropagation();
      props.onClose();
    } else if (e.key === "Tab" && box.current) {
      const items = Array.from(box.current.querySelectorAll<HTMLElement>(FOCUSABLE));
      if (items.length === 0) return;
      const i = items.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : i === items.length - 1 ? 0 : i + 1;
      items[next].focus();
      e.preventDefault();
    }
  };
  return (
    <div class="backdrop" onClick={(e) => e.target === e.currentTarget && props.onClose?.()}>
      <div
        ref={box}
        class={`dialog ${props.className ?? ""}`}
        role={props.role ?? "dialog"}
        aria-modal="true"
        aria-labelledby={titleId.current}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        {props.eyebrow && <p class="eyebrow">{props.eyebrow}</p>}
        <h2 id={titleId.current}>{props.title}</h2>
        {props.children}
      </div>
    </div>
  );
}

export function Switch(props: { label: string; checked: boolean; disabled?: boolean; onChange: (on: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      class={`switch ${props.checked ? "on" : ""}`}
      aria-checked={props.checked}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.checked)}
    >
      <span class="knob" />
    </button>
  );
}
