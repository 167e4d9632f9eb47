import { createContext } from "preact";
import { useContext, useEffect, useReducer } from "preact/hooks";
import type { Shell } from "../shell";

export const ShellContext = createContext<Shell | null>(null);

// The shell, re-rendering the caller whenever its state changes.
export function useShell(): Shell {
  const shell = useContext(ShellContext)!;
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => shell.subscribe(() => bump(undefined)), [shell]);
  return shell;
}
