// Rendered icons made away from the window's main thread where the browser can (a worker with an
// offscreen canvas): a first load may render a hundred icons or more, and each one's drawing and
// PNG encoding would otherwise hold the page for a while. Without a worker, or when it fails,
// icons are made on the main thread on one reused canvas.
import type { IconStyle } from "../../logic/deck";
import { ICON_SIZE, pngBase64Async, renderIcon } from "./iconRenderer";

export interface IconRequest {
  id: number;
  style: IconStyle;
}
export type IconAnswer = { id: number; png: string } | { id: number; error: string };

// The worker as the encoder uses it.
export interface IconWorker {
  onmessage: ((e: MessageEvent<IconAnswer>) => void) | null;
  onerror: ((e: ErrorEvent) => void) | null;
  postMessage(request: IconRequest): void;
  terminate(): void;
}

// The page's own worker, where the browser has workers and offscreen canvases.
function startWorker(): IconWorker | null {
  if (typeof Worker !== "function" || typeof OffscreenCanvas !== "function") return null;
  return new Worker(new URL("./iconWorker.ts", import.meta.url), { type: "module" });
}

export class IconEncoder {
  // Not started yet (undefined), unavailable (null), or running.
  private worker: IconWorker | null | undefined;
  private readonly waiting = new Map<number, { style: IconStyle; resolve: (png: string) => void; reject: (e: unknown) => void }>();
  private nextId = 1;
  private canvas: HTMLCanvasElement | null = null;

  constructor(
    private readonly launch: () => IconWorker | null = startWorker,
    private readonly local: (style: IconStyle) => Promise<string> = (style) => this.onMainThread(style),
  ) {}

  // The base64 PNG of the rendered icon.
  encode(style: IconStyle): Promise<string> {
    const worker = this.start();
    if (!worker) return this.local(style);
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { style, resolve, reject });
      worker.postMessage({ id, style } satisfies IconRequest);
    });
  }

  private onMainThread(style: IconStyle): Promise<string> {
    if (!this.canvas) {
      this.canvas = document.createElement("canvas");
      this.canvas.width = this.canvas.height = ICON_SIZE;
    }
    return pngBase64Async(renderIcon(style, this.canvas));
  }

  private start(): IconWorker | null {
    if (this.worker !== undefined) return this.worker;
    this.worker = null;
    try {
      const worker = this.launch();
      if (!worker) return null;
      worker.onmessage = (e: MessageEvent<IconAnswer>) => {
        const waiting = this.waiting.get(e.data.id);
        if (!waiting) return;
        if ("png" in e.data) {
          this.waiting.delete(e.data.id);
          waiting.resolve(e.data.png);
        } else {
          // This browser's worker cannot draw the icon: every icon is made here from now on.
          this.giveUp();
        }
      };
      worker.onerror = (e) => {
        e.preventDefault();
        this.giveUp();
      };
      this.worker = worker;
    } catch {
      this.worker = null;
    }
    return this.worker;
  }

  // Stops the worker and makes the icons it still owed here.
  private giveUp() {
    this.worker?.terminate();
    this.worker = null;
    const owed = [...this.waiting.values()];
    this.waiting.clear();
    for (const w of owed) this.local(w.style).then(w.resolve, w.reject);
  }
}
