// The USB help: four steps from plugging the phone in to a checked connection.
import { useEffect, useState } from "preact/hooks";
import { commands } from "../../commands";
import { errorText } from "../../bridge";
import { pinText } from "../../logic/format";
import { blocks } from "../../logic/setup";
import { Dialog } from "../common/Dialog";
import { useShell } from "../common/hooks";

const STEPS = ["Connect", "Set up", "Pair", "Check"];
type Kind = "android" | "ios";

export function UsbHelp() {
  const shell = useShell();
  const s = shell.state;
  const usb = s.usb;
  const [step, setStep] = useState(0);
  const [kind, setKind] = useState<Kind>((usb?.iosDevices ?? 0) > 0 && !(usb?.androidActiveConnections ?? 0) ? "ios" : "android");
  const [tested, setTested] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const connected = kind === "ios" ? (usb?.iosActiveConnections ?? 0) > 0 : (usb?.androidActiveConnections ?? 0) > 0;
  useEffect(() => {
    if (!connected) setTested(false);
  }, [connected]);
  const close = () => !busy && shell.set({ usbHelpOpen: false });

  const pair = async () => {
    setBusy(true);
    setError(null);
    try {
      if (!s.status?.servicesStarted) {
        const status = await commands.startupPreflightStatus();
        if (!status.canStart || blocks(status)) {
          setError("Finish the required checks on Orbalune's welcome screen first, then reopen USB help to pair your phone.");
          return;
        }
        try {
          shell.set({ status: await commands.startCompanionServices() });
        } catch (e) {
          setError(`Orbalune could not prepare the phone connection. ${errorText(e)}`);
          return;
        }
      }
      try {
        shell.set({ pairing: await commands.startPairing(), pairingSuccess: null });
        shell.analytics.record("orbalune_pairing_result", { result: "opened", transport: "lan_or_usb" });
      } catch {
        shell.analytics.record("orbalune_pairing_result", { result: "failed", transport: "lan_or_usb" });
        setError("Could not open pairing. Check that Orbalune connection services are running, then try again.");
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const body = [
    <>
      <h3>1. Connect and unlock your phone</h3>
      <ul>
        <li>Open Orbalune on this computer and your phone.</li>
        <li>Plug the phone directly into this computer. Use a cable that can transfer files; some cables only charge.</li>
        <li>Unlock the phone and keep Orbalune open. Approve any phone prompt to open Orbalune.</li>
        <li>No USB debugging or Developer options are needed.</li>
      </ul>
    </>,
    <>
      <h3>2. Prepare this Mac</h3>
      {kind === "ios" ? (
        <ul>
          <li>Your Mac already has USB support; no extra USB driver is needed.</li>
          <li>Tap Trust on your iPhone or iPad and enter its passcode if asked. If the Mac also asks, click Trust.</li>
          <li>If the device is missing, check that Finder sees it. On older Macs, check iTunes instead.</li>
        </ul>
      ) : (
        <ul>
          <li>Your Mac already has USB support; no extra USB driver is needed.</li>
          <li>On your phone, allow Orbalune to open when it asks to use the USB connection.</li>
          <li>You do not need USB debugging, Developer options or USB tethering.</li>
        </ul>
      )}
    </>,
    <>
      <h3>3. Pair your phone</h3>
      <button type="button" class="primary" disabled={busy} onClick={() => void pair()}>
        {busy ? "Opening pairing…" : "Show pairing code"}
      </button>
      {s.pairing ? (
        <p>
          Enter this code on your phone if asked: <strong>{pinText(s.pairing.pin)}</strong>
        </p>
      ) : (
        <p class="muted">Once you open pairing, the code will appear here.</p>
      )}
    </>,
    <>
      <h3>4. Check your phone’s connection</h3>
      <p>
        {connected
          ? `This computer has an active USB connection to your ${kind === "ios" ? "iPhone or iPad." : "Android device."}`
          : "Waiting for a USB connection."}
      </p>
      <label>
        <input type="checkbox" disabled={!connected} checked={tested} onChange={(e) => setTested((e.target as HTMLInputElement).checked)} /> I
        tested a Deck button on the phone
      </label>
      <details>
        <summary>Still showing Connection lost?</summary>
        <ul>
          <li>Unplug the cable and plug it in again.</li>
          <li>Unlock the phone and bring Orbalune to the front.</li>
          <li>Try another cable or port.</li>
        </ul>
      </details>
    </>,
  ];
  return (
    <Dialog title="Connect your phone by USB" eyebrow="Mac" className="usb-help" onClose={busy ? undefined : close}>
      <div class="picker" role="group" aria-label="Phone type">
        <button type="button" aria-pressed={kind === "android"} onClick={() => setKind("android")}>
          Android
        </button>
        <button type="button" aria-pressed={kind === "ios"} onClick={() => setKind("ios")}>
          iPhone / iPad
        </button>
      </div>
      <ol class="progress">
        {STEPS.map((name, i) => (
          <li key={name} class={i === step ? "current" : i < step ? "done" : ""}>
            {name}
          </li>
        ))}
      </ol>
      {body[step]}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div class="buttons">
        <button type="button" disabled={busy} onClick={() => (step === 0 ? close() : setStep(step - 1))}>
          {step === 0 ? "Close" : "Back"}
        </button>
        {step < STEPS.length - 1 && (
          <button type="button" onClick={() => setStep(step + 1)}>
            {`Next: ${STEPS[step + 1].toLowerCase()}`}
          </button>
        )}
        <button type="button" class="primary" disabled={!(tested && connected)} onClick={close}>
          Done
        </button>
      </div>
    </Dialog>
  );
}
