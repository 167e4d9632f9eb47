// Opt-in usage analytics: a queue of accepted events, sent in batches of up to 25 to the
// analytics address (a build setting; with none, nothing is ever sent, though events are still
// recorded, queued and cut as below).
import { KEYS, type KeyValueStore } from "./storage";

export const EVENT_NAMES = [
  "orbalune_app_started",
  "orbalune_connection_changed",
  "orbalune_pairing_result",
  "orbalune_deck_action",
  "orbalune_media_control",
  "orbalune_update_action",
  "orbalune_analytics_enabled",
] as const;
export const PARAM_NAMES = ["result", "transport", "action_type", "command", "source", "target_platform", "legacy"];
export const BATCH = 25;
export const SEND_AT = 10;
export const TIMER_MS = 30_000;
export const PATH = "/v1/analytics/events";

export interface AnalyticsEvent {
  name: string;
  params: Record<string, string | number | boolean>;
}

export interface AnalyticsEnv {
  store: KeyValueStore;
  address: string; // base address; empty: never send
  userAgent: string;
  fetch: (url: string, init: { method: string; headers: Record<string, string>; body: string; keepalive?: boolean }) => Promise<{ ok: boolean; status: number }>;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  randomUUID: () => string;
}

export function analyticsPlatform(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes("windows")) return "desktop_windows";
  if (ua.includes("linux")) return "desktop_linux";
  return "desktop_macos";
}

// Keeps only the accepted parameters whose text form is at most 64 characters.
export function cleanParams(params: Record<string, unknown>): AnalyticsEvent["params"] {
  const out: AnalyticsEvent["params"] = {};
  for (const [k, v] of Object.entries(params)) {
    if (!PARAM_NAMES.includes(k)) continue;
    if (typeof v !== "string" && typeof v !== "number" && typeof v !== "boolean") continue;
    if (String(v).length > 64) continue;
    out[k] = v;
  }
  return out;
}

export class Analytics {
  queue: AnalyticsEvent[] = [];
  private timer: unknown = null;
  private sending = false;

  constructor(private readonly env: AnalyticsEnv) {}

  get enabled(): boolean {
    return this.env.store.get(KEYS.analyticsEnabled) === "true";
  }

  setEnabled(on: boolean): void {
    this.env.store.set(KEYS.analyticsEnabled, on ? "true" : "false");
    if (!on) {
      this.queue = [];
      this.cancelTimer();
    } else {
      this.record("orbalune_analytics_enabled", { source: "desktop_preferences" });
    }
  }

  // A session starts each time the connection services start.
  sessionStarted(): void {
    if (this.enabled) this.record("orbalune_app_started", {});
  }

  record(name: string, params: Record<string, unknown>): void {
    if (!this.enabled || !(EVENT_NAMES as readonly string[]).includes(name)) return;
    this.queue.push({ name, params: cleanParams(params) });
    if (this.queue.length >= SEND_AT) void this.send();
    else if (this.timer === null) this.timer = this.env.setTimeout(() => {
      this.timer = null;
      void this.send();
    }, TIMER_MS);
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.env.clearTimeout(this.timer);
    this.timer = null;
  }

  private clientId(): string {
    let id = this.env.store.get(KEYS.analyticsClientId);
    if (!id) {
      id = this.env.randomUUID();
      this.env.store.set(KEYS.analyticsClientId, id);
    }
    return id;
  }

  async send(keepalive = false): Promise<void> {
    if (!this.enabled || this.queue.length === 0) return;
    this.cancelTimer();
    if (this.sending) return;
    const batch = this.queue.splice(0, BATCH);
    // Without an address the request cannot be made: the batch stays, as after a failed send.
    let keep = true;
    if (this.env.address) {
      this.sending = true;
      try {
        const answer = await this.env.fetch(this.env.address.replace(/\/+$/, "") + PATH, {
          method: "POST",
          headers: { "content-type": "application/json" },
          body: JSON.stringify({
            clientId: this.clientId(),
            consent: true,
            platform: analyticsPlatform(this.env.userAgent),
            appVersion: "0.1.0",
            buildType: "production",
            events: batch,
          }),
          keepalive,
        });
        keep = !answer.ok && answer.status >= 500;
      } catch {
        keep = true;
      } finally {
        this.sending = false;
      }
    }
    // Consent withdrawn while the request ran: nothing goes back.
    if (keep && this.enabled) this.queue = [...batch, ...this.queue];
    this.queue = this.queue.slice(0, BATCH);
  }
}
