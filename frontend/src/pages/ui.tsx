// Building blocks of the management pages: loading a resource, forms over field lists, messages.
import type { ComponentChildren } from "preact";
import { useEffect, useId, useMemo, useRef, useState } from "preact/hooks";
import { buildPatch, toDraft, type Draft, type FieldError, type FieldSpec } from "./forms";
import { pt, type PageKey } from "./texts";
import "./pages.css";

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export interface Loaded<T> {
  data: T | null;
  error: string;
  loading: boolean;
  reload: () => Promise<void>;
  set: (data: T) => void;
}

/** Loads a resource when the component mounts and whenever `deps` change. */
export function useLoad<T>(load: () => Promise<T>, deps: unknown[] = []): Loaded<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(true);
  // Only the latest request counts: an earlier answer arriving late (a filter changed meanwhile)
  // is dropped.
  const latest = useRef(0);
  const reload = async () => {
    const ticket = ++latest.current;
    setLoading(true);
    try {
      const fresh = await load();
      if (ticket !== latest.current) return;
      setData(fresh);
      setError("");
    } catch (e) {
      if (ticket === latest.current) setError(errorText(e));
    } finally {
      if (ticket === latest.current) setLoading(false);
    }
  };
  useEffect(() => {
    void reload();
  }, deps);
  return { data, error, loading, reload, set: setData };
}

/** A load's state: its error, or a loading line until the data is there. */
export function LoadState({ state }: { state: Pick<Loaded<unknown>, "data" | "error" | "reload"> }) {
  if (state.error)
    return (
      <p class="form-error" role="alert">
        {state.error}{" "}
        <button type="button" onClick={() => void state.reload()}>
          {pt("retry")}
        </button>
      </p>
    );
  if (state.data === null) return <p class="muted">{pt("loading")}</p>;
  return null;
}

/** Runs an action and keeps its outcome for display: a success text or the error. */
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const [error, setError] = useState("");
  const run = async (fn: () => Promise<unknown>, done?: string): Promise<boolean> => {
    setBusy(true);
    setError("");
    setMessage("");
    try {
      await fn();
      if (done) setMessage(done);
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { busy, message, error, run, setError, setMessage };
}

export function Outcome({ message, error }: { message: string; error: string }) {
  return (
    <>
      <p class="form-ok" role="status">
        {message}
      </p>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
    </>
  );
}

export function Section({ title, children, actions }: { title: string; children: ComponentChildren; actions?: ComponentChildren }) {
  const id = useId();
  return (
    <section class="card" aria-labelledby={id}>
      <div class="card-head">
        <h2 id={id}>{title}</h2>
        {actions}
      </div>
      {children}
    </section>
  );
}

interface FieldProps {
  spec: FieldSpec;
  label: string;
  value: string | boolean;
  initial: string | boolean | undefined;
  error?: string;
  hint?: string;
  required?: boolean;
  onChange: (v: string | boolean) => void;
}

export function Field({ spec, label, value, initial, error, hint, required, onChange }: FieldProps) {
  const id = useId();
  const describedBy = [error ? `${id}-err` : "", hint ? `${id}-hint` : ""].filter(Boolean).join(" ") || undefined;
  const common = {
    id,
    name: spec.path,
    "aria-invalid": error ? ("true" as const) : undefined,
    "aria-describedby": describedBy,
    "aria-required": required ? ("true" as const) : undefined,
  };
  const text = (e: Event) => onChange((e.target as HTMLInputElement).value);
  let control;
  if (spec.kind === "bool") {
    return (
      <div class="field check">
        <input {...common} type="checkbox" checked={value === true} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
        <label for={id}>{label}</label>
        {hint && (
          <small id={`${id}-hint`} class="muted">
            {hint}
          </small>
        )}
      </div>
    );
  }
  if (spec.kind === "select") {
    control = (
      <select {...common} value={String(value)} onChange={text}>
        {(spec.options ?? []).map((o) => (
          <option key={o} value={o}>
            {o === "" ? "—" : o}
          </option>
        ))}
      </select>
    );
  } else if (spec.kind === "textarea" || spec.kind === "list" || spec.kind === "pairs") {
    control = <textarea {...common} rows={spec.kind === "textarea" ? 6 : 3} value={String(value)} onInput={text} />;
  } else {
    // A secret is shown in its masked form; once edited, what is typed is hidden.
    const hidden = spec.kind === "secret" && value !== initial && value !== "";
    control = (
      <input
        {...common}
        type={hidden ? "password" : "text"}
        inputMode={spec.kind === "number" ? "decimal" : undefined}
        autoComplete="off"
        spellcheck={false}
        value={String(value)}
        onInput={text}
      />
    );
  }
  return (
    <div class="field">
      <label for={id}>
        {label}
        {required && <span aria-hidden="true"> *</span>}
      </label>
      {control}
      {hint && (
        <small id={`${id}-hint`} class="muted">
          {hint}
        </small>
      )}
      {error && (
        <small id={`${id}-err`} class="field-error">
          {error}
        </small>
      )}
    </div>
  );
}

export interface SchemaFormProps {
  fields: readonly FieldSpec[];
  source: unknown;
  label: (path: string) => string;
  onSave: (patch: Record<string, unknown>, draft: Draft) => Promise<unknown>;
  /** Checks before sending; field path → message. */
  validate?: (draft: Draft) => Record<string, string>;
  /** Field errors read from a failed request. */
  errorFields?: (message: string) => Record<string, string>;
  required?: readonly string[];
  submitLabel?: string;
  hint?: (path: string) => string | undefined;
  children?: ComponentChildren;
}

const FIELD_ERRORS: Record<FieldError, PageKey> = { errNumber: "errNumber", errPairs: "errPairs", errRequired: "errRequired" };

/**
 * A form over a list of fields of `source`. Saving sends only the changed fields; after a save the
 * form starts again from the new `source` its owner passes in.
 */
export function SchemaForm({ fields, source, label, onSave, validate, errorFields, required, submitLabel, hint, children }: SchemaFormProps) {
  // Owners build `fields` and `source` afresh on each render; the form starts over only when
  // their content changes.
  const sourceKey = JSON.stringify(source) + fields.map((f) => f.path).join(",");
  const initial = useMemo(() => toDraft(fields, source), [sourceKey]);
  const [draft, setDraft] = useState<Draft>(initial);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const action = useAction();
  // The draft starts from `initial` when the form mounts; the effect below runs after the first
  // paint, so it must not reset a draft to the same start (what was typed in between was lost).
  const started = useRef(initial);
  useEffect(() => {
    if (started.current === initial) return;
    started.current = initial;
    setDraft(initial);
    setErrors({});
  }, [initial]);

  const submit = async (e: Event) => {
    e.preventDefault();
    const { patch, errors: parseErrors, changed } = buildPatch(fields, initial, draft);
    const found: Record<string, string> = { ...(validate?.(draft) ?? {}) };
    for (const [path, key] of Object.entries(parseErrors)) found[path] = pt(FIELD_ERRORS[key]);
    setErrors(found);
    if (Object.keys(found).length > 0) {
      action.setMessage("");
      action.setError(pt("fixFields"));
      return;
    }
    if (changed === 0) {
      action.setError("");
      action.setMessage(pt("nothingChanged"));
      return;
    }
    // A failed request keeps what was typed; the fields the server named are marked below.
    await action.run(() => onSave(patch, draft), pt("saved"));
  };
  useEffect(() => {
    if (action.error && errorFields) setErrors((prev) => ({ ...prev, ...errorFields(action.error) }));
  }, [action.error]);

  return (
    <form class="schema-form" onSubmit={submit} noValidate>
      <div class="fields">
        {fields.map((f) => (
          <Field
            key={f.path}
            spec={f}
            label={label(f.path)}
            value={draft[f.path]}
            initial={initial[f.path]}
            error={errors[f.path]}
            hint={hint?.(f.path)}
            required={required?.includes(f.path)}
            onChange={(v) => setDraft((d) => ({ ...d, [f.path]: v }))}
          />
        ))}
      </div>
      <div class="form-actions">
        <button class="primary" type="submit" disabled={action.busy}>
          {submitLabel ?? pt("save")}
        </button>
        {children}
      </div>
      <Outcome message={action.message} error={action.error} />
    </form>
  );
}

/** Formats an ISO time or epoch milliseconds in the browser's locale; "—" when absent. */
export function formatTime(value: string | number | null | undefined): string {
  if (value === null || value === undefined || value === "") return "—";
  const d = typeof value === "number" ? new Date(value) : new Date(value);
  return Number.isNaN(d.getTime()) ? String(value) : d.toLocaleString();
}
