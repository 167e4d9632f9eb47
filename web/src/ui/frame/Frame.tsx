// The frame around every tab: header with tabs and status pill, and the footer.
import { footerDeviceLine, isConnected } from "../../logic/devices";
import { networkText, percentText, pillText, temperatureText } from "../../logic/format";
import { useShell } from "../common/hooks";
import { TABS, type Tab } from "../shell";

export function Header() {
  const shell = useShell(({ state: s }) => [s.tab, s.online, s.appState?.desktopPlatform, s.appState?.devices, s.secondScreenSessions, s.cameraActive]);
  const s = shell.state;
  const trusted = shell.trusted;
  const connected = trusted.filter(isConnected).length;
  return (
    <header class="header">
      <div class="brand">
        <span class="logo" aria-hidden="true">
          ◐
        </span>
        <span class="name">Orbalune</span>
        <span class="badge">COMPANION</span>
      </div>
      <nav class="tabs" role="tablist">
        {TABS.map((t) => (
          <button
            type="button"
            role="tab"
            key={t.id}
            aria-selected={s.tab === t.id}
            class={s.tab === t.id ? "active" : ""}
            onClick={() => shell.set({ tab: t.id as Tab })}
          >
            {t.label}
            {t.id === "devices" && connected > 0 && (
              <span class="count live" title={`${connected} ${connected === 1 ? "device" : "devices"} connected`}>
                {connected}
              </span>
            )}
            {t.id === "devices" && connected === 0 && trusted.length > 0 && <span class="count">{trusted.length}</span>}
            {t.id === "screen" && s.secondScreenSessions.length > 0 && <span class="dot" aria-label="Second Screen active" role="img" />}
            {t.id === "screen" && s.cameraActive && <span class="dot" aria-label="Camera active" role="img" />}
          </button>
        ))}
      </nav>
      <span class={`pill ${s.online ? "online" : ""}`} role="status">
        {pillText(s.online, s.appState?.desktopPlatform)}
      </span>
      <button type="button" class="icon" aria-label="Settings" onClick={() => shell.set({ settingsOpen: true })}>
        ⚙
      </button>
    </header>
  );
}

export function MediaButtons() {
  const shell = useShell(({ state: s }) => [s.appState?.music?.isPlaying]);
  const playing = shell.state.appState?.music?.isPlaying === true;
  return (
    <div class="media-buttons">
      <button type="button" aria-label="Previous" onClick={(e) => (e.stopPropagation(), shell.mediaControl("previous"))}>
        ◀◀
      </button>
      <button type="button" aria-label={playing ? "Pause" : "Play"} onClick={(e) => (e.stopPropagation(), shell.mediaControl("play_pause"))}>
        {playing ? "❚❚" : "▶"}
      </button>
      <button type="button" aria-label="Next" onClick={(e) => (e.stopPropagation(), shell.mediaControl("next"))}>
        ▶▶
      </button>
    </div>
  );
}

export function obsBadge(obs: { isRecording?: boolean; isStreaming?: boolean } | undefined): string {
  if (obs?.isRecording) return "● REC";
  if (obs?.isStreaming) return "● LIVE";
  return "OBS";
}

export function Footer() {
  // Drawn again only for what it shows, not for every deck edit.
  const shell = useShell(({ state: s }) => [s.appState?.music, s.appState?.system, s.appState?.devices, s.usb, s.appState?.obs]);
  const s = shell.state;
  const music = s.appState?.music;
  const system = s.appState?.system;
  const toSystem = () => shell.set({ tab: "system" });
  const openObs = () => shell.set({ obsOpen: true });
  return (
    <footer class="footer">
      <div class="footer-media" role="button" tabIndex={0} onClick={toSystem} onKeyDown={(e) => e.key === "Enter" && toSystem()}>
        <div class="track">
          <span class="title">{music?.title || "No track playing"}</span>
          <span class="artist">{music?.artist || "System media ready"}</span>
        </div>
        <MediaButtons />
      </div>
      <div class="footer-devices">{footerDeviceLine(shell.trusted, s.usb)}</div>
      <div class="footer-hardware" role="button" tabIndex={0} onClick={toSystem} onKeyDown={(e) => e.key === "Enter" && toSystem()}>
        <span>CPU {percentText(system?.cpuPercent)}</span>
        <span>RAM {percentText(system?.memoryPercent)}</span>
        <span>TEMP {temperatureText(system?.cpuTemperatureCelsius)}</span>
        <span class="sr-only">NET {networkText(system?.networkRxBytesPerSec, system?.networkTxBytesPerSec)}</span>
      </div>
      <div
        class={`footer-obs ${s.appState?.obs?.isConnected ? "lit" : ""}`}
        role="button"
        tabIndex={0}
        onClick={openObs}
        onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && (e.preventDefault(), openObs())}
      >
        {obsBadge(s.appState?.obs)}
      </div>
    </footer>
  );
}
