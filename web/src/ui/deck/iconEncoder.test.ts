import { describe, expect, it } from "vitest";
import type { IconStyle } from "../../logic/deck";
import { IconEncoder, type IconAnswer, type IconRequest, type IconWorker } from "./iconEncoder";

// A worker played here: it keeps the requests and answers when told.
class FakeWorker implements IconWorker {
  onmessage: ((e: MessageEvent<IconAnswer>) => void) | null = null;
  onerror: ((e: ErrorEvent) => void) | null = null;
  requests: IconRequest[] = [];
  terminated = false;
  postMessage(r: IconRequest) {
    this.requests.push(r);
  }
  terminate() {
    this.terminated = true;
  }
  answer(a: IconAnswer) {
    this.onmessage?.({ data: a } as MessageEvent<IconAnswer>);
  }
  fail() {
    this.onerror?.({ preventDefault() {} } as ErrorEvent);
  }
}

const style = (iconId: string): IconStyle => ({ iconId, color: "#8a1a1d", end: null });
const local = (made: string[]) => async (s: IconStyle) => (made.push(s.iconId), `local ${s.iconId}`);

describe("the icon encoder", () => {
  it("has the worker make the icons, started once, and answers each request with its own PNG", async () => {
    const workers: FakeWorker[] = [];
    const made: string[] = [];
    const encoder = new IconEncoder(() => (workers.push(new FakeWorker()), workers[workers.length - 1]), local(made));
    const pen = encoder.encode(style("pen"));
    const mic = encoder.encode(style("mic"));
    expect(workers).toHaveLength(1);
    const [w] = workers;
    expect(w.requests.map((r) => r.style.iconId)).toEqual(["pen", "mic"]);
    // Answers may come in any order; an unknown id is ignored.
    w.answer({ id: w.requests[1].id, png: "png of mic" });
    w.answer({ id: 999, png: "stray" });
    w.answer({ id: w.requests[0].id, png: "png of pen" });
    expect([await pen, await mic]).toEqual(["png of pen", "png of mic"]);
    expect(made).toEqual([]);
  });

  it.each([
    ["answers that it cannot draw", (w: FakeWorker) => w.answer({ id: w.requests[0].id, error: "no 2D canvas for the icon" })],
    ["cannot be loaded", (w: FakeWorker) => w.fail()],
  ])("makes every owed and later icon on the page when the worker %s, and stops it", async (_, breakIt) => {
    const workers: FakeWorker[] = [];
    const made: string[] = [];
    const encoder = new IconEncoder(() => (workers.push(new FakeWorker()), workers[workers.length - 1]), local(made));
    const pen = encoder.encode(style("pen"));
    const mic = encoder.encode(style("mic"));
    breakIt(workers[0]);
    expect(await pen).toBe("local pen");
    expect(await mic).toBe("local mic");
    expect(await encoder.encode(style("web"))).toBe("local web");
    expect(made).toEqual(["pen", "mic", "web"]);
    expect(workers).toHaveLength(1);
    expect(workers[0].terminated).toBe(true);
    // A late answer of the stopped worker changes nothing.
    workers[0].answer({ id: workers[0].requests[0].id, png: "late" });
    expect(workers[0].requests).toHaveLength(2);
  });

  it("makes icons on the page where there is no worker", async () => {
    const made: string[] = [];
    let tries = 0;
    const encoder = new IconEncoder(() => (tries++, null), local(made));
    expect(await encoder.encode(style("pen"))).toBe("local pen");
    expect(await encoder.encode(style("mic"))).toBe("local mic");
    expect(tries).toBe(1);
  });
});
