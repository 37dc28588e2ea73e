// The settings forms edit text boxes; these functions turn a stored value into the text shown and
// the edited text back into the value sent. A request carries only the fields the user changed:
// a secret shown in its masked form and sent back unchanged is never part of it, so the stored
// secret stays as it is.

export type FieldKind = "text" | "secret" | "number" | "bool" | "list" | "pairs" | "textarea" | "select";

export interface FieldSpec {
  /** Dotted path into the edited object, e.g. "web.search.api_key". */
  path: string;
  kind: FieldKind;
  /** Choices of a select; "" is the empty choice (sent as null). */
  options?: readonly string[];
  /** A number field left empty is sent as null instead of being an error. */
  nullable?: boolean;
}

export type Draft = Record<string, string | boolean>;
export type FieldError = "errNumber" | "errPairs" | "errRequired";

export function getPath(obj: unknown, path: string): unknown {
  let cur: unknown = obj;
  for (const part of path.split(".")) {
    if (cur === null || typeof cur !== "object") return undefined;
    cur = (cur as Record<string, unknown>)[part];
  }
  return cur;
}

export function setPath(obj: Record<string, unknown>, path: string, value: unknown): void {
  const parts = path.split(".");
  let cur = obj;
  for (const part of parts.slice(0, -1)) {
    const next = cur[part];
    if (next === null || typeof next !== "object" || Array.isArray(next)) cur[part] = {};
    cur = cur[part] as Record<string, unknown>;
  }
  cur[parts[parts.length - 1]] = value;
}

/** The text (or check state) a field shows for a stored value. */
export function toText(spec: FieldSpec, value: unknown): string | boolean {
  switch (spec.kind) {
    case "bool":
      return value === true;
    case "list":
      return Array.isArray(value) ? value.map(String).join("\n") : value == null ? "" : String(value);
    case "pairs":
      return value && typeof value === "object"
        ? Object.entries(value as Record<string, unknown>)
            .map(([k, v]) => `${k}=${v == null ? "" : String(v)}`)
            .join("\n")
        : "";
    default:
      return value == null ? "" : String(value);
  }
}

export function toDraft(fields: readonly FieldSpec[], source: unknown): Draft {
  const d: Draft = {};
  for (const f of fields) d[f.path] = toText(f, getPath(source, f.path));
  return d;
}

type Parsed = { value: unknown } | { error: FieldError };

/** The value to send for a field's text. */
export function parseField(spec: FieldSpec, input: string | boolean): Parsed {
  if (spec.kind === "bool") return { value: input === true };
  const text = String(input);
  switch (spec.kind) {
    case "number": {
      const s = text.trim();
      if (s === "") return spec.nullable ? { value: null } : { error: "errNumber" };
      const n = Number(s);
      return Number.isFinite(n) ? { value: n } : { error: "errNumber" };
    }
    case "list":
      return {
        value: text
          .split(/[\n,]/)
          .map((s) => s.trim())
          .filter(Boolean),
      };
    case "pairs": {
      const out: Record<string, string> = {};
      for (const raw of text.split("\n")) {
        const line = raw.trim();
        if (!line) continue;
        const eq = line.indexOf("=");
        if (eq <= 0) return { error: "errPairs" };
        out[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
      }
      return { value: Object.keys(out).length ? out : null };
    }
    case "select":
      return { value: text === "" ? null : text };
    default:
      return { value: text };
  }
}

/**
 * The request body for the fields that differ from what was loaded, and the fields whose text
 * does not parse. Unchanged fields (a masked secret included) are left out.
 */
export function buildPatch(
  fields: readonly FieldSpec[],
  initial: Draft,
  draft: Draft,
): { patch: Record<string, unknown>; errors: Record<string, FieldError>; changed: number } {
  const patch: Record<string, unknown> = {};
  const errors: Record<string, FieldError> = {};
  let changed = 0;
  for (const f of fields) {
    if (draft[f.path] === initial[f.path]) continue;
    const parsed = parseField(f, draft[f.path]);
    if ("error" in parsed) errors[f.path] = parsed.error;
    else {
      setPath(patch, f.path, parsed.value);
      changed++;
    }
  }
  return { patch, errors, changed };
}

/** Fields of `required` that are blank in the draft. */
export function missingRequired(required: readonly string[], draft: Draft): string[] {
  return required.filter((name) => {
    const v = draft[name];
    return v === undefined || v === false || (typeof v === "string" && v.trim() === "");
  });
}

/** The field names of the server's answer to enabling a channel without its required fields. */
export function missingFromError(message: string): string[] {
  const m = /缺少必填项\s*(.+)$/.exec(message);
  return m ? m[1].split(/,\s*/).map((s) => s.trim()).filter(Boolean) : [];
}

/** Bytes in a short human form: 1536 → "1.5 KB". */
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 1024) return `${Math.max(0, Math.round(n || 0))} B`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}
