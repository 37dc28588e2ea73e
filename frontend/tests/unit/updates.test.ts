import { describe, expect, it } from "vitest";
import { availableUpdate, compareVersions } from "../../src/pages/updates";

describe("compareVersions", () => {
  it.each([
    ["1.2.10", "1.2.9", 1],
    ["v1.3", "1.3.0", 0],
    ["0.9.0", "1.0.0", -1],
    ["2.0.0-beta", "1.9.9", 1],
  ])("%s against %s is %d", (a, b, d) => expect(compareVersions(a, b)).toBe(d));
});

describe("availableUpdate", () => {
  it.each([
    ["a single latest", { latest: "1.4.0", url: "https://example.test/r/1.4.0", notes: "Faster" }, "1.4.0"],
    ["a list of versions", { versions: [{ version: "1.1.0" }, { version: "1.10.0" }, { version: "1.9.0" }] }, "1.10.0"],
    ["a bare list", ["1.0.0", "1.5.0"], "1.5.0"],
  ])("finds the newest release in %s", (_, feed, version) => {
    expect(availableUpdate(feed, "1.0.0")?.version).toBe(version);
  });

  it.each([
    ["the same version", { latest: "1.0.0" }, "1.0.0"],
    ["an older feed", { latest: "0.9.0" }, "1.0.0"],
    ["a feed of another shape", { hello: "world" }, "1.0.0"],
    ["no feed", null, "1.0.0"],
    ["a running version without numbers", { latest: "2.0.0" }, "dev"],
  ])("announces nothing for %s", (_, feed, running) => {
    expect(availableUpdate(feed, running)).toBeNull();
  });

  it("keeps only an https link", () => {
    expect(availableUpdate({ latest: "2.0.0", url: "javascript:alert(1)" }, "1.0.0")?.url).toBeNull();
    expect(availableUpdate({ latest: "2.0.0", url: "http://example.test/" }, "1.0.0")?.url).toBeNull();
    expect(availableUpdate({ latest: "2.0.0", url: "https://example.test/" }, "1.0.0")?.url).toBe("https://example.test/");
  });
});
