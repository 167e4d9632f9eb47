// The Screen & Camera tab: the Camera and Second Screen panels, and the feature guide.
import { useRef, useState } from "preact/hooks";
import { errorText } from "../../bridge";
import { commands } from "../../commands";
import { displayFooter, displayMark, MAX_DISPLAYS, readSessions, sessionLines, sessionName, type DisplaySession } from "../../logic/camera";
import { isReady } from "../../logic/setup";
import { Dialog } from "../common/Dialog";
import { useShell } from "../common/hooks";
import { CameraPanel, useCameraStatus } from "./CameraPanel";
import { WebcamSetup } from "./WebcamSetup";

type Panel = "camera" | "second";
const PANELS: Panel[] = ["camera", "second"];

export function ScreenTab() {
  const shell = useShell(({ state: s }) => [s.secondScreenSessions, s.featureGuideOpen]);
  const [panel, setPanel] = useState<Panel>("camera");
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  const n = shell.state.secondScreenSessions.length;
  const onKeyDown = (e: KeyboardEvent) => {
    const i = PANELS.indexOf(panel);
    const to =
      e.key === "ArrowRight" || e.key === "ArrowDown" ? (i + 1) % PANELS.length
      : e.key === "ArrowLeft" || e.key === "ArrowUp" ? (i + PANELS.length - 1) % PANELS.length
      : e.key === "Home" ? 0
      : e.key === "End" ? PANELS.length - 1
      : -1;
    if (to < 0) return;
    e.preventDefault();
    setPanel(PANELS[to]);
    buttons.current[to]?.focus();
  };
  return (
    <div class="tab-screen">
      <div class="panel-head screen-head">
        <div>
          <h2>Screen &amp; Camera</h2>
          <p class="muted">Use a phone or tablet as a webcam or an extra display.</p>
        </div>
        <button type="button" onClick={() => shell.set({ featureGuideOpen: true })}>
          Setup &amp; help
        </button>
      </div>
      <div role="tablist" aria-label="Screen & Camera panels" class="segmented" onKeyDown={onKeyDown}>
        {PANELS.map((p, i) => (
          <button
            type="button"
            role="tab"
            key={p}
            ref={(el) => {
              buttons.current[i] = el;
            }}
            aria-selected={panel === p}
            tabIndex={panel === p ? 0 : -1}
            class={panel === p ? "active" : ""}
            onClick={() => setPanel(p)}
          >
            {p === "camera" ? "Camera" : "Second Screen"}
            {p === "second" && <span class="count">{n}</span>}
          </button>
        ))}
      </div>
      {panel === "camera" ? <CameraPanel /> : <SecondScreenPanel />}
      {shell.state.featureGuideOpen && <FeatureGuide />}
    </div>
  );
}

function SecondScreenPanel() {
  const shell = useShell(({ state: s }) => [s.secondScreenSessions]);
  const sessions = shell.state.secondScreenSessions as DisplaySession[];
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const act = async (id: string, work: () => Promise<unknown>) => {
    setRunning(id);
    setError(null);
    try {
      shell.set({ secondScreenSessions: readSessions(await work()) });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRunning(null);
    }
  };
  return (
    <section class="panel" aria-label="Second Screen">
      <div class="panel-head">
        <div>
          <h2>Second Screen</h2>
          <p class="muted">Extend your workspace or mirror a display to your device.</p>
        </div>
        <span class={`mark ${sessions.length ? "live" : ""}`}>{displayMark(sessions.length)}</span>
      </div>
      {sessions.length === 0 ? (
        <div class="empty">
          <strong>Connect a mobile device by USB</strong>
          <p class="muted">Start Second Screen from Orbalune on up to {MAX_DISPLAYS} devices.</p>
        </div>
      ) : (
        <ol class="sessions">
          {sessions.map((s, i) => {
            const [size, where] = sessionLines(s);
            const mode = s.state?.displayMode === "mirror" ? "mirror" : "extended";
            const busy = running === s.sessionId;
            return (
              <li key={s.sessionId} class="session">
                <span class="count">{i + 1}</span>
                <div>
                  <strong>{sessionName(s)}</strong>
                  <p class="muted">{size}</p>
                  <p class="muted">{where}</p>
                </div>
                <div class="segmented" role="group" aria-label={`Display mode of ${sessionName(s)}`}>
                  <button type="button" aria-pressed={mode === "extended"} class={mode === "extended" ? "active" : ""} disabled={busy || s.state?.canExtend === false} onClick={() => void act(s.sessionId, () => commands.configureSecondScreenMode(s.sessionId, "extended"))}>
                    Extended
                  </button>
                  <button type="button" aria-pressed={mode === "mirror"} class={mode === "mirror" ? "active" : ""} disabled={busy} onClick={() => void act(s.sessionId, () => commands.configureSecondScreenMode(s.sessionId, "mirror"))}>
                    Mirror
                  </button>
                </div>
                <button type="button" class="danger" disabled={busy} onClick={() => void act(s.sessionId, () => commands.stopSecondScreen(s.sessionId))}>
                  Stop
                </button>
              </li>
            );
          })}
        </ol>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <p class="muted footer-line">{displayFooter(sessions.length)}</p>
    </section>
  );
}

function FeatureGuide() {
  const shell = useShell(({ state: s }) => [s.status]);
  const { diag, refresh, replace } = useCameraStatus();
  const [feature, setFeature] = useState<"camera" | "second">("camera");
  const [busy, setBusy] = useState(false);
  const close = () => !busy && shell.set({ featureGuideOpen: false });
  const screenReady = isReady(shell.state.status, "screenCapture");
  return (
    <Dialog title="Set up Camera and Second Screen" onClose={busy ? undefined : close}>
      <p class="muted">Choose a feature to check its setup. You can reopen this guide with Setup &amp; help.</p>
      <div class="segmented" role="group" aria-label="Feature">
        <button type="button" aria-pressed={feature === "camera"} class={feature === "camera" ? "active" : ""} onClick={() => setFeature("camera")}>
          Camera
        </button>
        <button type="button" aria-pressed={feature === "second"} class={feature === "second" ? "active" : ""} onClick={() => setFeature("second")}>
          Second Screen
        </button>
      </div>
      {feature === "camera" ? (
        <div>
          <h3>Make your phone a webcam</h3>
          <p class="muted">Use the installation or approval button below if needed. Approve your computer’s prompt, then wait here for the result.</p>
          <WebcamSetup diag={diag} onDiagnostics={replace} onCheck={refresh} guideOpen onBusy={setBusy} />
        </div>
      ) : (
        <div>
          <h3>Use your phone as another screen</h3>
          {screenReady ? (
            <p class="muted">Screen Recording permission is ready. No extra display driver is needed.</p>
          ) : (
            <>
              <p class="muted">Allow Orbalune to record your screen so it can send the picture to your phone. No extra display driver is needed.</p>
              <button type="button" onClick={() => shell.set({ screenCaptureConfirm: true })}>
                Set up Screen Recording
              </button>
            </>
          )}
          <p class="muted">Open Second Screen on your paired phone. Approve any sharing prompt on this Mac.</p>
        </div>
      )}
      <p class="muted">Pair your phone before starting. Need cable or pairing help?</p>
      <button type="button" disabled={busy} onClick={() => shell.set({ featureGuideOpen: false, usbHelpOpen: true })}>
        Set up USB and pairing
      </button>
      <div class="dialog-actions">
        <button type="button" disabled={busy} onClick={close}>
          Finish later
        </button>
        <button type="button" class="primary" disabled={busy} onClick={close}>
          Back to Screen &amp; Camera
        </button>
      </div>
    </Dialog>
  );
}
