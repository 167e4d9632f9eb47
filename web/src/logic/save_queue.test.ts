import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AUTOSAVE_MS, Debounce, SaveQueue } from "./save_queue";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const timers = { setTimeout: (f: () => void, ms: number) => setTimeout(f, ms), clearTimeout: (h: unknown) => clearTimeout(h as number) };

describe("the save queue", () => {
  it("runs one save at a time; five edits during a save give exactly one more save, with the last edit", async () => {
    const saved: number[] = [];
    const q = new SaveQueue<number>((v) => new Promise((r) => setTimeout(() => (saved.push(v), r(undefined)), 100)));
    q.push(1);
    for (let v = 2; v <= 6; v++) q.push(v);
    await vi.advanceTimersByTimeAsync(100);
    expect(saved).toEqual([1]);
    await vi.advanceTimersByTimeAsync(100);
    expect(saved).toEqual([1, 6]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(saved).toEqual([1, 6]);
    expect(q.busy).toBe(false);
  });

  it("reports a failed save and goes on with the next one", async () => {
    const errors: unknown[] = [];
    const seen: number[] = [];
    const q = new SaveQueue<number>(
      async (v) => {
        seen.push(v);
        if (v === 1) throw new Error("disk full");
      },
      (e) => errors.push((e as Error).message),
    );
    q.push(1);
    await q.idle();
    q.push(2);
    await q.idle();
    expect(seen).toEqual([1, 2]);
    expect(errors).toEqual(["disk full"]);
  });
});

describe("the autosave wait", () => {
  it("applies 350 ms after the last edit, each edit restarting the wait", () => {
    const d = new Debounce(timers);
    const applied: string[] = [];
    d.schedule(() => applied.push("a"));
    vi.advanceTimersByTime(AUTOSAVE_MS - 1);
    d.schedule(() => applied.push("ab"));
    vi.advanceTimersByTime(AUTOSAVE_MS - 1);
    expect(applied).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(applied).toEqual(["ab"]);
  });

  it("flushes at once when the inspector closes, and only once", () => {
    const d = new Debounce(timers);
    const applied: string[] = [];
    d.schedule(() => applied.push("x"));
    d.flush();
    expect(applied).toEqual(["x"]);
    vi.advanceTimersByTime(1000);
    d.flush();
    expect(applied).toEqual(["x"]);
  });
});
