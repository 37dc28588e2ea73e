// REST calls of the management pages.
import { ApiError, request } from "../api";

const enc = encodeURIComponent;
type Obj = Record<string, unknown>;

export interface ConfigView {
  providers: Record<string, Obj>;
  creative: Record<string, Obj>;
  defaults: Obj;
  agent: Obj;
  tools: Obj & { mcp_servers?: Record<string, Obj> };
  runtime: Obj;
  templates: Obj;
}

export interface ChannelEntry {
  name: string;
  label: string;
  description: string;
  fields: string[];
  required: string[];
  enabled: boolean;
  config: Obj;
}

export interface ProbeResult {
  status: "connected" | "error";
  transport_type: string | null;
  tool_count: number;
  enabled_count: number;
  tools: { name: string; wrapped_name: string; description: string; enabled: boolean }[];
  error: string | null;
}

export interface JobView {
  id: string;
  name: string;
  enabled: boolean;
  message: string;
  deliver: boolean;
  channel: string | null;
  to: string | null;
  schedule: { kind: string; every_ms: number | null; expr: string | null; tz: string | null; at_ms: number | null; label: string };
  state: { next_run_at_ms: number | null; last_run_at_ms: number | null; last_status: string | null; last_error: string | null };
  created_at_ms: number;
  updated_at_ms: number;
  delete_after_run: boolean;
}

export interface SkillSummary {
  name: string;
  description: string;
  source: string;
  path: string;
  enabled: boolean;
  available: boolean;
  missing_requirements: string | null;
  always: boolean;
  emoji: string | null;
}

export interface Suggestion {
  id: string;
  kind: string;
  name: string;
  description: string;
  triggers?: string[];
  source_session_id?: string | null;
  source_message?: string | null;
  created_at: string;
  preview_markdown: string;
  diff_markdown: string;
}

export interface MemoryOverview {
  long_term: { content: string; updated_at: string | null; character_count: number; editable: boolean };
  current_context: { session_id: string | null; session_label: string | null; items: { role: string; content: string; timestamp: string | null }[] };
  archive: { query: string; total: number; items: { id: string; content: string; timestamp: string | null }[] };
  settings: { auto_consolidation: boolean; template_enabled: boolean; editable_long_term: boolean; summary: string };
}

export interface StoredFile {
  name: string;
  stored_name: string;
  path: string;
  size: number;
  mime_type: string;
  category: string;
  is_image: boolean;
  modified_at: string;
  created_at: string;
  referenced: boolean;
  reference_count: number;
  referenced_by: { session_id: string; title: string | null }[];
  can_delete: boolean;
}

export interface StorageOverview {
  summary: {
    used_bytes: number;
    quota_bytes: number;
    available_bytes: number;
    max_file_bytes: number;
    file_count: number;
    referenced_file_count: number;
    unreferenced_file_count: number;
    stale_unreferenced_file_count: number;
    retention_days: number;
    cleanup_interval_hours: number;
  };
  files: StoredFile[];
}

export interface KnowledgeBase {
  id: string;
  name: string;
  description: string;
  status: string;
  enabled: boolean;
  document_count: number;
  created_at: string;
  updated_at: string;
}

export interface KnowledgeDocument {
  id: string;
  knowledge_base_id: string;
  name: string;
  file_type: string;
  size: number;
  status: string;
  processing_stage: string;
  processing_progress: number;
  error_message: string | null;
  chunk_count: number;
  created_at: string;
}

export interface AssetItem {
  id: string;
  name: string;
  category: string;
  is_image: boolean;
  mime_type: string | null;
  size: number;
  session_id: string;
  project_id: string | null;
  created_at: string;
  favorite: boolean;
  storage_path: string;
  preview_text: string | null;
}

export interface UsageRow {
  bucket: string;
  inputTokens: number;
  cachedInputTokens: number;
  cacheWriteTokens: number;
  outputTokens: number;
  reasoningTokens: number;
  totalTokens: number;
  callCount: number;
}

export interface VoiceRecord {
  voice_id: string;
  model: string | null;
  provider: string | null;
  created_at: string | null;
  preview_text: string | null;
  source_filename: string | null;
  demo_audio_url: string | null;
  demo_attachment_id: string | null;
  last_kept_alive_at: string | null;
  notes: string | null;
  source: string;
  display_name: string | null;
}

export interface VoiceOption {
  kind: "cloned" | "system";
  voice_id: string;
  label: string;
  gender: string | null;
  description: string | null;
  demo_attachment_id: string | null;
  display_name: string | null;
}

export interface MessageAttachment {
  id: string;
  name: string;
  mime_type?: string | null;
  size?: number;
}

function query(params: Record<string, string | number | boolean | null | undefined>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== null && v !== undefined && v !== "") q.set(k, String(v));
  const s = q.toString();
  return s ? `?${s}` : "";
}

export const manage = {
  status: () => request<{ status: string; version: string }>("GET", "/api/status"),
  versions: (force: boolean) => request<unknown>("GET", `/api/updates/versions${force ? "?force=true" : ""}`),
  config: () => request<ConfigView>("GET", "/api/config"),
  saveProvider: (name: string, body: Obj) => request<{ config: Obj; defaults: Obj }>("PUT", `/api/config/providers/${enc(name)}`, body),
  saveCreative: (name: string, body: Obj) => request<{ config: Obj }>("PUT", `/api/config/creative/${enc(name)}`, body),
  saveDefaults: (body: Obj) => request<{ defaults: Obj }>("PUT", "/api/config/defaults", body),
  saveAgent: (body: Obj) => request<{ agent: Obj }>("PUT", "/api/config/agent", body),
  saveTools: (body: Obj) => request<{ tools: Obj }>("PUT", "/api/config/tools", body),
  saveRuntime: (body: Obj) => request<{ runtime: Obj }>("PUT", "/api/config/runtime", body),
  saveTemplates: (body: Obj) => request<{ templates: Obj }>("PUT", "/api/config/templates", body),
  saveMcpServer: (name: string, body: Obj) => request<{ server: Obj }>("PUT", `/api/config/mcp-servers/${enc(name)}`, body),
  deleteMcpServer: (name: string) => request<Obj>("DELETE", `/api/config/mcp-servers/${enc(name)}`),
  probeMcp: () => request<{ servers: Record<string, ProbeResult> }>("GET", "/api/config/mcp-tools"),
  channels: () => request<{ channels: ChannelEntry[] }>("GET", "/api/config/channels"),
  saveChannel: (name: string, body: Obj) => request<{ config: Obj }>("PUT", `/api/config/channels/${enc(name)}`, body),

  cronStatus: () => request<{ enabled: boolean; jobs: number; next_wake_at_ms: number | null }>("GET", "/api/cron/status"),
  jobs: () => request<JobView[]>("GET", "/api/cron/jobs?include_disabled=true"),
  createJob: (body: Obj) => request<JobView>("POST", "/api/cron/jobs", body),
  toggleJob: (id: string, enabled: boolean) => request<JobView>("POST", `/api/cron/jobs/${enc(id)}/toggle`, { enabled }),
  runJob: (id: string) => request<Obj>("POST", `/api/cron/jobs/${enc(id)}/run`),
  deleteJob: (id: string) => request<Obj>("DELETE", `/api/cron/jobs/${enc(id)}`),

  skills: () => request<{ items: SkillSummary[] }>("GET", "/api/skills/list"),
  setSkillEnabled: (name: string, enabled: boolean) => request<SkillSummary>("PUT", `/api/skills/${enc(name)}/enabled`, { enabled }),
  suggestions: () => request<{ items: Suggestion[] }>("GET", "/api/skills/suggestions"),
  approveSuggestion: (id: string, overwrite: boolean) =>
    request<Suggestion>("POST", `/api/skills/suggestions/${enc(id)}/approve`, { overwrite }),
  rejectSuggestion: (id: string) => request<{ deleted: boolean }>("DELETE", `/api/skills/suggestions/${enc(id)}`),

  memory: (sessionId: string, archiveQuery: string) =>
    request<MemoryOverview>("GET", `/api/memory${query({ session_id: sessionId, archive_query: archiveQuery })}`),
  saveLongTerm: (content: string) => request<MemoryOverview["long_term"]>("PUT", "/api/memory/long-term", { content }),
  storage: () => request<StorageOverview>("GET", "/api/storage"),
  cleanup: () => request<{ deleted_files: number; deleted_dirs: number }>("POST", "/api/storage/cleanup"),
  deleteFile: (path: string) => request<{ path: string; deleted_bytes: number }>("POST", "/api/storage/delete", { path }),

  knowledge: () => request<{ items: KnowledgeBase[] }>("GET", "/api/knowledge"),
  createBase: (name: string, description: string) => request<KnowledgeBase>("POST", "/api/knowledge", { name, description }),
  baseDetail: (id: string) => request<{ knowledge_base: KnowledgeBase; documents: KnowledgeDocument[] }>("GET", `/api/knowledge/${enc(id)}`),
  updateBase: (id: string, body: Obj) => request<{ knowledge_base: KnowledgeBase }>("PUT", `/api/knowledge/${enc(id)}`, body),
  deleteBase: (id: string) => request<Obj>("DELETE", `/api/knowledge/${enc(id)}`),
  deleteDocument: (base: string, doc: string) => request<Obj>("DELETE", `/api/knowledge/${enc(base)}/documents/${enc(doc)}`),
  links: (sessionId: string) => request<{ session_id: string; knowledge_base_ids: string[] }>("GET", `/api/knowledge/links/${enc(sessionId)}`),
  setLinks: (sessionId: string, ids: string[]) =>
    request<{ session_id: string; knowledge_base_ids: string[] }>("PUT", `/api/knowledge/links/${enc(sessionId)}`, {
      session_id: sessionId,
      knowledge_base_ids: ids,
    }),

  assets: (category: string, favorite: boolean | null, cursor: number, limit = 60) =>
    request<{ items: AssetItem[]; next_cursor: number | null; total: number }>(
      "GET",
      `/api/assets${query({ category, favorite, cursor, limit })}`,
    ),
  setFavorite: (id: string, favorite: boolean) => request<AssetItem>("PATCH", `/api/assets/${enc(id)}`, { favorite }),
  deleteAsset: (id: string) => request<Obj>("DELETE", `/api/assets/${enc(id)}`),

  usage: (params: { groupBy: string; start?: string; end?: string; limit?: number }) =>
    request<{ groupBy: string; items: UsageRow[]; summary: UsageRow }>("GET", `/api/usage/aggregate${query(params)}`),

  generateMusic: (body: Obj) =>
    request<{ attachment: MessageAttachment; attachments: MessageAttachment[]; results: Obj[] }>("POST", "/api/creative/music/generate", body),
  voices: () => request<{ cloned: VoiceOption[]; system: VoiceOption[] }>("GET", "/api/creative/voice/tts/voices"),
  synthesize: (body: Obj) =>
    request<{ attachment_id: string; attachment: MessageAttachment; filename: string; usage_characters: number }>(
      "POST",
      "/api/creative/voice/tts/synthesize",
      body,
    ),
  voiceList: () => request<{ items: VoiceRecord[] }>("GET", "/api/creative/voice/clone/list"),
  uploadCloneSample: (file: File) => {
    const form = new FormData();
    form.append("file", file, file.name);
    return request<{ file_id: number; filename: string; bytes: number }>("POST", "/api/creative/voice/clone/upload", form);
  },
  cloneVoice: (body: Obj) => request<VoiceRecord>("POST", "/api/creative/voice/clone/create", body),
  designVoice: (body: Obj) => request<VoiceRecord>("POST", "/api/creative/voice/design/create", body),
  keepAlive: (id: string) => request<VoiceRecord>("POST", `/api/creative/voice/clone/${enc(id)}/keep-alive`),
  deleteVoice: (id: string) => request<VoiceRecord>("DELETE", `/api/creative/voice/clone/${enc(id)}`),
};

/**
 * Uploads documents into a knowledge base, reporting the bytes sent (fetch cannot report upload
 * progress, so this one request goes through XMLHttpRequest).
 */
export function uploadDocuments(
  baseId: string,
  files: File[],
  onProgress: (sent: number, total: number) => void,
): Promise<{ documents: KnowledgeDocument[] }> {
  const form = new FormData();
  for (const f of files) form.append("files", f, f.name);
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", `/api/knowledge/${enc(baseId)}/documents`);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress(e.loaded, e.total);
    };
    xhr.onerror = () => reject(new ApiError(0, "Network error"));
    xhr.onload = () => {
      let data: unknown = null;
      try {
        data = JSON.parse(xhr.responseText);
      } catch {
        data = null;
      }
      if (xhr.status >= 200 && xhr.status < 300) resolve(data as { documents: KnowledgeDocument[] });
      else {
        const detail = (data as { detail?: unknown } | null)?.detail;
        reject(new ApiError(xhr.status, typeof detail === "string" ? detail : `${xhr.status} ${xhr.statusText}`));
      }
    };
    xhr.send(form);
  });
}
