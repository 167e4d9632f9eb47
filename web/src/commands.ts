// Every command of the desktop program: its name, how it runs ("I" answers at once, "B" from a
// background task) and its named arguments, in the program's table order. A unit test compares
// this table with `orbalune-ui-testhost --print-commands`.
import { invokeRaw } from "./bridge";

export type ArgTypeName = "string" | "boolean" | "number" | "u16" | "u32" | "Profile[]" | "ComputerLayout" | "any";
export interface ArgSpec {
  key: string;
  type: ArgTypeName;
  optional: boolean;
}
export interface CommandSpec {
  name: string;
  mode: "I" | "B";
  args: ArgSpec[];
}

const s = (key: string, optional = false): ArgSpec => ({ key, type: "string", optional });
const b = (key: string, optional = false): ArgSpec => ({ key, type: "boolean", optional });
const I = (name: string, args: ArgSpec[] = []): CommandSpec => ({ name, mode: "I", args });
const B = (name: string, args: ArgSpec[] = []): CommandSpec => ({ name, mode: "B", args });

export const COMMANDS: readonly CommandSpec[] = [
  // Shell.
  I("server_endpoint"),
  B("start_companion_services"),
  I("restart_app"),
  I("pairing_security_code"),
  B("setup_windows_components"),
  B("setup_android_usb"),
  I("open_windows_network_settings"),
  // Start-up checks, permissions, launch at login, updates and outside pages.
  B("startup_preflight_status"),
  I("accessibility_status"),
  I("request_accessibility_access"),
  I("repair_accessibility_access"),
  I("open_accessibility_settings"),
  B("request_screen_capture_access"),
  I("open_screen_capture_settings"),
  I("autostart_status"),
  I("set_autostart_enabled", [b("enabled")]),
  B("check_for_update"),
  I("open_update_destination"),
  I("open_usb_setup_guide"),
  I("open_vigembus_download"),
  I("open_apple_devices_store"),
  I("open_windows_setup_guide"),
  I("open_windows_second_screen_guide"),
  // Pairing, devices, clipboard, deck and OBS.
  I("start_pairing"),
  I("pairing_status"),
  I("cancel_pairing"),
  I("revoke_device", [s("deviceId")]),
  I("usb_connection_status"),
  I("clipboard_sharing_enabled"),
  I("set_clipboard_sharing_enabled", [b("enabled")]),
  I("save_deck_config", [{ key: "profiles", type: "Profile[]", optional: false }, s("activeProfileId")]),
  B("test_deck_action", [{ key: "action", type: "any", optional: false }]),
  B("choose_application"),
  I("store_custom_deck_icon", [s("base64Png"), s("preferredId", true)]),
  I("start_shortcut_recording"),
  I("stop_shortcut_recording"),
  I("get_obs_config"),
  I("save_obs_config", [
    s("host"),
    { key: "port", type: "u16", optional: false },
    s("password", true),
    b("keepPassword", true),
  ]),
  // Second screen, camera and microphone.
  I("second_screen_status"),
  I("stop_second_screen", [s("sessionId")]),
  I("configure_second_screen_mode", [s("sessionId"), s("mode")]),
  I("second_screen_start_mode"),
  I("set_second_screen_start_mode", [s("mode")]),
  I("camera_status"),
  B("configure_camera", [
    s("deviceId"),
    b("active"),
    s("position"),
    s("resolution"),
    b("torch"),
    { key: "zoom", type: "number", optional: false },
    { key: "fps", type: "u32", optional: true },
    b("screenSaver", true),
    s("lensId", true),
    s("stabilizationPolicy", true),
  ]),
  B("activate_camera_extension"),
  I("open_camera_settings"),
  I("camera_audio_status"),
  B("configure_camera_audio", [s("deviceId"), b("microphone"), b("speaker")]),
  B("install_camera_audio"),
  // Linked computers.
  I("computer_links"),
  B("pair_computer", [s("address"), s("pin"), s("securityCode")]),
  B("unlink_computer", [s("id"), b("localOnly")]),
  I("reset_computer_pairings"),
  B("discover_nearby_computers"),
  I("computer_layout"),
  I("save_computer_layout", [{ key: "next", type: "ComputerLayout", optional: false }]),
  I("computer_display_topologies"),
  I("computer_connection_status"),
  I("computer_capture_status"),
  B("start_computer_capture"),
  B("stop_computer_capture"),
];

// ---- Results the window reads ---------------------------------------------------------------

export interface ServerEndpoint {
  baseUrl: string;
  wsUrl: string;
  desktopName: string;
  authToken: string;
  lanAddresses: string[];
}

export type CheckState = "ready" | "needsAction" | "pending" | "unavailable";
export interface PreflightCheck {
  id: string;
  label: string;
  detail: string;
  state: CheckState | string;
  required: boolean;
}
export interface StartupPreflightStatus {
  developmentMode: boolean;
  platform: string;
  servicesStarted: boolean;
  canStart: boolean;
  checks: PreflightCheck[];
}

export interface AccessibilityStatus {
  supported: boolean;
  granted: boolean;
  requiresInstallation: boolean;
  inputBackend: string;
}

export interface AutostartStatus {
  supported: boolean;
  enabled: boolean;
  requiresInstallation: boolean;
}

export interface UpdateStatus {
  currentVersion: string;
  latestVersion: string;
  minimumSupportedVersion: string;
  channel: string;
  updateAvailable: boolean;
  updateRequired: boolean;
  publishedAt?: string;
}

export interface PairingSession {
  id?: string;
  pin: string;
  desktopId?: string;
  desktopName: string;
  pairUrl?: string;
  expiresAt: string;
}

export interface CableDiagnostics {
  iosBackendAvailable?: boolean;
  iosDevices?: number;
  iosActiveConnections?: number;
  iosLastError?: string | null;
  androidActiveConnections?: number;
  androidLastError?: string | null;
}

export interface ObsConfigResponse {
  host?: string;
  port?: number;
  hasPassword?: boolean;
  password?: string | null;
}

export interface CameraDiagnostics {
  sourceActive?: boolean;
  sourceDeviceId?: string | null;
  [key: string]: unknown;
}

export interface CameraAudioStatus {
  available?: boolean;
  microphone?: boolean;
  microphoneReady?: boolean;
  speaker?: boolean;
  speakerReady?: boolean;
  lastError?: string | null;
}

export interface ComputerLink {
  id: string;
  name: string;
  address: string;
  fingerprint?: string | null;
}
export type NearbyComputer = ComputerLink;
export interface DisplayMonitor {
  id: string;
  x: number;
  y: number;
  width: number;
  height: number;
  primary?: boolean;
  kind?: string;
  pixelWidth?: number;
  pixelHeight?: number;
}
export interface DisplayTopology {
  width: number;
  height: number;
  monitors: DisplayMonitor[];
}
export interface DisplayTopologies {
  local?: DisplayTopology | null;
  peers?: Record<string, DisplayTopology>;
}
export interface CaptureStatus {
  enabled?: boolean;
  starting?: boolean;
  activeComputerId?: string | null;
  inputReady?: boolean;
  error?: string | null;
}

// The typed calls. Each rejects with an Error carrying the program's sentence.
export const commands = {
  serverEndpoint: () => invokeRaw("server_endpoint") as Promise<ServerEndpoint>,
  startCompanionServices: () => invokeRaw("start_companion_services") as Promise<StartupPreflightStatus>,
  restartApp: () => invokeRaw("restart_app") as Promise<null>,
  pairingSecurityCode: () => invokeRaw("pairing_security_code") as Promise<string>,
  startupPreflightStatus: () => invokeRaw("startup_preflight_status") as Promise<StartupPreflightStatus>,
  accessibilityStatus: () => invokeRaw("accessibility_status") as Promise<AccessibilityStatus>,
  requestAccessibilityAccess: () => invokeRaw("request_accessibility_access") as Promise<AccessibilityStatus>,
  repairAccessibilityAccess: () => invokeRaw("repair_accessibility_access") as Promise<AccessibilityStatus>,
  openAccessibilitySettings: () => invokeRaw("open_accessibility_settings") as Promise<null>,
  requestScreenCaptureAccess: () => invokeRaw("request_screen_capture_access") as Promise<boolean>,
  openScreenCaptureSettings: () => invokeRaw("open_screen_capture_settings") as Promise<null>,
  autostartStatus: () => invokeRaw("autostart_status") as Promise<AutostartStatus>,
  setAutostartEnabled: (enabled: boolean) => invokeRaw("set_autostart_enabled", { enabled }) as Promise<AutostartStatus>,
  checkForUpdate: () => invokeRaw("check_for_update") as Promise<UpdateStatus>,
  openUpdateDestination: () => invokeRaw("open_update_destination") as Promise<null>,
  startPairing: () => invokeRaw("start_pairing") as Promise<PairingSession>,
  pairingStatus: () => invokeRaw("pairing_status") as Promise<PairingSession | null>,
  cancelPairing: () => invokeRaw("cancel_pairing") as Promise<null>,
  revokeDevice: (deviceId: string) => invokeRaw("revoke_device", { deviceId }) as Promise<boolean>,
  usbConnectionStatus: () => invokeRaw("usb_connection_status") as Promise<CableDiagnostics>,
  clipboardSharingEnabled: () => invokeRaw("clipboard_sharing_enabled") as Promise<boolean>,
  setClipboardSharingEnabled: (enabled: boolean) =>
    invokeRaw("set_clipboard_sharing_enabled", { enabled }) as Promise<boolean>,
  getObsConfig: () => invokeRaw("get_obs_config") as Promise<ObsConfigResponse>,
  saveObsConfig: (args: { host: string; port: number; password: string | null; keepPassword: boolean }) =>
    invokeRaw("save_obs_config", args) as Promise<null>,
  secondScreenStatus: () => invokeRaw("second_screen_status") as Promise<unknown>,
  cameraStatus: () => invokeRaw("camera_status") as Promise<CameraDiagnostics>,
  // The deck.
  saveDeckConfig: (profiles: unknown[], activeProfileId: string) => invokeRaw("save_deck_config", { profiles, activeProfileId }) as Promise<null>,
  storeCustomDeckIcon: (base64Png: string, preferredId: string) => invokeRaw("store_custom_deck_icon", { base64Png, preferredId }) as Promise<string>,
  chooseApplication: () => invokeRaw("choose_application") as Promise<{ path: string; displayName: string; iconAssetId?: string | null } | null>,
  testDeckAction: (action: unknown) => invokeRaw("test_deck_action", { action }) as Promise<null>,
  startShortcutRecording: () => invokeRaw("start_shortcut_recording") as Promise<null>,
  stopShortcutRecording: () => invokeRaw("stop_shortcut_recording") as Promise<null>,
  // Second screen, camera and microphone.
  stopSecondScreen: (sessionId: string) => invokeRaw("stop_second_screen", { sessionId }) as Promise<unknown>,
  configureSecondScreenMode: (sessionId: string, mode: string) => invokeRaw("configure_second_screen_mode", { sessionId, mode }) as Promise<unknown>,
  configureCamera: (args: Record<string, unknown>) => invokeRaw("configure_camera", args) as Promise<CameraDiagnostics>,
  activateCameraExtension: () => invokeRaw("activate_camera_extension") as Promise<CameraDiagnostics>,
  openCameraSettings: () => invokeRaw("open_camera_settings") as Promise<null>,
  cameraAudioStatus: () => invokeRaw("camera_audio_status") as Promise<CameraAudioStatus>,
  configureCameraAudio: (deviceId: string, microphone: boolean, speaker: boolean) =>
    invokeRaw("configure_camera_audio", { deviceId, microphone, speaker }) as Promise<CameraAudioStatus>,
  installCameraAudio: () => invokeRaw("install_camera_audio") as Promise<null>,
  // Linked computers.
  computerLinks: () => invokeRaw("computer_links") as Promise<ComputerLink[]>,
  pairComputer: (address: string, pin: string, securityCode: string) => invokeRaw("pair_computer", { address, pin, securityCode }) as Promise<unknown>,
  unlinkComputer: (id: string, localOnly: boolean) => invokeRaw("unlink_computer", { id, localOnly }) as Promise<unknown>,
  resetComputerPairings: () => invokeRaw("reset_computer_pairings") as Promise<unknown>,
  discoverNearbyComputers: () => invokeRaw("discover_nearby_computers") as Promise<NearbyComputer[]>,
  computerLayout: () => invokeRaw("computer_layout") as Promise<{ computers: unknown[] }>,
  saveComputerLayout: (next: unknown) => invokeRaw("save_computer_layout", { next }) as Promise<{ computers: unknown[] }>,
  computerDisplayTopologies: () => invokeRaw("computer_display_topologies") as Promise<DisplayTopologies>,
  computerConnectionStatus: () => invokeRaw("computer_connection_status") as Promise<Record<string, boolean>>,
  computerCaptureStatus: () => invokeRaw("computer_capture_status") as Promise<CaptureStatus>,
  startComputerCapture: () => invokeRaw("start_computer_capture") as Promise<CaptureStatus>,
  stopComputerCapture: () => invokeRaw("stop_computer_capture") as Promise<CaptureStatus>,
};
