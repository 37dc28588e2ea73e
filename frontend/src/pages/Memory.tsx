// Memory center: the long-term memory file (editable), what the open conversation still has in
// the model's context, and the archived history with a text filter.
import { useEffect, useState } from "preact/hooks";
import { currentSession } from "../store";
import { manage } from "./api";
import { pt } from "./texts";
import { LoadState, Outcome, Section, formatTime, useAction, useLoad } from "./ui";

function LongTerm({ content, updatedAt, onSaved }: { content: string; updatedAt: string | null; onSaved: () => Promise<void> }) {
  const [text, setText] = useState(content);
  const action = useAction();
  useEffect(() => setText(content), [content]);
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void action.run(async () => {
          await manage.saveLongTerm(text);
          await onSaved();
        }, pt("saved"));
      }}
    >
      <label class="field">
        <span>{pt("longTermLabel")}</span>
        <textarea rows={12} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      </label>
      <p class="muted">
        {pt("characters", { n: [...text].length })} · {pt("updatedAt")}: {formatTime(updatedAt)}
      </p>
      <div class="form-actions">
        <button class="primary" type="submit" disabled={action.busy || text === content}>
          {pt("save")}
        </button>
        <button type="button" disabled={text === content} onClick={() => setText(content)}>
          {pt("undoChanges")}
        </button>
      </div>
      <Outcome message={action.message} error={action.error} />
    </form>
  );
}

export default function Memory() {
  const [query, setQuery] = useState("");
  const [filter, setFilter] = useState("");
  const session = currentSession.value;
  const overview = useLoad(() => manage.memory(session, filter), [session, filter]);
  const data = overview.data;
  return (
    <div class="page-body">
      <LoadState state={overview} />
      {data && (
        <>
          <p class="muted">{data.settings.summary}</p>
          <Section title={pt("longTerm")}>
            {!data.settings.auto_consolidation && <p class="muted">{pt("noMemoryStore")}</p>}
            <LongTerm content={data.long_term.content} updatedAt={data.long_term.updated_at} onSaved={overview.reload} />
          </Section>
          <Section title={pt("currentContext")}>
            <p class="muted">{data.current_context.session_label ?? pt("noSession")}</p>
            {data.current_context.items.length === 0 ? (
              <p class="muted">{pt("contextEmpty")}</p>
            ) : (
              <ol class="stack">
                {data.current_context.items.map((item, i) => (
                  <li key={i}>
                    <span class="badge">{item.role}</span> <span class="muted">{formatTime(item.timestamp)}</span>
                    <div class="plain">{item.content}</div>
                  </li>
                ))}
              </ol>
            )}
          </Section>
          <Section title={pt("archive")}>
            <form
              class="inline-form"
              role="search"
              onSubmit={(e) => {
                e.preventDefault();
                setFilter(query.trim());
              }}
            >
              <label>
                {pt("archiveFilter")}
                <input type="search" value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
              </label>
              <button type="submit">{pt("search")}</button>
            </form>
            <p class="muted" role="status">
              {pt("archiveCount", { n: data.archive.total })}
            </p>
            <ul class="stack">
              {data.archive.items.map((item) => (
                <li key={item.id}>
                  {item.timestamp && <span class="badge">{item.timestamp}</span>}
                  <div class="plain">{item.content}</div>
                </li>
              ))}
            </ul>
          </Section>
        </>
      )}
    </div>
  );
}
