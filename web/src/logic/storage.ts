// The browser-storage keys of the window, and a store that never throws (a failing storage is
// treated as empty and writes to it are ignored).
export const KEYS = {
  onboardingCompleted: "orbalune.onboarding-completed-v1",
  screenCaptureSkipped: "orbalune.screen-capture-skipped",
  screenCaptureSetupPending: "orbalune.screen-capture-setup-pending",
  screenCaptureRequestAfterRestart: "orbalune.screen-capture-request-after-restart",
  windowsPreflightComplete: "orbalune.windows-preflight-complete-v1",
  analyticsEnabled: "orbalune.analytics.enabled",
  analyticsClientId: "orbalune.analytics.client-id",
} as const;

export const sectionSetupKey = (platform: string, section: "devices" | "media") =>
  `orbalune.section-setup-v1.${platform}.${section}`;
export const updateSnoozeKey = (channel: string, latestVersion: string) =>
  `orbalune.update.snooze.${channel}.${latestVersion}`;

export interface KeyValueStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export function safeStore(backing: () => Storage | undefined): KeyValueStore {
  return {
    get(key) {
      try {
        return backing()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        backing()?.setItem(key, value);
      } catch {
        /* storage failures are ignored */
      }
    },
    remove(key) {
      try {
        backing()?.removeItem(key);
      } catch {
        /* storage failures are ignored */
      }
    },
  };
}

// A store in memory, for tests.
export function memoryStore(initial: Record<string, string> = {}): KeyValueStore & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    get: (k) => data.get(k) ?? null,
    set: (k, v) => void data.set(k, v),
    remove: (k) => void data.delete(k),
  };
}
