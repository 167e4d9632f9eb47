// The set-up screen: the six checks, their actions, the analytics consent and Continue.
import type { PreflightCheck } from "../../commands";
import { checkTag, footerSentence, isReady, mainButtonText, stateMark } from "../../logic/setup";
import { Dialog } from "../common/Dialog";
import { useShell } from "../common/hooks";

// Glyphs every system font has.
const ICONS: Record<string, string> = {
  installation: "⬇",
  input: "⌨",
  usb: "⚡",
  network: "≋",
  screenCapture: "▭",
  connections: "⇄",
};

function RowActions({ check }: { check: PreflightCheck }) {
  const shell = useShell();
  const s = shell.state;
  const busy = s.setupAction !== null;
  const retry = (
    <button type="button" disabled={busy} onClick={() => void shell.retryChecks()}>
      Retry checks
    </button>
  );
  if (check.id === "input" && check.state === "needsAction")
    return (
      <div class="row-actions">
        <button type="button" disabled={busy} onClick={() => void shell.requestInputAccess()}>
          {s.setupAction === "input" ? "Checking..." : "Request Input Access"}
        </button>
        <button type="button" disabled={busy} onClick={() => void shell.openAccessibilitySettings()}>
          Open Settings
        </button>
      </div>
    );
  if (check.id === "screenCapture" && check.state === "needsAction")
    return (
      <div class="row-actions">
        <button type="button" disabled={busy} onClick={() => shell.set({ screenCaptureConfirm: true })}>
          {s.screenCapturePending ? "Request Again" : "Set Up Screen Recording"}
        </button>
        <button type="button" disabled={busy} onClick={() => void shell.openScreenCaptureSettings()}>
          Open Settings
        </button>
        {s.screenCapturePending && (
          <button type="button" disabled={busy} onClick={() => void shell.restartApp()}>
            Restart Orbalune
          </button>
        )}
      </div>
    );
  if (check.id === "usb" && check.state !== "ready")
    return (
      <div class="row-actions">
        <button type="button" onClick={() => shell.set({ usbHelpOpen: true })}>
          USB Setup Guide
        </button>
        {retry}
      </div>
    );
  if (check.id === "network" && check.state !== "ready") return <div class="row-actions">{retry}</div>;
  if (check.state === "unavailable" && check.id !== "network" && check.id !== "usb") return <div class="row-actions">{retry}</div>;
  return null;
}

export function SetupScreen() {
  const shell = useShell();
  const s = shell.state;
  const status = s.status;
  const title = status?.developmentMode ? "Prepare Orbalune Development" : "Prepare Orbalune";
  const canContinue = !s.setupBusy && isReady(status, "installation");
  return (
    <Dialog title={title} eyebrow="DESKTOP PREFLIGHT" className="setup" onClose={s.manualSetup ? () => shell.closeSetup() : undefined}>
      {s.manualSetup && (
        <button type="button" class="icon close" aria-label="Close" onClick={() => shell.closeSetup()}>
          ×
        </button>
      )}
      <p class="subtitle">
        Orbalune checks permissions, network access, USB support, and required setup. Experimental features are configured separately.
      </p>
      {!status ? (
        <p class="muted">Checking this computer...</p>
      ) : (
        <ul class="checks" aria-label="Setup checks">
          {status.checks.map((check) => (
            <li class={`check state-${check.state}`} key={check.id} data-check={check.id}>
              <span class="check-icon" aria-hidden="true">
                {ICONS[check.id] ?? "•"}
              </span>
              <div class="check-body">
                <div class="check-head">
                  <strong class="check-label">{check.label}</strong>
                  <span class="tag">{checkTag(check)}</span>
                  <span class="mark">{stateMark(check.state)}</span>
                </div>
                <p class="detail">{check.detail}</p>
                <RowActions check={check} />
              </div>
            </li>
          ))}
        </ul>
      )}
      <label class="consent">
        <input
          type="checkbox"
          checked={s.analyticsChoice}
          onChange={(e) => shell.set({ analyticsChoice: (e.target as HTMLInputElement).checked })}
        />
        <span>
          <strong>Enable Google Analytics</strong> <span class="tag">Recommended</span>
          <br />
          <span class="muted">
            Share anonymous app usage metrics to help improve Orbalune. Analytics does not include keystrokes, passwords, button labels, or personal
            data.
          </span>
        </span>
      </label>
      {s.setupError && (
        <div class="error" role="alert">
          <span>{s.setupError}</span>{" "}
          <button type="button" onClick={() => void shell.retryChecks()}>
            Retry checks
          </button>
        </div>
      )}
      <footer class="dialog-footer">
        <p>{footerSentence(status)}</p>
        <div class="buttons">
          {s.manualSetup && (
            <button type="button" onClick={() => shell.closeSetup()}>
              Close
            </button>
          )}
          <button type="button" class="primary" disabled={!canContinue} onClick={() => void shell.continueSetup()}>
            {mainButtonText({ busy: s.setupBusy, manual: s.manualSetup, status })}
          </button>
        </div>
      </footer>
    </Dialog>
  );
}

// The confirmation before macOS is asked for Screen Recording.
export function ScreenCaptureConfirm() {
  const shell = useShell();
  const pending = shell.state.screenCapturePending;
  return (
    <Dialog title="Allow Screen Recording" onClose={() => shell.set({ screenCaptureConfirm: false })}>
      <p>macOS asks once whether Orbalune may record the screen. Second Screen needs it to stream a Mac display.</p>
      <div class="buttons">
        <button type="button" onClick={() => shell.set({ screenCaptureConfirm: false })}>
          Cancel
        </button>
        <button type="button" class="primary" onClick={() => void shell.requestScreenCapture()}>
          {pending ? "Restart and Show Apple Prompt" : "Show Apple Prompt"}
        </button>
      </div>
    </Dialog>
  );
}
