// The Computers tab: linked computers, their arrangement around this one, cursor sharing, and
// linking a new computer. Everything shown is re-read from the desktop every 2 seconds.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../bridge";
import { commands, type CaptureStatus, type ComputerLink, type DisplayTopologies, type NearbyComputer } from "../../commands";
import {
  captureLine,
  linkHint,
  MAX_LINKS,
  pinInput,
  securityCodeGroups,
  securityCodeInput,
  snapPosition,
  withPosition,
  type Layout,
  type LinkForm,
  type Placement,
} from "../../logic/layout";
import { Dialog } from "../common/Dialog";
import { useShell } from "../common/hooks";
import { Arrangement, displayLines } from "./Arrangement";

const POLL_MS = 2000;
const EMPTY_FORM: LinkForm = { manual: false, nearbyChosen: false, address: "", securityCode: "", codesMatch: false, pin: "" };

function readLayout(v: unknown): Layout | null {
  const list = (v as { computers?: unknown })?.computers;
  if (!Array.isArray(list)) return null;
  return {
    computers: list
      .filter((c): c is Placement => !!c && typeof c === "object" && typeof (c as Placement).id === "string")
      .map((c) => ({ ...c, width: c.width ?? 1, height: c.height ?? 1, enabled: c.enabled === true })),
  };
}

// A value shown from the desktop: an answer with the same JSON text leaves it untouched.
function useDesktopValue<T>(initial: T) {
  const [value, setValue] = useState<T>(initial);
  const text = useRef(JSON.stringify(initial));
  const take = (next: T) => {
    const t = JSON.stringify(next);
    if (t === text.current) return;
    text.current = t;
    setValue(next);
  };
  return [value, take] as const;
}

export function ComputersTab() {
  const shell = useShell(() => []);
  const [links, setLinks] = useDesktopValue<ComputerLink[]>([]);
  const [layout, setLayout] = useDesktopValue<Layout | null>(null);
  const [online, setOnline] = useDesktopValue<Record<string, boolean>>({});
  const [capture, setCapture] = useDesktopValue<CaptureStatus | null>(null);
  const [topologies, setTopologies] = useDesktopValue<DisplayTopologies | null>(null);
  const [nearby, setNearby] = useState<NearbyComputer[]>([]);
  const [searching, setSearching] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [captureError, setCaptureError] = useState<string | null>(null);
  const [form, setForm] = useState<LinkForm>(EMPTY_FORM);
  const [formError, setFormError] = useState<string | null>(null);
  const [view, setView] = useState({ zoom: 1, pan: { x: 0, y: 0 }, expanded: false });
  const [confirmUnlink, setConfirmUnlink] = useState<string | null>(null);
  const [resetOpen, setResetOpen] = useState(false);
  const saving = useRef(false);
  const dragging = useRef(false);
  const resetting = useRef(false);
  const alive = useRef(true);

  const readLayoutNow = async () => {
    try {
      const l = readLayout(await commands.computerLayout());
      if (alive.current && !saving.current && !dragging.current) setLayout(l);
    } catch {
      /* polls are silent */
    }
  };
  const readLinks = async () => {
    try {
      const l = await commands.computerLinks();
      if (alive.current && Array.isArray(l)) setLinks(l);
    } catch {
      /* polls are silent */
    }
  };
  const readCapture = async () => {
    try {
      const c = await commands.computerCaptureStatus();
      if (alive.current) setCapture(c);
    } catch {
      /* polls are silent */
    }
  };
  const search = async () => {
    setSearching(true);
    try {
      const found = await commands.discoverNearbyComputers();
      if (alive.current) setNearby(Array.isArray(found) ? found : []);
    } catch {
      if (alive.current) setNearby([]);
    } finally {
      if (alive.current) setSearching(false);
    }
  };

  useEffect(() => {
    alive.current = true;
    void Promise.all([readLinks(), readLayoutNow()]);
    void search();
    const poll = () => {
      commands.computerConnectionStatus().then((s) => alive.current && s && typeof s === "object" && setOnline(s)).catch(() => undefined);
      void readCapture();
      commands.computerDisplayTopologies().then((t) => alive.current && setTopologies(t)).catch(() => undefined);
      void readLayoutNow();
      void readLinks();
    };
    poll();
    const timer = window.setInterval(poll, POLL_MS);
    return () => {
      alive.current = false;
      window.clearInterval(timer);
    };
  }, []);

  // One layout save at a time, none during a reset; a failure shows its text and reloads.
  const saveLayout = async (next: Layout): Promise<boolean> => {
    if (saving.current || resetting.current) return false;
    saving.current = true;
    setBusy("layout");
    setError(null);
    try {
      const stored = readLayout(await commands.saveComputerLayout(next));
      saving.current = false;
      if (stored) setLayout(stored);
      return true;
    } catch (e) {
      saving.current = false;
      setError(errorText(e));
      await readLayoutNow();
      return false;
    } finally {
      saving.current = false;
      setBusy(null);
    }
  };

  const move = (id: string, wanted: { x: number; y: number }) => {
    if (!layout || busy) return;
    const at = snapPosition(layout, id, wanted.x, wanted.y);
    if (!at) {
      void readLayoutNow();
      return;
    }
    void saveLayout(withPosition(layout, id, at));
  };

  const placementOf = (id: string) => layout?.computers.find((c) => c.id === id);
  const flipSharing = async (link: ComputerLink) => {
    const p = placementOf(link.id);
    if (!p || !layout || busy) return;
    const pausing = p.enabled;
    setMessage(pausing ? "Pausing sharing…" : "Resuming sharing…");
    const ok = await saveLayout({ computers: layout.computers.map((c) => (c.id === p.id ? { ...c, enabled: !c.enabled } : c)) });
    if (ok) {
      const on = online[link.id] === true;
      setMessage(
        on
          ? pausing ? `Sharing paused with ${link.name}.` : `Sharing resumed with ${link.name}.`
          : pausing ? `Sharing will stay paused when ${link.name} reconnects. Saved on this computer.` : `Sharing will resume when ${link.name} reconnects. Saved on this computer.`,
      );
    } else {
      setMessage(null);
      setError((e) => `${pausing ? "Could not pause sharing" : "Could not resume sharing"}: ${e ?? ""}`);
    }
  };

  const unlink = async (id: string, localOnly: boolean) => {
    setConfirmUnlink(null);
    setBusy("unlink");
    setError(null);
    try {
      await commands.unlinkComputer(id, localOnly);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
      await Promise.all([readLinks(), readLayoutNow()]);
    }
  };

  const reset = async () => {
    resetting.current = true;
    setBusy("reset");
    setError(null);
    try {
      await commands.resetComputerPairings();
      setResetOpen(false);
      setLinks([]);
      setLayout(null);
      setOnline({});
      setForm(EMPTY_FORM);
      setView({ zoom: 1, pan: { x: 0, y: 0 }, expanded: false });
      setMessage("Computer pairing has been reset on this computer. Show a new pairing code or choose a nearby computer to link again.");
      void search();
    } catch (e) {
      setResetOpen(false);
      setError(errorText(e));
      void readCapture();
    } finally {
      resetting.current = false;
      setBusy(null);
    }
  };

  const toggleCapture = async () => {
    setBusy("capture");
    setCaptureError(null);
    try {
      setCapture(capture?.enabled || capture?.starting ? await commands.stopComputerCapture() : await commands.startComputerCapture());
    } catch (e) {
      setCaptureError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const linkComputer = async () => {
    setBusy("link");
    setFormError(null);
    try {
      await commands.pairComputer(form.address.trim(), form.pin, form.securityCode);
      setForm(EMPTY_FORM);
      await Promise.all([readLinks(), readLayoutNow()]);
    } catch (e) {
      setFormError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const onlineCount = links.filter((l) => online[l.id] === true).length;
  const hint = linkHint(form, links.length);
  const full = links.length >= MAX_LINKS;
  const fresh = nearby.filter((n) => !links.some((l) => l.id === n.id));
  const captureOn = !!(capture?.enabled || capture?.starting);

  return (
    <div class="tab-computers">
      <section class="panel" aria-label="Cursor sharing">
        <div class="panel-head">
          <div>
            <h2>{captureLine(capture)}</h2>
            <p class="muted">{onlineCount} online</p>
          </div>
          <button
            type="button"
            class={captureOn ? "" : "primary"}
            disabled={!!busy || (!captureOn && capture?.inputReady === false)}
            onClick={() => void toggleCapture()}
          >
            {capture?.starting ? "Cancel sharing request" : capture?.enabled ? "Stop sharing" : "Enable cursor sharing"}
          </button>
        </div>
        {capture?.inputReady === false && (
          <div class="notice-box">
            <strong>Keyboard and pointer access required</strong>
            <p class="muted">This Mac cannot receive computer control yet. Open the signed Orbalune app in Applications, or allow this build in Accessibility settings.</p>
            <button type="button" onClick={() => commands.openAccessibilitySettings().catch((e) => setCaptureError(errorText(e)))}>
              Open Input Settings
            </button>
          </div>
        )}
        {capture?.enabled && capture.activeComputerId && <p class="muted">To return the cursor to this Mac immediately, press Control–Option–Escape.</p>}
        {links.length === 0 && <p class="muted">Enable sharing, then link a computer using the pairing controls to move the cursor between screens.</p>}
        {(captureError || capture?.error) && (
          <p class="error" role="alert">
            {captureError || capture?.error}
          </p>
        )}
      </section>

      <section class="panel" aria-label="Arrangement">
        <h2>Arrangement</h2>
        {layout ? (
          <Arrangement
            layout={layout}
            topologies={topologies}
            expanded={view.expanded}
            disabled={!!busy}
            zoom={view.zoom}
            pan={view.pan}
            onView={(zoom, pan) => setView((v) => ({ ...v, zoom, pan }))}
            onExpanded={(expanded) => setView((v) => ({ ...v, expanded }))}
            onDragging={(on) => (dragging.current = on)}
            onMove={move}
          />
        ) : (
          <p class="muted">The arrangement is not available.</p>
        )}
        <h3>Displays detected</h3>
        <ul class="displays">
          {displayLines(layout, topologies).map((d, i) => (
            <li key={i}>
              <strong>{d.name}</strong> <span class="muted">{d.monitors}</span>
            </li>
          ))}
        </ul>
      </section>

      <section class="panel" aria-label="Linked computers">
        <div class="panel-head">
          <h2>Linked computers</h2>
          <span class="muted">
            {onlineCount} online · {links.length} linked
          </span>
        </div>
        {message && (
          <p class="notice" role="status">
            {message}
          </p>
        )}
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        {links.length === 0 ? (
          <p class="muted">Linked computers will appear here. Start with the pairing form below.</p>
        ) : (
          <>
            {onlineCount === 0 && <p class="muted">All linked computers are offline. Pause or resume sharing here; your choice is saved and sent when they reconnect.</p>}
            <ul class="links">
              {links.map((l) => {
                const p = placementOf(l.id);
                const sharing = !p ? "Arrangement unavailable" : p.enabled ? "Sharing ready" : "Sharing paused";
                return (
                  <li key={l.id} class="link" data-computer-id={l.id}>
                    <div>
                      <strong>{l.name}</strong>
                      <p class="muted">
                        {l.address} · {online[l.id] ? "Online" : "Offline"} · {sharing}
                      </p>
                    </div>
                    <button
                      type="button"
                      disabled={!!busy || !p}
                      title={p ? undefined : "This computer is missing from the saved arrangement"}
                      onClick={() => void flipSharing(l)}
                    >
                      {p && !p.enabled ? "Resume sharing" : "Pause sharing"}
                    </button>
                    {l.fingerprint ? (
                      confirmUnlink === l.id ? (
                        <span class="row">
                          <button type="button" class="danger" disabled={!!busy} onClick={() => void unlink(l.id, false)}>
                            Unlink both
                          </button>
                          <button type="button" disabled={!!busy} title="The other computer will still trust this one until you revoke it there" onClick={() => void unlink(l.id, true)}>
                            Forget here
                          </button>
                          <button type="button" onClick={() => setConfirmUnlink(null)}>
                            Cancel
                          </button>
                        </span>
                      ) : (
                        <button type="button" disabled={!!busy} onClick={() => setConfirmUnlink(l.id)}>
                          Unlink
                        </button>
                      )
                    ) : (
                      <span class="tag">Shared connection</span>
                    )}
                  </li>
                );
              })}
            </ul>
          </>
        )}
        <h3>Start pairing again</h3>
        <button type="button" disabled={!!busy} onClick={() => setResetOpen(true)}>
          Reset computer pairing…
        </button>
      </section>

      <section class="panel" aria-label="Link another computer">
        <div class="panel-head">
          <h2>Link another computer</h2>
          <span class="mark">{MAX_LINKS - links.length} available</span>
        </div>
        <p class="muted">Show a pairing code on the other computer, then choose it here.</p>
        <button
          type="button"
          class="link"
          onClick={() => {
            shell.set({ tab: "devices" });
            if (!shell.state.pairing) commands.startPairing().then((pairing) => shell.set({ pairing })).catch(() => undefined);
          }}
        >
          Let another computer link to this one
        </button>
        {!form.manual ? (
          <div class="nearby">
            <div class="panel-head">
              <h3>Nearby computers</h3>
              <button type="button" disabled={searching || full} onClick={() => void search()}>
                {searching ? "Searching…" : "Refresh"}
              </button>
            </div>
            {fresh.length === 0 ? (
              <p class="muted">{searching ? "Looking for computers on this network…" : "No new computers found. Open Orbalune on the other computer, then refresh."}</p>
            ) : (
              <ul class="nearby-list">
                {fresh.map((n) => (
                  <li key={n.id}>
                    <button
                      type="button"
                      disabled={full}
                      aria-pressed={form.nearbyChosen && form.address === n.address}
                      onClick={() =>
                        setForm({ ...form, nearbyChosen: true, address: n.address, securityCode: securityCodeInput((n.fingerprint ?? "").slice(0, 12)), codesMatch: false, pin: "" })
                      }
                    >
                      {n.name} <span class="muted">{n.address}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <button type="button" class="link" disabled={full} onClick={() => setForm({ ...EMPTY_FORM, manual: true })}>
              Enter IP address instead
            </button>
          </div>
        ) : (
          <div class="manual">
            <label class="field">
              <span>Local IP address</span>
              <input type="text" placeholder="192.168.1.25" disabled={full} value={form.address} onInput={(e) => setForm({ ...form, address: (e.target as HTMLInputElement).value })} />
            </label>
            <label class="field">
              <span>Security code</span>
              <input
                type="text"
                placeholder="AB12 CD34 EF56"
                disabled={full}
                value={securityCodeGroups(form.securityCode)}
                onInput={(e) => {
                  const el = e.target as HTMLInputElement;
                  const code = securityCodeInput(el.value);
                  setForm({ ...form, securityCode: code });
                  el.value = securityCodeGroups(code);
                }}
              />
            </label>
            <button type="button" class="link" onClick={() => setForm({ ...EMPTY_FORM })}>
              Choose a nearby computer
            </button>
          </div>
        )}
        {form.nearbyChosen && !form.manual && (
          <div class="compare">
            <p class="label">Compare with the security code on the other computer</p>
            <p class="code">{securityCodeGroups(form.securityCode)}</p>
            <label class="field inline">
              <input type="checkbox" disabled={full} checked={form.codesMatch} onChange={(e) => setForm({ ...form, codesMatch: (e.target as HTMLInputElement).checked })} />
              <span>The codes match</span>
            </label>
          </div>
        )}
        <label class="field">
          <span>Six-digit pairing code</span>
          <input
            type="text"
            inputMode="numeric"
            placeholder="000000"
            disabled={full}
            value={form.pin}
            onInput={(e) => {
              const el = e.target as HTMLInputElement;
              const pin = pinInput(el.value);
              setForm({ ...form, pin });
              el.value = pin;
            }}
          />
        </label>
        {hint && <p class="muted hint">{hint}</p>}
        <button type="button" class="primary" disabled={!!hint || !!busy} onClick={() => void linkComputer()}>
          {busy === "link" ? "Linking..." : "Link computer"}
        </button>
        {formError && (
          <p class="error" role="alert">
            {formError}
          </p>
        )}
      </section>

      {resetOpen && (
        <Dialog title="Reset computer pairing?" onClose={busy === "reset" ? undefined : () => setResetOpen(false)} role="alertdialog">
          <p>
            Sharing will stop and connected computers will disconnect. Pair each computer again to reconnect. If another computer still remembers this one, reset computer pairing there too.
          </p>
          <div class="dialog-actions">
            <button type="button" disabled={busy === "reset"} onClick={() => setResetOpen(false)}>
              Cancel
            </button>
            <button type="button" class="danger" disabled={busy === "reset"} onClick={() => void reset()}>
              {busy === "reset" ? "Resetting…" : "Clear all computer pairing"}
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}
