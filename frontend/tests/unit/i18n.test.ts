import { afterEach, describe, expect, it } from "vitest";
import { pickLocale, setLocale, t, tables } from "../../src/i18n";

afterEach(() => setLocale("en"));

describe("pickLocale", () => {
  it.each([
    [["zh-CN", "en-US"], "zh"],
    [["zh-Hant-TW"], "zh"],
    [["zh_TW"], "zh"],
    [["fr-FR", "en-GB", "zh-CN"], "en"],
    [["fr-FR", "zh-CN"], "zh"],
    [["de-DE"], "en"],
    [[], "en"],
  ])("%j gives %s", (langs, expected) => {
    expect(pickLocale(langs)).toBe(expected);
  });
});

describe("t", () => {
  it("fills placeholders and leaves unknown ones", () => {
    expect(t("toolDone", { tool: "exec", seconds: "1.5" })).toBe("exec finished in 1.5 s");
    expect(t("toolDone", { tool: "exec" })).toBe("exec finished in {seconds} s");
    setLocale("zh");
    expect(t("toolDone", { tool: "exec", seconds: "1.5" })).toBe("exec 已完成，用时 1.5 秒");
    expect(t("send")).toBe("发送");
  });

  it("a parameter value is inserted as it is, never expanded again", () => {
    expect(t("confirmDelete", { title: "{title} $& $1" })).toBe("Delete the chat “{title} $& $1”? This cannot be undone.");
  });

  it("both languages have the same keys and the same placeholders", () => {
    const names = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    expect(Object.keys(tables.zh).sort()).toEqual(Object.keys(tables.en).sort());
    for (const key of Object.keys(tables.en) as (keyof typeof tables.en)[]) {
      expect(names(tables.zh[key]), key).toEqual(names(tables.en[key]));
      expect(tables.zh[key].trim(), key).not.toBe("");
    }
  });
});
