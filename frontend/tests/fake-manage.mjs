// The management routes of the test server (config, tasks, skills, memory, storage, knowledge,
// assets, usage, creative), with the request and answer shapes of the real server and in-memory
// state. A test peer only.
import { randomBytes } from "node:crypto";

const PROVIDERS = ["custom", "anthropic", "openai", "openrouter", "deepseek", "zhipu", "dashscope", "ollama", "gemini", "moonshot", "minimax", "mimo", "siliconflow"];
const PROVIDER_MODELS = {
  custom: "default", anthropic: "claude-sonnet-4-5", openai: "gpt-4o", openrouter: "anthropic/claude-sonnet-4-5",
  deepseek: "deepseek-chat", zhipu: "glm-4", dashscope: "qwen-max", ollama: "llama3.2", gemini: "gemini-2.0-flash",
  moonshot: "kimi-k2.5", minimax: "MiniMax-M2.7", mimo: "", siliconflow: "Qwen/Qwen2.5-7B-Instruct",
};
const CREATIVE = ["image", "music", "music_cover", "voice_clone", "tts", "voice_design", "video"];
const CHANNELS = [
  { name: "feishu", label: "飞书", description: "通过飞书开放平台 WebSocket 长连接接入。", fields: ["app_id", "app_secret", "encrypt_key", "verification_token", "allow_from"], required: ["app_id", "app_secret", "allow_from"] },
  { name: "dingtalk", label: "钉钉", description: "通过钉钉 Stream 模式接入。", fields: ["client_id", "client_secret", "allow_from"], required: ["client_id", "client_secret", "allow_from"] },
  { name: "wecom", label: "企业微信", description: "企业微信 AI 智能机器人。", fields: ["bot_id", "secret", "allow_from", "welcome_message"], required: ["bot_id", "secret", "allow_from"] },
  { name: "qq", label: "QQ", description: "QQ 官方机器人（需在 QQ 开放平台申请）。", fields: ["app_id", "secret", "allow_from", "msg_format"], required: ["app_id", "secret", "allow_from"] },
  { name: "mochat", label: "Mochat（个微）", description: "通过 Mochat 接入个人微信。", fields: ["base_url", "claw_token", "agent_user_id", "allow_from"], required: ["base_url", "claw_token", "agent_user_id", "allow_from"] },
];
const CHANNEL_SECRETS = new Set(["app_secret", "encrypt_key", "verification_token", "client_secret", "secret", "claw_token"]);

export function mask(v) {
  if (v === null || v === undefined || v === "") return "";
  const s = String(v);
  return s.length <= 4 ? "****" : "****" + s.slice(-4);
}

const clone = (v) => JSON.parse(JSON.stringify(v));
const blank = (v) => v === null || v === undefined || (typeof v === "string" && v.trim() === "") || (Array.isArray(v) && v.length === 0);

class HttpError extends Error {
  constructor(status, detail) {
    super(typeof detail === "string" ? detail : "error");
    this.status = status;
    this.detail = detail;
  }
}

export function createManageState() {
  const config = {
    providers: Object.fromEntries(PROVIDERS.map((p) => [p, { api_key: "", api_base: null, extra_headers: null, default_model: null }])),
    creative: Object.fromEntries(CREATIVE.map((c) => [c, { enabled: false, provider: "", api_key: "", api_base: null, model: "", extra_headers: null }])),
    agent: { workspace: "~/.corvane/workspace", model: "fake-model", provider: "custom", max_tokens: 8192, context_window_tokens: 65536, temperature: 0.1, max_tool_iterations: 40, reasoning_effort: null },
    tools: {
      web: { proxy: null, search: { provider: "brave", api_key: "", base_url: "", max_results: 5 } },
      exec: { timeout: 60, path_append: "", confirm_high_risk: true, approval_timeout_s: 300 },
      uploads: { max_file_mb: 50, max_total_mb: 1024, retention_days: 30, cleanup_interval_hours: 24 },
      knowledge: { vector_backend: "sqlite", chunk_size: 900, chunk_overlap: 120, top_k: 6, embedding_model: "", embedding_api_key: "", embedding_api_base: null, rerank_model: "", rerank_api_key: "", rerank_api_base: null, rerank_top_n: 12 },
      audit_enabled: true,
      restrict_to_workspace: false,
      mcp_servers: {},
    },
    runtime: { channels: { send_progress: true, send_tool_hints: false }, gateway: { host: "0.0.0.0", port: 18790, heartbeat: { enabled: true, interval_s: 1800 } } },
    templates: { response: null, memory_system: null, memory_prompt: null },
    channels: {},
  };
  return {
    config,
    /** Result of the MCP probe per server name; servers not listed answer a connection error. */
    mcpProbe: {},
    jobs: new Map(),
    jobRuns: [],
    skills: [
      { name: "weather", description: "Current weather and forecasts", source: "builtin", path: "/skills/weather/SKILL.md", available: true, missing_requirements: null, always: false, emoji: "🌤" },
      { name: "github", description: "Work with GitHub through gh", source: "builtin", path: "/skills/github/SKILL.md", available: false, missing_requirements: "CLI: gh", always: false, emoji: null },
    ],
    disabledSkills: new Set(),
    suggestions: new Map(),
    memory: { longTerm: "", updatedAt: null, archive: "" },
    files: new Map(), // path -> stored file item
    bases: new Map(),
    documents: new Map(),
    links: new Map(),
    assets: new Map(),
    usage: [],
    voices: new Map(),
  };
}

function providerView(p) {
  return { api_key: mask(p.api_key), api_base: p.api_base, extra_headers: p.extra_headers, default_model: p.default_model };
}

function configView(c) {
  const t = c.tools;
  return {
    providers: Object.fromEntries(Object.entries(c.providers).map(([k, p]) => [k, providerView(p)])),
    creative: Object.fromEntries(Object.entries(c.creative).map(([k, v]) => [k, { ...v, api_key: mask(v.api_key) }])),
    defaults: clone(c.agent),
    agent: clone(c.agent),
    tools: toolsView(t),
    runtime: clone(c.runtime),
    templates: clone(c.templates),
  };
}

function toolsView(t) {
  return {
    web: { proxy: t.web.proxy, search: { ...t.web.search, api_key: mask(t.web.search.api_key) } },
    exec: clone(t.exec),
    uploads: clone(t.uploads),
    knowledge: { ...t.knowledge, embedding_api_key: mask(t.knowledge.embedding_api_key), rerank_api_key: mask(t.knowledge.rerank_api_key) },
    audit_enabled: t.audit_enabled,
    restrict_to_workspace: t.restrict_to_workspace,
    mcp_servers: clone(t.mcp_servers),
  };
}

function resolvedModel(c, name) {
  return c.providers[name]?.default_model || PROVIDER_MODELS[name] || c.agent.model;
}

const valueOrNull = (v) => (v === null || v === "" || (typeof v === "object" && v && !Array.isArray(v) && Object.keys(v).length === 0) ? null : v);
const valueOrEmpty = (v) => (v === null || v === undefined ? "" : v);

function snake(key) {
  return key.replace(/([A-Z]+)([A-Z][a-z])/g, "$1_$2").replace(/([a-z0-9])([A-Z])/g, "$1_$2").toLowerCase();
}

function normal(section) {
  const out = {};
  for (const [k, v] of Object.entries(section ?? {})) {
    const key = snake(k);
    if (key in out && !blank(out[key]) && blank(v)) continue;
    out[key] = v;
  }
  return out;
}

function maskSection(section) {
  return Object.fromEntries(Object.entries(section).map(([k, v]) => [k, CHANNEL_SECRETS.has(k) ? mask(v) : v]));
}

/** Handles a management route; returns [status, body] or null when the path is not one. */
export async function handleManage(state, req, url, readJson, ctx) {
  const { method } = req;
  const path = url.pathname;
  const c = state.config;
  let g;
  const m = (re) => (g = path.match(re));
  try {
    // Config API
    if (method === "GET" && path === "/api/config") return [200, configView(c)];
    if (method === "PUT" && m(/^\/api\/config\/providers\/([^/]+)$/)) {
      const name = decodeURIComponent(g[1]);
      const p = c.providers[name];
      if (!p) throw new HttpError(404, `Provider '${name}' not found`);
      const body = await readJson();
      if ("api_key" in body) p.api_key = body.api_key;
      if ("api_base" in body) p.api_base = body.api_base;
      if ("extra_headers" in body) p.extra_headers = valueOrNull(body.extra_headers);
      if ("default_model" in body) p.default_model = valueOrNull(body.default_model);
      const initial = c.agent.provider === "auto" && c.agent.model === "fake-model";
      if (c.agent.provider === name && "default_model" in body) c.agent.model = resolvedModel(c, name);
      else if (initial && (String(p.api_key ?? "").trim() || String(p.api_base ?? "").trim())) {
        c.agent.provider = name;
        c.agent.model = resolvedModel(c, name);
      }
      return [200, { success: true, provider: name, config: providerView(p), defaults: { model: c.agent.model, provider: c.agent.provider } }];
    }
    if (method === "PUT" && m(/^\/api\/config\/creative\/([^/]+)$/)) {
      const name = decodeURIComponent(g[1]);
      const v = c.creative[name];
      if (!v) throw new HttpError(404, `Creative capability '${name}' not found`);
      const body = await readJson();
      if ("enabled" in body) v.enabled = !!body.enabled;
      for (const k of ["provider", "api_key", "model"]) if (k in body) v[k] = valueOrEmpty(body[k]);
      if ("api_base" in body) v.api_base = body.api_base;
      if ("extra_headers" in body) v.extra_headers = valueOrNull(body.extra_headers);
      return [200, { success: true, capability: name, config: { ...v, api_key: mask(v.api_key) } }];
    }
    if (method === "PUT" && path === "/api/config/defaults") {
      const body = await readJson();
      if (body.provider != null) c.agent.provider = body.provider;
      if (body.model != null) c.agent.model = body.model;
      else if (body.provider != null) c.agent.model = resolvedModel(c, body.provider);
      return [200, { success: true, defaults: { model: c.agent.model, provider: c.agent.provider } }];
    }
    if (method === "PUT" && path === "/api/config/agent") {
      const body = await readJson();
      for (const k of Object.keys(c.agent)) if (k in body) c.agent[k] = k === "reasoning_effort" ? valueOrNull(body[k]) : body[k];
      if (body.provider && !("model" in body)) c.agent.model = resolvedModel(c, body.provider);
      return [200, { success: true, agent: clone(c.agent) }];
    }
    if (method === "PUT" && path === "/api/config/tools") {
      const body = await readJson();
      const t = c.tools;
      if ("audit_enabled" in body) t.audit_enabled = !!body.audit_enabled;
      if ("restrict_to_workspace" in body) t.restrict_to_workspace = body.restrict_to_workspace;
      if (body.web) {
        if ("proxy" in body.web) t.web.proxy = valueOrNull(body.web.proxy);
        if (body.web.search) {
          for (const [k, v] of Object.entries(body.web.search)) t.web.search[k] = k === "base_url" ? valueOrEmpty(v) : v;
        }
      }
      if (body.exec) for (const [k, v] of Object.entries(body.exec)) t.exec[k] = k === "confirm_high_risk" ? !!v : v;
      if (body.uploads) Object.assign(t.uploads, body.uploads);
      if (body.knowledge) {
        for (const [k, v] of Object.entries(body.knowledge)) {
          if (k === "vector_backend") t.knowledge[k] = v || "sqlite";
          else if (/_api_base$/.test(k)) t.knowledge[k] = valueOrNull(v);
          else if (/_(model|api_key)$/.test(k)) t.knowledge[k] = valueOrEmpty(v);
          else t.knowledge[k] = v;
        }
      }
      return [200, { success: true, tools: toolsView(t) }];
    }
    if (method === "PUT" && path === "/api/config/runtime") {
      const body = await readJson();
      if (body.channels) Object.assign(c.runtime.channels, body.channels);
      if (body.gateway) {
        const { heartbeat, ...rest } = body.gateway;
        Object.assign(c.runtime.gateway, rest);
        if (heartbeat) Object.assign(c.runtime.gateway.heartbeat, heartbeat);
      }
      return [200, { success: true, runtime: clone(c.runtime) }];
    }
    if (method === "PUT" && path === "/api/config/templates") {
      const body = await readJson();
      for (const k of Object.keys(c.templates)) if (k in body) c.templates[k] = valueOrNull(body[k]);
      return [200, { success: true, templates: clone(c.templates) }];
    }
    if (m(/^\/api\/config\/mcp-servers\/([^/]*)$/)) {
      const name = decodeURIComponent(g[1]).trim();
      if (!name) throw new HttpError(400, "Server name cannot be empty");
      const servers = c.tools.mcp_servers;
      if (method === "DELETE") {
        if (!servers[name]) throw new HttpError(404, `MCP server '${name}' not found`);
        delete servers[name];
        return [200, { success: true, server_name: name }];
      }
      if (method === "PUT") {
        const body = await readJson();
        if ("type" in body && ![null, "stdio", "sse", "streamableHttp"].includes(body.type)) {
          throw new HttpError(422, [{ loc: ["body", "type"], msg: "Input should be 'stdio', 'sse' or 'streamableHttp'" }]);
        }
        const s = servers[name] ?? { enabled: true, notes: "", icon: "", type: null, command: "", args: [], env: {}, url: "", headers: {}, tool_timeout: 30, enabled_tools: ["*"] };
        for (const [k, v] of Object.entries(body)) s[k] = k === "enabled" ? !!v : k === "notes" || k === "icon" ? valueOrEmpty(v) : v;
        servers[name] = s;
        return [200, { success: true, server_name: name, server: clone(s) }];
      }
    }
    if (method === "GET" && path === "/api/config/mcp-tools") {
      const servers = {};
      for (const name of Object.keys(c.tools.mcp_servers)) {
        servers[name] = state.mcpProbe[name] ?? { status: "error", transport_type: null, tool_count: 0, enabled_count: 0, tools: [], error: "Connection refused" };
      }
      return [200, { servers }];
    }
    if (method === "GET" && path === "/api/config/channels") {
      const channels = CHANNELS.map((ch) => {
        const section = c.channels[ch.name] ? normal(c.channels[ch.name]) : { enabled: false };
        return { ...ch, enabled: !!section.enabled, config: maskSection(section) };
      });
      return [200, { channels }];
    }
    if (method === "PUT" && m(/^\/api\/config\/channels\/([^/]+)$/)) {
      const name = decodeURIComponent(g[1]);
      const ch = CHANNELS.find((x) => x.name === name);
      if (!ch) throw new HttpError(404, `Unknown channel '${name}'`);
      const current = c.channels[name] ? normal(c.channels[name]) : { enabled: false };
      const update = normal(await readJson());
      for (const k of Object.keys(update)) if (CHANNEL_SECRETS.has(k) && update[k] === mask(current[k])) delete update[k];
      const merged = normal({ ...current, ...update });
      if (!("enabled" in merged)) merged.enabled = false;
      if (merged.enabled) {
        const missing = ch.required.filter((f) => blank(merged[f]));
        if (missing.length) throw new HttpError(400, `无法启用 ${ch.label}：缺少必填项 ${missing.join(", ")}`);
      }
      c.channels[name] = merged;
      return [200, { success: true, name, config: maskSection(merged) }];
    }
    return await handleOther(state, req, url, readJson, ctx);
  } catch (e) {
    if (e instanceof HttpError) return [e.status, { detail: e.detail }];
    throw e;
  }
}

/** Task, skill, memory, storage, knowledge, asset, usage and creative routes. */
async function handleOther(state, req, url, readJson, ctx) {
  const { method } = req;
  const path = url.pathname;
  let g;
  const m = (re) => (g = path.match(re));

  // Task center
  if (path.startsWith("/api/cron/")) {
    if (method === "GET" && path === "/api/cron/status") {
      const next = [...state.jobs.values()].map((j) => j.state.next_run_at_ms).filter(Boolean).sort()[0] ?? null;
      return [200, { enabled: true, jobs: state.jobs.size, next_wake_at_ms: next }];
    }
    if (method === "GET" && path === "/api/cron/jobs") {
      const list = [...state.jobs.values()].sort((a, b) => (a.state.next_run_at_ms ?? Infinity) - (b.state.next_run_at_ms ?? Infinity));
      return [200, list];
    }
    if (method === "POST" && path === "/api/cron/jobs") {
      const b = await readJson();
      const name = String(b.name ?? "").trim();
      const message = String(b.message ?? "").trim();
      if (!name) throw new HttpError(400, "name is required");
      if (!message) throw new HttpError(400, "message is required");
      const schedule = { kind: b.schedule_kind, every_ms: null, expr: null, tz: null, at_ms: null, label: b.schedule_kind };
      if (b.schedule_kind === "every") {
        if (!(b.every_seconds > 0)) throw new HttpError(400, "every_seconds must be greater than 0");
        schedule.every_ms = b.every_seconds * 1000;
        schedule.label = scheduleLabel(schedule);
      } else if (b.schedule_kind === "cron") {
        if (!b.cron_expr) throw new HttpError(400, "cron_expr is required");
        schedule.expr = b.cron_expr;
        schedule.tz = b.tz ?? null;
        schedule.label = scheduleLabel(schedule);
      } else if (b.schedule_kind === "at") {
        if (!b.at) throw new HttpError(400, "at is required");
        const t = Date.parse(b.at);
        if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2})?/.test(b.at) || Number.isNaN(t)) {
          throw new HttpError(400, "Invalid datetime format. Expected YYYY-MM-DDTHH:MM:SS");
        }
        schedule.at_ms = t;
        schedule.label = "单次: " + new Date(t).toISOString().replace(/\.\d+Z$/, "+00:00");
      } else throw new HttpError(422, [{ loc: ["body", "schedule_kind"], msg: "Input should be 'every', 'cron' or 'at'" }]);
      const deliver = b.deliver !== false;
      const target = b.session_id || (deliver ? "web:task-results" : null);
      const now = Date.now();
      const job = {
        id: randomBytes(4).toString("hex"),
        name, enabled: true, message, deliver,
        channel: deliver ? "web" : null, to: deliver ? target : null,
        schedule,
        state: { next_run_at_ms: schedule.at_ms ?? now + (schedule.every_ms ?? 3600000), last_run_at_ms: null, last_status: null, last_error: null },
        created_at_ms: now, updated_at_ms: now, delete_after_run: false,
      };
      state.jobs.set(job.id, job);
      return [200, job];
    }
    if (m(/^\/api\/cron\/jobs\/([^/]+)(\/toggle|\/run)?$/)) {
      const id = decodeURIComponent(g[1]);
      const job = state.jobs.get(id);
      if (!job) throw new HttpError(404, `Job '${id}' not found`);
      if (method === "POST" && g[2] === "/toggle") {
        job.enabled = !!(await readJson()).enabled;
        job.state.next_run_at_ms = job.enabled ? Date.now() + 3600000 : null;
        return [200, job];
      }
      if (method === "POST" && g[2] === "/run") {
        state.jobRuns.push(id);
        job.state.last_run_at_ms = Date.now();
        job.state.last_status = /fail/i.test(job.message) ? "error" : "ok";
        job.state.last_error = /fail/i.test(job.message) ? "The model could not be reached" : null;
        return [200, { success: true, job_id: id }];
      }
      if (method === "DELETE" && !g[2]) {
        state.jobs.delete(id);
        return [200, { success: true, job_id: id }];
      }
    }
  }

  // Skills
  if (method === "GET" && path === "/api/skills/list") {
    return [200, { items: state.skills.map((s) => ({ ...s, enabled: !state.disabledSkills.has(s.name) })) }];
  }
  if (method === "PUT" && m(/^\/api\/skills\/([^/]+)\/enabled$/)) {
    const name = decodeURIComponent(g[1]);
    const skill = state.skills.find((s) => s.name === name);
    if (!skill) throw new HttpError(404, `Skill '${name}' not found`);
    const { enabled } = await readJson();
    if (enabled) state.disabledSkills.delete(name);
    else state.disabledSkills.add(name);
    return [200, { ...skill, enabled: !!enabled }];
  }
  if (method === "GET" && path === "/api/skills/suggestions") {
    return [200, { items: [...state.suggestions.values()] }];
  }
  if (m(/^\/api\/skills\/suggestions\/([^/]+)(\/approve)?$/)) {
    const id = decodeURIComponent(g[1]);
    const sug = state.suggestions.get(id);
    if (method === "POST" && g[2]) {
      if (!sug) throw new HttpError(404, "Skill suggestion not found");
      const { overwrite = false } = await readJson();
      const exists = state.skills.some((s) => s.name === sug.name);
      if (exists && sug.kind === "create" && !overwrite) throw new HttpError(409, "Skill already exists");
      state.suggestions.delete(id);
      state.skills = state.skills.filter((s) => s.name !== sug.name);
      state.skills.unshift({ name: sug.name, description: sug.description, source: "workspace", path: `/ws/skills/${sug.name}/SKILL.md`, available: true, missing_requirements: null, always: false, emoji: null });
      return [200, sug];
    }
    if (method === "DELETE" && !g[2]) return [200, { deleted: state.suggestions.delete(id) }];
  }

  // Memory
  if (method === "GET" && path === "/api/memory") {
    const sessionId = url.searchParams.get("session_id") || "";
    const query = (url.searchParams.get("archive_query") ?? "").trim();
    const blocks = state.memory.archive.split("\n\n").map((b) => b.trim()).filter(Boolean).reverse()
      .map((content, i) => ({ id: `archive-${i}`, content, timestamp: content.startsWith("[") && content.includes("]") ? content.slice(1, content.indexOf("]")) : null }));
    const items = query ? blocks.filter((b) => b.content.toLowerCase().includes(query.toLowerCase())) : blocks;
    const sess = sessionId ? ctx.sessions.get(sessionId) : null;
    return [200, {
      long_term: { content: state.memory.longTerm, updated_at: state.memory.updatedAt, character_count: [...state.memory.longTerm].length, editable: true },
      current_context: sessionId
        ? { session_id: sessionId, session_label: sess?.title || sessionId, items: (sess?.messages ?? []).filter((m) => typeof m.content === "string" && m.content.trim()).map((m) => ({ role: m.role ?? "unknown", content: m.content, timestamp: m.timestamp ?? null })) }
        : { session_id: null, session_label: null, items: [] },
      archive: { query, total: items.length, items },
      settings: { auto_consolidation: state.memory.available !== false, template_enabled: false, editable_long_term: true, summary: "长期记忆会跨会话保留，当前上下文展示正在参与推理的近期内容，近期归档保存已经从主上下文移出的历史片段。" },
    }];
  }
  if (method === "PUT" && path === "/api/memory/long-term") {
    if (state.memory.available === false) throw new HttpError(503, "Memory store is not available");
    const { content } = await readJson();
    if (typeof content !== "string") throw new HttpError(422, [{ loc: ["body", "content"], msg: "Field required" }]);
    state.memory.longTerm = content.replace(/\s+$/, "");
    state.memory.updatedAt = new Date().toISOString().slice(0, 19);
    return [200, { content: state.memory.longTerm, updated_at: state.memory.updatedAt, character_count: [...state.memory.longTerm].length, editable: true }];
  }

  // Storage
  if (method === "GET" && path === "/api/storage") {
    const files = [...state.files.values()].map((f) => ({ ...f, referenced: f.referenced_by.length > 0, reference_count: f.referenced_by.length, can_delete: f.referenced_by.length === 0 }));
    const used = files.reduce((n, f) => n + f.size, 0);
    const quota = state.config.tools.uploads.max_total_mb * 1024 * 1024;
    return [200, {
      summary: {
        used_bytes: used, quota_bytes: quota, available_bytes: Math.max(0, quota - used), max_file_bytes: state.config.tools.uploads.max_file_mb * 1024 * 1024,
        file_count: files.length, referenced_file_count: files.filter((f) => f.referenced).length, unreferenced_file_count: files.filter((f) => !f.referenced).length,
        stale_unreferenced_file_count: files.filter((f) => !f.referenced && f.stale).length,
        retention_days: state.config.tools.uploads.retention_days, cleanup_interval_hours: state.config.tools.uploads.cleanup_interval_hours,
      },
      files,
    }];
  }
  if (method === "POST" && path === "/api/storage/cleanup") {
    let n = 0;
    for (const [p, f] of state.files) if (f.stale && f.referenced_by.length === 0) state.files.delete(p), n++;
    return [200, { success: true, deleted_files: n, deleted_dirs: n }];
  }
  if (method === "POST" && path === "/api/storage/delete") {
    const { path: p } = await readJson();
    if (!String(p ?? "").trim()) throw new HttpError(400, "File path cannot be empty");
    if (!String(p).startsWith("/uploads/") || String(p).includes("..")) throw new HttpError(400, "Only files inside the upload workspace can be deleted");
    const f = state.files.get(p);
    if (!f) throw new HttpError(404, "Upload file not found");
    if (f.referenced_by.length) throw new HttpError(409, "This file is still referenced by at least one conversation");
    state.files.delete(p);
    return [200, { success: true, path: p, deleted_bytes: f.size }];
  }

  // Knowledge
  if (path === "/api/knowledge" || path.startsWith("/api/knowledge/")) return handleKnowledge(state, req, url, readJson, ctx);

  // Assets
  if (method === "GET" && path === "/api/assets") {
    const category = url.searchParams.get("category") ?? "image";
    const select = {
      image: (a) => a.category === "image",
      video: (a) => a.category === "video",
      music: (a) => a.category === "audio" && a.session_id === "creative:music",
      tts: (a) => a.category === "audio" && a.session_id === "creative:tts",
      voice_clone: (a) => a.category === "audio" && a.session_id === "creative:voice_clone",
      voice_design: (a) => a.category === "audio" && a.session_id === "creative:voice_design",
      audio: (a) => a.category === "audio",
      file: (a) => !["audio", "image", "video"].includes(a.category),
    }[category];
    if (!select) throw new HttpError(422, [{ loc: ["query", "category"], msg: "Input should be a known category" }]);
    const fav = url.searchParams.get("favorite");
    const limit = Math.min(200, Math.max(1, Number(url.searchParams.get("limit") ?? 60)));
    const cursor = Math.max(0, Number(url.searchParams.get("cursor") ?? 0));
    const all = [...state.assets.values()]
      .filter(select)
      .filter((a) => fav === null || a.favorite === (fav === "true"))
      .sort((a, b) => b.created_at.localeCompare(a.created_at));
    return [200, { items: all.slice(cursor, cursor + limit), next_cursor: cursor + limit < all.length ? cursor + limit : null, total: all.length }];
  }
  if (m(/^\/api\/assets\/([^/]+)$/)) {
    const id = decodeURIComponent(g[1]);
    const a = state.assets.get(id);
    if (!a) throw new HttpError(404, "Attachment not found");
    if (method === "PATCH") {
      a.favorite = !!(await readJson()).favorite;
      return [200, a];
    }
    if (method === "DELETE") {
      state.assets.delete(id);
      ctx.attachments.delete(id);
      return [200, { success: true, id }];
    }
  }

  // Token usage
  if (method === "GET" && path === "/api/usage/aggregate") {
    const groupBy = url.searchParams.get("groupBy") ?? "day";
    const delay = state.usageDelayMs?.[groupBy];
    if (delay) await new Promise((r) => setTimeout(r, delay));
    const limit = Number(url.searchParams.get("limit") ?? 100);
    const key = { day: (r) => r.ts.slice(0, 10), month: (r) => r.ts.slice(0, 7), year: (r) => r.ts.slice(0, 4), model: (r) => r.model, session: (r) => r.session_id, provider: (r) => r.provider }[groupBy];
    if (!key || !(limit >= 1 && limit <= 1000)) throw new HttpError(422, [{ loc: ["query", "groupBy"], msg: "Invalid value" }]);
    const norm = (v) => (v.length === 10 ? `${v}T00:00:00+00:00` : v);
    const start = url.searchParams.get("start");
    const end = url.searchParams.get("end");
    const rows = state.usage.filter((r) => (!start || r.ts >= norm(start)) && (!end || r.ts < norm(end)));
    const sum = (bucket, list) => {
      const t = { bucket, inputTokens: 0, cachedInputTokens: 0, cacheWriteTokens: 0, outputTokens: 0, reasoningTokens: 0, totalTokens: 0, callCount: list.length };
      for (const r of list) {
        t.inputTokens += r.input; t.cachedInputTokens += r.cached; t.outputTokens += r.output; t.reasoningTokens += r.reasoning;
        t.totalTokens += r.input + r.cached + r.output;
      }
      return t;
    };
    const groups = new Map();
    for (const r of rows) groups.set(key(r), [...(groups.get(key(r)) ?? []), r]);
    const items = [...groups].map(([b, list]) => sum(b, list));
    if (["day", "month", "year"].includes(groupBy)) items.sort((a, b) => b.bucket.localeCompare(a.bucket));
    else items.sort((a, b) => b.totalTokens - a.totalTokens);
    return [200, { groupBy, items: items.slice(0, limit), summary: sum("total", rows) }];
  }

  // Update feed, as the upstream document came
  if (method === "GET" && path === "/api/updates/versions") {
    state.feedFetches = (state.feedFetches ?? 0) + (url.searchParams.get("force") === "true" ? 1 : 0);
    return [200, state.feed ?? { latest: "0.1.0" }];
  }

  // Creative
  if (path.startsWith("/api/creative/")) return handleCreative(state, req, url, readJson, ctx);
  return null;
}

const SYSTEM_VOICES = [
  { voice_id: "female-calm", label: "Calm (female)", gender: "female", description: "A calm, warm voice" },
  { voice_id: "male-bright", label: "Bright (male)", gender: "male", description: "A bright, quick voice" },
];

function storeAudio(state, ctx, session_id, name, text) {
  const bytes = Buffer.from(`ID3 fake audio for ${name}`);
  return addAsset(state, ctx.attachments, { name, category: "audio", session_id, mime: "audio/mpeg", bytes, created_at: new Date().toISOString().slice(0, 19), preview_text: text });
}

async function handleCreative(state, req, url, readJson, ctx) {
  const { method } = req;
  const path = url.pathname;
  let g;
  const m = (re) => (g = path.match(re));
  const caps = state.config.creative;
  const ref = (a) => ({ id: a.id, name: a.name, mime_type: a.mime_type, size: a.size });
  if (method === "POST" && path === "/api/creative/music/generate") {
    const b = await readJson();
    if (!String(b.prompt ?? "").trim()) throw new HttpError(422, [{ loc: ["body", "prompt"], msg: "Field required" }]);
    if (!caps.music.enabled) throw new HttpError(400, "Music generation is not configured or enabled");
    const count = Math.min(4, Math.max(1, Number(b.count ?? 1)));
    state.musicRequests = [...(state.musicRequests ?? []), b];
    const made = [];
    for (let i = 0; i < count; i++) made.push(storeAudio(state, ctx, "creative:music", `music-${state.assets.size + 1}.mp3`, b.prompt));
    const results = made.map((a) => ({ filename: a.name, mime_type: "audio/mpeg", model: "music-1", provider: "minimax", duration_ms: 30000, trace_id: "t", reference_audio_name: null }));
    return [200, { attachment: ref(made[0]), result: results[0], attachments: made.map(ref), results }];
  }
  if (method === "GET" && path === "/api/creative/voice/tts/voices") {
    const opt = (kind, v) => ({ kind, voice_id: v.voice_id, label: v.label ?? v.voice_id, gender: v.gender ?? null, description: v.description ?? null, created_at: v.created_at ?? null, model: v.model ?? null, provider: v.provider ?? null, last_kept_alive_at: v.last_kept_alive_at ?? null, demo_attachment_id: v.demo_attachment_id ?? null, demo_audio_url: null, source_filename: null, source: v.source ?? null, display_name: v.display_name ?? null });
    return [200, { cloned: [...state.voices.values()].map((v) => opt("cloned", { ...v, label: v.voice_id })), system: SYSTEM_VOICES.map((v) => opt("system", v)) }];
  }
  if (method === "POST" && path === "/api/creative/voice/tts/synthesize") {
    const b = await readJson();
    if (!b.text || !b.voice_id || b.speed < 0.5 || b.speed > 2) throw new HttpError(422, [{ loc: ["body"], msg: "Invalid value" }]);
    if (!caps.tts.enabled && !caps.voice_clone.enabled) throw new HttpError(400, "Voice synthesis is not configured or enabled");
    state.ttsRequests = [...(state.ttsRequests ?? []), b];
    const a = storeAudio(state, ctx, "creative:tts", `tts-${b.voice_id}.mp3`, b.text.trim().slice(0, 500));
    return [200, { voice_id: b.voice_id, model: "speech-02", provider: "minimax", filename: a.name, mime_type: "audio/mpeg", usage_characters: b.text.length, trace_id: "t", attachment_id: a.id, attachment: ref(a) }];
  }
  if (method === "POST" && path === "/api/creative/voice/clone/upload") {
    if (!caps.voice_clone.enabled) throw new HttpError(400, "Voice clone capability is not configured or enabled");
    const body = await ctx.readBody(req);
    const form = await new Request("http://x/", { method: "POST", headers: { "content-type": req.headers["content-type"] }, body }).formData();
    const file = form.get("file");
    if (!file || typeof file === "string") throw new HttpError(422, [{ loc: ["body", "file"], msg: "Field required" }]);
    state.cloneSamples = [...(state.cloneSamples ?? []), { name: file.name, size: file.size }];
    return [200, { file_id: 1000 + state.cloneSamples.length, filename: file.name || "clone-sample.mp3", bytes: file.size, created_at: null }];
  }
  if (method === "POST" && path === "/api/creative/voice/clone/create") {
    const b = await readJson();
    if (!(Number.isInteger(b.file_id) && b.file_id > 0)) throw new HttpError(422, [{ loc: ["body", "file_id"], msg: "Input should be greater than 0" }]);
    const voice_id = b.voice_id || `clone_${b.file_id}`;
    const rec = { voice_id, model: "speech-02", provider: "minimax", created_at: new Date().toISOString().slice(0, 19) + "Z", preview_text: b.preview_text?.trim() || null, source_filename: b.source_filename ?? null, demo_audio_url: null, demo_attachment_id: null, last_kept_alive_at: null, notes: null, source: "clone", display_name: null };
    state.voices.set(voice_id, rec);
    return [200, { ...rec, input_sensitive: false, input_sensitive_type: null, trace_id: "t" }];
  }
  if (method === "GET" && path === "/api/creative/voice/clone/list") {
    const source = url.searchParams.get("source");
    return [200, { items: [...state.voices.values()].filter((v) => !source || v.source === source) }];
  }
  if (method === "POST" && path === "/api/creative/voice/design/create") {
    const b = await readJson();
    if (String(b.prompt ?? "").length < 5 || !b.preview_text) throw new HttpError(422, [{ loc: ["body", "prompt"], msg: "String should have at least 5 characters" }]);
    if (!caps.voice_design.enabled && !caps.voice_clone.enabled && !caps.tts.enabled) throw new HttpError(400, "Voice design is not configured or enabled");
    const voice_id = b.voice_id || `voice_${randomBytes(3).toString("hex")}`;
    const a = storeAudio(state, ctx, "creative:voice_design", `voice-design-${voice_id}.mp3`, b.preview_text);
    const rec = { voice_id, model: "speech-02", provider: "minimax", created_at: new Date().toISOString().slice(0, 19) + "Z", preview_text: b.preview_text.trim(), source_filename: null, demo_audio_url: null, demo_attachment_id: a.id, last_kept_alive_at: null, notes: b.prompt.trim(), source: "design", display_name: b.display_name?.trim() || null };
    state.voices.set(voice_id, rec);
    return [200, { ...rec, trace_id: "t" }];
  }
  if (m(/^\/api\/creative\/voice\/clone\/([^/]+)(\/keep-alive)?$/)) {
    const id = decodeURIComponent(g[1]);
    const rec = state.voices.get(id);
    if (method === "POST" && g[2]) {
      if (!caps.voice_clone.enabled) throw new HttpError(404, "Voice clone capability is not configured or enabled");
      if (!rec) throw new HttpError(404, `Voice clone '${id}' not found`);
      rec.last_kept_alive_at = new Date().toISOString().slice(0, 19) + "Z";
      return [200, rec];
    }
    if (method === "DELETE" && !g[2]) {
      if (!rec) throw new HttpError(404, "Voice clone not found");
      state.voices.delete(id);
      if (rec.demo_attachment_id) state.assets.delete(rec.demo_attachment_id);
      return [200, rec];
    }
  }
  return null;
}

const STAGES = [["queued", 5], ["extracting", 20], ["chunking", 55], ["ready", 100]];

async function handleKnowledge(state, req, url, readJson, ctx) {
  const { method } = req;
  const path = url.pathname;
  let g;
  const m = (re) => (g = path.match(re));
  const now = () => new Date().toISOString().replace("Z", "+00:00");
  const view = (b) => {
    const docs = [...state.documents.values()].filter((d) => d.knowledge_base_id === b.id);
    const status = docs.some((d) => d.status === "processing") ? "processing" : docs.some((d) => d.status === "failed") ? "failed" : "ready";
    return { ...b, status, document_count: docs.length };
  };
  const base = (id) => {
    const b = state.bases.get(id);
    if (!b) throw new HttpError(404, `Knowledge base not found: ${id}`);
    return b;
  };
  if (path === "/api/knowledge") {
    if (method === "GET") return [200, { items: [...state.bases.values()].map(view) }];
    if (method === "POST") {
      const body = await readJson();
      if (!String(body.name ?? "").trim()) throw new HttpError(422, [{ loc: ["body", "name"], msg: "Field required" }]);
      const b = { id: "kb_" + randomBytes(5).toString("hex"), name: body.name, description: body.description ?? "", enabled: true, created_at: now(), updated_at: now() };
      state.bases.set(b.id, b);
      return [200, view(b)];
    }
  }
  if (m(/^\/api\/knowledge\/links\/([^/]+)$/)) {
    const sid = decodeURIComponent(g[1]);
    if (method === "GET") return [200, { session_id: sid, knowledge_base_ids: state.links.get(sid) ?? [] }];
    if (method === "PUT") {
      const body = await readJson();
      if (!Array.isArray(body.knowledge_base_ids) || typeof body.session_id !== "string") throw new HttpError(422, [{ loc: ["body"], msg: "Field required" }]);
      state.links.set(sid, body.knowledge_base_ids);
      return [200, { session_id: sid, knowledge_base_ids: body.knowledge_base_ids }];
    }
  }
  if (method === "POST" && m(/^\/api\/knowledge\/([^/]+)\/documents$/)) {
    const b = base(decodeURIComponent(g[1]));
    const body = await ctx.readBody(req);
    const form = await new Request("http://x/", { method: "POST", headers: { "content-type": req.headers["content-type"] }, body }).formData();
    const files = form.getAll("files").filter((f) => typeof f !== "string");
    if (files.length === 0) throw new HttpError(400, "No files provided");
    if (state.uploadDelayMs) await new Promise((r) => setTimeout(r, state.uploadDelayMs));
    const documents = files.map((f) => {
      const d = {
        id: "doc_" + randomBytes(5).toString("hex"), knowledge_base_id: b.id, name: f.name, path: `/kb/${b.id}/${f.name}`,
        file_type: f.name.split(".").pop().toLowerCase(), size: f.size, status: "processing", processing_stage: "queued",
        processing_progress: 5, error_message: null, chunk_count: 0, created_at: now(), updated_at: now(), step: 0,
      };
      state.documents.set(d.id, d);
      return d;
    });
    return [200, { documents }];
  }
  if (method === "DELETE" && m(/^\/api\/knowledge\/([^/]+)\/documents\/([^/]+)$/)) {
    const id = decodeURIComponent(g[2]);
    if (!state.documents.delete(id)) throw new HttpError(404, `Knowledge document not found: ${id}`);
    return [200, { success: true, knowledge_base_id: decodeURIComponent(g[1]), document_id: id }];
  }
  if (m(/^\/api\/knowledge\/([^/]+)$/)) {
    const b = base(decodeURIComponent(g[1]));
    if (method === "GET") {
      // Each look moves the background processing one stage on; a name with "broken" fails.
      const docs = [...state.documents.values()].filter((d) => d.knowledge_base_id === b.id);
      for (const d of docs) {
        if (d.status !== "processing") continue;
        d.step += 1;
        if (/broken/.test(d.name) && d.step >= 2) Object.assign(d, { status: "failed", processing_stage: "failed", error_message: "No text could be extracted" });
        else {
          const [stage, progress] = STAGES[Math.min(d.step, STAGES.length - 1)];
          Object.assign(d, { processing_stage: stage, processing_progress: progress });
          if (stage === "ready") Object.assign(d, { status: "ready", chunk_count: 3 });
        }
      }
      return [200, { knowledge_base: view(b), documents: docs }];
    }
    if (method === "PUT") {
      const body = await readJson();
      for (const k of ["name", "description", "enabled"]) if (k in body && body[k] !== null) b[k] = body[k];
      if (body.enabled === false) for (const [k, ids] of state.links) state.links.set(k, ids.filter((x) => x !== b.id));
      b.updated_at = now();
      return [200, { knowledge_base: view(b) }];
    }
    if (method === "DELETE") {
      state.bases.delete(b.id);
      for (const [id, d] of state.documents) if (d.knowledge_base_id === b.id) state.documents.delete(id);
      for (const [k, ids] of state.links) state.links.set(k, ids.filter((x) => x !== b.id));
      return [200, { success: true, knowledge_base_id: b.id }];
    }
  }
  return null;
}

/** An asset in the library, with bytes the attachment route serves. */
export function addAsset(state, attachments, { name, category, session_id = "web:a", mime, bytes, created_at, favorite = false, preview_text = null }) {
  const id = "att_" + randomBytes(6).toString("hex");
  const item = { id, name, category, is_image: category === "image", mime_type: mime, size: bytes.length, session_id, project_id: null, created_at, favorite, storage_path: `/uploads/${id}/${name}`, preview_text };
  state.assets.set(id, item);
  attachments.set(id, { ref: { id, name, category, is_image: item.is_image, mime_type: mime, size: bytes.length }, bytes, mime });
  return item;
}

/** A stored upload for the storage page. */
export function storedFile(name, size, referencedBy = [], extra = {}) {
  const stored = `0123456789ab_${name}`;
  return {
    name, stored_name: stored, path: `/uploads/2026/05/${stored}`, size, mime_type: "application/pdf", category: "document", is_image: false,
    modified_at: "2026-05-01T10:00:00", created_at: "2026-05-01T10:00:00", referenced_by: referencedBy, stale: false, ...extra,
  };
}

const WEEKDAYS = { 0: "每周日", 7: "每周日", 1: "每周一", 2: "每周二", 3: "每周三", 4: "每周四", 5: "每周五", 6: "每周六" };

function scheduleLabel(s) {
  if (s.kind === "every") {
    const ms = s.every_ms;
    if (ms % 3600000 === 0) return `每 ${ms / 3600000} 小时`;
    if (ms % 60000 === 0) return `每 ${ms / 60000} 分钟`;
    if (ms % 1000 === 0) return `每 ${ms / 1000} 秒`;
    return `每 ${ms} 毫秒`;
  }
  const suffix = s.tz ? ` (${s.tz})` : "";
  const f = s.expr.trim().split(/\s+/);
  if (f.length === 5 && /^\d+$/.test(f[0]) && /^\d+$/.test(f[1]) && f[2] === "*" && f[3] === "*") {
    const time = `${f[1].padStart(2, "0")}:${f[0].padStart(2, "0")}`;
    if (f[4] === "*") return `每天 ${time}${suffix}`;
    if (f[4] === "1-5") return `工作日 ${time}${suffix}`;
    if (f[4] in WEEKDAYS) return `${WEEKDAYS[f[4]]} ${time}${suffix}`;
  }
  return `cron: ${s.expr}${suffix}`;
}

