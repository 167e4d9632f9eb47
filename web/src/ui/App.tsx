// The window's page: the update reminder, the frame, the active tab and the dialogs.
import { useEffect } from "preact/hooks";
import { ShellContext, useShell } from "./common/hooks";
import { ComputersTab } from "./computers/ComputersTab";
import { DeckTab } from "./deck/DeckTab";
import { DevicesTab } from "./devices/DevicesTab";
import { UsbHelp } from "./devices/UsbHelp";
import { Footer, Header } from "./frame/Frame";
import { ObsDialog } from "./settings/ObsDialog";
import { SettingsDialog } from "./settings/SettingsDialog";
import { ScreenTab } from "./screen_camera/ScreenTab";
import { ScreenCaptureConfirm, SetupScreen } from "./setup/SetupScreen";
import type { Shell } from "./shell";
import { SystemTab } from "./system/SystemTab";
import { UpdateReminder } from "./update/UpdateReminder";

function Page() {
  const shell = useShell(({ state: s, setupShown }) => [s.tab, s.deckError, s.settingsOpen, s.obsOpen, s.usbHelpOpen, s.screenCaptureConfirm, setupShown]);
  const s = shell.state;
  return (
    <div class="app">
      <UpdateReminder />
      <Header />
      <main class="content">
        {s.tab === "deck" && <DeckTab />}
        {s.tab === "devices" && <DevicesTab />}
        {s.tab === "computers" && <ComputersTab />}
        {s.tab === "screen" && <ScreenTab />}
        {s.tab === "system" && <SystemTab />}
        {s.deckError && (
          <p class="error" role="alert">
            {s.deckError}
          </p>
        )}
      </main>
      <Footer />
      {s.settingsOpen && <SettingsDialog />}
      {s.obsOpen && <ObsDialog />}
      {s.usbHelpOpen && <UsbHelp />}
      {shell.setupShown && <SetupScreen />}
      {s.screenCaptureConfirm && <ScreenCaptureConfirm />}
    </div>
  );
}

export function App({ shell }: { shell: Shell }) {
  useEffect(() => {
    shell.start();
    return () => shell.stop();
  }, [shell]);
  return (
    <ShellContext.Provider value={shell}>
      <Page />
    </ShellContext.Provider>
  );
}
