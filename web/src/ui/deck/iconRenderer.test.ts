import { describe, expect, it } from "vitest";
import { IconCache } from "./iconRenderer";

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
