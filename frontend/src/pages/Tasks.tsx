// Task center: scheduled jobs with their last run, created, paused, resumed, run and deleted here.
import { useState } from "preact/hooks";
import { currentSession } from "../store";
import { manage, type JobView } from "./api";
import { pt } from "./texts";
import { LoadState, Outcome, Section, formatTime, useAction, useLoad } from "./ui";

type Kind = "every" | "cron" | "at";

function JobRow({ job, onChange }: { job: JobView; onChange: () => Promise<void> }) {
  const action = useAction();
  const st = job.state;
  return (
    <li aria-label={job.name}>
      <div class="card-head">
        <strong>{job.name}</strong>
        <span>
          <span class={job.enabled ? "badge ok" : "badge"}>{job.enabled ? pt("jobActive") : pt("jobPaused")}</span>
          <span class="badge">{job.schedule.label}</span>
        </span>
      </div>
      <p class="muted">{job.message}</p>
      <dl class="facts">
        <dt>{pt("nextRun")}</dt>
        <dd>{job.enabled ? formatTime(st.next_run_at_ms) : "—"}</dd>
        <dt>{pt("lastRun")}</dt>
        <dd>
          {formatTime(st.last_run_at_ms)}
          {st.last_status && (
            <span class={st.last_status === "ok" ? "badge ok" : "badge err"}>{st.last_status}</span>
          )}
        </dd>
        {st.last_error && (
          <>
            <dt>{pt("lastError")}</dt>
            <dd class="form-error">{st.last_error}</dd>
          </>
        )}
        <dt>{pt("deliverTo")}</dt>
        <dd>{job.deliver ? job.to ?? "—" : pt("noDelivery")}</dd>
      </dl>
      <div class="row-actions">
        <button
          type="button"
          disabled={action.busy}
          onClick={() => void action.run(async () => {
            await manage.toggleJob(job.id, !job.enabled);
            await onChange();
          })}
        >
          {job.enabled ? pt("pause") : pt("resume")}
        </button>
        <button
          type="button"
          disabled={action.busy}
          onClick={() => void action.run(async () => {
            await manage.runJob(job.id);
            await onChange();
          }, pt("ranNow"))}
        >
          {action.busy ? pt("running") : pt("runNow")}
        </button>
        <button
          type="button"
          class="danger"
          disabled={action.busy}
          onClick={() => {
            if (confirm(pt("confirmDeleteJob", { name: job.name })))
              void action.run(async () => {
                await manage.deleteJob(job.id);
                await onChange();
              });
          }}
        >
          {pt("delete")}
        </button>
      </div>
      <Outcome message={action.message} error={action.error} />
    </li>
  );
}

function CreateJob({ onCreated }: { onCreated: () => Promise<void> }) {
  const [name, setName] = useState("");
  const [message, setMessage] = useState("");
  const [kind, setKind] = useState<Kind>("every");
  const [every, setEvery] = useState("3600");
  const [expr, setExpr] = useState("0 9 * * *");
  const [tz, setTz] = useState("");
  const [at, setAt] = useState("");
  const [deliver, setDeliver] = useState(true);
  const [here, setHere] = useState(false);
  const action = useAction();
  const value = (set: (v: string) => void) => (e: Event) => set((e.target as HTMLInputElement).value);
  return (
    <form
      class="inline-form"
      onSubmit={(e) => {
        e.preventDefault();
        const body: Record<string, unknown> = { name, message, schedule_kind: kind, deliver };
        if (kind === "every") body.every_seconds = Number(every);
        if (kind === "cron") {
          body.cron_expr = expr;
          if (tz.trim()) body.tz = tz.trim();
        }
        // datetime-local gives minutes only; the server expects seconds too.
        if (kind === "at") body.at = at.length === 16 ? `${at}:00` : at;
        if (deliver && here) body.session_id = currentSession.value;
        void action.run(async () => {
          await manage.createJob(body);
          setName("");
          setMessage("");
          await onCreated();
        }, pt("jobCreated"));
      }}
    >
      <label>
        {pt("jobName")}
        <input value={name} onInput={value(setName)} maxLength={200} />
      </label>
      <label>
        {pt("scheduleKind")}
        <select value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value as Kind)}>
          <option value="every">{pt("kindEvery")}</option>
          <option value="cron">{pt("kindCron")}</option>
          <option value="at">{pt("kindAt")}</option>
        </select>
      </label>
      {kind === "every" && (
        <label>
          {pt("everySeconds")}
          <input inputMode="numeric" value={every} onInput={value(setEvery)} />
        </label>
      )}
      {kind === "cron" && (
        <>
          <label>
            {pt("cronExpr")}
            <input value={expr} onInput={value(setExpr)} spellcheck={false} />
          </label>
          <label>
            {pt("timeZone")}
            <input value={tz} onInput={value(setTz)} placeholder="Asia/Shanghai" />
          </label>
        </>
      )}
      {kind === "at" && (
        <label>
          {pt("atTime")}
          <input type="datetime-local" value={at} onInput={value(setAt)} />
        </label>
      )}
      <label class="wide">
        {pt("jobMessage")}
        <textarea rows={2} value={message} onInput={value(setMessage)} />
      </label>
      <label class="check">
        <input type="checkbox" checked={deliver} onChange={(e) => setDeliver((e.target as HTMLInputElement).checked)} />
        {pt("deliverResult")}
      </label>
      {deliver && (
        <label class="check">
          <input type="checkbox" checked={here} onChange={(e) => setHere((e.target as HTMLInputElement).checked)} />
          {pt("deliverHere")}
        </label>
      )}
      <button class="primary" type="submit" disabled={action.busy}>
        {pt("createJob")}
      </button>
      <Outcome message={action.message} error={action.error} />
    </form>
  );
}

export default function Tasks() {
  const jobs = useLoad(() => manage.jobs());
  const status = useLoad(() => manage.cronStatus());
  const reload = async () => {
    await Promise.all([jobs.reload(), status.reload()]);
  };
  return (
    <div class="page-body">
      <Section
        title={pt("scheduledJobs")}
        actions={
          <button type="button" onClick={() => void reload()}>
            {pt("refresh")}
          </button>
        }
      >
        {status.data && (
          <p class="muted">
            {status.data.enabled ? pt("cronRunning") : pt("cronStopped")} · {pt("jobCount", { n: status.data.jobs })}
            {status.data.next_wake_at_ms ? ` · ${pt("nextRun")}: ${formatTime(status.data.next_wake_at_ms)}` : ""}
          </p>
        )}
        <LoadState state={jobs} />
        {jobs.data && jobs.data.length === 0 && <p class="muted">{pt("noJobs")}</p>}
        {jobs.data && (
          <ul class="stack">
            {jobs.data.map((j) => (
              <JobRow key={j.id} job={j} onChange={reload} />
            ))}
          </ul>
        )}
      </Section>
      <Section title={pt("newJob")}>
        <CreateJob onCreated={reload} />
      </Section>
    </div>
  );
}
