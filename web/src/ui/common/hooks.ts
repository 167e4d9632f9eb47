import { createContext } from "preact";
import { useContext, useEffect, useReducer, useRef } from "preact/hooks";
import type { Shell } from "../shell";

export const ShellContext = createContext<Shell | null>(null);

const same = (a: unknown[], b: unknown[]) => a.length === b.length && a.every((v, i) => Object.is(v, b[i]));

// The shell, re-rendering the caller when its state changes; with `select`, only when one of
// the values it picks changes (so a figure from the server does not redraw every panel).
export function useShell(select?: (shell: Shell) => unknown[]): Shell {
  const shell = useContext(ShellContext)!;
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const picked = useRef<unknown[] | null>(select ? select(shell) : null);
  const chooser = useRef(select);
  chooser.current = select;
  useEffect(
    () =>
      shell.subscribe(() => {
        const choose = chooser.current;
        if (choose) {
          const next = choose(shell);
          if (picked.current && same(picked.current, next)) return;
          picked.current = next;
        }
        bump(undefined);
      }),
    [shell],
  );
  return shell;
}
