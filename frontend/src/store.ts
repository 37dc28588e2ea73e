// Page state as signals, and the actions that change it.
import { batch, signal } from "@preact/signals";
import { api, ApiError, type ProjectItem, type SessionSummary } from "./api";
import {
  applyFrame,
  decideApproval,
  emptyConversation,
  fromHistory,
  mergeLoaded,
  startTurn,
  type ConversationState,
} from "./conversation";
import {
  ChatConnection,
  chatSocketUrl,
  newSessionId,
  type AttachmentRef,
  type ConnectionStatus,
  type ServerFrame,
  type SocketLike,
} from "./protocol";
import { view } from "./router";

export const sessions = signal<SessionSummary[]>([]);
export const projects = signal<ProjectItem[]>([]);
export const projectSessions = signal<Record<string, SessionSummary[]>>({});
export const expandedProject = signal<string | null>(null);
export const currentSession = signal<string>("");
export const conversation = signal<ConversationState>(emptyConversation);
export const status = signal<ConnectionStatus>("closed");
export const notice = signal<string>("");
export const loading = signal(false);

/** Live titles from the server, for sessions whose list entry is not reloaded yet. */
export const liveTitles = signal<Record<string, string>>({});

// Deltas arrive in bursts; they are folded into the conversation once per animation frame so a
// long streamed answer renders without long tasks.
let pendingFrames: ServerFrame[] = [];
let flushScheduled = false;

function flushFrames(): void {
  flushScheduled = false;
  const frames = pendingFrames;
  pendingFrames = [];
  let state = conversation.value;
  for (const f of frames) state = applyFrame(state, f);
  conversation.value = state;
}

function queueFrame(frame: ServerFrame): void {
  pendingFrames.push(frame);
  if (!flushScheduled) {
    flushScheduled = true;
    if (typeof requestAnimationFrame === "function" && document.visibilityState === "visible") {
      requestAnimationFrame(flushFrames);
    } else {
      setTimeout(flushFrames, 0);
    }
  }
}

function onFrame(frame: ServerFrame): void {
  switch (frame.type) {
    case "connected":
      return;
    case "session_title_updated": {
      const id = frame.session_id || currentSession.value;
      liveTitles.value = { ...liveTitles.value, [id]: frame.title };
      sessions.value = sessions.value.map((s) => (s.session_id === id ? { ...s, title: frame.title } : s));
      return;
    }
    case "response_end":
      queueFrame(frame);
      void refreshSessions();
      return;
    default:
      queueFrame(frame);
  }
}

const connection = new ChatConnection({
  url: (id) => chatSocketUrl(location, id),
  createSocket: (url) => new WebSocket(url) as unknown as SocketLike,
  onFrame,
  onStatus: (s) => {
    status.value = s;
  },
  onResync: () => {
    void reloadHistory();
  },
});

if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") connection.reconnectNow();
  });
  window.addEventListener("online", () => connection.reconnectNow());
}

export function sessionTitle(s: SessionSummary): string {
  return liveTitles.value[s.session_id] || s.title || s.first_message || "";
}

/** False once the server answered that it has no project routes. */
export const projectsAvailable = signal(true);

export async function refreshSessions(): Promise<void> {
  const [list, projs] = await Promise.allSettled([
    api.listSessions(),
    projectsAvailable.value ? api.listProjects() : Promise.resolve({ items: [] as ProjectItem[] }),
  ]);
  batch(() => {
    if (list.status === "fulfilled") sessions.value = list.value.sessions;
    else notice.value = (list.reason as Error).message;
    if (projs.status === "fulfilled") projects.value = projs.value.items;
    else if (projs.reason instanceof ApiError && (projs.reason.status === 404 || projs.reason.status === 405)) {
      projectsAvailable.value = false;
    } else notice.value = (projs.reason as Error).message;
  });
  if (expandedProject.value) {
    try {
      await loadProject(expandedProject.value);
    } catch (e) {
      notice.value = (e as Error).message;
    }
  }
}

export async function loadProject(id: string): Promise<void> {
  const detail = await api.projectDetail(id);
  projectSessions.value = { ...projectSessions.value, [id]: detail.sessions };
}

function setUrl(id: string): void {
  const url = new URL(location.href);
  url.searchParams.set("s", id);
  // Picking a conversation from a management page goes back to the chat.
  url.pathname = "/";
  view.value = "chat";
  if (url.href !== location.href) history.pushState({ s: id }, "", url);
}

async function reloadHistory(): Promise<void> {
  const id = currentSession.value;
  if (!id) return;
  try {
    flushFrames();
    const snapshot = conversation.value;
    const h = await api.history(id);
    if (currentSession.value !== id) return;
    const stored = fromHistory(h);
    // Frames that arrived while the history was loading are folded in first.
    flushFrames();
    conversation.value = mergeLoaded(snapshot, conversation.value, stored);
  } catch (e) {
    notice.value = (e as Error).message;
  }
}

/** Opens a session: its socket and its stored history. */
export async function openSession(id: string, push = true): Promise<void> {
  pendingFrames = [];
  batch(() => {
    currentSession.value = id;
    conversation.value = emptyConversation;
    notice.value = "";
  });
  if (push) setUrl(id);
  connection.open(id);
  loading.value = true;
  await reloadHistory();
  loading.value = false;
}

export function newChat(): void {
  const id = newSessionId();
  void openSession(id);
}

export async function newChatInProject(projectId: string): Promise<void> {
  const id = newSessionId();
  try {
    await api.createProjectSession(projectId, id);
    await loadProject(projectId);
  } catch (e) {
    notice.value = (e as Error).message;
    return;
  }
  await openSession(id);
}

export function sendMessage(content: string, attachments: AttachmentRef[]): void {
  const text = content.trim();
  if (!text && attachments.length === 0) return;
  flushFrames();
  conversation.value = startTurn(conversation.value, text, attachments);
  connection.send({ type: "message", content: text, attachments });
  // The session file exists once the turn is saved; the list is refreshed at the answer's end.
  if (!sessions.value.some((s) => s.session_id === currentSession.value)) {
    const inProject = Object.values(projectSessions.value).some((l) => l.some((s) => s.session_id === currentSession.value));
    if (!inProject) {
      sessions.value = [
        { session_id: currentSession.value, updated_at: null, first_message: text.slice(0, 50) || null, title: null },
        ...sessions.value,
      ];
    }
  }
}

export function sendGuidance(content: string): void {
  const text = content.trim();
  if (!text) return;
  connection.send({ type: "guidance", content: text });
}

export function stopTurn(): void {
  connection.send({ type: "stop" });
}

export function answerApproval(approvalId: string, approved: boolean): void {
  connection.send({ type: "tool_approval", approval_id: approvalId, approved });
  conversation.value = decideApproval(conversation.value, approvalId, approved);
}

export async function renameSession(id: string, title: string): Promise<void> {
  try {
    const res = await api.renameSession(id, title.trim() || null);
    liveTitles.value = { ...liveTitles.value, [id]: res.title ?? "" };
    await refreshSessions();
  } catch (e) {
    notice.value = (e as Error).message;
  }
}

export async function deleteSession(id: string): Promise<void> {
  try {
    await api.deleteSession(id);
    if (currentSession.value === id) newChat();
    sessions.value = sessions.value.filter((s) => s.session_id !== id);
    await refreshSessions();
  } catch (e) {
    notice.value = (e as Error).message;
  }
}

export async function createProject(name: string): Promise<void> {
  try {
    const p = await api.createProject(name);
    await refreshSessions();
    expandedProject.value = p.id;
    await loadProject(p.id);
  } catch (e) {
    notice.value = (e as Error).message;
  }
}

export async function deleteProject(id: string): Promise<void> {
  try {
    const gone = projectSessions.value[id] ?? [];
    await api.deleteProject(id);
    if (gone.some((s) => s.session_id === currentSession.value)) newChat();
    if (expandedProject.value === id) expandedProject.value = null;
    await refreshSessions();
  } catch (e) {
    notice.value = (e as Error).message;
  }
}

export async function toggleProject(id: string): Promise<void> {
  if (expandedProject.value === id) {
    expandedProject.value = null;
    return;
  }
  expandedProject.value = id;
  try {
    await loadProject(id);
  } catch (e) {
    notice.value = (e as Error).message;
  }
}

export function initialSession(): string {
  const fromUrl = new URL(location.href).searchParams.get("s");
  return fromUrl || newSessionId();
}

if (typeof window !== "undefined") {
  window.addEventListener("popstate", () => {
    const id = new URL(location.href).searchParams.get("s");
    if (id && id !== currentSession.value) void openSession(id, false);
  });
}
