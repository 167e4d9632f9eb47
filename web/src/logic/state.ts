// The application state the server sends over /ws, and how its messages change what the window
// keeps.

export interface Device {
  id: string;
  name: string;
  platform: string;
  pairedAt?: string;
  lastSeenAt?: string | null;
  isConnected?: boolean | null;
  connectionType?: string | null;
}
export interface MusicState {
  isAvailable?: boolean;
  isPlaying?: boolean;
  title?: string | null;
  artist?: string | null;
  album?: string | null;
  artworkAssetId?: string | null;
  source?: string | null;
}
export interface SystemState {
  cpuPercent?: number | null;
  memoryPercent?: number | null;
  cpuTemperatureCelsius?: number | null;
  networkRxBytesPerSec?: number | null;
  networkTxBytesPerSec?: number | null;
}
export interface ObsState {
  isConfigured?: boolean;
  isConnected?: boolean;
  currentScene?: string | null;
  isRecording?: boolean;
  isStreaming?: boolean;
}
export interface AppState {
  desktopPlatform?: string;
  profiles?: unknown[];
  activeProfileId?: string;
  music?: MusicState;
  system?: SystemState;
  obs?: ObsState;
  devices?: Device[];
  [key: string]: unknown;
}

export type ServerMessage =
  | { kind: "snapshot"; state: AppState }
  | { kind: "patch"; state: Record<string, unknown> }
  | { kind: "pairingSuccess"; name: string; platform: string }
  | { kind: "deckError"; message: string }
  | { kind: "displayStatus"; sessions: unknown[] | null }
  | { kind: "cameraStatus"; event: Record<string, unknown> }
  | { kind: "invalid" }
  | { kind: "ignored" };

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const trimmedText = (v: unknown) => (typeof v === "string" ? v.trim() : "");

// Reads one text frame of the server's socket.
export function readServerMessage(text: string): ServerMessage {
  let m: unknown;
  try {
    m = JSON.parse(text);
  } catch {
    return { kind: "invalid" };
  }
  if (!isObject(m)) return { kind: "ignored" };
  switch (m.type) {
    case "state.snapshot":
      return isObject(m.state) ? { kind: "snapshot", state: m.state as AppState } : { kind: "ignored" };
    case "state.patch":
      return isObject(m.state) ? { kind: "patch", state: m.state } : { kind: "ignored" };
    case "pairing.success": {
      const d = isObject(m.device) ? m.device : {};
      return { kind: "pairingSuccess", name: trimmedText(d.name) || "Mobile device", platform: trimmedText(d.platform) || "mobile" };
    }
    case "error": {
      if (typeof m.code !== "string" || !m.code.startsWith("deck_action")) return { kind: "ignored" };
      const message = typeof m.message === "string" && m.message ? m.message : "A deck action failed.";
      return { kind: "deckError", message };
    }
    case "display.status":
      return { kind: "displayStatus", sessions: Array.isArray(m.sessions) ? m.sessions : null };
    case "camera.status":
      return m.desktopOnly === true ? { kind: "cameraStatus", event: m } : { kind: "ignored" };
    default:
      return { kind: "ignored" };
  }
}

// The state after a snapshot or patch: a snapshot replaces it; a patch replaces the top-level keys
// it carries (so "music" is replaced whole) and is ignored before any snapshot.
export function applyState(current: AppState | null, message: ServerMessage): AppState | null {
  if (message.kind === "snapshot") return message.state;
  if (message.kind === "patch") return current ? { ...current, ...message.state } : current;
  return current;
}
