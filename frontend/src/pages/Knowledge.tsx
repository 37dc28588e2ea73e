// Knowledge bases: create and manage bases, upload documents (with upload and processing
// progress), and choose which bases the open conversation searches.
import { useEffect, useRef, useState } from "preact/hooks";
import { currentSession } from "../store";
import { manage, uploadDocuments, type KnowledgeBase, type KnowledgeDocument } from "./api";
import { formatBytes } from "./forms";
import { pt, ptOr } from "./texts";
import { LoadState, Outcome, Section, formatTime, useAction, useLoad } from "./ui";

/** Seconds between looks at documents that are still being processed. */
const POLL_MS = 1500;

function DocumentRow({ doc, onDelete }: { doc: KnowledgeDocument; onDelete: () => void }) {
  const stage = doc.status === "processing" ? ptOr(`stage_${doc.processing_stage}`, doc.processing_stage) : null;
  return (
    <li aria-label={doc.name}>
      <div class="card-head">
        <strong>{doc.name}</strong>
        <span>
          <span class="badge">{formatBytes(doc.size)}</span>
          <span class={doc.status === "ready" ? "badge ok" : doc.status === "failed" ? "badge err" : "badge accent"}>
            {ptOr(`docStatus_${doc.status}`, doc.status)}
          </span>
        </span>
      </div>
      {doc.status === "processing" && (
        <div class="progress-row">
          <progress max={100} value={doc.processing_progress} aria-label={pt("processingOf", { name: doc.name })} />
          <span class="muted">{stage}</span>
        </div>
      )}
      {doc.status === "ready" && <p class="muted">{pt("chunkCount", { n: doc.chunk_count })}</p>}
      {doc.error_message && <p class="form-error">{doc.error_message}</p>}
      <div class="row-actions">
        <button type="button" class="danger" onClick={onDelete}>
          {pt("delete")}
        </button>
      </div>
    </li>
  );
}

function BaseDetail({ base, onChanged }: { base: KnowledgeBase; onChanged: () => Promise<void> }) {
  const detail = useLoad(() => manage.baseDetail(base.id), [base.id]);
  const [sent, setSent] = useState<{ sent: number; total: number } | null>(null);
  const upload = useAction();
  const remove = useAction();
  const input = useRef<HTMLInputElement>(null);
  const processing = detail.data?.documents.some((d) => d.status === "processing") ?? false;

  // While documents are processed in the background, their progress is fetched again.
  useEffect(() => {
    if (!processing) return;
    const timer = setTimeout(() => void detail.reload(), POLL_MS);
    return () => clearTimeout(timer);
  }, [processing, detail.data]);

  const send = (files: File[]) => {
    if (files.length === 0) return;
    setSent({ sent: 0, total: files.reduce((n, f) => n + f.size, 0) });
    void upload
      .run(async () => {
        const r = await uploadDocuments(base.id, files, (s, total) => setSent({ sent: s, total }));
        upload.setMessage(pt("uploaded", { n: r.documents.length }));
        await Promise.all([detail.reload(), onChanged()]);
      })
      .then(() => {
        setSent(null);
        if (input.current) input.current.value = "";
      });
  };

  return (
    <div class="base-detail">
      <div class="inline-form">
        <label>
          {pt("uploadDocuments")}
          <input
            ref={input}
            type="file"
            multiple
            disabled={upload.busy}
            onChange={(e) => send(Array.from((e.target as HTMLInputElement).files ?? []))}
          />
        </label>
      </div>
      {sent && (
        <div class="progress-row">
          <progress
            max={Math.max(1, sent.total)}
            value={sent.sent}
            aria-label={pt("uploadProgress")}
          />
          <span class="muted">
            {formatBytes(sent.sent)} / {formatBytes(sent.total)}
          </span>
        </div>
      )}
      <Outcome message={upload.message} error={upload.error || remove.error} />
      <LoadState state={detail} />
      {detail.data && detail.data.documents.length === 0 && <p class="muted">{pt("noDocuments")}</p>}
      {detail.data && (
        <ul class="stack">
          {detail.data.documents.map((d) => (
            <DocumentRow
              key={d.id}
              doc={d}
              onDelete={() => {
                if (confirm(pt("confirmDeleteDocument", { name: d.name })))
                  void remove.run(async () => {
                    await manage.deleteDocument(base.id, d.id);
                    await Promise.all([detail.reload(), onChanged()]);
                  });
              }}
            />
          ))}
        </ul>
      )}
    </div>
  );
}

function BaseRow({
  base,
  linked,
  open,
  onToggleOpen,
  onLink,
  onChanged,
}: {
  base: KnowledgeBase;
  linked: boolean;
  open: boolean;
  onToggleOpen: () => void;
  onLink: (on: boolean) => void;
  onChanged: () => Promise<void>;
}) {
  const action = useAction();
  return (
    <li aria-label={base.name}>
      <div class="card-head">
        <strong>{base.name}</strong>
        <span>
          <span class="badge">{pt("docCount", { n: base.document_count })}</span>
          <span class={base.status === "ready" ? "badge ok" : base.status === "failed" ? "badge err" : "badge accent"}>
            {ptOr(`docStatus_${base.status}`, base.status)}
          </span>
        </span>
      </div>
      {base.description && <p class="muted">{base.description}</p>}
      <p class="muted">
        {pt("updatedAt")}: {formatTime(base.updated_at)}
      </p>
      <div class="row-actions">
        <label class="check">
          <input
            type="checkbox"
            checked={linked}
            disabled={!base.enabled}
            onChange={(e) => onLink((e.target as HTMLInputElement).checked)}
          />
          {pt("useInChat")}
        </label>
        <label class="check">
          <input
            type="checkbox"
            checked={base.enabled}
            disabled={action.busy}
            onChange={(e) => {
              const enabled = (e.target as HTMLInputElement).checked;
              void action.run(async () => {
                await manage.updateBase(base.id, { enabled });
                await onChanged();
              });
            }}
          />
          {pt("baseEnabled")}
        </label>
        <button type="button" aria-expanded={open} onClick={onToggleOpen}>
          {open ? pt("closeDocuments") : pt("openDocuments")}
        </button>
        <button
          type="button"
          class="danger"
          aria-label={pt("deleteBase", { name: base.name })}
          onClick={() => {
            if (confirm(pt("confirmDeleteBase", { name: base.name })))
              void action.run(async () => {
                await manage.deleteBase(base.id);
                await onChanged();
              });
          }}
        >
          {pt("delete")}
        </button>
      </div>
      <Outcome message="" error={action.error} />
      {open && <BaseDetail base={base} onChanged={onChanged} />}
    </li>
  );
}

export default function Knowledge() {
  const session = currentSession.value;
  const bases = useLoad(() => manage.knowledge());
  const links = useLoad(() => manage.links(session), [session]);
  const [openId, setOpenId] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const create = useAction();
  const link = useAction();
  const linked = new Set(links.data?.knowledge_base_ids ?? []);
  const reload = async () => {
    await Promise.all([bases.reload(), links.reload()]);
  };
  return (
    <div class="page-body">
      <Section title={pt("knowledgeBases")}>
        <p class="muted">{pt("linkHint")}</p>
        <LoadState state={bases} />
        <Outcome message="" error={link.error || links.error} />
        {bases.data && bases.data.items.length === 0 && <p class="muted">{pt("noBases")}</p>}
        {bases.data && (
          <ul class="stack">
            {bases.data.items.map((b) => (
              <BaseRow
                key={b.id}
                base={b}
                linked={linked.has(b.id)}
                open={openId === b.id}
                onToggleOpen={() => setOpenId(openId === b.id ? null : b.id)}
                onChanged={reload}
                onLink={(on) => {
                  const ids = [...linked].filter((id) => id !== b.id);
                  if (on) ids.push(b.id);
                  // The box follows the click at once; a refusal brings back the stored links.
                  links.set({ session_id: session, knowledge_base_ids: ids });
                  void link.run(async () => links.set(await manage.setLinks(session, ids))).then((ok) => {
                    if (!ok) void links.reload();
                  });
                }}
              />
            ))}
          </ul>
        )}
      </Section>
      <Section title={pt("newBase")}>
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (!name.trim()) return create.setError(pt("errName"));
            void create.run(async () => {
              const b = await manage.createBase(name.trim(), description.trim());
              setName("");
              setDescription("");
              setOpenId(b.id);
              await reload();
            }, pt("baseCreated"));
          }}
        >
          <label>
            {pt("baseName")}
            <input value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} maxLength={100} />
          </label>
          <label>
            {pt("baseDescription")}
            <input value={description} onInput={(e) => setDescription((e.target as HTMLInputElement).value)} maxLength={500} />
          </label>
          <button class="primary" type="submit" disabled={create.busy}>
            {pt("createBase")}
          </button>
        </form>
        <Outcome message={create.message} error={create.error} />
      </Section>
    </div>
  );
}
