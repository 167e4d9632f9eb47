// Saving the deck: one save at a time, and only the newest pending configuration goes next.
// The inspector's autosave waits 350 ms after the last edit, and flushes at once when it closes.

export class SaveQueue<T> {
  private pending: { value: T } | null = null;
  private running = false;
  private idleWaiters: (() => void)[] = [];

  constructor(
    private readonly save: (value: T) => Promise<unknown>,
    private readonly onError: (error: unknown) => void = () => undefined,
    private readonly onSaved: () => void = () => undefined,
  ) {}

  push(value: T): void {
    this.pending = { value };
    if (!this.running) void this.run();
  }

  get busy(): boolean {
    return this.running || this.pending !== null;
  }

  // Resolves once nothing is pending or running.
  idle(): Promise<void> {
    return this.busy ? new Promise((r) => this.idleWaiters.push(r)) : Promise.resolve();
  }

  private async run(): Promise<void> {
    this.running = true;
    while (this.pending) {
      const { value } = this.pending;
      this.pending = null;
      try {
        await this.save(value);
        if (!this.pending) this.onSaved();
      } catch (e) {
        this.onError(e);
      }
    }
    this.running = false;
    for (const w of this.idleWaiters.splice(0)) w();
  }
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}
export const AUTOSAVE_MS = 350;

// One delayed task; scheduling again restarts the wait.
export class Debounce {
  private handle: unknown = null;
  private task: (() => void) | null = null;

  constructor(
    private readonly timers: Timers,
    private readonly ms: number = AUTOSAVE_MS,
  ) {}

  schedule(task: () => void): void {
    this.cancel();
    this.task = task;
    this.handle = this.timers.setTimeout(() => this.flush(), this.ms);
  }

  get waiting(): boolean {
    return this.task !== null;
  }

  // Runs the waiting task now, if any.
  flush(): void {
    const task = this.task;
    this.cancel();
    task?.();
  }

  cancel(): void {
    if (this.handle !== null) this.timers.clearTimeout(this.handle);
    this.handle = null;
    this.task = null;
  }
}
