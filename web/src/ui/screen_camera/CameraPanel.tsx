// The Camera panel: a paired phone or tablet as this computer's webcam, with its form, the
// 18-second start limit, and the computer's set-up column (webcam, microphone and speaker).
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../bridge";
import { commands, type CameraAudioStatus } from "../../commands";
import {
  audioBadge,
  cameraFooter,
  channelState,
  formFromSettings,
  frameRates,
  lensOptions,
  resolutionOptions,
  settleForm,
  setupView,
  START_LIMIT_MS,
  START_TIMEOUT_TEXT,
  stateMark,
  type CameraDiagnosticsFull,
  type CameraForm,
} from "../../logic/camera";
import { isConnected } from "../../logic/devices";
import { useShell } from "../common/hooks";
import { WebcamSetup } from "./WebcamSetup";

const POLL_MS = 3000;
const AUDIO_POLL_MS = 1000;

// The camera diagnostics, read when the panel appears, every 3 seconds and on focus; only the
// latest request's answer counts. A camera push that carries diagnostics (in its "diagnostics"
// member) replaces them at once.
export function useCameraStatus() {
  const shell = useShell(({ state: s }) => [s.cameraEvent]);
  const [diag, setDiag] = useState<CameraDiagnosticsFull | null>(null);
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(0);
  const refresh = async () => {
    const n = ++latest.current;
    try {
      const d = (await commands.cameraStatus()) as CameraDiagnosticsFull;
      if (n !== latest.current) return;
      setDiag(d);
      setError(null);
    } catch (e) {
      if (n === latest.current) setError(errorText(e));
    }
  };
  const replace = (d: CameraDiagnosticsFull) => {
    latest.current++; // an answer still on its way is older
    setDiag(d);
  };
  useEffect(() => {
    void refresh();
    const timer = window.setInterval(() => void refresh(), POLL_MS);
    const onFocus = () => void refresh();
    window.addEventListener("focus", onFocus);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener("focus", onFocus);
      latest.current++;
    };
  }, []);
  const event = shell.state.cameraEvent;
  useEffect(() => {
    if (!event) return;
    const d = event.diagnostics;
    if (d && typeof d === "object" && !Array.isArray(d)) replace(d as CameraDiagnosticsFull);
    else if ("systemCamera" in event || "sourceActive" in event) replace(event as CameraDiagnosticsFull);
  }, [event]);
  return { diag, error, refresh, replace, event };
}

export function CameraPanel() {
  const shell = useShell(({ state: s }) => [s.appState?.devices, s.cameraEvent]);
  const { diag, error: statusError, refresh, replace, event } = useCameraStatus();
  const sources = shell.trusted.filter((d) => d.platform === "ios" || d.platform === "android");
  const [chosen, setChosen] = useState<string>("");
  const [form, setForm] = useState<CameraForm>(formFromSettings(undefined));
  const [connecting, setConnecting] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const connectTimer = useRef<number | undefined>(undefined);

  const active = diag?.sourceActive ?? (event?.active === true);
  const ready = setupView(diag?.systemCamera).ready;
  const device = sources.find((d) => d.id === chosen);
  const settings = chosen ? diag?.sourceSettings?.[chosen] : undefined;

  // The selection follows the camera's source; else one connected source is chosen by itself.
  useEffect(() => {
    const source = diag?.sourceDeviceId;
    if (source && sources.some((d) => d.id === source)) {
      if (source !== chosen) setChosen(source);
    } else if (!chosen) {
      const live = sources.filter(isConnected);
      if (live.length === 1) setChosen(live[0].id);
    }
  }, [diag?.sourceDeviceId, sources.map((d) => `${d.id}:${isConnected(d)}`).join(",")]);

  // The form follows the chosen device's stored settings.
  const settingsText = JSON.stringify(settings ?? null);
  useEffect(() => {
    const next = formFromSettings(settings);
    setForm(settleForm(next, resolutionOptions(settings?.modes, next.position, next.lensId)));
  }, [chosen, settingsText]);

  const lenses = lensOptions(settings?.modes);
  const lensKey = form.lensId ?? form.position;
  const resolutions = resolutionOptions(settings?.modes, form.position, form.lensId);
  const rates = frameRates(resolutions, form.resolution);
  const reportsPolicy = typeof settings?.stabilizationPolicy === "string";

  const endConnecting = () => {
    window.clearTimeout(connectTimer.current);
    setConnecting(false);
  };
  useEffect(() => () => window.clearTimeout(connectTimer.current), []);
  useEffect(() => {
    if (active && connecting) endConnecting();
  }, [active, connecting]);
  useEffect(() => {
    if (!event || !("error" in event) || !event.error) return;
    const e = event.error as { message?: string } | string;
    setError(typeof e === "object" && e?.message ? e.message : typeof event.message === "string" && event.message ? event.message : errorText(e));
    endConnecting();
  }, [event]);

  const send = async (on: boolean) => {
    if (!chosen) return;
    setBusy(true);
    setError(null);
    try {
      const d = await commands.configureCamera({
        deviceId: chosen,
        active: on,
        position: form.position,
        lensId: form.lensId,
        resolution: form.resolution,
        fps: form.fps,
        screenSaver: form.screenSaver,
        stabilizationPolicy: reportsPolicy ? form.stabilizationPolicy : null,
        torch: false,
        zoom: 1,
      });
      replace(d as CameraDiagnosticsFull);
    } catch (e) {
      setError(errorText(e));
      endConnecting();
    } finally {
      setBusy(false);
    }
  };
  const start = () => {
    setError(null);
    setConnecting(true);
    window.clearTimeout(connectTimer.current);
    connectTimer.current = window.setTimeout(() => {
      setConnecting(false);
      setError(START_TIMEOUT_TEXT);
    }, START_LIMIT_MS);
    void send(true);
  };
  const stop = () => {
    endConnecting();
    void send(false);
  };

  const changeLens = (key: string) => {
    const lens = lenses.find((l) => l.key === key);
    if (!lens) return;
    const next = { ...form, position: lens.position, lensId: lens.lensId };
    setForm(settleForm(next, resolutionOptions(settings?.modes, next.position, next.lensId)));
  };
  const changeResolution = (value: string) => setForm(settleForm({ ...form, resolution: value }, resolutions));

  const canStart = ready && !!device && isConnected(device) && !busy;
  return (
    <div class="camera-panel">
      <section class="panel" aria-label="Camera">
        <div class="panel-head">
          <div>
            <h2>Camera</h2>
            <p class="muted">Your phone. Your computer’s webcam.</p>
          </div>
          <span class={`mark ${active ? "live" : ""}`}>{stateMark(active, connecting, ready)}</span>
        </div>
        <label class="field">
          <span>Phone or tablet</span>
          <select value={chosen} disabled={active || connecting} onChange={(e) => setChosen((e.target as HTMLSelectElement).value)}>
            <option value="" disabled selected={!chosen}>
              {sources.length ? "Choose a device" : "No phones or tablets paired"}
            </option>
            {sources.map((d) => (
              <option key={d.id} value={d.id} disabled={!isConnected(d)}>
                {d.name} · {isConnected(d) ? "Connected" : "Offline"}
              </option>
            ))}
          </select>
        </label>
        <div class="form-grid">
          <label class="field">
            <span>Lens</span>
            <select value={lensKey} onChange={(e) => changeLens((e.target as HTMLSelectElement).value)}>
              {lenses.map((l) => (
                <option key={l.key} value={l.key}>
                  {l.label}
                </option>
              ))}
            </select>
          </label>
          <label class="field">
            <span>Resolution</span>
            <select value={resolutions.find((o) => o.value === form.resolution || `${o.width}x${o.height}` === form.resolution)?.value ?? ""} onChange={(e) => changeResolution((e.target as HTMLSelectElement).value)}>
              {resolutions.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
          <label class="field">
            <span>Frame rate</span>
            <select value={String(form.fps)} disabled={!settings} onChange={(e) => setForm({ ...form, fps: Number((e.target as HTMLSelectElement).value) })}>
              {rates.map((r) => (
                <option key={r} value={String(r)}>
                  {r} fps
                </option>
              ))}
            </select>
          </label>
          {reportsPolicy && (
            <label class="field">
              <span>Stabilization</span>
              <select value={form.stabilizationPolicy} onChange={(e) => setForm({ ...form, stabilizationPolicy: (e.target as HTMLSelectElement).value })}>
                <option value="responsive">Responsive · low delay</option>
                <option value="maximum">Maximum · buffered video</option>
              </select>
            </label>
          )}
          <label class="field inline">
            <input type="checkbox" checked={form.screenSaver} onChange={(e) => setForm({ ...form, screenSaver: (e.target as HTMLInputElement).checked })} />
            <span>Darken phone screen</span>
          </label>
        </div>
        <div class="row">
          {active ? (
            <>
              <button type="button" class="primary" disabled={busy} onClick={() => void send(true)}>
                Apply settings
              </button>
              <button type="button" class="danger" disabled={busy} onClick={stop}>
                Stop camera
              </button>
            </>
          ) : connecting ? (
            <button type="button" onClick={stop}>
              Cancel
            </button>
          ) : (
            <button type="button" class="primary" disabled={!canStart} onClick={start}>
              Start camera
            </button>
          )}
        </div>
        {(error || statusError) && (
          <p class="error" role="alert">
            {error || statusError}
          </p>
        )}
        <p class="muted footer-line">
          {cameraFooter({
            connecting,
            live: active,
            deviceName: device?.name ?? null,
            lastResolution: diag?.lastResolution,
            ready,
            hasSources: sources.length > 0,
            chosenConnected: !!device && isConnected(device),
          })}
        </p>
      </section>
      <section class="panel" aria-label="Computer setup">
        <h2>Computer setup</h2>
        <WebcamSetup diag={diag} onDiagnostics={replace} onCheck={refresh} />
        <AudioBlock live={active} deviceId={chosen || null} />
        <p class="muted">Audio stays off until you enable it. Stop Camera to end all streams.</p>
      </section>
    </div>
  );
}

function AudioBlock(props: { live: boolean; deviceId: string | null }) {
  const [status, setStatus] = useState<CameraAudioStatus | null>(null);
  const [installing, setInstalling] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(0);
  useEffect(() => {
    const read = async () => {
      const n = ++latest.current;
      try {
        const s = await commands.cameraAudioStatus();
        if (n === latest.current) setStatus(s);
      } catch {
        /* the next poll tries again */
      }
    };
    void read();
    const timer = window.setInterval(() => void read(), AUDIO_POLL_MS);
    return () => {
      window.clearInterval(timer);
      latest.current++;
    };
  }, []);
  const available = status?.available;
  const usable = props.live && !!props.deviceId && available === true && !busy && !installing;
  const toggle = async (mic: boolean, speaker: boolean) => {
    if (!props.deviceId) return;
    setBusy(true);
    setError(null);
    try {
      latest.current++;
      setStatus(await commands.configureCameraAudio(props.deviceId, mic, speaker));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const install = async () => {
    setInstalling(true);
    setError(null);
    try {
      await commands.installCameraAudio();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setInstalling(false);
    }
  };
  const channelOn = !!(status?.microphone || status?.speaker);
  return (
    <div class="audio-block" role="group" aria-label="Microphone & speaker">
      <div class="panel-head">
        <div>
          <strong>Microphone &amp; speaker</strong>
          <p class="muted">Use your phone for audio, too.</p>
        </div>
        <span class={`mark ${available ? "live" : ""}`}>{audioBadge(installing, available)}</span>
      </div>
      {[
        { label: "Microphone", sub: "Phone → computer", wanted: status?.microphone, ready: status?.microphoneReady, flip: () => toggle(!status?.microphone, !!status?.speaker) },
        { label: "Speaker", sub: "Computer → phone", wanted: status?.speaker, ready: status?.speakerReady, flip: () => toggle(!!status?.microphone, !status?.speaker) },
      ].map((c) => (
        <div class="row" key={c.label}>
          <button type="button" role="switch" aria-checked={!!c.wanted} aria-label={c.label} disabled={!usable} onClick={() => void c.flip()}>
            {c.label}
          </button>
          <span class="muted">{c.sub}</span>
          <span>{channelState(c.wanted, c.ready)}</span>
        </div>
      ))}
      {available === false && (
        <>
          <p class="muted">Enable Orbalune Audio once. macOS asks for administrator approval and briefly restarts computer audio.</p>
          <button type="button" disabled={installing || props.live} onClick={() => void install()}>
            {installing ? "Setting up audio…" : "Enable audio"}
          </button>
          {props.live && <p class="muted">Stop Camera mode to finish audio setup.</p>}
        </>
      )}
      <p class="muted">{props.live ? "Choose Orbalune Audio as your video app’s microphone." : "Start the camera to turn on microphone or speaker."}</p>
      <details>
        <summary>Audio help</summary>
        <p class="muted">Select Orbalune Audio as the input and output of your video app.</p>
        <p class="muted">Stopping Camera ends audio and restores the computer’s previous sound devices.</p>
        <button type="button" disabled={installing || props.live || channelOn} onClick={() => void install()}>
          {installing ? "Repairing audio…" : "Update or repair audio"}
        </button>
        <p class="muted">Stop Camera before repairing audio. Reopen your video app when setup finishes.</p>
      </details>
      {(error || status?.lastError) && (
        <p class="error" role="alert">
          {error || status?.lastError}
        </p>
      )}
    </div>
  );
}

