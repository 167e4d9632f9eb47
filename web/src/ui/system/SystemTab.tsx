// The System & Media tab: now playing, the system figures and the service strip.
import { isConnected, serviceDevicesText } from "../../logic/devices";
import { networkText, percentBar, percentText, temperatureText } from "../../logic/format";
import { useShell } from "../common/hooks";
import { MediaButtons } from "../frame/Frame";

export function obsServiceText(obs: { isConnected?: boolean; isRecording?: boolean; isStreaming?: boolean } | undefined): string {
  if (obs?.isRecording) return "OBS: Rec";
  if (obs?.isStreaming) return "OBS: Live";
  if (obs?.isConnected) return "OBS: Ready";
  return "OBS";
}

function Figure({ label, value, bar }: { label: string; value: string; bar?: number }) {
  return (
    <div class="figure" data-figure={label}>
      <span class="label">{label}</span>
      <span class="value">{value}</span>
      {bar !== undefined && (
        <span class="bar" aria-hidden="true">
          <span style={{ width: `${bar}%` }} />
        </span>
      )}
    </div>
  );
}

export function SystemTab() {
  const shell = useShell();
  const s = shell.state;
  const music = s.appState?.music;
  const system = s.appState?.system;
  const art = music?.artworkAssetId ? shell.assetUrl(music.artworkAssetId) : null;
  const devices = shell.trusted;
  const obs = s.appState?.obs;
  return (
    <div class="tab-system">
      <section class="panel now-playing" aria-label="Now Playing">
        <h2>Now Playing</h2>
        <p class="tag">{music?.source || "system"}</p>
        {art ? <img class="art" src={art} alt="" /> : <span class="art placeholder-art" aria-hidden="true">♪</span>}
        <p class="title">{music?.title || "No track"}</p>
        <p class="artist">{music?.artist || "Waiting for media session"}</p>
        <MediaButtons />
      </section>
      <section class="panel system-status" aria-label="System Status">
        <div class="panel-head">
          <h2>System Status</h2>
          <span class="mark">{s.appState ? "LIVE" : "WAITING"}</span>
        </div>
        <Figure label="CPU" value={percentText(system?.cpuPercent)} bar={percentBar(system?.cpuPercent)} />
        <Figure label="Memory" value={percentText(system?.memoryPercent)} bar={percentBar(system?.memoryPercent)} />
        <Figure label="CPU temp" value={temperatureText(system?.cpuTemperatureCelsius)} />
        <Figure label="Network" value={networkText(system?.networkRxBytesPerSec, system?.networkTxBytesPerSec)} />
      </section>
      <section class="panel services" aria-label="Services">
        <span class={`service ${s.online ? "lit" : ""}`}>Server</span>
        <span class={`service ${music?.isAvailable ? "lit" : ""}`}>Media</span>
        <span class={`service ${devices.length > 0 ? "lit" : ""}`}>{serviceDevicesText(devices)}</span>
        <button type="button" class={`service ${obs?.isConnected ? "lit" : ""}`} onClick={() => shell.set({ obsOpen: true })}>
          {obsServiceText(obs)}
        </button>
        <span class="sr-only">{devices.filter(isConnected).length}</span>
      </section>
    </div>
  );
}
