// The OBS Studio dialog: status, the connection form and the guide. The stored password never
// comes to the page: with one saved, a blank field keeps it.
import { useEffect, useRef, useState } from "preact/hooks";
import { commands } from "../../commands";
import { errorText } from "../../bridge";
import { obsPort, obsSaveArgs } from "../../logic/obs";
import { Dialog } from "../common/Dialog";
import { useShell } from "../common/hooks";

type GuidePlatform = "macos" | "windows" | "linux";
const GUIDE: Record<GuidePlatform, string[]> = {
  macos: [
    "Launch OBS Studio 28 or newer.",
    "Open Tools → WebSocket Server Settings.",
    "Enable the WebSocket server on port 4455.",
    "Click Apply.",
  ],
  windows: [
    "Launch OBS Studio 28 or newer from the Start menu.",
    "Open Tools → WebSocket Server Settings.",
    "Enable the WebSocket server on port 4455.",
    "Click Apply.",
  ],
  linux: [
    "Launch OBS Studio 28 or newer.",
    "Open Tools → WebSocket Server Settings.",
    "Enable the WebSocket server on port 4455.",
    "Click Apply.",
  ],
};

export function ObsDialog() {
  const shell = useShell();
  const s = shell.state;
  const obs = s.appState?.obs;
  const [platform, setPlatform] = useState<GuidePlatform>(s.platform);
  const [host, setHost] = useState("127.0.0.1");
  const [port, setPort] = useState("4455");
  const [password, setPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [hasPassword, setHasPassword] = useState(false);
  const [removePassword, setRemovePassword] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ text: string; error: boolean } | null>(null);
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    commands
      .getObsConfig()
      .then((c) => {
        if (!open.current) return;
        if (typeof c.host === "string" && c.host) setHost(c.host);
        if (typeof c.port === "number") setPort(String(c.port));
        setHasPassword(c.hasPassword === true);
      })
      .catch(() => undefined);
    return () => {
      open.current = false;
    };
  }, []);
  const close = () => shell.set({ obsOpen: false });
  const save = async () => {
    setBusy(true);
    setMessage(null);
    const typed = password.length > 0;
    try {
      await commands.saveObsConfig(obsSaveArgs({ host, port, password, removeSaved: removePassword }));
      if (!open.current) return;
      setPassword("");
      if (typed) setHasPassword(true);
      if (removePassword && !typed) setHasPassword(false);
      setRemovePassword(false);
      setMessage({ text: "Saved! Connecting...", error: false });
      window.setTimeout(() => open.current && setMessage(null), 3000);
    } catch (e) {
      if (open.current) setMessage({ text: errorText(e) || "Failed to save configuration", error: true });
    } finally {
      if (open.current) setBusy(false);
    }
  };
  const tag = obs?.isRecording ? "RECORDING" : obs?.isStreaming ? "STREAMING" : obs?.isConnected ? "READY" : "OFFLINE";
  const shownPort = obsPort(port);
  return (
    <Dialog title="OBS Studio Integration Guide" className="obs" onClose={close}>
      <button type="button" class="icon close" aria-label="Close" onClick={close}>
        ×
      </button>
      <div class="picker" role="group" aria-label="Platform">
        {(["macos", "windows", "linux"] as const).map((p) => (
          <button type="button" key={p} aria-pressed={platform === p} onClick={() => setPlatform(p)}>
            {p === "macos" ? "Mac" : p === "windows" ? "Win" : "Linux"}
          </button>
        ))}
      </div>
      <div class="status-card">
        <strong>{obs?.isConnected ? "OBS Studio Connected" : "OBS Studio Disconnected"}</strong> <span class="tag">{tag}</span>
        <p class="muted">
          {obs?.isConnected
            ? `Connected via local WebSocket on ${host}:${shownPort}.` +
              (obs.currentScene ? ` Active scene: "${obs.currentScene}".` : " Ready to receive deck actions.")
            : `Orbalune automatically connects to OBS Studio when WebSocket server is enabled on port ${shownPort || 4455}.`}
        </p>
      </div>
      <form
        class="obs-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <label>
          Host
          <input value={host} onInput={(e) => setHost((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          Port
          <input inputMode="numeric" value={port} onInput={(e) => setPort((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          Password
          <input
            type={showPassword ? "text" : "password"}
            autoComplete="off"
            value={password}
            placeholder={hasPassword && !removePassword ? "Saved password (leave blank to keep)" : "Leave blank if authentication disabled"}
            onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
          />
        </label>
        <button type="button" onClick={() => setShowPassword(!showPassword)}>
          {showPassword ? "Hide" : "Show"}
        </button>
        {hasPassword && !removePassword && (
          <button type="button" onClick={() => setRemovePassword(true)}>
            Remove saved password
          </button>
        )}
        <button type="submit" class="primary" disabled={busy}>
          {busy ? "Connecting..." : "Save & Connect"}
        </button>
        {message && (
          <p class={message.error ? "error" : "notice"} role="status">
            {message.text}
          </p>
        )}
      </form>
      <ol class="guide">
        {GUIDE[platform].map((step) => (
          <li key={step}>{step}</li>
        ))}
      </ol>
      <p class="muted">Supported deck actions: Switch Scene, Toggle Source, Recording &amp; Streaming, Audio Mute Toggle.</p>
      <div class="buttons">
        <button type="button" onClick={() => shell.set({ obsOpen: false, tab: "deck" })}>
          Configure in Deck Editor
        </button>
        <button type="button" onClick={close}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
