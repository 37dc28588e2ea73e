// Geometry of the token chart: one bar per bucket, scaled to the largest value.

export interface Bar {
  x: number;
  y: number;
  width: number;
  height: number;
  label: string;
  value: number;
}

/** Bars for `values` in a plot area of `width` × `height`; a gap of 20 % between bars. */
export function bars(points: { label: string; value: number }[], width: number, height: number): Bar[] {
  if (points.length === 0) return [];
  const max = Math.max(...points.map((p) => p.value), 0);
  const slot = width / points.length;
  const barWidth = Math.max(1, slot * 0.8);
  return points.map((p, i) => {
    const h = max > 0 ? Math.max(p.value > 0 ? 1 : 0, (Math.max(0, p.value) / max) * height) : 0;
    return { x: i * slot + (slot - barWidth) / 2, y: height - h, width: barWidth, height: h, label: p.label, value: p.value };
  });
}

/** Short form of a token count: 1234 → "1.2k", 3400000 → "3.4M". */
export function shortCount(n: number): string {
  const abs = Math.abs(n);
  if (abs >= 1e9) return `${+(n / 1e9).toFixed(1)}B`;
  if (abs >= 1e6) return `${+(n / 1e6).toFixed(1)}M`;
  if (abs >= 1e3) return `${+(n / 1e3).toFixed(1)}k`;
  return String(n);
}

/** The day after an ISO date (YYYY-MM-DD), so that a chosen last day is included in a range. */
export function dayAfter(date: string): string {
  const d = new Date(`${date}T00:00:00Z`);
  if (Number.isNaN(d.getTime())) return date;
  d.setUTCDate(d.getUTCDate() + 1);
  return d.toISOString().slice(0, 10);
}
