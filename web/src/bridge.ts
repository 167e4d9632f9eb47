// The window's bridge: commands to the desktop program and the events it sends.
//
// Transports, tried in this order:
//   1. the web view's script message handler "orbalune" (the desktop window): the page posts the
//      JSON text {cmd,args}; the reply resolves with the value's JSON text, or rejects with an
//      Error whose message is the error sentence;
//   2. window.__orbaluneTestInvoke(cmd, args), resolving {ok} or {error} (the browser tests);
//   3. otherwise the call fails with "desktop bridge unavailable".
// Callers always get the plain error sentence as an Error's message.
// Events arrive as window.__orbaluneEmit(name, payload).

export type EventHandler = (payload: unknown) => void;

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: { orbalune?: MessageHandler } };
  __orbaluneTestInvoke?: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  __orbaluneEmit?: (name: string, payload: unknown) => void;
}

export const BRIDGE_UNAVAILABLE = "desktop bridge unavailable";

// The sentence inside whatever a transport rejected with.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

function target(): BridgeWindow {
  return (typeof window === "undefined" ? globalThis : window) as unknown as BridgeWindow;
}

export async function invokeRaw(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const w = target();
  const handler = w.webkit?.messageHandlers?.orbalune;
  if (handler) {
    let reply: unknown;
    try {
      reply = await handler.postMessage(JSON.stringify({ cmd, args }));
    } catch (e) {
      throw new Error(errorText(e));
    }
    if (typeof reply !== "string") return reply ?? null;
    return JSON.parse(reply);
  }
  if (typeof w.__orbaluneTestInvoke === "function") {
    let answer: unknown;
    try {
      answer = await w.__orbaluneTestInvoke(cmd, args);
    } catch (e) {
      throw new Error(errorText(e));
    }
    if (answer && typeof answer === "object") {
      const a = answer as { ok?: unknown; error?: unknown };
      if ("error" in a) throw new Error(errorText(a.error));
      if ("ok" in a) return a.ok ?? null;
    }
    throw new Error("the test bridge answered neither ok nor error");
  }
  throw new Error(BRIDGE_UNAVAILABLE);
}

const handlers = new Map<string, Set<EventHandler>>();

// Subscribes to one window event; the answer unsubscribes.
export function onEvent(name: string, handler: EventHandler): () => void {
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  set.add(handler);
  return () => set!.delete(handler);
}

export function emit(name: string, payload: unknown): void {
  for (const h of Array.from(handlers.get(name) ?? [])) {
    try {
      h(payload);
    } catch (e) {
      console.error("window event handler failed", name, e);
    }
  }
}

// Installs window.__orbaluneEmit, through which the host delivers its events.
export function installEventReceiver(): void {
  target().__orbaluneEmit = (name: string, payload: unknown) => emit(String(name), payload);
}
