// Settings: models and providers, tools, channels, MCP servers and templates, each saved through
// its own endpoint of the config API.
import { useEffect, useState } from "preact/hooks";
import { manage, type ChannelEntry, type ConfigView, type ProbeResult } from "./api";
import { missingFromError, missingRequired, type Draft, type FieldSpec } from "./forms";
import { fieldLabel, pt, ptOr, type PageKey } from "./texts";
import { availableUpdate, type Release } from "./updates";
import { LoadState, Outcome, SchemaForm, Section, useAction, useLoad, type Loaded } from "./ui";

const TABS = ["models", "tools", "channels", "mcp", "templates"] as const;
type Tab = (typeof TABS)[number];

const PROVIDER_FIELDS: FieldSpec[] = [
  { path: "api_key", kind: "secret" },
  { path: "api_base", kind: "text" },
  { path: "default_model", kind: "text" },
  { path: "extra_headers", kind: "pairs" },
];

const CREATIVE_FIELDS: FieldSpec[] = [
  { path: "enabled", kind: "bool" },
  { path: "provider", kind: "text" },
  { path: "api_key", kind: "secret" },
  { path: "api_base", kind: "text" },
  { path: "model", kind: "text" },
  { path: "extra_headers", kind: "pairs" },
];

const AGENT_FIELDS: FieldSpec[] = [
  { path: "workspace", kind: "text" },
  { path: "max_tokens", kind: "number" },
  { path: "context_window_tokens", kind: "number" },
  { path: "temperature", kind: "number" },
  { path: "max_tool_iterations", kind: "number" },
  { path: "reasoning_effort", kind: "select", options: ["", "low", "medium", "high"] },
];

const TOOL_FIELDS: FieldSpec[] = [
  { path: "restrict_to_workspace", kind: "bool" },
  { path: "audit_enabled", kind: "bool" },
  { path: "web.proxy", kind: "text" },
  { path: "web.search.provider", kind: "text" },
  { path: "web.search.api_key", kind: "secret" },
  { path: "web.search.base_url", kind: "text" },
  { path: "web.search.max_results", kind: "number" },
  { path: "exec.timeout", kind: "number" },
  { path: "exec.path_append", kind: "text" },
  { path: "exec.confirm_high_risk", kind: "bool" },
  { path: "exec.approval_timeout_s", kind: "number" },
  { path: "uploads.max_file_mb", kind: "number" },
  { path: "uploads.max_total_mb", kind: "number" },
  { path: "uploads.retention_days", kind: "number" },
  { path: "uploads.cleanup_interval_hours", kind: "number" },
  { path: "knowledge.vector_backend", kind: "select", options: ["sqlite", "qdrant"] },
  { path: "knowledge.chunk_size", kind: "number" },
  { path: "knowledge.chunk_overlap", kind: "number" },
  { path: "knowledge.top_k", kind: "number" },
  { path: "knowledge.embedding_model", kind: "text" },
  { path: "knowledge.embedding_api_key", kind: "secret" },
  { path: "knowledge.embedding_api_base", kind: "text" },
  { path: "knowledge.rerank_model", kind: "text" },
  { path: "knowledge.rerank_api_key", kind: "secret" },
  { path: "knowledge.rerank_api_base", kind: "text" },
  { path: "knowledge.rerank_top_n", kind: "number" },
];

const RUNTIME_FIELDS: FieldSpec[] = [
  { path: "channels.send_progress", kind: "bool" },
  { path: "channels.send_tool_hints", kind: "bool" },
  { path: "gateway.host", kind: "text" },
  { path: "gateway.port", kind: "number" },
  { path: "gateway.heartbeat.enabled", kind: "bool" },
  { path: "gateway.heartbeat.interval_s", kind: "number" },
];

const TEMPLATE_FIELDS: FieldSpec[] = [
  { path: "response", kind: "textarea" },
  { path: "memory_system", kind: "textarea" },
  { path: "memory_prompt", kind: "textarea" },
];

const MCP_FIELDS: FieldSpec[] = [
  { path: "enabled", kind: "bool" },
  { path: "type", kind: "select", options: ["", "stdio", "sse", "streamableHttp"] },
  { path: "command", kind: "text" },
  { path: "args", kind: "list" },
  { path: "env", kind: "pairs" },
  { path: "url", kind: "text" },
  { path: "headers", kind: "pairs" },
  { path: "tool_timeout", kind: "number" },
  { path: "enabled_tools", kind: "list" },
  { path: "notes", kind: "text" },
];

const CHANNEL_SECRETS = new Set(["app_secret", "encrypt_key", "verification_token", "client_secret", "secret", "claw_token"]);

const secretHint = (spec: FieldSpec[]) => (path: string) =>
  spec.find((f) => f.path === path)?.kind === "secret" ? pt("secretHint") : undefined;
const listHint = (spec: FieldSpec[]) => (path: string) => {
  const kind = spec.find((f) => f.path === path)?.kind;
  return kind === "secret" ? pt("secretHint") : kind === "list" ? pt("listHint") : kind === "pairs" ? pt("pairsHint") : undefined;
};

function isConfigured(p: Record<string, unknown>): boolean {
  return Boolean((typeof p.api_key === "string" && p.api_key) || (typeof p.api_base === "string" && p.api_base));
}

function ModelsTab({ cfg }: { cfg: Loaded<ConfigView> }) {
  const c = cfg.data!;
  const providers = Object.keys(c.providers);
  const defaultsFields: FieldSpec[] = [
    { path: "provider", kind: "select", options: ["auto", ...providers] },
    { path: "model", kind: "text" },
  ];
  return (
    <>
      <Section title={pt("defaultModel")}>
        <SchemaForm
          fields={defaultsFields}
          source={c.defaults}
          label={fieldLabel}
          onSave={async (patch) => {
            await manage.saveDefaults(patch);
            await cfg.reload();
          }}
        />
      </Section>
      <Section title={pt("providers")}>
        <ul class="stack">
          {providers.map((name) => (
            <li key={name}>
              <details>
                <summary>
                  <strong>{name}</strong>{" "}
                  <span class={isConfigured(c.providers[name]) ? "badge ok" : "badge"}>
                    {isConfigured(c.providers[name]) ? pt("configured") : pt("notConfigured")}
                  </span>
                  {name === c.defaults.provider && <span class="badge accent">{pt("isDefault")}</span>}
                </summary>
                <SchemaForm
                  fields={PROVIDER_FIELDS}
                  source={c.providers[name]}
                  label={fieldLabel}
                  hint={listHint(PROVIDER_FIELDS)}
                  onSave={async (patch) => {
                    await manage.saveProvider(name, patch);
                    await cfg.reload();
                  }}
                />
              </details>
            </li>
          ))}
        </ul>
      </Section>
      <Section title={pt("agentParams")}>
        <SchemaForm
          fields={AGENT_FIELDS}
          source={c.agent}
          label={fieldLabel}
          onSave={async (patch) => {
            await manage.saveAgent(patch);
            await cfg.reload();
          }}
        />
      </Section>
      <Section title={pt("creativeCaps")}>
        <ul class="stack">
          {Object.keys(c.creative).map((name) => (
            <li key={name}>
              <details>
                <summary>
                  <strong>{fieldLabel(name)}</strong>{" "}
                  <span class={c.creative[name].enabled ? "badge ok" : "badge"}>
                    {c.creative[name].enabled ? pt("on") : pt("off")}
                  </span>
                </summary>
                <SchemaForm
                  fields={CREATIVE_FIELDS}
                  source={c.creative[name]}
                  label={fieldLabel}
                  hint={secretHint(CREATIVE_FIELDS)}
                  onSave={async (patch) => {
                    await manage.saveCreative(name, patch);
                    await cfg.reload();
                  }}
                />
              </details>
            </li>
          ))}
        </ul>
      </Section>
    </>
  );
}

function ToolsTab({ cfg }: { cfg: Loaded<ConfigView> }) {
  const c = cfg.data!;
  return (
    <>
      <Section title={pt("toolsSettings")}>
        <SchemaForm
          fields={TOOL_FIELDS}
          source={c.tools}
          label={fieldLabel}
          hint={secretHint(TOOL_FIELDS)}
          onSave={async (patch) => {
            await manage.saveTools(patch);
            await cfg.reload();
          }}
        />
      </Section>
      <Section title={pt("runtimeSettings")}>
        <SchemaForm
          fields={RUNTIME_FIELDS}
          source={c.runtime}
          label={fieldLabel}
          onSave={async (patch) => {
            await manage.saveRuntime(patch);
            await cfg.reload();
          }}
        />
      </Section>
    </>
  );
}

function ChannelCard({ entry, onSaved }: { entry: ChannelEntry; onSaved: () => Promise<void> }) {
  const fields: FieldSpec[] = [
    { path: "enabled", kind: "bool" },
    ...entry.fields.map((name): FieldSpec => ({
      path: name,
      kind: CHANNEL_SECRETS.has(name) ? "secret" : name === "allow_from" ? "list" : "text",
    })),
  ];
  const source = { ...entry.config, enabled: entry.enabled };
  return (
    <li>
      <details>
        <summary>
          <strong>{ptOr(`ch_${entry.name}`, entry.label)}</strong> <span class="muted">({entry.name})</span>{" "}
          <span class={entry.enabled ? "badge ok" : "badge"}>{entry.enabled ? pt("on") : pt("off")}</span>
        </summary>
        <p class="muted">{ptOr(`chDesc_${entry.name}`, entry.description)}</p>
        <SchemaForm
          fields={fields}
          source={source}
          label={fieldLabel}
          required={entry.required}
          hint={listHint(fields)}
          validate={(draft: Draft) => {
            if (draft.enabled !== true) return {};
            return Object.fromEntries(missingRequired(entry.required, draft).map((f) => [f, pt("errRequired")]));
          }}
          errorFields={(message) => Object.fromEntries(missingFromError(message).map((f) => [f, pt("errRequired")]))}
          onSave={async (patch) => {
            await manage.saveChannel(entry.name, patch);
            await onSaved();
          }}
        />
      </details>
    </li>
  );
}

function ChannelsTab() {
  const channels = useLoad(() => manage.channels());
  return (
    <Section title={pt("channels")}>
      <LoadState state={channels} />
      {channels.data && (
        <ul class="stack">
          {channels.data.channels.map((ch) => (
            <ChannelCard key={ch.name} entry={ch} onSaved={channels.reload} />
          ))}
        </ul>
      )}
    </Section>
  );
}

function ProbeView({ result }: { result: ProbeResult | undefined }) {
  if (!result) return null;
  return (
    <div class="probe">
      <p>
        <span class={result.status === "connected" ? "badge ok" : "badge err"}>
          {result.status === "connected" ? pt("mcpConnected") : pt("mcpFailed")}
        </span>{" "}
        {result.transport_type && <span class="muted">{result.transport_type} · </span>}
        {pt("mcpToolCount", { enabled: result.enabled_count, total: result.tool_count })}
      </p>
      {result.error && <p class="form-error">{result.error}</p>}
      {result.tools.length > 0 && (
        <ul class="tool-list">
          {result.tools.map((tool) => (
            <li key={tool.wrapped_name}>
              <code>{tool.name}</code> {tool.enabled ? "" : <span class="badge">{pt("off")}</span>}{" "}
              <span class="muted">{tool.description}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function McpTab({ cfg }: { cfg: Loaded<ConfigView> }) {
  const servers = cfg.data!.tools.mcp_servers ?? {};
  const [probe, setProbe] = useState<Record<string, ProbeResult> | null>(null);
  const testing = useAction();
  const adding = useAction();
  const [newName, setNewName] = useState("");
  const remove = useAction();
  return (
    <>
      <Section
        title={pt("mcpServers")}
        actions={
          <button
            type="button"
            disabled={testing.busy}
            onClick={() =>
              void testing.run(async () => {
                const r = await manage.probeMcp();
                setProbe(r.servers);
              }, pt("mcpTested"))
            }
          >
            {testing.busy ? pt("mcpTesting") : pt("mcpTest")}
          </button>
        }
      >
        <Outcome message={testing.message} error={testing.error} />
        {Object.keys(servers).length === 0 && <p class="muted">{pt("mcpNone")}</p>}
        <ul class="stack">
          {Object.entries(servers).map(([name, server]) => (
            <li key={name}>
              <details open={probe !== null}>
                <summary>
                  <strong>{name}</strong>{" "}
                  <span class={server.enabled ? "badge ok" : "badge"}>{server.enabled ? pt("on") : pt("off")}</span>
                </summary>
                <ProbeView result={probe?.[name]} />
                <SchemaForm
                  fields={MCP_FIELDS}
                  source={server}
                  label={fieldLabel}
                  hint={listHint(MCP_FIELDS)}
                  onSave={async (patch) => {
                    await manage.saveMcpServer(name, patch);
                    await cfg.reload();
                  }}
                >
                  <button
                    type="button"
                    class="danger"
                    onClick={() => {
                      if (confirm(pt("confirmDeleteServer", { name })))
                        void remove.run(async () => {
                          await manage.deleteMcpServer(name);
                          await cfg.reload();
                        });
                    }}
                  >
                    {pt("delete")}
                  </button>
                </SchemaForm>
              </details>
            </li>
          ))}
        </ul>
        <Outcome message="" error={remove.error} />
      </Section>
      <Section title={pt("mcpAdd")}>
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            const name = newName.trim();
            if (!name) return adding.setError(pt("errRequired"));
            void adding.run(async () => {
              await manage.saveMcpServer(name, { enabled: true, type: "stdio" });
              setNewName("");
              await cfg.reload();
            }, pt("saved"));
          }}
        >
          <label>
            {pt("mcpName")}
            <input value={newName} onInput={(e) => setNewName((e.target as HTMLInputElement).value)} maxLength={100} />
          </label>
          <button class="primary" type="submit" disabled={adding.busy}>
            {pt("add")}
          </button>
        </form>
        <Outcome message={adding.message} error={adding.error} />
      </Section>
    </>
  );
}

function TemplatesTab({ cfg }: { cfg: Loaded<ConfigView> }) {
  return (
    <Section title={pt("templates")}>
      <p class="muted">{pt("templatesHint")}</p>
      <SchemaForm
        fields={TEMPLATE_FIELDS}
        source={cfg.data!.templates}
        label={fieldLabel}
        onSave={async (patch) => {
          await manage.saveTemplates(patch);
          await cfg.reload();
        }}
      />
    </Section>
  );
}

const TAB_LABEL: Record<Tab, PageKey> = {
  models: "tabModels",
  tools: "tabTools",
  channels: "tabChannels",
  mcp: "tabMcp",
  templates: "tabTemplates",
};

/** The running version, and a notice when the update feed names a newer one. */
function UpdateNotice() {
  const [found, setFound] = useState<{ running: string; update: Release | null } | null>(null);
  const check = useAction();
  const run = (force: boolean) =>
    check.run(async () => {
      const [status, feed] = await Promise.all([manage.status(), manage.versions(force)]);
      setFound({ running: status.version, update: availableUpdate(feed, status.version) });
    });
  useEffect(() => {
    void run(false);
  }, []);
  return (
    <div class="update-line" role="status">
      {found && !found.update && <span class="muted">{pt("upToDate", { version: found.running })}</span>}
      {found?.update && (
        <span>
          <strong>{pt("updateAvailable", { version: found.update.version, running: found.running })}</strong>{" "}
          {found.update.url && (
            <a href={found.update.url} target="_blank" rel="noopener noreferrer">
              {pt("updateDetails")}
            </a>
          )}
          {found.update.notes && <span class="muted"> · {found.update.notes}</span>}
        </span>
      )}
      {check.error && <span class="muted">{pt("updateCheckFailed", { error: check.error })}</span>}{" "}
      <button type="button" class="link" disabled={check.busy} onClick={() => void run(true)}>
        {pt("checkUpdates")}
      </button>
    </div>
  );
}

export default function Settings() {
  const cfg = useLoad(() => manage.config());
  const [tab, setTab] = useState<Tab>("models");
  const pick = (next: Tab) => {
    setTab(next);
    document.getElementById(`tab-${next}`)?.focus();
  };
  return (
    <div class="page-body">
      <UpdateNotice />
      <div role="tablist" aria-label={pt("settingsSections")} class="tabs">
        {TABS.map((name, i) => (
          <button
            key={name}
            id={`tab-${name}`}
            role="tab"
            type="button"
            aria-selected={tab === name}
            aria-controls="settings-panel"
            tabIndex={tab === name ? 0 : -1}
            onClick={() => setTab(name)}
            onKeyDown={(e) => {
              if (e.key === "ArrowRight") pick(TABS[(i + 1) % TABS.length]);
              else if (e.key === "ArrowLeft") pick(TABS[(i + TABS.length - 1) % TABS.length]);
            }}
          >
            {pt(TAB_LABEL[name])}
          </button>
        ))}
      </div>
      <div role="tabpanel" id="settings-panel" aria-labelledby={`tab-${tab}`}>
        {tab === "channels" ? (
          <ChannelsTab />
        ) : (
          <>
            <LoadState state={cfg} />
            {cfg.data && tab === "models" && <ModelsTab cfg={cfg} />}
            {cfg.data && tab === "tools" && <ToolsTab cfg={cfg} />}
            {cfg.data && tab === "mcp" && <McpTab cfg={cfg} />}
            {cfg.data && tab === "templates" && <TemplatesTab cfg={cfg} />}
          </>
        )}
      </div>
    </div>
  );
}

