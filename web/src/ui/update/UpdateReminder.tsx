// The update reminder above the header.
import { useState } from "preact/hooks";
import { commands } from "../../commands";
import { reminderText, reminderTitle, updateButtonText } from "../../logic/update";
import { useShell } from "../common/hooks";

export function UpdateReminder() {
  const shell = useShell(({ state: s, updateShown }) => [s.update, updateShown]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const u = shell.state.update;
  if (!u || !shell.updateShown) return null;
  const open = async () => {
    setBusy(true);
    setError(null);
    try {
      await commands.openUpdateDestination();
      shell.analytics.record("orbalune_update_action", { result: "opened", source: u.channel });
    } catch {
      setError("Could not open the update destination.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class={`update ${u.updateRequired ? "required" : ""}`} role={u.updateRequired ? "alert" : "status"} aria-label="Update">
      <strong>{reminderTitle(u)}</strong>
      <span>{reminderText(u)}</span>
      <button type="button" class="primary" disabled={busy} onClick={() => void open()}>
        {updateButtonText(u, busy)}
      </button>
      {!u.updateRequired && (
        <button type="button" onClick={() => shell.snoozeUpdate()}>
          Remind me tomorrow
        </button>
      )}
      {error && <span class="error">{error}</span>}
    </section>
  );
}
