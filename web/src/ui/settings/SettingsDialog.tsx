// The Settings dialog and the clipboard-sharing consent.
import { useState } from "preact/hooks";
import { commands } from "../../commands";
import { Dialog, Switch } from "../common/Dialog";
import { useShell } from "../common/hooks";

function ClipboardConsent(props: { onCancel: () => void; onEnable: () => void }) {
  return (
    <Dialog title="Enable Clipboard Sharing?" eyebrow="SECURITY & PRIVACY" onClose={props.onCancel} initialFocus="button.cancel">
      <p>When enabled, copied text is shared between this computer and your paired mobile devices.</p>
      <div class="notice">
        <strong>Sensitive content notice</strong>
        <p>
          Copied passwords, authentication codes, or confidential text will be shared with paired devices over USB or your local network. Use only
          devices and networks you trust.
        </p>
      </div>
      <div class="buttons">
        <button type="button" class="cancel" onClick={props.onCancel}>
          Cancel
        </button>
        <button type="button" class="primary" onClick={props.onEnable}>
          Enable Sharing
        </button>
      </div>
    </Dialog>
  );
}

export function SettingsDialog() {
  const shell = useShell();
  const s = shell.state;
  const [autostartBusy, setAutostartBusy] = useState(false);
  const [autostartError, setAutostartError] = useState<string | null>(null);
  const [clipboardBusy, setClipboardBusy] = useState(false);
  const [consent, setConsent] = useState(false);
  const close = () => shell.set({ settingsOpen: false });
  const a = s.autostart;

  const toggleAutostart = async () => {
    if (!a) return;
    setAutostartBusy(true);
    setAutostartError(null);
    try {
      shell.set({ autostart: await commands.setAutostartEnabled(!a.enabled) });
    } catch {
      setAutostartError("Could not update");
    } finally {
      setAutostartBusy(false);
    }
  };
  const saveClipboard = async (enabled: boolean) => {
    setConsent(false);
    setClipboardBusy(true);
    try {
      shell.set({ clipboard: await commands.setClipboardSharingEnabled(enabled), clipboardError: null });
    } catch {
      shell.set({ clipboardError: "Could not save clipboard setting" });
      try {
        shell.set({ clipboard: await commands.clipboardSharingEnabled() });
      } catch {
        /* the sentence above stays */
      }
    } finally {
      setClipboardBusy(false);
    }
  };
  const obs = s.appState?.obs;
  const lan = s.endpoint?.lanAddresses?.[0];
  return (
    <>
      <Dialog title="Settings & Preferences" className="settings" onClose={consent ? undefined : close}>
        <button type="button" class="icon close" aria-label="Close" onClick={close}>
          ×
        </button>
        <p class="subtitle">Configure Orbalune companion services and local integrations</p>
        <div class="setting">
          <div>
            <strong>Open at Login</strong>
            {a?.requiresInstallation && <p class="muted">Move app to Applications first</p>}
            {autostartError && <p class="error">{autostartError}</p>}
            {s.autostartReadFailed && !a && <p class="error">Unavailable</p>}
          </div>
          <Switch
            label="Open at Login"
            checked={a?.enabled === true}
            disabled={!a || !a.supported || autostartBusy || a.requiresInstallation}
            onChange={() => void toggleAutostart()}
          />
        </div>
        <div class="setting">
          <div>
            <strong>Clipboard Sharing</strong>
            {s.clipboardError && <p class="error">{s.clipboardError}</p>}
          </div>
          <Switch
            label="Clipboard Sharing"
            checked={s.clipboard === true}
            disabled={s.clipboard === null || clipboardBusy}
            onChange={(on) => (on ? setConsent(true) : void saveClipboard(false))}
          />
        </div>
        <div class="setting">
          <div>
            <strong>Anonymous Usage Analytics</strong>
          </div>
          <Switch
            label="Anonymous Usage Analytics"
            checked={shell.analytics.enabled}
            onChange={(on) => {
              shell.analytics.setEnabled(on);
              shell.set({ analyticsChoice: on });
            }}
          />
        </div>
        <div class="setting">
          <div>
            <strong>System Permissions &amp; Drivers</strong>
          </div>
          <button type="button" onClick={() => shell.openSetupByHand()}>
            Check Status
          </button>
        </div>
        <div class="setting">
          <div>
            <strong>OBS Studio Integration</strong>
            <p class="muted">
              {obs?.isConnected
                ? `Connected to local OBS WebSocket (Port 4455)${obs.currentScene ? ` · Scene: "${obs.currentScene}"` : ""}`
                : "Control recording, streaming, scenes, and audio sources from your deck"}
            </p>
          </div>
          <button type="button" onClick={() => shell.set({ settingsOpen: false, obsOpen: true })}>
            {obs?.isConnected ? "Configure / Guide" : "Setup / Guide"}
          </button>
        </div>
        <div class="setting">
          <div>
            <strong>Network Identity</strong>
            <p class="muted">Visible as {s.endpoint?.desktopName || "This computer"}</p>
            {lan && <p class="muted">Manual pairing IP: {lan}</p>}
          </div>
        </div>
        <div class="buttons">
          <button type="button" class="primary" onClick={close}>
            Done
          </button>
        </div>
      </Dialog>
      {consent && <ClipboardConsent onCancel={() => setConsent(false)} onEnable={() => void saveClipboard(true)} />}
    </>
  );
}
