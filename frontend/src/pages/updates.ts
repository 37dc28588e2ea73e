// Reading the update feed: the newest release it names, compared with the running version. The
// feed comes from outside, so only its version text, an https link and plain notes are used.

export interface Release {
  version: string;
  url: string | null;
  notes: string | null;
}

/** Numeric parts of a version ("v1.2.10-beta" → [1, 2, 10]); null when it has none. */
export function versionParts(v: string): number[] | null {
  const m = /^v?(\d+(?:\.\d+)*)/.exec(v.trim());
  return m ? m[1].split(".").map(Number) : null;
}

export function compareVersions(a: string, b: string): number {
  const pa = versionParts(a) ?? [];
  const pb = versionParts(b) ?? [];
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

function release(entry: unknown): Release | null {
  if (typeof entry === "string") return versionParts(entry) ? { version: entry, url: null, notes: null } : null;
  if (!entry || typeof entry !== "object") return null;
  const o = entry as Record<string, unknown>;
  const version = [o.version, o.latest, o.tag, o.name].find((v) => typeof v === "string" && versionParts(v));
  if (typeof version !== "string") return null;
  const rawUrl = [o.url, o.download_url, o.html_url].find((v) => typeof v === "string");
  let url: string | null = null;
  if (typeof rawUrl === "string") {
    try {
      url = new URL(rawUrl).protocol === "https:" ? rawUrl : null;
    } catch {
      url = null;
    }
  }
  const notes = [o.notes, o.changelog, o.body].find((v) => typeof v === "string");
  return { version, url, notes: typeof notes === "string" ? notes.slice(0, 500) : null };
}

/** The newest release of a feed document: {latest}, {version}, a list, or {versions: [...]}. */
export function newestRelease(feed: unknown): Release | null {
  const list: unknown[] = Array.isArray(feed)
    ? feed
    : feed && typeof feed === "object"
      ? Array.isArray((feed as Record<string, unknown>).versions)
        ? ((feed as Record<string, unknown>).versions as unknown[])
        : Array.isArray((feed as Record<string, unknown>).releases)
          ? ((feed as Record<string, unknown>).releases as unknown[])
          : [feed]
      : [];
  let best: Release | null = null;
  for (const entry of list) {
    const r = release(entry);
    if (r && (!best || compareVersions(r.version, best.version) > 0)) best = r;
  }
  return best;
}

/** The release to announce: the newest one when it is newer than the running version. */
export function availableUpdate(feed: unknown, running: string): Release | null {
  const newest = newestRelease(feed);
  if (!newest || !versionParts(running)) return null;
  return compareVersions(newest.version, running) > 0 ? newest : null;
}
