// The webcam set-up block: the state of the camera extension with its one action, and the
// step-by-step guide for this macOS version.
import { useState } from "preact/hooks";
import { errorText } from "../../bridge";
import { commands } from "../../commands";
import { guideSteps, READY_GUIDE, setupButtonLabel, setupView, versionInfo, type CameraDiagnosticsFull, type SetupButton } from "../../logic/camera";

export function WebcamSetup(props: {
  diag: CameraDiagnosticsFull | null;
  onDiagnostics: (d: CameraDiagnosticsFull) => void;
  onCheck: () => Promise<void>;
  guideOpen?: boolean;
  onBusy?: (busy: boolean) => void;
}) {
  const sc = props.diag?.systemCamera;
  const view = setupView(sc);
  const info = versionInfo(sc?.macosMajorVersion);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [guide, setGuide] = useState(props.guideOpen ?? false);

  const run = async (button: SetupButton) => {
    setBusy(true);
    props.onBusy?.(true);
    setError(null);
    setNotice(null);
    try {
      if (button === "enable") props.onDiagnostics((await commands.activateCameraExtension()) as CameraDiagnosticsFull);
      else if (button === "settings") {
        await commands.openCameraSettings();
        setNotice(`${info.settingsName} opened. Complete the steps below, then return to Orbalune.`);
      } else if (button === "check") await props.onCheck();
    } catch (e) {
      setError(errorText(e));
      setGuide(true);
    } finally {
      setBusy(false);
      props.onBusy?.(false);
    }
  };
  const action = (button: SetupButton) =>
    button && (
      <button type="button" class={button === "enable" ? "primary" : ""} disabled={busy} onClick={() => void run(button)}>
        {busy ? "Please wait…" : button === "enable" && view.ready ? "Repair webcam" : setupButtonLabel(button, sc)}
      </button>
    );

  return (
    <div class="webcam-setup" role="group" aria-label="Webcam setup">
      <p class="setup-title">
        <strong>{view.title}</strong>
      </p>
      {view.text && <p class="muted">{view.text}</p>}
      <div class="row">
        {action(view.button)}
        <button type="button" aria-expanded={guide} onClick={() => setGuide(!guide)}>
          {view.ready ? "Webcam setup & help" : "Setup help"}
        </button>
      </div>
      {notice && (
        <p class="notice" role="status">
          {notice}
        </p>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {guide &&
        (view.ready ? (
          <div class="guide">
            <p>{READY_GUIDE}</p>
            <div class="row">
              {action("enable")}
              {action("settings")}
            </div>
          </div>
        ) : (
          <ol class="guide">
            {guideSteps(sc, view.button).map(([title, text]) => (
              <li key={title}>
                <strong>{title}</strong>
                {text}
              </li>
            ))}
          </ol>
        ))}
    </div>
  );
}
