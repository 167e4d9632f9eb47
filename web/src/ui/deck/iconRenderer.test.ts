import { describe, expect, it } from "vitest";
import { BACKGROUND_GRID, backgroundSamples, IconCache } from "./iconRenderer";

describe("the icon cache", () => {
  it("stores each icon and colour pair once, under its preferred name, and uses the answered id", async () => {
    const stores: string[] = [];
    const cache = new IconCache(
      async (_png, preferred) => (stores.push(preferred), `stored-${preferred}`),
      async (style) => `png of ${style.iconId}`,
    );
    const a = cache.iconFor({ iconId: "pen", color: "#8a1a1d", end: null });
    const b = cache.iconFor({ iconId: "pen", color: "#8A1A1D", end: null });
    const c = cache.iconFor({ iconId: "pen", color: "#8a1a1d", end: "#ff0080" });
    expect(await a).toBe("stored-app-icon-custom-pen-8a1a1d.png");
    expect(await b).toBe("stored-app-icon-custom-pen-8a1a1d.png");
    expect(await c).toBe("stored-app-icon-custom-pen-8a1a1dff0080.png");
    expect(stores).toEqual(["app-icon-custom-pen-8a1a1d.png", "app-icon-custom-pen-8a1a1dff0080.png"]);
  });

  it("keeps the preferred name when storing fails, and logs it", async () => {
    const logged: unknown[] = [];
    const original = console.error;
    console.error = (...a: unknown[]) => logged.push(a[0]);
    try {
      const cache = new IconCache(
        async () => {
          throw new Error("image too large");
        },
        async () => "png",
      );
      expect(await cache.iconFor({ iconId: "mic", color: "#121318", end: null })).toBe("app-icon-custom-mic-121318.png");
    } finally {
      console.error = original;
    }
    expect(logged).toEqual(["[deckIconRenderer] Failed to store custom icon:"]);
  });
});

const at = (samples: Uint8ClampedArray, n: number, i: number, j: number) => Array.from(samples.slice((j * n + i) * 4, (j * n + i) * 4 + 4));

describe("the rendered icon's background samples", () => {
  it.each([
    ["#24262e", "#13151c"],
    ["#7928ca", "#ff0080"],
    ["#ffffff", "#000000"],
  ])("run diagonally from %s at the top left to %s at the bottom right, opaque, the glow brightest in the middle", (start, end) => {
    const n = BACKGROUND_GRID;
    const s = backgroundSamples(start, end, n);
    const rgb = (hex: string) => [1, 3, 5].map((k) => parseInt(hex.slice(k, k + 2), 16));
    // The corners lie outside the glow: the gradient's ends exactly.
    expect(at(s, n, 0, 0)).toEqual([...rgb(start), 255]);
    expect(at(s, n, n - 1, n - 1)).toEqual([...rgb(end), 255]);
    // The other two corners are halfway along the diagonal, and alike.
    const half = rgb(start).map((v, k) => Math.round((v + rgb(end)[k]) / 2));
    expect(at(s, n, n - 1, 0)).toEqual([...half, 255]);
    expect(at(s, n, 0, n - 1)).toEqual([...half, 255]);
    // The middle: halfway, lightened by the glow (about 13 % white there).
    const mid = (n - 1) / 2;
    const middle = at(s, n, mid, mid);
    middle.slice(0, 3).forEach((v, k) => expect(Math.abs(v - Math.round(half[k] + (255 - half[k]) * 0.133))).toBeLessThanOrEqual(1));
    expect(s.every((v, k) => k % 4 !== 3 || v === 255)).toBe(true);
  });
});
