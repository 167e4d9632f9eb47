// Rendered button icons: a 512-pixel rounded square in the button's colour or gradient with the
// catalog glyph in white, encoded as PNG and stored on the desktop as a deck asset. One store per
// icon and colour pair for the life of the page.
import { darkerShade, customIconName, normalColor, type IconStyle } from "../../logic/deck";
import { glyphPaths } from "./glyphs";

export const ICON_SIZE = 512;
export const CORNER = 0.235;
// The background's samples a side: one every 8 pixels, at the corners as well.
export const BACKGROUND_GRID = 65;

const channels = (hex: string) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

// The fill and the glow under the glyph, as one opaque image sampled on a grid of n x n points
// spread evenly from corner to corner of the square (RGBA, row by row): the diagonal gradient
// from `start` to `end`, with the radial white glow centred at (50 %, 48 %), radius 42 % (alpha
// 0.14 at the centre, 0.04 at 65 %, 0 from the edge on) laid over it.
//
// Stretched over the square with bilinear smoothing, these samples give the picture the canvas's
// own gradients give, within about a level per channel, but without the dithering the canvas
// adds to gradients: that noise made the PNG several times larger and its encoding several times
// slower than that of a plain image.
export function backgroundSamples(start: string, end: string, n = BACKGROUND_GRID): Uint8ClampedArray<ArrayBuffer> {
  const a = channels(start);
  const b = channels(end);
  const out = new Uint8ClampedArray(n * n * 4);
  const step = 1 / (n - 1);
  for (let j = 0; j < n; j++)
    for (let i = 0; i < n; i++) {
      const u = i * step;
      const v = j * step;
      const t = (u + v) / 2;
      const r = Math.hypot(u - 0.5, v - 0.48) / 0.42;
      const glow = r >= 1 ? 0 : r <= 0.65 ? 0.14 - (0.1 * r) / 0.65 : (0.04 * (1 - r)) / 0.35;
      const k = (j * n + i) * 4;
      for (let c = 0; c < 3; c++) {
        const base = a[c] + (b[c] - a[c]) * t;
        out[k + c] = Math.round(base + (255 - base) * glow);
      }
      out[k + 3] = 255;
    }
  return out;
}

export type IconCanvas = HTMLCanvasElement | OffscreenCanvas;

// A canvas of `size` pixels a side; an offscreen one where there is no document (a worker).
function newCanvas(size: number): IconCanvas {
  if (typeof document === "undefined") return new OffscreenCanvas(size, size);
  const c = document.createElement("canvas");
  c.width = c.height = size;
  return c;
}

function roundedSquare(ctx: CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D, inset: number, size: number) {
  const r = size * CORNER;
  ctx.beginPath();
  ctx.roundRect(inset, inset, size - 2 * inset, size - 2 * inset, Math.max(0, r - inset));
}

let grid: IconCanvas | null = null;

// Paints the fill and the glow over the whole square: the samples, each grid point's pixel
// centred on its point, so that the smoothing interpolates between them everywhere on it.
export function paintBackground(ctx: CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D, start: string, end: string) {
  const S = ICON_SIZE;
  const n = BACKGROUND_GRID;
  grid ??= newCanvas(n);
  (grid.getContext("2d") as CanvasRenderingContext2D).putImageData(new ImageData(backgroundSamples(start, end, n), n, n), 0, 0);
  const cell = S / (n - 1);
  ctx.save();
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "low";
  ctx.drawImage(grid, -cell / 2, -cell / 2, n * cell, n * cell);
  ctx.restore();
}

export function renderIcon<C extends IconCanvas>(style: IconStyle, canvas: C = newCanvas(ICON_SIZE) as C): C {
  const S = ICON_SIZE;
  canvas.width = S;
  canvas.height = S;
  const ctx = (canvas as HTMLCanvasElement).getContext("2d");
  if (!ctx) throw new Error("no 2D canvas for the icon");
  ctx.clearRect(0, 0, S, S);
  ctx.save();
  roundedSquare(ctx, 0, S);
  ctx.clip();
  const start = normalColor(style.color) ?? "#24262e";
  const end = style.end && normalColor(style.end) !== start ? normalColor(style.end)! : darkerShade(start);
  paintBackground(ctx, start, end);
  const border = ctx.createLinearGradient(0, 0, S, S);
  border.addColorStop(0, "rgba(255,255,255,0.28)");
  border.addColorStop(0.5, "rgba(255,255,255,0.12)");
  border.addColorStop(1, "rgba(255,255,255,0.05)");
  ctx.strokeStyle = border;
  ctx.lineWidth = 1.8;
  roundedSquare(ctx, 1.5, S);
  ctx.stroke();
  ctx.restore();

  // The glyph: drawn for 224 pixels with a 2.15 stroke, scaled to 44 % of the side, centred.
  const drawn = 224;
  const scale = (S * 0.44) / drawn;
  const unit = (drawn / 24) * scale;
  ctx.save();
  ctx.strokeStyle = "#ffffff";
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  for (const [alpha, blur, dy] of [
    [0.4, 6, 4],
    [0.22, 16, 8],
  ]) {
    ctx.save();
    ctx.shadowColor = `rgba(0,0,0,${alpha})`;
    ctx.shadowBlur = blur;
    ctx.shadowOffsetY = dy;
    ctx.translate((S - S * 0.44) / 2, (S - S * 0.44) / 2);
    ctx.scale(unit, unit);
    ctx.lineWidth = 2.15;
    for (const p of glyphPaths(style.iconId)) ctx.stroke(p);
    ctx.restore();
  }
  ctx.restore();
  return canvas;
}

export const pngBase64 = (canvas: HTMLCanvasElement) => canvas.toDataURL("image/png").slice("data:image/png;base64,".length);

// The base64 text of a blob.
export function blobBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error("the icon could not be read"));
    reader.readAsDataURL(blob);
  });
}

// The PNG of a canvas without holding the page: the browser encodes it in the background. The
// canvas may be drawn on again once this returns (the browser encodes a copy).
export function pngBase64Async(canvas: IconCanvas): Promise<string> {
  if ("convertToBlob" in canvas) return canvas.convertToBlob({ type: "image/png" }).then(blobBase64);
  return new Promise((resolve, reject) =>
    canvas.toBlob((blob) => (blob ? resolve(blobBase64(blob)) : reject(new Error("the icon could not be encoded"))), "image/png"),
  );
}

export type StoreIcon = (base64Png: string, preferredId: string) => Promise<string>;

export class IconCache {
  private stored = new Map<string, Promise<string>>();
  constructor(
    private readonly store: StoreIcon,
    private readonly encode: (style: IconStyle) => Promise<string>,
  ) {}

  // The asset id of the rendered icon for this style; renders and stores it on first request.
  iconFor(style: IconStyle): Promise<string> {
    const preferred = customIconName(style);
    let known = this.stored.get(preferred);
    if (!known) {
      known = (async () => {
        try {
          return await this.store(await this.encode(style), preferred);
        } catch (e) {
          console.error("[deckIconRenderer] Failed to store custom icon:", e);
          return preferred;
        }
      })();
      this.stored.set(preferred, known);
    }
    return known;
  }
}
