// The built page runs under "script-src 'self'": no inline script, no inline handlers, no eval.
// ORBALUNE_WEB_DIST_DIR names the build the program embeds (CTest sets it).
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const dist = process.env.ORBALUNE_WEB_DIST_DIR;

function files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(join(dir, e.name)) : [join(dir, e.name)]));
}

describe.skipIf(!dist)("the embedded build", () => {
  it("has an index.html whose scripts all come from files", () => {
    const html = readFileSync(join(dist!, "index.html"), "utf8");
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
    expect(scripts.length).toBeGreaterThan(0);
    for (const [, attributes, body] of scripts) {
      expect(attributes).toMatch(/\bsrc="\/assets\//);
      expect(body.trim()).toBe("");
    }
    expect(html).not.toMatch(/\son[a-z]+\s*=/i);
    expect(html).not.toMatch(/javascript:/i);
  });

  it("has no eval or string-built functions in its scripts", () => {
    const scripts = files(dist!).filter((f) => f.endsWith(".js"));
    expect(scripts.length).toBeGreaterThan(0);
    for (const f of scripts) {
      const text = readFileSync(f, "utf8");
      expect(/\beval\s*\(/.test(text), `eval in ${f}`).toBe(false);
      expect(/new\s+Function\s*\(/.test(text), `new Function in ${f}`).toBe(false);
    }
  });
});

describe("the page's own sources", () => {
  // Names, titles and errors come from outside: they are rendered as text, never as markup.
  it("never set markup from text", () => {
    const sources = files(new URL("../src", import.meta.url).pathname).filter((f) => /\.tsx?$/.test(f) && !f.endsWith(".test.ts"));
    expect(sources.length).toBeGreaterThan(10);
    for (const f of sources) {
      const text = readFileSync(f, "utf8");
      expect(/dangerouslySetInnerHTML|innerHTML|outerHTML|insertAdjacentHTML|document\.write/.test(text), f).toBe(false);
    }
  });
});
