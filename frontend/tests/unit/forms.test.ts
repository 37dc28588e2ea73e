import { describe, expect, it } from "vitest";
import { buildPatch, formatBytes, missingFromError, missingRequired, parseField, toDraft, type FieldSpec } from "../../src/pages/forms";

const fields: FieldSpec[] = [
  { path: "api_key", kind: "secret" },
  { path: "web.proxy", kind: "text" },
  { path: "exec.timeout", kind: "number" },
  { path: "exec.confirm", kind: "bool" },
  { path: "allow_from", kind: "list" },
  { path: "headers", kind: "pairs" },
  { path: "effort", kind: "select", options: ["", "low"] },
];

const stored = {
  api_key: "****abcd",
  web: { proxy: null },
  exec: { timeout: 60, confirm: true },
  allow_from: ["alice", "bob"],
  headers: { "X-A": "1" },
  effort: null,
};

describe("buildPatch", () => {
  const initial = toDraft(fields, stored);

  it("shows stored values as text", () => {
    expect(initial).toEqual({
      api_key: "****abcd",
      "web.proxy": "",
      "exec.timeout": "60",
      "exec.confirm": true,
      allow_from: "alice\nbob",
      headers: "X-A=1",
      effort: "",
    });
  });

  it("sends nothing for an untouched form: a masked secret is never sent back", () => {
    expect(buildPatch(fields, initial, { ...initial })).toEqual({ patch: {}, errors: {}, changed: 0 });
  });

  it.each([
    ["a new secret", { api_key: "sk-new" }, { api_key: "sk-new" }],
    ["a cleared secret", { api_key: "" }, { api_key: "" }],
    ["a nested number", { "exec.timeout": " 90 " }, { exec: { timeout: 90 } }],
    ["an unchecked box", { "exec.confirm": false }, { exec: { confirm: false } }],
    ["a list by lines and commas", { allow_from: "alice, carol\n\n dave " }, { allow_from: ["alice", "carol", "dave"] }],
    ["pairs", { headers: "X-A = 2\nX-B=a=b" }, { headers: { "X-A": "2", "X-B": "a=b" } }],
    ["emptied pairs", { headers: "  " }, { headers: null }],
    ["the empty choice", { effort: "low" }, { effort: "low" }],
  ])("sends only the changed field: %s", (_, edit, patch) => {
    expect(buildPatch(fields, initial, { ...initial, ...edit })).toMatchObject({ patch, errors: {}, changed: 1 });
  });

  it.each([
    ["exec.timeout", "soon", "errNumber"],
    ["exec.timeout", "", "errNumber"],
    ["headers", "no equals", "errPairs"],
    ["headers", "=value", "errPairs"],
  ])("%s = %j is an error of that field and is not sent", (path, text, error) => {
    const r = buildPatch(fields, initial, { ...initial, [path]: text, "web.proxy": "http://p" });
    expect(r.errors).toEqual({ [path]: error });
    expect(r.patch).toEqual({ web: { proxy: "http://p" } });
  });

  it("a nullable number may be emptied", () => {
    expect(parseField({ path: "n", kind: "number", nullable: true }, " ")).toEqual({ value: null });
  });
});

describe("required fields", () => {
  it("finds blank required fields of a draft", () => {
    expect(missingRequired(["client_id", "client_secret", "allow_from"], { client_id: " ", client_secret: "****5678", allow_from: "" })).toEqual([
      "client_id",
      "allow_from",
    ]);
  });

  it.each([
    ["无法启用 钉钉：缺少必填项 client_secret", ["client_secret"]],
    ["无法启用 Mochat（个微）：缺少必填项 base_url, claw_token", ["base_url", "claw_token"]],
    ["Failed to update channel: disk full", []],
  ])("reads the fields named in %j", (message, names) => {
    expect(missingFromError(message)).toEqual(names);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [50 * 1024 * 1024, "50 MB"],
    [3.25 * 1024 ** 3, "3.3 GB"],
  ])("%d bytes is %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});
