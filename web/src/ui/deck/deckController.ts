// The deck as the window keeps it: edits go into the shown application state at once and to the
// save queue; rendered icons come from one cache; when the profiles first arrive, every button
// without an application icon or photo gets a rendered icon, and the deck is saved once.
import { errorText } from "../../bridge";
import { commands } from "../../commands";
import { configForSave, readDeck, upgradeStyle, type DeckConfig } from "../../logic/deck";
import { SaveQueue } from "../../logic/save_queue";
import type { AppState } from "../../logic/state";
import { IconEncoder } from "./iconEncoder";
import { IconCache } from "./iconRenderer";

export interface DeckHost {
  readonly state: { appState: AppState | null };
  set(patch: { appState?: AppState | null; deckSaveError?: string | null }): void;
}

// Gives the page a chance to paint between pieces of longer work.
const slice = () =>
  new Promise<void>((resolve) => {
    const w = globalThis as { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => void };
    if (typeof w.requestIdleCallback === "function") w.requestIdleCallback(() => resolve(), { timeout: 50 });
    else setTimeout(resolve, 0);
  });

export class DeckController {
  readonly icons: IconCache;
  readonly saves: SaveQueue<DeckConfig>;
  private upgraded = false;
  private upgrading: Promise<void> | null = null;

  constructor(private readonly host: DeckHost) {
    const encoder = new IconEncoder();
    this.icons = new IconCache(
      (b64, id) => commands.storeCustomDeckIcon(b64, id),
      (style) => encoder.encode(style),
    );
    this.saves = new SaveQueue<DeckConfig>(
      (c) => commands.saveDeckConfig(c.profiles, c.activeProfileId),
      (e) => {
        console.error("Failed to save deck configuration", e);
        this.host.set({ deckSaveError: `Deck changes could not be saved: ${errorText(e)}` });
      },
      () => this.host.set({ deckSaveError: null }),
    );
  }

  get config(): DeckConfig | null {
    const a = this.host.state.appState;
    return a ? readDeck(a.profiles, a.activeProfileId) : null;
  }

  // Shows the edit at once and saves it (one save at a time, the newest edit next).
  apply(next: DeckConfig): void {
    const a = this.host.state.appState;
    if (!a) return;
    this.host.set({ appState: { ...a, profiles: next.profiles, activeProfileId: next.activeProfileId } });
    this.saves.push(configForSave(next));
  }

  // The application state to show after a snapshot or patch from the server. While saves are
  // pending, the deck shown stays the newest edit: the server's copy may be an older save's
  // echo, and showing it would let the next edit start from stale profiles.
  merge(next: AppState | null): AppState | null {
    const shown = this.host.state.appState;
    if (!next || !shown || !this.saves.busy) return next;
    return { ...next, profiles: shown.profiles, activeProfileId: shown.activeProfileId };
  }

  // Called whenever the application state changes; runs the upgrade once.
  profilesArrived(): void {
    if (this.upgraded || !this.config || this.config.profiles.length === 0) return;
    this.upgraded = true;
    // Not in the task that shows the profiles: that one draws the whole deck already.
    this.upgrading = slice().then(() => this.upgradeIcons());
  }

  whenUpgraded(): Promise<void> {
    return this.upgrading ?? Promise.resolve();
  }

  // Gives every button of the given profiles (all when none) its rendered icon; saves once when
  // anything changed. Rendering runs in slices so the page stays responsive.
  async upgradeIcons(profileIds?: string[]): Promise<void> {
    const start = this.config;
    if (!start) return;
    const wanted = new Map<string, string>(); // button id -> icon asset id
    for (const p of start.profiles) {
      if (profileIds && !profileIds.includes(p.id)) continue;
      for (const g of p.pages)
        for (const b of g.buttons) {
          const style = upgradeStyle(b);
          if (!style) continue;
          wanted.set(b.id, await this.icons.iconFor(style));
          await slice();
        }
    }
    // Applied to the deck as it is now, so edits made meanwhile stay.
    const now = this.config;
    if (!now) return;
    let changed = false;
    const profiles = now.profiles.map((p) => ({
      ...p,
      pages: p.pages.map((g) => ({
        ...g,
        buttons: g.buttons.map((b) => {
          const id = wanted.get(b.id);
          if (!id || id === b.iconAssetId || !upgradeStyle(b)) return b;
          changed = true;
          return { ...b, iconAssetId: id };
        }),
      })),
    }));
    if (changed) this.apply({ profiles, activeProfileId: now.activeProfileId });
  }
}
