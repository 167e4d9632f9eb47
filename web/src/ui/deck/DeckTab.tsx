// The Deck tab: profiles and pages in the toolbar, the page's buttons in a grid, and the
// inspector of the selected button. Every change goes through the deck controller, which shows
// it at once and saves it.
import { memo } from "preact/compat";
import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import {
  activePage,
  activeProfile,
  buttonStyle,
  COLUMN_CHOICES,
  iconKind,
  makeId,
  mapButton,
  mapPage,
  mapProfile,
  moveItem,
  newButton,
  readDeck,
  type DeckButton,
  type DeckConfig,
  type Profile,
} from "../../logic/deck";
import { profileFromTemplate, TEMPLATES } from "../../logic/deck_templates";
import { Dialog } from "../common/Dialog";
import { useShell } from "../common/hooks";
import { Glyph } from "./glyphs";
import { Inspector } from "./Inspector";

function InlineRename(props: { label: string; value: string; onDone: (name: string) => void }) {
  const [v, setV] = useState(props.value);
  let done = false;
  const finish = (save: boolean) => {
    if (done) return;
    done = true;
    props.onDone(save ? v.trim() || "Untitled" : props.value);
  };
  return (
    <input
      aria-label={props.label}
      value={v}
      ref={(el) => el?.focus()}
      onInput={(e) => setV((e.target as HTMLInputElement).value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(true);
        else if (e.key === "Escape") finish(true);
      }}
      onBlur={() => finish(true)}
    />
  );
}

// A tile is drawn again only when its button, place or selection changes.
export const ButtonTile = memo(function ButtonTile(props: { button: DeckButton; index: number; selected: boolean; assetUrl: (id: string) => string | null; onSelect: (id: string) => void }) {
  const b = props.button;
  const kind = iconKind(b.iconAssetId);
  const style = buttonStyle(b);
  const background = style.end ? `linear-gradient(135deg, ${style.color}, ${style.end})` : style.color;
  const image = (kind === "photo" || kind === "app") && b.iconAssetId ? props.assetUrl(b.iconAssetId) : null;
  return (
    <button type="button" class={`tile ${props.selected ? "selected" : ""}`} data-button-id={b.id} aria-pressed={props.selected} onClick={() => props.onSelect(b.id)}>
      <span class="tile-icon" style={image ? undefined : { background }}>
        {image ? <img src={image} alt="" /> : <Glyph id={style.iconId} size={30} />}
      </span>
      <span class="tile-label">{b.label || "Untitled"}</span>
      <span class="tile-number">{props.index + 1}</span>
    </button>
  );
});

export function DeckTab() {
  const shell = useShell(({ state: s }) => [s.appState?.profiles, s.appState?.activeProfileId, s.deckSaveError, s.endpoint]);
  const deck = shell.deck;
  const config = readDeck(shell.state.appState?.profiles, shell.state.appState?.activeProfileId);
  const [selected, setSelected] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<"profile" | "page" | null>(null);
  const [newProfileOpen, setNewProfileOpen] = useState(false);
  const endpoint = shell.state.endpoint;
  const assetUrl = useMemo(() => (id: string) => shell.assetUrl(id), [shell, endpoint]);
  const select = useCallback((id: string) => setSelected((cur) => (cur === id ? null : id)), []);

  const profile = config ? activeProfile(config) : undefined;
  const page = activePage(profile);
  const selectedIndex = page?.buttons.findIndex((b) => b.id === selected) ?? -1;

  useEffect(() => {
    if (selected && selectedIndex < 0) setSelected(null);
  }, [selected, selectedIndex]);

  if (!config || !profile) {
    return (
      <section class="panel" aria-label="Deck">
        <h2>Deck</h2>
        <p class="muted">Waiting for the desktop service…</p>
      </section>
    );
  }

  // Every edit starts from the deck as it is now (an earlier edit may not have re-rendered yet).
  const current = () => deck.config ?? config;
  const editProfile = (f: (p: Profile) => Profile) => {
    const c = current();
    const p = activeProfile(c);
    if (p) deck.apply(mapProfile(c, p.id, f));
  };
  const editPage = (f: (g: NonNullable<typeof page>) => NonNullable<typeof page>) =>
    editProfile((p) => {
      const g = activePage(p);
      return g ? mapPage(p, g.id, f) : p;
    });

  const chooseProfile = (id: string) => {
    setSelected(null);
    deck.apply({ ...current(), activeProfileId: id });
  };
  const addProfile = (templateId: string | null) => {
    const p = profileFromTemplate(templateId);
    const c = current();
    setNewProfileOpen(false);
    setSelected(null);
    deck.apply({ profiles: [...c.profiles, p], activeProfileId: p.id });
    void deck.upgradeIcons([p.id]);
  };
  const deleteProfile = () => {
    const c = current();
    if (c.profiles.length <= 1) return;
    const rest = c.profiles.filter((p) => p.id !== profile.id);
    setSelected(null);
    deck.apply({ profiles: rest, activeProfileId: rest[0].id });
  };

  const addPage = () =>
    editProfile((p) => {
      const g = { id: makeId("custom-page"), name: `Page ${p.pages.length + 1}`, columns: 4, buttons: [newButton()] };
      setSelected(null);
      return { ...p, pages: [...p.pages, g], activePageId: g.id };
    });
  const deletePage = () =>
    editProfile((p) => {
      if (p.pages.length <= 1) return p;
      const i = p.pages.findIndex((g) => g.id === page?.id);
      const pages = p.pages.filter((g) => g.id !== page?.id);
      setSelected(null);
      return { ...p, pages, activePageId: pages[Math.min(i, pages.length - 1)].id };
    });
  const movePage = (by: number) =>
    editProfile((p) => {
      const i = p.pages.findIndex((g) => g.id === page?.id);
      return { ...p, pages: moveItem(p.pages, i, i + by) };
    });

  const addButton = () => {
    const b = newButton();
    editPage((g) => ({ ...g, buttons: [...g.buttons, b] }));
    setSelected(b.id);
  };

  const selectedButton = selectedIndex >= 0 ? page!.buttons[selectedIndex] : null;

  return (
    <div class="tab-deck">
      <section class="panel deck-toolbar" aria-label="Deck toolbar">
        <div class="toolbar-group">
          <span class="label">Profile</span>
          {renaming === "profile" ? (
            <InlineRename
              label="Profile name"
              value={profile.name}
              onDone={(name) => {
                setRenaming(null);
                if (name !== profile.name) editProfile((p) => ({ ...p, name }));
              }}
            />
          ) : (
            <select aria-label="Profile" value={profile.id} onChange={(e) => chooseProfile((e.target as HTMLSelectElement).value)}>
              {config.profiles.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
          )}
          <button type="button" onClick={() => setRenaming("profile")}>
            Rename
          </button>
          <button type="button" onClick={() => setNewProfileOpen(true)}>
            New
          </button>
          <button type="button" disabled={config.profiles.length <= 1} onClick={deleteProfile}>
            Delete
          </button>
        </div>
        <div class="toolbar-group">
          <span class="label">Pages</span>
          <div role="tablist" aria-label="Pages" class="page-tabs">
            {profile.pages.map((g) =>
              renaming === "page" && g.id === page?.id ? (
                <InlineRename
                  key={g.id}
                  label="Page name"
                  value={g.name}
                  onDone={(name) => {
                    setRenaming(null);
                    if (name !== g.name) editPage((x) => ({ ...x, name }));
                  }}
                />
              ) : (
                <button
                  type="button"
                  role="tab"
                  key={g.id}
                  aria-selected={g.id === page?.id}
                  class={g.id === page?.id ? "active" : ""}
                  onClick={() => {
                    setSelected(null);
                    editProfile((p) => ({ ...p, activePageId: g.id }));
                  }}
                  onDblClick={() => setRenaming("page")}
                >
                  {g.name}
                </button>
              ),
            )}
          </div>
          <button type="button" onClick={addPage}>
            Add page
          </button>
          <button type="button" onClick={() => setRenaming("page")}>
            Rename page
          </button>
          <button type="button" aria-label="Move page left" disabled={profile.pages[0]?.id === page?.id} onClick={() => movePage(-1)}>
            ◀
          </button>
          <button type="button" aria-label="Move page right" disabled={profile.pages[profile.pages.length - 1]?.id === page?.id} onClick={() => movePage(1)}>
            ▶
          </button>
          <button type="button" disabled={profile.pages.length <= 1} onClick={deletePage}>
            Delete page
          </button>
          <label class="field inline">
            <span>Grid</span>
            <select value={String(page?.columns ?? 4)} onChange={(e) => editPage((g) => ({ ...g, columns: Number((e.target as HTMLSelectElement).value) }))}>
              {COLUMN_CHOICES.map((n) => (
                <option key={n} value={String(n)}>
                  {n} columns
                </option>
              ))}
            </select>
          </label>
        </div>
      </section>

      <div class="deck-body">
        <section class="panel deck-canvas" aria-label="Buttons">
          <div class="tile-grid" style={{ gridTemplateColumns: `repeat(${page?.columns ?? 4}, minmax(0, 1fr))` }}>
            {page?.buttons.map((b, i) => (
              <ButtonTile key={b.id} button={b} index={i} selected={b.id === selected} assetUrl={assetUrl} onSelect={select} />
            ))}
          </div>
          <button type="button" class="primary" onClick={addButton}>
            Add button
          </button>
          {shell.state.deckSaveError && (
            <p class="error" role="alert">
              {shell.state.deckSaveError}
            </p>
          )}
        </section>
        {selectedButton && page ? (
          <Inspector
            key={selectedButton.id}
            button={selectedButton}
            profile={profile}
            profiles={config.profiles}
            index={selectedIndex}
            count={page.buttons.length}
            onApply={(b) => editPage((g) => mapButton(g, b.id, () => b))}
            onMove={(to) => editPage((g) => ({ ...g, buttons: moveItem(g.buttons, g.buttons.findIndex((x) => x.id === selectedButton.id), to) }))}
            onDelete={() => {
              setSelected(null);
              editPage((g) => ({ ...g, buttons: g.buttons.filter((x) => x.id !== selectedButton.id) }));
            }}
          />
        ) : (
          <section class="panel inspector" aria-label="Button inspector">
            <h2>Button inspector</h2>
            <p class="muted">Select a button to edit its icon, label, color, action, and position.</p>
          </section>
        )}
      </div>

      {newProfileOpen && (
        <Dialog title="New profile" onClose={() => setNewProfileOpen(false)}>
          <p class="muted">Start clean or use a shortcut layout.</p>
          <div class="template-list">
            <button type="button" class="template" onClick={() => addProfile(null)}>
              <strong>Blank profile</strong>
              <span class="muted">Build a layout from scratch</span>
            </button>
            {TEMPLATES.map((t) => (
              <button type="button" class="template" key={t.id} onClick={() => addProfile(t.id)}>
                <strong>{t.name}</strong>
                <span class="muted">{t.description}</span>
              </button>
            ))}
          </div>
          <div class="dialog-actions">
            <button type="button" onClick={() => setNewProfileOpen(false)}>
              Cancel
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}

export type { DeckConfig };
