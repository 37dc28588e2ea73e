// Storage center: uploads against the quota, which conversations use each file, cleanup of
// old unused files, and deleting a single unused file.
import { manage, type StoredFile } from "./api";
import { formatBytes } from "./forms";
import { pt } from "./texts";
import { LoadState, Outcome, Section, formatTime, useAction, useLoad } from "./ui";

function FileRow({ file, onDeleted }: { file: StoredFile; onDeleted: () => Promise<void> }) {
  const action = useAction();
  return (
    <li aria-label={file.name}>
      <div class="card-head">
        <strong>{file.name}</strong>
        <span>
          <span class="badge">{formatBytes(file.size)}</span>
          <span class="badge">{file.category}</span>
        </span>
      </div>
      <p class="muted">
        {pt("modified")}: {formatTime(file.modified_at)}
      </p>
      <p>
        {file.referenced
          ? pt("usedBy", { list: file.referenced_by.map((r) => r.title || r.session_id).join(", ") || String(file.reference_count) })
          : pt("unused")}
      </p>
      <div class="row-actions">
        <button
          type="button"
          class="danger"
          disabled={!file.can_delete || action.busy}
          title={file.can_delete ? undefined : pt("stillUsed")}
          onClick={() => {
            if (confirm(pt("confirmDeleteFile", { name: file.name })))
              void action.run(async () => {
                await manage.deleteFile(file.path);
                await onDeleted();
              });
          }}
        >
          {pt("delete")}
        </button>
      </div>
      <Outcome message="" error={action.error} />
    </li>
  );
}

export default function Storage() {
  const overview = useLoad(() => manage.storage());
  const cleanup = useAction();
  const s = overview.data?.summary;
  const share = s && s.quota_bytes > 0 ? Math.min(100, Math.round((s.used_bytes / s.quota_bytes) * 100)) : 0;
  return (
    <div class="page-body">
      <LoadState state={overview} />
      {s && overview.data && (
        <>
          <Section title={pt("usage")}>
            <p>{pt("usedOf", { used: formatBytes(s.used_bytes), quota: formatBytes(s.quota_bytes), share })}</p>
            <progress class="meter" max={100} value={share} aria-label={pt("quotaUsed")} />
            <dl class="facts">
              <dt>{pt("files")}</dt>
              <dd>{pt("fileCounts", { n: s.file_count, used: s.referenced_file_count, unused: s.unreferenced_file_count })}</dd>
              <dt>{pt("stale")}</dt>
              <dd>{pt("staleCount", { n: s.stale_unreferenced_file_count, days: s.retention_days })}</dd>
              <dt>{pt("maxFile")}</dt>
              <dd>{formatBytes(s.max_file_bytes)}</dd>
              <dt>{pt("available")}</dt>
              <dd>{formatBytes(s.available_bytes)}</dd>
            </dl>
            <div class="row-actions">
              <button
                type="button"
                disabled={cleanup.busy}
                onClick={() =>
                  void cleanup.run(async () => {
                    const r = await manage.cleanup();
                    cleanup.setMessage(pt("cleaned", { files: r.deleted_files, dirs: r.deleted_dirs }));
                    await overview.reload();
                  })
                }
              >
                {pt("cleanupNow")}
              </button>
            </div>
            <Outcome message={cleanup.message} error={cleanup.error} />
          </Section>
          <Section title={pt("uploadedFiles")}>
            {overview.data.files.length === 0 && <p class="muted">{pt("noFiles")}</p>}
            <ul class="stack">
              {overview.data.files.map((f) => (
                <FileRow key={f.path} file={f} onDeleted={overview.reload} />
              ))}
            </ul>
          </Section>
        </>
      )}
    </div>
  );
}
