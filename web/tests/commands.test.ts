// The command table of the web UI against the program's own list. ORBALUNE_UI_TESTHOST names the
// test host (CTest sets it); without it this file has nothing to compare with.
import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { COMMANDS } from "../src/commands";

const host = process.env.ORBALUNE_UI_TESTHOST;

describe.skipIf(!host)("command table", () => {
  it("matches orbalune-ui-testhost --print-commands", () => {
    const printed = JSON.parse(execFileSync(host!, ["--print-commands"], { encoding: "utf8", timeout: 60_000 }));
    expect(COMMANDS).toEqual(printed);
  }, 90_000); // the sanitizer build starts slowly beside the rest of the suite
});

describe("command table", () => {
  it("names every command once", () => {
    const names = COMMANDS.map((c) => c.name);
    expect(new Set(names).size).toBe(names.length);
    expect(names).toHaveLength(62);
  });
});
