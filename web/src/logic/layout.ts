// The Computers tab's rules: the layout of linked computers around this one (the same checks the
// desktop makes before it stores a layout, so the tab only proposes what it accepts), snapping a
// dragged screen to a free edge, the view's scale, and the link form.

export interface Placement {
  id: string;
  name: string;
  x: number;
  y: number;
  width: number;
  height: number;
  enabled: boolean;
}
export interface Layout {
  computers: Placement[];
}
interface Rect {
  id: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export const MAX_LINKS = 5;
export const OVERLAP_TOLERANCE = 0.035;
export const MIN_SHARED_EDGE = 0.12;
export const POSITION_LIMIT = 32;
export const HORIZONTAL_STRETCH = 1.6;
export const LOCAL: Rect = { id: "local", x: 0, y: 0, width: 1, height: 1 };
// Snapped positions keep this much more than the shortest shared edge, so that rounding never
// takes a proposed edge below what the desktop accepts.
const EDGE_MARGIN = 1e-6;

export function overlaps(a: Rect, b: Rect): boolean {
  const t = OVERLAP_TOLERANCE;
  return a.x < b.x + b.width - t && a.x + a.width > b.x + t && a.y < b.y + b.height - t && a.y + a.height > b.y + t;
}

export function adjacent(a: Rect, b: Rect): boolean {
  const t = OVERLAP_TOLERANCE;
  const vertical = Math.abs(a.x + a.width - b.x) <= t || Math.abs(b.x + b.width - a.x) <= t;
  const horizontal = Math.abs(a.y + a.height - b.y) <= t || Math.abs(b.y + b.height - a.y) <= t;
  const shareY = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y);
  const shareX = Math.min(a.x + a.width, b.x + b.width) - Math.max(a.x, b.x);
  return (vertical && shareY >= MIN_SHARED_EDGE) || (horizontal && shareX >= MIN_SHARED_EDGE);
}

export function connected(computers: readonly Rect[]): boolean {
  const all = [LOCAL, ...computers];
  const reached = new Set<number>([0]);
  for (let grew = true; grew; ) {
    grew = false;
    all.forEach((r, i) => {
      if (reached.has(i)) return;
      for (const j of reached)
        if (adjacent(r, all[j])) {
          reached.add(i);
          grew = true;
          return;
        }
    });
  }
  return reached.size === all.length;
}

const utf8Length = (s: string) => new TextEncoder().encode(s).length;

// The desktop's check of a layout: none when it is accepted, else its sentence.
export function layoutError(layout: Layout): string | null {
  const list = layout.computers;
  if (list.length > MAX_LINKS) return `A layout supports up to ${MAX_LINKS} linked computers`;
  const ids = new Set<string>();
  for (const c of list) {
    if (typeof c.id !== "string" || utf8Length(c.id) < 1 || utf8Length(c.id) > 128 || ids.has(c.id)) return "Linked computer IDs must be unique and nonempty";
    ids.add(c.id);
    if (typeof c.name !== "string" || c.name.trim() === "" || utf8Length(c.name) > 120) return "Linked computer names must be between 1 and 120 characters";
    if (!inBounds(c)) return "Computer positions or sizes are outside the layout bounds";
  }
  if (ids.has("local")) return "Every linked computer must touch this computer or another linked computer";
  return placementError(list);
}

function inBounds(c: Rect): boolean {
  const finite = [c.x, c.y, c.width, c.height].every((v) => typeof v === "number" && Number.isFinite(v));
  return finite && Math.abs(c.x) <= POSITION_LIMIT && Math.abs(c.y) <= POSITION_LIMIT && c.width >= 0.05 && c.width <= 16 && c.height >= 0.05 && c.height <= 16;
}

// The checks that depend on where the computers are: overlap, then connection.
function placementError(list: readonly Placement[]): string | null {
  const seen: Rect[] = [LOCAL];
  for (const c of list) {
    if (seen.some((r) => overlaps(c, r))) return `${c.name} overlaps another computer`;
    seen.push(c);
  }
  return connected(list) ? null : "Every linked computer must touch this computer or another linked computer";
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

// The free edge position nearest to (x, y) for the placement `id`, or none. Candidates are
// tried nearest first, so usually only a few are checked.
export function snapPosition(layout: Layout, id: string, x: number, y: number): { x: number; y: number } | null {
  const index = layout.computers.findIndex((c) => c.id === id);
  if (index < 0) return null;
  const p = layout.computers[index];
  const others: Rect[] = [LOCAL, ...layout.computers.filter((c) => c.id !== id)];
  const edge = MIN_SHARED_EDGE + EDGE_MARGIN;
  const candidates: { x: number; y: number; d: number }[] = [];
  for (const o of others) {
    const cy = clamp(y, o.y - p.height + edge, o.y + o.height - edge);
    const cx = clamp(x, o.x - p.width + edge, o.x + o.width - edge);
    for (const c of [
      { x: o.x + o.width, y: cy },
      { x: o.x - p.width, y: cy },
      { x: cx, y: o.y + o.height },
      { x: cx, y: o.y - p.height },
    ])
      if (Math.abs(c.x) <= POSITION_LIMIT && Math.abs(c.y) <= POSITION_LIMIT) candidates.push({ ...c, d: Math.hypot(c.x - x, c.y - y) });
  }
  candidates.sort((a, b) => a.d - b.d);
  const moved = layout.computers.slice();
  for (const c of candidates) {
    moved[index] = { ...p, x: c.x, y: c.y };
    if (layoutError({ computers: moved }) === null) return { x: c.x, y: c.y };
  }
  return null;
}

export function withPosition(layout: Layout, id: string, at: { x: number; y: number }): Layout {
  return { computers: layout.computers.map((c) => (c.id === id ? { ...c, x: at.x, y: at.y } : c)) };
}

// The wanted position after a drag of (dx, dy) pixels.
export function dropPosition(start: { x: number; y: number }, dx: number, dy: number, pixelsPerUnit: number, zoom: number) {
  return { x: start.x + dx / (pixelsPerUnit * HORIZONTAL_STRETCH * zoom), y: start.y + dy / (pixelsPerUnit * zoom) };
}

export interface ViewFit {
  scale: number; // pixels per vertical unit
  minX: number; // drawn units (x already stretched)
  minY: number;
  offsetX: number;
  offsetY: number;
}

// Where the drawing goes in a view of the given size, before zoom and pan.
export function fitView(layout: Layout, viewWidth: number, viewHeight: number, expanded: boolean): ViewFit {
  const rects = [LOCAL, ...layout.computers];
  const minX = Math.min(...rects.map((r) => r.x * HORIZONTAL_STRETCH)) - 0.25;
  const maxX = Math.max(...rects.map((r) => (r.x + r.width) * HORIZONTAL_STRETCH)) + 0.25;
  const minY = Math.min(...rects.map((r) => r.y)) - 0.3;
  const maxY = Math.max(...rects.map((r) => r.y + r.height)) + 0.3;
  const scale = Math.max(1, Math.min(expanded ? 360 : 260, (viewWidth - 28) / (maxX - minX), (viewHeight - 24) / (maxY - minY)));
  return { scale, minX, minY, offsetX: (viewWidth - (maxX - minX) * scale) / 2, offsetY: (viewHeight - (maxY - minY) * scale) / 2 };
}

export function viewHeight(windowHeight: number, expanded: boolean): number {
  return expanded ? Math.max(420, 0.88 * windowHeight) : Math.max(340, Math.min(500, 0.52 * windowHeight));
}
export const clampZoom = (z: number) => Math.min(8, Math.max(0.4, z));

// ---- The link form ------------------------------------------------------------------------------

export const securityCodeInput = (v: string) => v.replace(/[^0-9a-fA-F]/g, "").toUpperCase().slice(0, 12);
export const pinInput = (v: string) => v.replace(/[^0-9]/g, "").slice(0, 6);
export const securityCodeGroups = (code: string) => (code.match(/.{1,4}/g) ?? []).join(" ");

export interface LinkForm {
  manual: boolean;
  nearbyChosen: boolean;
  address: string;
  securityCode: string;
  codesMatch: boolean;
  pin: string;
}

// The first reason the form cannot be sent, or none.
export function linkHint(f: LinkForm, links: number): string | null {
  if (links >= MAX_LINKS) return "Unlink a computer before adding another.";
  if (!f.nearbyChosen && !f.manual) return "Select the nearby computer showing the pairing code.";
  if (!f.address.trim()) return "Enter the other computer's local IP address.";
  if (f.securityCode.length !== 12) return "Enter all 12 characters of the other computer's security code.";
  if (!f.manual && !f.codesMatch) return "Compare the security codes, then check “The codes match.”";
  if (!/^\d{6}$/.test(f.pin)) return "Enter all six digits of the pairing code.";
  return null;
}

export function captureLine(c: { enabled?: boolean; starting?: boolean; activeComputerId?: string | null } | null): string {
  if (c?.enabled && c.activeComputerId) return "Controlling a linked computer";
  if (c?.enabled) return "Cursor sharing on";
  if (c?.starting) return "Waiting for desktop permission";
  return "Cursor sharing off";
}
