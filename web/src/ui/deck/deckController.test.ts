import { afterEach, describe, expect, it } from "vitest";
import type { AppState } from "../../logic/state";
import { profileFromTemplate } from "../../logic/deck_templates";
import { DeckController } from "./deckController";

// The bridge as the browser tests see it, answering from here; saves wait until released.
const bridge = globalThis as { __orbaluneTestInvoke?: (cmd: string, args: Record<string, unknown>) => Promise<unknown> };
afterEach(() => delete bridge.__orbaluneTestInvoke);

function host(initial: AppState) {
  const h = {
    state: { appState: initial as AppState | null, deckSaveError: null as string | null },
    set(patch: { appState?: AppState | null; deckSaveError?: string | null }) {
      h.state = { ...h.state, ...patch };
    },
  };
  return h;
}

describe("the deck controller", () => {
  it("keeps the newest edit on screen while saves run, and shows the server's copy afterwards", async () => {
    const saved: string[] = [];
    let release: () => void = () => undefined;
    bridge.__orbaluneTestInvoke = async (cmd, args) => {
      if (cmd !== "save_deck_config") return { error: "unexpected" };
      await new Promise<void>((r) => (release = r));
      saved.push((args.profiles as { name: string }[])[0].name);
      return { ok: null };
    };
    const p = profileFromTemplate(null);
    const h = host({ profiles: [p], activeProfileId: p.id });
    const deck = new DeckController(h);
    deck.apply({ profiles: [{ ...p, name: "A" }], activeProfileId: p.id });
    deck.apply({ profiles: [{ ...p, name: "B" }], activeProfileId: p.id });
    // The echo of save A arrives while B waits.
    const echo = deck.merge({ ...h.state.appState!, profiles: [{ ...p, name: "A" }] });
    expect((echo!.profiles as { name: string }[])[0].name).toBe("B");
    release();
    await new Promise((r) => setTimeout(r, 0));
    release();
    await deck.saves.idle();
    expect(saved).toEqual(["A", "B"]);
    const after = deck.merge({ ...h.state.appState!, profiles: [{ ...p, name: "from a phone" }] });
    expect((after!.profiles as { name: string }[])[0].name).toBe("from a phone");
  });

  it("shows the save failure under the deck and clears it after the next save", async () => {
    let fail = true;
    bridge.__orbaluneTestInvoke = async () => (fail ? { error: "deck page has too many buttons" } : { ok: null });
    const p = profileFromTemplate(null);
    const h = host({ profiles: [p], activeProfileId: p.id });
    const deck = new DeckController(h);
    const errors: unknown[] = [];
    const original = console.error;
    console.error = (...a: unknown[]) => errors.push(a[0]);
    try {
      deck.apply({ profiles: [{ ...p, name: "X" }], activeProfileId: p.id });
      await deck.saves.idle();
    } finally {
      console.error = original;
    }
    expect(h.state.deckSaveError).toBe("Deck changes could not be saved: deck page has too many buttons");
    expect(errors).toEqual(["Failed to save deck configuration"]);
    expect((h.state.appState!.profiles as { name: string }[])[0].name).toBe("X");
    fail = false;
    deck.apply({ profiles: [{ ...p, name: "Y" }], activeProfileId: p.id });
    await deck.saves.idle();
    expect(h.state.deckSaveError).toBeNull();
  });
});
