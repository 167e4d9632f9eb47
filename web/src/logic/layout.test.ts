import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import {
  adjacent,
  captureLine,
  connected,
  dropPosition,
  layoutError,
  linkHint,
  pinInput,
  securityCodeGroups,
  securityCodeInput,
  snapPosition,
  type Layout,
  type LinkForm,
  type Placement,
  withPosition,
} from "./layout";

const pc = (id: string, x: number, y: number, width = 1, height = 1, enabled = true): Placement => ({ id, name: id.toUpperCase(), x, y, width, height, enabled });
const local = { id: "local", x: 0, y: 0, width: 1, height: 1 };

describe("adjacency and connection", () => {
  it.each([
    ["a shared edge", pc("a", 1, 0), true],
    ["a gap of 0.03", pc("a", 1.03, 0.5), true],
    ["a gap of 0.04", pc("a", 1.04, 0), false],
    ["a corner contact", pc("a", 1, 1), false],
    ["a shared edge of 0.11", pc("a", 1, 0.89), false],
    ["a shared edge of 0.125", pc("a", 1, 0.875), true],
    ["below, sharing 0.5", pc("a", 0.5, 1), true],
  ])("%s", (_n, p, want) => {
    expect(adjacent(p, local)).toBe(want);
    expect(connected([p])).toBe(want);
  });

  it("reaches through a chain, and not past a gap", () => {
    expect(connected([pc("a", 1, 0), pc("b", 2, 0)])).toBe(true);
    expect(connected([pc("b", 2, 0)])).toBe(false);
  });
});

describe("the desktop's layout check", () => {
  it.each([
    [[pc("a", 0.96, 0)], "A overlaps another computer"],
    [[pc("a", 0.97, 0)], null],
    [[pc("a", 1, 0.9)], "Every linked computer must touch this computer or another linked computer"],
    [[pc("a", 32.001, 0)], "Computer positions or sizes are outside the layout bounds"],
    [[pc("a", 1, 0), pc("a", -1, 0)], "Linked computer IDs must be unique and nonempty"],
    [[{ ...pc("a", 1, 0), name: "   " }], "Linked computer names must be between 1 and 120 characters"],
    [[1, 2, 3, 4, 5, 6].map((i) => pc(`c${i}`, i, 0)), "A layout supports up to 5 linked computers"],
  ])("%j -> %s", (computers, error) => expect(layoutError({ computers })).toBe(error));

  // The cases the desktop's own layout tests run, kept beside them in the repository.
  const fixture = resolve(__dirname, "../../../tests/fixtures/layout_cases.json");
  const shared: { name: string; layout: { computers: Partial<Placement>[] }; error: string | null }[] = existsSync(fixture) ? JSON.parse(readFileSync(fixture, "utf8")).cases : [];
  it.runIf(shared.length > 0).each(shared.map((c) => [c.name, c] as const))("agrees with the desktop: %s", (_n, c) => {
    expect(layoutError({ computers: c.layout.computers.map((p) => ({ width: 1, height: 1, enabled: false, ...p }) as Placement) })).toBe(c.error);
  });
});

describe("snapping", () => {
  const layout: Layout = { computers: [pc("a", 1, 0), pc("b", -1, 0)] };

  it("moves a drop onto this computer to the nearest free edge", () => {
    expect(snapPosition(layout, "a", 0.2, 0.1)).toEqual({ x: 1, y: 0.1 });
    expect(snapPosition(layout, "a", 0.45, -0.6)).toEqual({ x: 0.45, y: -1 });
    expect(snapPosition(layout, "a", 0.3, 0.7)).toEqual({ x: 0.3, y: 1 });
  });

  it("keeps at least the shortest shared edge when it slides along one", () => {
    const at = snapPosition(layout, "a", 1, 0.95)!;
    expect(at.x).toBe(1);
    expect(1 - at.y).toBeGreaterThanOrEqual(0.12);
    expect(layoutError({ computers: [{ ...pc("a", at.x, at.y) }, pc("b", -1, 0)] })).toBeNull();
  });

  it("snaps a drop 40 units away back within 32 units", () => {
    const at = snapPosition(layout, "a", 40, 0)!;
    expect(at).toEqual({ x: 1, y: 0 });
    const far = snapPosition({ computers: [pc("a", 1, 0)] }, "a", 40, -40)!;
    expect(Math.abs(far.x) <= 32 && Math.abs(far.y) <= 32).toBe(true);
  });

  it("gives none where no valid spot exists, and for an unknown id", () => {
    // Another computer already cut off: no position of this one makes the layout valid.
    const broken: Layout = { computers: [pc("a", 1, 0), pc("b", 10, 10)] };
    expect(snapPosition(broken, "a", 1, 0)).toBeNull();
    // The middle of a chain stays where it keeps the far end connected.
    const chain: Layout = { computers: [pc("a", 1, 0), pc("b", 2, 0)] };
    const at = snapPosition(chain, "a", 5, 5)!;
    expect(at.x).toBe(1);
    expect(layoutError(withPosition(chain, "a", at))).toBeNull();
    expect(snapPosition(layout, "nobody", 0, 0)).toBeNull();
  });

  it("turns a drag in pixels into layout units, horizontal units drawn 1.6 times wider", () => {
    expect(dropPosition({ x: 1, y: 0 }, 160, 100, 100, 1)).toEqual({ x: 2, y: 1 });
    expect(dropPosition({ x: 1, y: 0 }, 320, 200, 100, 2)).toEqual({ x: 2, y: 1 });
  });
});

describe("the link form", () => {
  const form = (f: Partial<LinkForm> = {}): LinkForm => ({ manual: false, nearbyChosen: true, address: "192.168.1.25", securityCode: "AB12CD34EF56", codesMatch: true, pin: "123456", ...f });

  it("keeps hex digits of the security code, upper-cased, at most 12", () => {
    expect(securityCodeInput("ab-12 cd:34-ef56-7890")).toBe("AB12CD34EF56");
    expect(securityCodeGroups("AB12CD34EF56")).toBe("AB12 CD34 EF56");
    expect(pinInput("12a3-4567")).toBe("123456");
  });

  it.each([
    [form(), 5, "Unlink a computer before adding another."],
    [form({ nearbyChosen: false }), 0, "Select the nearby computer showing the pairing code."],
    [form({ address: " " }), 0, "Enter the other computer's local IP address."],
    [form({ securityCode: "AB12" }), 0, "Enter all 12 characters of the other computer's security code."],
    [form({ codesMatch: false }), 0, "Compare the security codes, then check “The codes match.”"],
    [form({ codesMatch: false, manual: true, nearbyChosen: false }), 0, null],
    [form({ pin: "12345" }), 0, "Enter all six digits of the pairing code."],
    [form(), 4, null],
  ])("%j with %d links -> %s", (f, links, hint) => expect(linkHint(f, links)).toBe(hint));

  it("reads the capture state", () => {
    expect(captureLine({ enabled: true, activeComputerId: "x" })).toBe("Controlling a linked computer");
    expect(captureLine({ enabled: true })).toBe("Cursor sharing on");
    expect(captureLine({ starting: true })).toBe("Waiting for desktop permission");
    expect(captureLine(null)).toBe("Cursor sharing off");
  });
});
