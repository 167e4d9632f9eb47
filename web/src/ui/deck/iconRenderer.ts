// Rendered button icons: a 512-pixel rounded square in the button's colour or gradient with the
// catalog glyph in white, encoded as PNG and stored on the desktop as a deck asset. One store per
// icon and colour pair for the life of the page.
import { darkerShade, customIconName, normalColor, type IconStyle } from "../../logic/deck";
import { glyphPaths } from "./glyphs";

export const ICON_SIZE = 512;
export const CORNER = 0.235;

function roundedSquare(ctx: CanvasRenderingContext2D, inset: number, size: number) {
  const r = size * CORNER;
  ctx.beginPath();
  ctx.roundRect(inset, inset, size - 2 * inset, size - 2 * inset, Math.max(0, r - inset));
}

export function renderIcon(style: IconStyle, canvas: HTMLCanvasElement = document.createElement("canvas")): HTMLCanvasElement {
  const S = ICON_SIZE;
  canvas.width = S;
  canvas.height = S;
  const ctx = canvas.getContext("2d")!;
  ctx.clearRect(0, 0, S, S);
  ctx.save();
  roundedSquare(ctx, 0, S);
  ctx.clip();
  const start = normalColor(style.color) ?? "#24262e";
  const end = style.end && normalColor(style.end) !== start ? normalColor(style.end)! : darkerShade(start);
  const fill = ctx.createLinearGradient(0, 0, S, S);
  fill.addColorStop(0, start);
  fill.addColorStop(1, end);
  ctx.fillStyle = fill;
  ctx.fillRect(0, 0, S, S);
  const glow = ctx.createRadialGradient(S * 0.5, S * 0.48, 0, S * 0.5, S * 0.48, S * 0.42);
  glow.addColorStop(0, "rgba(255,255,255,0.14)");
  glow.addColorStop(0.65, "rgba(255,255,255,0.04)");
  glow.addColorStop(1, "rgba(255,255,255,0)");
  ctx.fillStyle = glow;
  ctx.fillRect(0, 0, S, S);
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

// The same without holding the page: the browser encodes the PNG in the background.
export function pngBase64Async(canvas: HTMLCanvasElement): Promise<string> {
  return new Promise((resolve, reject) =>
    canvas.toBlob((blob) => {
      if (!blob) return reject(new Error("the icon could not be encoded"));
      const reader = new FileReader();
      reader.onload = () => {
        const url = String(reader.result);
        resolve(url.slice(url.indexOf(",") + 1));
      };
      reader.onerror = () => reject(reader.error ?? new Error("the icon could not be read"));
      reader.readAsDataURL(blob);
    }, "image/png"),
  );
}

export type StoreIcon = (base64Png: string, preferredId: string) => Promise<string>;

export class IconCache {
  private stored = new Map<string, Promise<string>>();
  constructor(
    private readonly store: StoreIcon,
    private readonly encode: (style: IconStyle) => Promise<string> = (style) => pngBase64Async(renderIcon(style)),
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
