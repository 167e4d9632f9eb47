// The catalog's glyphs: line icons from the lucide set (ISC licence), drawn on a 24-unit grid.
// The same drawings serve the editor's tiles (as SVG) and the rendered PNG icons (on a canvas).
import {
  AppWindow, ArrowLeft, ArrowRight, Brush, Circle, ClipboardPaste, Copy, Crop, Eraser, Expand, FilePlus, Frame, Globe, Group, Hand,
  Layers, Maximize, MessageSquare, Mic, Monitor, MousePointer, Move, Palette, Pause, Pen, Play, Radio, Redo2, Save, Scissors, Search,
  Settings, SkipBack, SkipForward, SlidersHorizontal, Square, SquareDashedMousePointer, Stamp, Type, Undo2, Video, Volume1, Volume2,
  VolumeX, WandSparkles, ZoomIn, ZoomOut, type IconNode,
} from "lucide";

export const GLYPHS: Record<string, IconNode> = {
  pointer: MousePointer, move: Move, hand: Hand, frame: Frame, square: Square, circle: Circle, type: Type, pen: Pen, brush: Brush,
  crop: Crop, eraser: Eraser, stamp: Stamp, palette: Palette, magic: WandSparkles, layers: Layers, group: Group,
  select: SquareDashedMousePointer, scissors: Scissors, copy: Copy, paste: ClipboardPaste, undo: Undo2, redo: Redo2, save: Save,
  new: FilePlus, search: Search, settings: Settings, sliders: SlidersHorizontal, "zoom-in": ZoomIn, "zoom-out": ZoomOut, play: Play,
  pause: Pause, previous: SkipBack, next: SkipForward, "volume-mute": VolumeX, "volume-down": Volume1, "volume-up": Volume2,
  back: ArrowLeft, forward: ArrowRight, app: AppWindow, web: Globe, monitor: Monitor, fullscreen: Maximize, expand: Expand,
  comment: MessageSquare, video: Video, stream: Radio, mic: Mic,
};

const num = (v: unknown, fallback = 0) => (v === undefined ? fallback : Number(v));

// One glyph as a list of canvas paths in its 24-unit grid.
const pathCache = new Map<string, Path2D[]>();
export function glyphPaths(id: string): Path2D[] {
  const known = pathCache.get(id);
  if (known) return known;
  const paths: Path2D[] = [];
  for (const [tag, a] of GLYPHS[id] ?? GLYPHS.pointer) {
    let p: Path2D;
    switch (tag) {
      case "path":
        p = new Path2D(String(a.d));
        break;
      case "circle":
        p = new Path2D();
        p.arc(num(a.cx), num(a.cy), num(a.r), 0, Math.PI * 2);
        break;
      case "line":
        p = new Path2D();
        p.moveTo(num(a.x1), num(a.y1));
        p.lineTo(num(a.x2), num(a.y2));
        break;
      case "rect": {
        p = new Path2D();
        const r = num(a.rx, num(a.ry));
        if (r > 0 && typeof p.roundRect === "function") p.roundRect(num(a.x), num(a.y), num(a.width), num(a.height), r);
        else p.rect(num(a.x), num(a.y), num(a.width), num(a.height));
        break;
      }
      default:
        continue;
    }
    paths.push(p);
  }
  pathCache.set(id, paths);
  return paths;
}

// The glyph as inline SVG (white lines), for the editor.
export function Glyph({ id, size = 28, stroke = "#fff" }: { id: string; size?: number; stroke?: string }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke={stroke} stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      {(GLYPHS[id] ?? GLYPHS.pointer).map(([tag, attrs], i) => {
        const Tag = tag as "path";
        return <Tag key={i} {...(attrs as Record<string, string>)} />;
      })}
    </svg>
  );
}
