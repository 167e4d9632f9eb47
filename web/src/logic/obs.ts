// What the OBS dialog's "Save & Connect" sends. The stored password never comes to the page:
// a blank field keeps it, unless the user chose to remove it.
export interface ObsSave {
  host: string;
  port: number;
  password: string | null;
  keepPassword: boolean;
}

// The port as an integer, or 4455 when it is not a number.
export function obsPort(text: string): number {
  const n = Number.parseInt(text.trim(), 10);
  return Number.isFinite(n) ? n : 4455;
}

export function obsSaveArgs(form: { host: string; port: string; password: string; removeSaved: boolean }): ObsSave {
  const typed = form.password.length > 0;
  return {
    host: form.host.trim() || "127.0.0.1",
    port: obsPort(form.port),
    password: typed ? form.password : null,
    keepPassword: !typed && !form.removeSaved,
  };
}
