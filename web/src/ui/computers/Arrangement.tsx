// The arrangement of linked computers' screens around this one: drag a screen (or move it with
// the arrow keys) to the edge where the pointer should cross; the drop snaps to the nearest free
// edge. Zoom and pan only change the view.
import { useEffect, useRef, useState } from "preact/hooks";
import type { DisplayTopologies, DisplayTopology } from "../../commands";
import { clampZoom, dropPosition, fitView, HORIZONTAL_STRETCH, LOCAL, viewHeight, type Layout, type Placement } from "../../logic/layout";

export interface ArrangementProps {
  layout: Layout;
  topologies: DisplayTopologies | null;
  expanded: boolean;
  disabled: boolean;
  zoom: number;
  pan: { x: number; y: number };
  onView: (zoom: number, pan: { x: number; y: number }) => void;
  onExpanded: (on: boolean) => void;
  onDragging: (on: boolean) => void;
  // The wanted position of a screen; the tab snaps and saves it.
  onMove: (id: string, wanted: { x: number; y: number }) => void;
}

function Monitors({ topology }: { topology: DisplayTopology | null | undefined }) {
  if (!topology || !topology.monitors?.length || !(topology.width > 0) || !(topology.height > 0)) return null;
  return (
    <>
      {topology.monitors.map((m) => (
        <span
          key={m.id}
          class={`monitor ${m.primary ? "primary" : ""}`}
          title={`${m.kind === "builtin" ? "Built-in" : "External"} ${m.pixelWidth ?? m.width}×${m.pixelHeight ?? m.height}`}
          style={{
            left: `${(m.x / topology.width) * 100}%`,
            top: `${(m.y / topology.height) * 100}%`,
            width: `${(m.width / topology.width) * 100}%`,
            height: `${(m.height / topology.height) * 100}%`,
          }}
        />
      ))}
    </>
  );
}

export function Arrangement(props: ArrangementProps) {
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(600);
  const [winHeight, setWinHeight] = useState(window.innerHeight);
  const [drag, setDrag] = useState<{ id: string; dx: number; dy: number } | null>(null);
  const dragStart = useRef<{ id: string | null; x: number; y: number; pan: { x: number; y: number } } | null>(null);

  useEffect(() => {
    const measure = () => {
      setWidth(box.current?.clientWidth ?? 600);
      setWinHeight(window.innerHeight);
    };
    measure();
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    if (ro && box.current) ro.observe(box.current);
    window.addEventListener("resize", measure);
    return () => {
      ro?.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [props.expanded]);

  const height = viewHeight(winHeight, props.expanded);
  const fit = fitView(props.layout, width, height, props.expanded);
  const { zoom, pan } = props;
  const ppu = fit.scale * zoom;
  // Screen position of a layout point, zoom and pan about the view's centre.
  const toView = (x: number, y: number) => {
    const bx = fit.offsetX + (x * HORIZONTAL_STRETCH - fit.minX) * fit.scale;
    const by = fit.offsetY + (y - fit.minY) * fit.scale;
    return { x: width / 2 + (bx - width / 2) * zoom + pan.x, y: height / 2 + (by - height / 2) * zoom + pan.y };
  };

  const zoomAbout = (factor: number, cx: number, cy: number) => {
    const z = clampZoom(zoom * factor);
    const k = z / zoom;
    // Keeps the point under (cx, cy) where it is.
    props.onView(z, { x: cx - width / 2 - (cx - width / 2 - pan.x) * k, y: cy - height / 2 - (cy - height / 2 - pan.y) * k });
  };

  const onPointerDown = (e: PointerEvent, id: string | null) => {
    if (props.disabled && id) return;
    e.stopPropagation();
    try {
      (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    } catch {
      /* a pointer the browser no longer tracks: the drag still follows the view's events */
    }
    dragStart.current = { id, x: e.clientX, y: e.clientY, pan };
    if (id) {
      props.onDragging(true);
      setDrag({ id, dx: 0, dy: 0 });
    }
  };
  const onPointerMove = (e: PointerEvent) => {
    const s = dragStart.current;
    if (!s) return;
    const dx = e.clientX - s.x;
    const dy = e.clientY - s.y;
    if (s.id) setDrag({ id: s.id, dx, dy });
    else props.onView(zoom, { x: s.pan.x + dx, y: s.pan.y + dy });
  };
  const onPointerUp = (e: PointerEvent) => {
    const s = dragStart.current;
    dragStart.current = null;
    if (!s?.id) return;
    setDrag(null);
    props.onDragging(false);
    const p = props.layout.computers.find((c) => c.id === s.id);
    const dx = e.clientX - s.x;
    const dy = e.clientY - s.y;
    if (p && (dx !== 0 || dy !== 0)) props.onMove(p.id, dropPosition(p, dx, dy, fit.scale, zoom));
  };
  const onKeyDown = (e: KeyboardEvent, p: Placement) => {
    const step = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] }[e.key];
    if (!step || props.disabled) return;
    e.preventDefault();
    props.onMove(p.id, { x: p.x + step[0], y: p.y + step[1] });
  };

  const screen = (r: { id: string; x: number; y: number; width: number; height: number }, name: string, tag: string, p?: Placement) => {
    const a = toView(r.x, r.y);
    const b = toView(r.x + r.width, r.y + r.height);
    const moving = drag && p && drag.id === p.id;
    const topology = p ? props.topologies?.peers?.[p.id] : props.topologies?.local;
    return (
      <div
        key={r.id}
        class={`screen ${p ? "remote" : "local"} ${p && !p.enabled ? "paused" : ""} ${moving ? "dragging" : ""}`}
        data-computer-id={r.id}
        role={p ? "button" : undefined}
        tabIndex={p ? 0 : undefined}
        aria-label={p ? `${name}: drag to arrange, or use the arrow keys` : name}
        style={{
          left: `${a.x}px`,
          top: `${a.y}px`,
          width: `${Math.max(4, b.x - a.x)}px`,
          height: `${Math.max(4, b.y - a.y)}px`,
          transform: moving ? `translate(${drag!.dx}px, ${drag!.dy}px)` : undefined,
        }}
        onPointerDown={p ? (e) => onPointerDown(e, p.id) : undefined}
        onKeyDown={p ? (e) => onKeyDown(e, p) : undefined}
      >
        <Monitors topology={topology} />
        <span class="screen-name">{name}</span>
        <span class="screen-tag">{tag}</span>
      </div>
    );
  };

  return (
    <div class={`arrangement ${props.expanded ? "expanded" : ""}`} onKeyDown={(e) => e.key === "Escape" && props.expanded && props.onExpanded(false)}>
      <div class="row">
        <button type="button" aria-label="Zoom out" onClick={() => zoomAbout(1 / 1.25, width / 2, height / 2)}>
          −
        </button>
        <span class="muted">{Math.round(zoom * 100)}%</span>
        <button type="button" aria-label="Zoom in" onClick={() => zoomAbout(1.25, width / 2, height / 2)}>
          +
        </button>
        <button type="button" onClick={() => props.onView(1, { x: 0, y: 0 })}>
          Fit
        </button>
        <button type="button" onClick={() => props.onExpanded(!props.expanded)}>
          {props.expanded ? "Done" : "Expand"}
        </button>
      </div>
      <div
        ref={box}
        class="arrangement-view"
        style={{ height: `${height}px` }}
        onPointerDown={(e) => onPointerDown(e, null)}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
        onWheel={(e) => {
          e.preventDefault();
          const rect = box.current!.getBoundingClientRect();
          if (e.ctrlKey || e.metaKey || e.altKey) zoomAbout(Math.exp(-e.deltaY * 0.008), e.clientX - rect.left, e.clientY - rect.top);
          else props.onView(zoom, { x: pan.x - e.deltaX, y: pan.y - e.deltaY });
        }}
      >
        {screen(LOCAL, "This computer", "THIS COMPUTER")}
        {props.layout.computers.map((p) => screen(p, p.name, p.enabled ? "LINKED" : "PAUSED", p))}
      </div>
      <span class="sr-only">{ppu.toFixed(1)} pixels per unit</span>
    </div>
  );
}

export function displayLines(layout: Layout | null, topologies: DisplayTopologies | null): { name: string; monitors: string }[] {
  const line = (t: DisplayTopology | null | undefined) =>
    t?.monitors?.length
      ? t.monitors.map((m) => `${m.kind === "builtin" ? "Built-in" : "External"} ${m.pixelWidth ?? m.width}×${m.pixelHeight ?? m.height}${m.primary ? " (primary)" : ""}`).join(", ")
      : "No displays reported";
  return [{ name: "This computer", monitors: line(topologies?.local) }, ...(layout?.computers ?? []).map((p) => ({ name: p.name, monitors: line(topologies?.peers?.[p.id]) }))];
}
