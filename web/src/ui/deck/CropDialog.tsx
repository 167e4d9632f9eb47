// "Crop Photo for Button": pan, zoom and turn a picture inside a rounded-square mask, then store
// the crop as a 512-pixel PNG deck asset named after its SHA-256. Pictures (SVG included) are
// only ever drawn through an image element into a canvas.
import { useEffect, useRef, useState } from "preact/hooks";
import { commands } from "../../commands";
import { Dialog } from "../common/Dialog";
import { CORNER, ICON_SIZE } from "./iconRenderer";

const VIEW = 320;
const INSET = 10;
const MASK = VIEW - 2 * INSET;
const PREVIEW = 128;

interface View {
  zoom: number; // 1 to 4
  turns: number; // quarter turns
  x: number; // pan of the picture's centre from the viewport's, in viewport pixels
  y: number;
}
const FIT: View = { zoom: 1, turns: 0, x: 0, y: 0 };

function sizes(img: HTMLImageElement, v: View) {
  const w0 = img.naturalWidth || 1;
  const h0 = img.naturalHeight || 1;
  const [w, h] = v.turns % 2 ? [h0, w0] : [w0, h0];
  const scale = Math.max(VIEW / w, VIEW / h) * v.zoom;
  return { w0, h0, w: w * scale, h: h * scale, scale };
}

// The pan kept so the picture always covers the mask.
function clampView(img: HTMLImageElement, v: View): View {
  const { w, h } = sizes(img, v);
  const mx = Math.max(0, (w - MASK) / 2);
  const my = Math.max(0, (h - MASK) / 2);
  return { ...v, zoom: Math.min(4, Math.max(1, v.zoom)), x: Math.min(mx, Math.max(-mx, v.x)), y: Math.min(my, Math.max(-my, v.y)) };
}

function roundedPath(ctx: CanvasRenderingContext2D, x: number, y: number, size: number) {
  ctx.beginPath();
  ctx.roundRect(x, y, size, size, size * CORNER);
}

// Draws the mask's content into a square of `out` pixels.
function drawCrop(ctx: CanvasRenderingContext2D, img: HTMLImageElement, v: View, out: number, border: boolean) {
  const { w0, h0, scale } = sizes(img, v);
  const k = out / MASK;
  ctx.clearRect(0, 0, out, out);
  ctx.save();
  roundedPath(ctx, 0, 0, out);
  ctx.clip();
  ctx.translate(out / 2 + v.x * k, out / 2 + v.y * k);
  ctx.rotate((v.turns % 4) * (Math.PI / 2));
  ctx.drawImage(img, (-w0 * scale * k) / 2, (-h0 * scale * k) / 2, w0 * scale * k, h0 * scale * k);
  ctx.restore();
  if (border) {
    const g = ctx.createLinearGradient(0, 0, out, out);
    g.addColorStop(0, "rgba(255,255,255,0.55)");
    g.addColorStop(1, "rgba(255,255,255,0.12)");
    ctx.strokeStyle = g;
    ctx.lineWidth = 2.5;
    ctx.beginPath();
    ctx.roundRect(1.25, 1.25, out - 2.5, out - 2.5, out * CORNER - 1.25);
    ctx.stroke();
  }
}

async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

export function CropDialog(props: { source: string; onClose: () => void; onApplied: (assetId: string) => void }) {
  const [img, setImg] = useState<HTMLImageElement | null>(null);
  const [view, setView] = useState<View>(FIT);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const stage = useRef<HTMLCanvasElement>(null);
  const preview = useRef<HTMLCanvasElement>(null);
  const drag = useRef<{ x: number; y: number; start: View } | null>(null);

  useEffect(() => {
    const i = new Image();
    i.onload = () => setImg(i);
    i.onerror = () => setError("This picture could not be read.");
    i.src = props.source;
  }, [props.source]);

  const change = (f: (v: View) => View) => img && setView((v) => clampView(img, f(v)));

  useEffect(() => {
    if (!img) return;
    const s = stage.current?.getContext("2d");
    if (s) {
      const { w0, h0, scale } = sizes(img, view);
      s.clearRect(0, 0, VIEW, VIEW);
      s.save();
      s.translate(VIEW / 2 + view.x, VIEW / 2 + view.y);
      s.rotate((view.turns % 4) * (Math.PI / 2));
      s.drawImage(img, (-w0 * scale) / 2, (-h0 * scale) / 2, w0 * scale, h0 * scale);
      s.restore();
      // Darken outside the mask.
      s.save();
      s.fillStyle = "rgba(0,0,0,0.55)";
      s.beginPath();
      s.rect(0, 0, VIEW, VIEW);
      s.roundRect(INSET, INSET, MASK, MASK, MASK * CORNER);
      s.fill("evenodd");
      s.restore();
    }
    const p = preview.current?.getContext("2d");
    if (p) drawCrop(p, img, view, PREVIEW, true);
  }, [img, view]);

  const apply = async () => {
    if (!img) return;
    setBusy(true);
    setError(null);
    try {
      const canvas = document.createElement("canvas");
      canvas.width = ICON_SIZE;
      canvas.height = ICON_SIZE;
      drawCrop(canvas.getContext("2d")!, img, view, ICON_SIZE, true);
      const dataUrl = canvas.toDataURL("image/png");
      const preferred = `app-icon-photo-${(await sha256Hex(dataUrl)).slice(0, 24)}.png`;
      const id = await commands.storeCustomDeckIcon(dataUrl.slice(dataUrl.indexOf(",") + 1), preferred);
      props.onApplied(id);
    } catch {
      setError("Failed to save cropped photo. Please try again.");
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog title="Crop Photo for Button" onClose={busy ? undefined : props.onClose} className="crop-dialog">
      <div class="crop-body">
        <canvas
          ref={stage}
          width={VIEW}
          height={VIEW}
          class="crop-stage"
          aria-label="Crop area"
          onPointerDown={(e) => {
            (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
            drag.current = { x: e.clientX, y: e.clientY, start: view };
          }}
          onPointerMove={(e) => {
            const d = drag.current;
            if (d) change(() => ({ ...d.start, x: d.start.x + e.clientX - d.x, y: d.start.y + e.clientY - d.y }));
          }}
          onPointerUp={() => (drag.current = null)}
          onWheel={(e) => {
            e.preventDefault();
            change((v) => ({ ...v, zoom: v.zoom - e.deltaY * 0.002 }));
          }}
        />
        <div class="crop-side">
          <p class="label">Preview</p>
          <canvas ref={preview} width={PREVIEW} height={PREVIEW} />
        </div>
      </div>
      <div class="row">
        <button type="button" aria-label="Zoom out" onClick={() => change((v) => ({ ...v, zoom: v.zoom - 0.2 }))}>
          −
        </button>
        <input type="range" aria-label="Zoom" min={1} max={4} step={0.05} value={view.zoom} onInput={(e) => change((v) => ({ ...v, zoom: Number((e.target as HTMLInputElement).value) }))} />
        <button type="button" aria-label="Zoom in" onClick={() => change((v) => ({ ...v, zoom: v.zoom + 0.2 }))}>
          +
        </button>
        <button type="button" onClick={() => change((v) => ({ ...v, turns: (v.turns + 1) % 4 }))}>
          Rotate
        </button>
        <button type="button" onClick={() => change(() => FIT)}>
          Reset
        </button>
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="dialog-actions">
        <button type="button" disabled={busy} onClick={props.onClose}>
          Cancel
        </button>
        <button type="button" class="primary" disabled={busy || !img} onClick={() => void apply()}>
          Apply &amp; Set Icon
        </button>
      </div>
    </Dialog>
  );
}
