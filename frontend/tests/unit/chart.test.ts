import { describe, expect, it } from "vitest";
import { bars, dayAfter, shortCount } from "../../src/pages/chart";

describe("bars", () => {
  it("scales to the largest value and spaces bars evenly", () => {
    const b = bars(
      [
        { label: "a", value: 50 },
        { label: "b", value: 100 },
        { label: "c", value: 0 },
        { label: "d", value: 1 },
      ],
      400,
      100,
    );
    expect(b.map((x) => [x.label, x.height, x.y])).toEqual([
      ["a", 50, 50],
      ["b", 100, 0],
      ["c", 0, 100],
      // A tiny value stays visible.
      ["d", 1, 99],
    ]);
    expect(b.map((x) => x.x)).toEqual([10, 110, 210, 310]);
    expect(b.every((x) => x.width === 80)).toBe(true);
  });

  it.each([
    ["no rows", []],
    ["only zeros", [{ label: "a", value: 0 }]],
  ])("%s draws nothing tall and never divides by zero", (_, points) => {
    for (const b of bars(points, 100, 100)) {
      expect(b.height).toBe(0);
      expect(Number.isFinite(b.y)).toBe(true);
    }
  });
});

describe("labels", () => {
  it.each([
    [999, "999"],
    [1234, "1.2k"],
    [3_400_000, "3.4M"],
    [2_000_000_000, "2B"],
  ])("%d tokens read %s", (n, s) => expect(shortCount(n)).toBe(s));

  it.each([
    ["2026-05-01", "2026-05-02"],
    ["2026-02-28", "2026-03-01"],
    ["2028-02-28", "2028-02-29"],
    ["2026-12-31", "2027-01-01"],
  ])("the day after %s is %s", (d, next) => expect(dayAfter(d)).toBe(next));
});
