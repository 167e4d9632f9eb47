import { describe, expect, it } from "vitest";
import { obsSaveArgs } from "./obs";

describe("OBS save", () => {
  it.each([
    [{ host: "", port: "abc", password: "", removeSaved: false }, { host: "127.0.0.1", port: 4455, password: null, keepPassword: true }],
    [{ host: "  10.0.0.5 ", port: " 4456 ", password: "", removeSaved: false }, { host: "10.0.0.5", port: 4456, password: null, keepPassword: true }],
    [{ host: "h", port: "4455", password: "new secret", removeSaved: false }, { host: "h", port: 4455, password: "new secret", keepPassword: false }],
    [{ host: "h", port: "4455", password: "", removeSaved: true }, { host: "h", port: 4455, password: null, keepPassword: false }],
    [{ host: "h", port: "4455", password: "typed", removeSaved: true }, { host: "h", port: 4455, password: "typed", keepPassword: false }],
  ])("%j", (form, sent) => expect(obsSaveArgs(form)).toEqual(sent));
});
