// REST calls of the chat page. Errors carry the server's `detail` text when it sent one.
import type { AttachmentRef, Citation } from "./protocol";

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

export async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, headers: {} };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)["Content-Type"] = "application/json";
  }
  const res = await fetch(path, init);
  const textBody = await res.text();
  let data: unknown = null;
  if (textBody) {
    try {
      data = JSON.parse(textBody);
    } catch {
      data = null;
    }
  }
  if (!res.ok) {
    const detail = (data as { detail?: unknown } | null)?.detail;
    // Validation failures carry a list of {loc, msg}.
    const listed = Array.isArray(detail)
      ? detail
          .map((d: { loc?: unknown[]; msg?: unknown }) => [Array.isArray(d?.loc) ? d.loc.slice(1).join(".") : "", d?.msg].filter(Boolean).join(": "))
          .join("; ")
      : "";
    const msg = typeof detail === "string" ? detail : listed || `${res.status} ${res.statusText}`;
    throw new ApiError(res.status, msg);
  }
  return data as T;
}

export interface SessionSummary {
  session_id: string;
  updated_at: string | null;
  created_at?: string | null;
  message_count?: number;
  first_message: string | null;
  title: string | null;
  project_id?: string | null;
}

export interface ProjectItem {
  id: string;
  name: string;
  created_at?: string;
  updated_at?: string;
  session_count?: number;
}

export interface ContentBlock {
  type?: string;
  text?: string;
}

export interface HistoryMessage {
  role: string;
  content?: string | ContentBlock[] | null;
  timestamp?: string;
  attachments?: AttachmentRef[];
  citations?: Citation[];
  tool_calls?: unknown[];
  is_guidance?: boolean;
}

export interface TimelineEvent {
  id?: string;
  type?: string;
  content?: string;
  timestamp?: string;
  tool_id?: string;
  tool_name?: string;
  duration?: number | null;
  detail?: string | null;
}

export interface History {
  session_id: string;
  messages: HistoryMessage[];
  timeline_events: TimelineEvent[];
}

const enc = encodeURIComponent;

export const api = {
  listSessions: () => request<{ sessions: SessionSummary[] }>("GET", "/api/sessions"),
  renameSession: (id: string, title: string | null) =>
    request<{ session_id: string; title: string | null }>("PUT", `/api/sessions/${enc(id)}`, { title }),
  deleteSession: (id: string) => request<{ success: boolean }>("DELETE", `/api/sessions/${enc(id)}`),
  history: (id: string) => request<History>("GET", `/api/chat/history/${enc(id)}`),
  upload: (sessionId: string, files: File[]) => {
    const form = new FormData();
    form.append("session_id", sessionId);
    for (const f of files) form.append("files", f, f.name);
    return request<{ session_id: string; attachments: AttachmentRef[] }>("POST", "/api/chat/upload", form);
  },
  listProjects: () => request<{ items: ProjectItem[] }>("GET", "/api/projects"),
  createProject: (name: string) => request<ProjectItem>("POST", "/api/projects", { name }),
  deleteProject: (id: string) => request<{ success: boolean }>("DELETE", `/api/projects/${enc(id)}`),
  projectDetail: (id: string) =>
    request<{ project: ProjectItem; sessions: SessionSummary[] }>("GET", `/api/projects/${enc(id)}`),
  createProjectSession: (projectId: string, sessionId: string) =>
    request<SessionSummary>("POST", `/api/projects/${enc(projectId)}/sessions`, {
      session_id: sessionId,
      title: null,
    }),
};

export function attachmentUrl(id: string, inline: boolean): string {
  return `/api/chat/attachments/${enc(id)}${inline ? "?disposition=inline" : ""}`;
}
