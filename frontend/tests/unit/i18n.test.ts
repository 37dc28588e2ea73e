import { afterEach, describe, expect, it } from "vitest";
import { pickLocale, setLocale, t, tables } from "../../src/i18n";
import { fieldLabel, fieldTables, pageTables, pt } from "../../src/pages/texts";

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

  it.each([
    ["chat page", tables],
    ["management pages", pageTables],
    ["field labels", fieldTables],
  ])("%s: both languages have the same keys and the same placeholders", (_, both) => {
    const names = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    const en = both.en as Record<string, string>;
    const zh = both.zh as Record<string, string>;
    expect(Object.keys(zh).sort()).toEqual(Object.keys(en).sort());
    for (const key of Object.keys(en)) {
      expect(names(zh[key]), key).toEqual(names(en[key]));
      expect(zh[key].trim(), key).not.toBe("");
    }
  });

  it("page texts and field labels follow the chosen language", () => {
    expect(pt("mcpToolCount", { enabled: 1, total: 2 })).toBe("1 of 2 tools enabled");
    expect(fieldLabel("web.search.api_key")).toBe("API key");
    expect(fieldLabel("some_new_field")).toBe("some_new_field");
    setLocale("zh");
    expect(pt("mcpToolCount", { enabled: 1, total: 2 })).toBe("已启用 1 / 2 个工具");
    expect(fieldLabel("allow_from")).toBe("允许的发送者");
  });
});
