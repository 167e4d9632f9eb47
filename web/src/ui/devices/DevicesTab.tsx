// The Devices tab: pairing, the trusted devices, connection and permission panels.
import { memo } from "preact/compat";
import { useCallback, useMemo, useState } from "preact/hooks";
import { commands } from "../../commands";
import {
  connectionBadge,
  countPill,
  deviceIcon,
  deviceStatusLine,
  filterButtons,
  filterDevices,
  sortDevices,
  type DeviceFilter,
} from "../../logic/devices";
import { pinText, secondsLeft, securityCodeText } from "../../logic/format";
import { isReady } from "../../logic/setup";
import type { Device } from "../../logic/state";
import { useShell } from "../common/hooks";

export function PairingPanel() {
  const shell = useShell(({ state: s, usbActive }) => [s.pairing, s.pairing ? s.now : 0, s.pairingSuccess, s.endpoint, s.securityCode, usbActive]);
  const s = shell.state;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const desktopName = s.endpoint?.desktopName || "This computer";
  const open = async () => {
    setBusy(true);
    setError(null);
    shell.set({ pairingSuccess: null });
    try {
      const pairing = await commands.startPairing();
      shell.set({ pairing });
      shell.analytics.record("orbalune_pairing_result", { result: "opened", transport: "lan_or_usb" });
    } catch {
      shell.analytics.record("orbalune_pairing_result", { result: "failed", transport: "lan_or_usb" });
      setError("Could not open pairing. Check that Orbalune connection services are running, then try again.");
    } finally {
      setBusy(false);
    }
  };
  const cancel = async () => {
    setError(null);
    try {
      await commands.cancelPairing();
      shell.set({ pairing: null, pairingSuccess: null });
    } catch {
      setError("Could not close pairing. Try again.");
    }
  };
  const p = s.pairing;
  return (
    <section class="panel pairing" aria-label="Pairing">
      <p class="eyebrow">TO THIS COMPUTER</p>
      <h2>Allow a device to connect</h2>
      {!p ? (
        <>
          <span class="mark">PAIRING CLOSED</span>
          <p class="label">VISIBLE NEARBY AS</p>
          <p class="value">{desktopName}</p>
          <p>Show a temporary code to pair a phone, tablet, or another computer. Trusted devices reconnect automatically.</p>
          <button type="button" class="primary" disabled={busy} onClick={() => void open()}>
            {busy ? "Opening..." : "Show pairing code"}
          </button>
        </>
      ) : (
        <>
          <span class="mark live">CODE ACTIVE</span>
          <p class="label">YOUR COMPUTER</p>
          <p class="value">{p.desktopName || desktopName}</p>
          <p class="label">PAIRING CODE</p>
          <p class="pin" data-testid="pairing-pin">
            {pinText(p.pin)}
          </p>
          <p class="countdown">{secondsLeft(p.expiresAt, s.now)}s</p>
          {s.securityCode && (
            <>
              <p class="label">COMPUTER SECURITY CODE</p>
              <p class="code">{securityCodeText(s.securityCode)}</p>
              <p class="muted">Compare this on the computer linking to this one.</p>
            </>
          )}
          {s.endpoint?.lanAddresses?.[0] && <p class="muted">Local IP: {s.endpoint.lanAddresses[0]}</p>}
          <p>
            {shell.usbActive
              ? "A connected phone or tablet can pair over USB. For Wi-Fi, enter this code on the phone, tablet, or other computer."
              : `On your phone, tablet, or other computer, choose ${p.desktopName || desktopName} and enter this code.`}
          </p>
          {s.pairingSuccess && (
            <p class="notice" role="status">
              {`${s.pairingSuccess.name} paired successfully. Code remains available for other devices.`}
            </p>
          )}
          <button type="button" onClick={() => void cancel()}>
            Cancel pairing
          </button>
        </>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

const DEVICE_ICONS = { computer: "▭", tablet: "▯", phone: "▯" } as const;

// A row re-renders only when its device, the minute or its own state changes, not on every
// figure the server sends.
const DeviceRow = memo(function DeviceRow({ device, now, onRemoved }: { device: Device; now: number; onRemoved: (id: string) => void }) {
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      const removed = await commands.revokeDevice(device.id);
      if (removed) onRemoved(device.id);
      else setError("The device could not be removed. Refresh the app and try again.");
    } catch {
      setError("The desktop service did not accept the removal request.");
    } finally {
      setBusy(false);
      setAsking(false);
    }
  };
  const badge = connectionBadge(device);
  return (
    <li class="device" data-device-id={device.id}>
      <span class="device-icon" aria-hidden="true" data-icon={deviceIcon(device)}>
        {DEVICE_ICONS[deviceIcon(device)]}
      </span>
      <div class="device-body">
        <div class="device-head">
          <span class="device-name">{device.name}</span>
          <span class="tag">{device.platform.toUpperCase()}</span>
          {badge && <span class="badge live">{badge}</span>}
        </div>
        <p class="muted">{deviceStatusLine(device, now)}</p>
        {asking && (
          <div class="confirm" role="group" aria-label="Confirm removal">
            <span>Remove access from this device?</span>
            <button type="button" disabled={busy} onClick={() => setAsking(false)}>
              Cancel
            </button>
            <button type="button" class="danger" disabled={busy} onClick={() => void remove()}>
              {busy ? "Removing..." : "Remove"}
            </button>
          </div>
        )}
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
      </div>
      {!asking && (
        <button type="button" class="icon" aria-label="Remove" onClick={() => setAsking(true)}>
          ✕
        </button>
      )}
    </li>
  );
});

export function TrustedDevices() {
  const shell = useShell(({ state: s }) => [s.appState?.devices, Math.floor(s.now / 60_000)]);
  const [filter, setFilter] = useState<DeviceFilter>("all");
  const [text, setText] = useState("");
  const [removed, setRemoved] = useState<Set<string>>(new Set());
  const all = shell.state.appState?.devices;
  const devices = useMemo(() => shell.trusted.filter((d) => !removed.has(d.id)), [all, removed]);
  const shown = useMemo(() => sortDevices(filterDevices(devices, filter, text)), [devices, filter, text]);
  const onRemoved = useCallback((id: string) => setRemoved((r) => new Set([...r, id])), []);
  // Times on the rows move on by the minute.
  const minute = Math.floor(shell.state.now / 60_000) * 60_000;
  return (
    <section class="panel trusted" aria-label="Trusted devices">
      <div class="panel-head">
        <h2>Devices allowed here</h2>
        <span class="pill">{countPill(devices)}</span>
      </div>
      <div class="filters">
        {filterButtons(devices).map((f) => (
          <button type="button" key={f.filter} aria-pressed={filter === f.filter} onClick={() => setFilter(f.filter)}>
            {f.label}
          </button>
        ))}
        <input
          type="search"
          placeholder="Filter devices..."
          aria-label="Filter devices..."
          value={text}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
        />
      </div>
      {devices.length === 0 ? (
        <div class="empty">
          <p>
            <strong>No trusted devices yet</strong>
          </p>
          <p class="muted">Show a pairing code to trust a phone, tablet, or computer. Arrange linked computers in the Computers tab.</p>
        </div>
      ) : shown.length === 0 ? (
        <div class="empty">
          <p>{`No devices matching "${text.trim()}".`}</p>
          <button
            type="button"
            onClick={() => {
              setText("");
              setFilter("all");
            }}
          >
            Reset filters
          </button>
        </div>
      ) : (
        <ul class="devices" aria-label="Devices">
          {shown.map((d) => (
            <DeviceRow key={d.id} device={d} now={minute} onRemoved={onRemoved} />
          ))}
        </ul>
      )}
      <p class="muted footnote">This list controls which devices are trusted here. Arrange and pause linked computers in the Computers tab.</p>
    </section>
  );
}

export function ConnectionPanel() {
  const shell = useShell(({ state: s }) => [s.usb, s.online, s.endpoint, s.status]);
  const s = shell.state;
  const usb = s.usb;
  const active = shell.usbActive;
  const lan = s.endpoint?.lanAddresses?.[0];
  const network = s.status?.checks.find((c) => c.id === "network")?.state;
  const lanAvailable = s.online && !!lan && network !== "needsAction" && network !== "unavailable";
  const lanText = lanAvailable ? "Available" : s.online ? (lan ? "Needs attention" : "No LAN address") : "Waiting";
  const hasError = !!(usb?.iosLastError || usb?.androidLastError);
  return (
    <section class="panel connection" aria-label="Connection & Network">
      <div class="panel-head">
        <h2>Connection &amp; Network</h2>
        <span class="mark">{active ? "USB ACTIVE" : "WI-FI READY"}</span>
      </div>
      <div class="item">
        <strong>USB Cable Transport</strong> <span class="state">{active ? "Connected" : "Waiting"}</span>
        <p class="muted">
          {active
            ? "A USB session is active. Test a Deck button; Second Screen also needs screen-sharing setup."
            : (usb?.iosDevices ?? 0) > 0
              ? "iPhone detected. Unlock it, tap Trust, and keep Orbalune open."
              : "USB waiting. Unlock the device, trust this computer, and open Orbalune."}
        </p>
        {!active && hasError && (
          <details>
            <summary>Connection details for support</summary>
            <p>iPhone/iPad: {usb?.iosLastError ?? ""}</p>
            <p>Android: {usb?.androidLastError ?? ""}</p>
          </details>
        )}
        <button type="button" onClick={() => shell.set({ usbHelpOpen: true })}>
          USB Setup Guide
        </button>
      </div>
      <div class="item">
        <strong>Local network (Wi-Fi / Ethernet)</strong> <span class="state">{lanText}</span>
        {lanAvailable && <span class="tag">Local discovery</span>}
        {lan && <p class="muted">IP: {lan}</p>}
      </div>
    </section>
  );
}

export function PermissionsPanel() {
  const shell = useShell(({ state: s }) => [s.accessibility, s.status, s.screenCapturePending, s.setupAction, s.setupError]);
  const s = shell.state;
  const a = s.accessibility;
  const granted = a?.granted === true;
  const screenReady = isReady(s.status, "screenCapture");
  const [confirmRepair, setConfirmRepair] = useState(false);
  let badge = "Needs attention";
  if (granted) badge = a?.inputBackend === "virtualHid" ? "Virtual HID" : "Ready";
  let text: string;
  if (a && !a.supported) text = granted ? "Native keyboard and pointer input is ready." : "Native keyboard and pointer input is unavailable.";
  else if (a?.inputBackend === "virtualHid") text = "Virtual HID is active. Accessibility is not required.";
  else if (a?.inputBackend === "accessibility") text = "Orbalune is using legacy Accessibility input on this Mac.";
  else if (a?.requiresInstallation) text = "Move Orbalune to Applications, then open that installed copy before granting access.";
  else text = "Grant Accessibility so Orbalune can send keyboard and pointer input.";
  const busy = s.setupAction !== null;
  return (
    <section class="panel permissions" aria-label="Permissions">
      <div class="panel-head">
        <h2>Permissions</h2>
        <span class="mark">{granted && screenReady ? "READY" : "REVIEW"}</span>
      </div>
      <div class="item">
        <strong>Keyboard &amp; pointer</strong> <span class="badge">{badge}</span>
        <p class="muted">{text}</p>
        {a?.supported !== false && !granted && !a?.requiresInstallation && (
          <div class="row-actions">
            <button type="button" disabled={busy} onClick={() => void shell.requestInputAccess()}>
              {s.setupAction === "input" ? "Working..." : "Request Access"}
            </button>
            <button type="button" disabled={busy} onClick={() => void shell.openAccessibilitySettings()}>
              Open Settings
            </button>
            {!confirmRepair ? (
              <button type="button" class="link" onClick={() => setConfirmRepair(true)}>
                Already enabled? Repair existing access
              </button>
            ) : (
              <div class="confirm" role="group" aria-label="Confirm repair">
                <span>Reset only Orbalune's old permission entry, then ask macOS again?</span>
                <button type="button" onClick={() => setConfirmRepair(false)}>
                  Cancel
                </button>
                <button
                  type="button"
                  disabled={busy}
                  onClick={() => void shell.repairAccessibility().then(() => setConfirmRepair(false))}
                >
                  {s.setupAction === "repair" ? "Repairing..." : "Repair"}
                </button>
              </div>
            )}
          </div>
        )}
      </div>
      <div class="item">
        <strong>Screen Recording</strong> <span class="badge">{screenReady ? "Ready" : "Second Screen only"}</span>
        <p class="muted">
          {screenReady
            ? "Screen capture is ready for Second Screen."
            : s.screenCapturePending
              ? "Setup is pending. Enable Orbalune in Screen Recording settings, then restart Orbalune once."
              : "Optional. Required only when streaming a Mac display with Second Screen."}
        </p>
        <div class="row-actions">
          {!screenReady && (
            <button type="button" disabled={busy} onClick={() => shell.set({ screenCaptureConfirm: true })}>
              {s.screenCapturePending ? "Request Again" : "Set Up Screen Recording"}
            </button>
          )}
          <button type="button" disabled={busy} onClick={() => void shell.openScreenCaptureSettings()}>
            Open Settings
          </button>
          {s.screenCapturePending && !screenReady && (
            <button type="button" disabled={busy} onClick={() => void shell.restartApp()}>
              Restart Orbalune
            </button>
          )}
        </div>
      </div>
      <div class="item">
        <strong>Virtual webcam</strong> <span class="badge">Camera mode only</span>
        <p class="muted">The webcam set-up lives in the Screen &amp; Camera tab.</p>
      </div>
      {s.setupError && (
        <p class="error" role="alert">
          {s.setupError}
        </p>
      )}
    </section>
  );
}

export function DevicesTab() {
  return (
    <div class="tab-devices">
      <PairingPanel />
      <TrustedDevices />
      <ConnectionPanel />
      <PermissionsPanel />
    </div>
  );
}
