// Every pinned package must run on Debian 12's own Node 18, so a fresh machine builds the UI
// with `apt-get install nodejs npm`.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const NODE_18 = [18, 19, 0];

type Version = number[];
const parse = (v: string): Version => v.replace(/^v/, "").split(/[.-]/).slice(0, 3).map((x) => (x === "x" || x === "*" ? 0 : Number(x)));
const cmp = (a: Version, b: Version) => a[0] - b[0] || (a[1] ?? 0) - (b[1] ?? 0) || (a[2] ?? 0) - (b[2] ?? 0);

// Whether one comparator set ("^18.0.0", ">= 14.16", ">=12 <20", "18.x", "*") admits v.
function satisfiesSet(set: string, v: Version): boolean {
  const parts = set.trim().replace(/(>=|<=|>|<|\^|~|=)\s+/g, "$1").split(/\s+/).filter(Boolean);
  return parts.every((p) => {
    const m = /^(>=|<=|>|<|\^|~|=)?(.+)$/.exec(p)!;
    const op = m[1] ?? "";
    if (m[2] === "*" || m[2] === "x") return true;
    const w = parse(m[2]);
    const given = m[2].replace(/^v/, "").split(".").filter((x) => x !== "x" && x !== "*").length;
    switch (op) {
      case ">=":
        return cmp(v, w) >= 0;
      case ">":
        return cmp(v, w) > 0;
      case "<=":
        return cmp(v, w) <= 0;
      case "<":
        return cmp(v, w) < 0;
      case "^":
        return cmp(v, w) >= 0 && v[0] === w[0];
      case "~":
        return cmp(v, w) >= 0 && v[0] === w[0] && (given < 2 || v[1] === w[1]);
      default:
        return v[0] === w[0] && (given < 2 || v[1] === w[1]) && (given < 3 || v[2] === w[2]);
    }
  });
}
export const satisfies = (range: string, v: Version) => range.split("||").some((set) => satisfiesSet(set, v));

describe("pinned packages", () => {
  const lock = JSON.parse(readFileSync(new URL("../package-lock.json", import.meta.url), "utf8"));

  it("reads ranges as npm does", () => {
    expect(satisfies("^18.0.0 || ^20.0.0 || >=22.0.0", NODE_18)).toBe(true);
    expect(satisfies(">=20", NODE_18)).toBe(false);
    expect(satisfies("^20.19.0 || >=22.12.0", NODE_18)).toBe(false);
    expect(satisfies(">= 14.16", NODE_18)).toBe(true);
    expect(satisfies("^8.16.0 || ^10.6.0 || >=11.0.0", NODE_18)).toBe(true);
    expect(satisfies("18.x", NODE_18)).toBe(true);
  });

  it("all accept Node 18", () => {
    const refused: string[] = [];
    for (const [path, entry] of Object.entries<{ version?: string; engines?: { node?: string } | string[] }>(lock.packages)) {
      const node = entry.engines && !Array.isArray(entry.engines) ? entry.engines.node : undefined;
      if (node && !satisfies(node, NODE_18)) refused.push(`${path || "(root)"}@${entry.version}: node ${node}`);
    }
    expect(refused).toEqual([]);
  });

  it("are pinned exactly in package.json", () => {
    const pkg = JSON.parse(readFileSync(new URL("../package.json", import.meta.url), "utf8"));
    for (const [name, range] of Object.entries<string>({ ...pkg.dependencies, ...pkg.devDependencies }))
      expect(range, name).toMatch(/^\d+\.\d+\.\d+$/);
    expect(pkg.devDependencies.vite).toMatch(/^6\./);
    expect(pkg.devDependencies.vitest).toMatch(/^3\./);
    expect(pkg.devDependencies.typescript).toMatch(/^5\./);
    expect(pkg.dependencies.preact).toMatch(/^10\./);
  });
});
