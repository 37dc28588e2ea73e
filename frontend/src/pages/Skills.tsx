// Skills: switch installed skills on and off, and review the skills the assistant suggested.
import { useEffect, useState } from "preact/hooks";
import { ApiError } from "../api";
import { manage, type SkillSummary, type Suggestion } from "./api";
import { pt } from "./texts";
import { LoadState, Outcome, Section, formatTime, useAction, useLoad } from "./ui";

function SkillRow({ skill, onChange }: { skill: SkillSummary; onChange: (s: SkillSummary) => void }) {
  const action = useAction();
  // The box follows the click at once and goes back if the server refuses.
  const [on, setOn] = useState(skill.enabled);
  useEffect(() => setOn(skill.enabled), [skill.enabled]);
  return (
    <li>
      <div class="card-head">
        <label class="check">
          <input
            type="checkbox"
            checked={on}
            disabled={action.busy}
            onChange={(e) => {
              const enabled = (e.target as HTMLInputElement).checked;
              setOn(enabled);
              void action.run(async () => onChange(await manage.setSkillEnabled(skill.name, enabled))).then((ok) => {
                if (!ok) setOn(!enabled);
              });
            }}
          />{" "}
          {skill.emoji && <span aria-hidden="true">{skill.emoji} </span>}
          <strong>{skill.name}</strong>
        </label>
        <span>
          <span class="badge">{skill.source}</span>
          {skill.always && <span class="badge accent">{pt("alwaysOn")}</span>}
          {!skill.available && <span class="badge err">{pt("unavailable")}</span>}
        </span>
      </div>
      <p class="muted">{skill.description}</p>
      {!skill.available && skill.missing_requirements && (
        <p class="form-error">{pt("missingRequirements", { what: skill.missing_requirements })}</p>
      )}
      <Outcome message="" error={action.error} />
    </li>
  );
}

function SuggestionRow({ s, onDone }: { s: Suggestion; onDone: () => Promise<void> }) {
  const action = useAction();
  const approve = async () => {
    try {
      await manage.approveSuggestion(s.id, false);
    } catch (e) {
      if (!(e instanceof ApiError && e.status === 409) || !confirm(pt("confirmOverwrite", { name: s.name }))) throw e;
      await manage.approveSuggestion(s.id, true);
    }
    await onDone();
  };
  return (
    <li aria-label={s.name}>
      <div class="card-head">
        <strong>{s.name}</strong>
        <span>
          <span class="badge accent">{s.kind === "update" ? pt("kindUpdate") : pt("kindCreate")}</span>
          <span class="muted"> {formatTime(s.created_at)}</span>
        </span>
      </div>
      <p>{s.description}</p>
      {s.source_message && <p class="muted">{s.source_message}</p>}
      {s.triggers && s.triggers.length > 0 && (
        <p class="muted">
          {pt("triggers")}: {s.triggers.join(" · ")}
        </p>
      )}
      <details>
        <summary>{s.diff_markdown ? pt("showDiff") : pt("showPreview")}</summary>
        <pre class="pre">{s.diff_markdown || s.preview_markdown}</pre>
      </details>
      <div class="row-actions">
        <button type="button" class="primary" disabled={action.busy} onClick={() => void action.run(approve)}>
          {pt("approve")}
        </button>
        <button
          type="button"
          class="danger"
          disabled={action.busy}
          onClick={() =>
            void action.run(async () => {
              await manage.rejectSuggestion(s.id);
              await onDone();
            })
          }
        >
          {pt("reject")}
        </button>
      </div>
      <Outcome message={action.message} error={action.error} />
    </li>
  );
}

export default function Skills() {
  const skills = useLoad(() => manage.skills());
  const suggestions = useLoad(() => manage.suggestions());
  const after = async () => {
    await Promise.all([skills.reload(), suggestions.reload()]);
  };
  return (
    <div class="page-body">
      <Section title={pt("suggestions")}>
        <LoadState state={suggestions} />
        {suggestions.data && suggestions.data.items.length === 0 && <p class="muted">{pt("noSuggestions")}</p>}
        {suggestions.data && (
          <ul class="stack">
            {suggestions.data.items.map((s) => (
              <SuggestionRow key={s.id} s={s} onDone={after} />
            ))}
          </ul>
        )}
      </Section>
      <Section title={pt("installedSkills")}>
        <LoadState state={skills} />
        {skills.data && (
          <ul class="stack">
            {skills.data.items.map((s) => (
              <SkillRow
                key={s.name}
                skill={s}
                onChange={(fresh) => skills.set({ items: skills.data!.items.map((x) => (x.name === fresh.name ? fresh : x)) })}
              />
            ))}
          </ul>
        )}
      </Section>
    </div>
  );
}
