// The conversation as the page shows it: a list of items built from stored history and updated
// by live frames. Pure functions over plain data, so the page and the tests share them.
import type { AttachmentRef, Citation, ServerFrame } from "./protocol";
import type { ContentBlock, History, HistoryMessage, TimelineEvent } from "./api";

export type Item =
  | { kind: "user"; id: string; content: string; attachments: AttachmentRef[] }
  | { kind: "guidance"; id: string; content: string }
  | {
      kind: "assistant";
      id: string;
      content: string;
      streaming: boolean;
      citations: Citation[];
      attachments: AttachmentRef[];
    }
  | {
      kind: "step";
      id: string;
      toolId: string;
      toolName: string;
      text: string;
      status: "running" | "done" | "error" | "info";
      duration: number | null;
      detail: string;
    }
  | {
      kind: "approval";
      id: string;
      approvalId: string;
      toolName: string;
      command: string;
      risk: string;
      workingDir: string;
      timeoutS: number | null;
      decision: "approved" | "refused" | null;
    }
  | { kind: "error"; id: string; content: string };

export interface ConversationState {
  items: Item[];
  /** A turn of ours is running: the composer sends guidance and Esc stops. */
  running: boolean;
  /** Index in `items` of the user message that started the running turn. */
  turnStart: number;
}

export const emptyConversation: ConversationState = { items: [], running: false, turnStart: -1 };

let counter = 0;
export function nextId(prefix: string): string {
  counter += 1;
  return `${prefix}-${counter}`;
}

/** The injected copy of a guidance line inside a turn; the page shows the guidance once. */
const GUIDANCE_PREFIX = "[实时引导] ";

function contentText(content: HistoryMessage["content"]): string {
  if (typeof content === "string") return content;
  if (Array.isArray(content)) {
    return content
      .filter((b): b is ContentBlock => !!b && typeof b === "object" && typeof b.text === "string")
      .map((b) => b.text as string)
      .join("\n");
  }
  return "";
}

function stepFromEvent(ev: TimelineEvent, index: number): Item {
  const type = ev.type ?? "progress";
  const status = type === "tool_start" ? "running" : type === "tool_end" ? "done" : type === "tool_error" ? "error" : "info";
  return {
    kind: "step",
    id: `ev-${ev.id ?? index}`,
    toolId: ev.tool_id ?? "",
    toolName: ev.tool_name ?? "",
    text: ev.content ?? "",
    status,
    duration: typeof ev.duration === "number" ? ev.duration : null,
    detail: typeof ev.detail === "string" ? ev.detail : "",
  };
}

/** Folds a tool's end or error into the step of its start, if there is one. */
function mergeStep(steps: Item[], step: Extract<Item, { kind: "step" }>): void {
  if (step.toolId && (step.status === "done" || step.status === "error")) {
    for (let i = steps.length - 1; i >= 0; i--) {
      const s = steps[i];
      if (s.kind === "step" && s.toolId === step.toolId) {
        steps[i] = { ...s, status: step.status, duration: step.duration ?? s.duration, detail: step.detail || s.detail };
        return;
      }
    }
  }
  steps.push(step);
}

/** Builds the items of a stored conversation. */
export function fromHistory(history: History): Item[] {
  const items: Item[] = [];
  const stamps: (string | null)[] = [];
  history.messages.forEach((m, i) => {
    const text = contentText(m.content);
    const attachments = Array.isArray(m.attachments) ? m.attachments : [];
    const id = `h-${m.timestamp ?? ""}-${i}`;
    if (m.role === "user") {
      if (m.is_guidance) {
        items.push({ kind: "guidance", id, content: text });
      } else if (text.startsWith(GUIDANCE_PREFIX)) {
        return;
      } else {
        items.push({ kind: "user", id, content: text, attachments });
      }
      stamps.push(null);
    } else if (m.role === "assistant") {
      if (!text.trim() && attachments.length === 0) return;
      items.push({
        kind: "assistant",
        id,
        content: text,
        streaming: false,
        citations: Array.isArray(m.citations) ? m.citations : [],
        attachments,
      });
      stamps.push(m.timestamp ?? null);
    }
  });
  // Timeline events go before the first answer saved after them (answers are saved when their
  // turn ends, so after every event of that turn).
  const groups = new Map<number, Item[]>();
  const events = Array.isArray(history.timeline_events) ? history.timeline_events : [];
  events.forEach((ev, n) => {
    const ts = ev.timestamp ?? "";
    let at = items.length;
    for (let i = 0; i < items.length; i++) {
      const s = stamps[i];
      if (items[i].kind === "assistant" && s !== null && s >= ts) {
        at = i;
        break;
      }
    }
    const group = groups.get(at) ?? [];
    mergeStep(group, stepFromEvent(ev, n) as Extract<Item, { kind: "step" }>);
    groups.set(at, group);
  });
  if (groups.size === 0) return items;
  const out: Item[] = [];
  for (let i = 0; i <= items.length; i++) {
    const g = groups.get(i);
    if (g) out.push(...g);
    if (i < items.length) out.push(items[i]);
  }
  return out;
}

/** Adds the user's own message when it is sent. */
export function startTurn(state: ConversationState, content: string, attachments: AttachmentRef[]): ConversationState {
  const items = [...state.items, { kind: "user" as const, id: nextId("u"), content, attachments }];
  return { items, running: true, turnStart: items.length - 1 };
}

function lastStreaming(items: Item[]): number {
  for (let i = items.length - 1; i >= 0; i--) {
    const it = items[i];
    if (it.kind === "assistant") return it.streaming ? i : -1;
    if (it.kind === "user") return -1;
  }
  return -1;
}

/** The conversation after one frame from the server. */
export function applyFrame(state: ConversationState, frame: ServerFrame): ConversationState {
  const items = state.items;
  switch (frame.type) {
    case "tool_start":
    case "tool_end":
    case "tool_error":
    case "tool":
    case "progress": {
      const step: Extract<Item, { kind: "step" }> = {
        kind: "step",
        id: nextId("s"),
        toolId: "tool_id" in frame ? frame.tool_id : "",
        toolName: "tool_name" in frame ? frame.tool_name : "",
        text: frame.content,
        status:
          frame.type === "tool_start" ? "running" : frame.type === "tool_end" ? "done" : frame.type === "tool_error" ? "error" : "info",
        duration: frame.type === "tool_end" ? frame.duration : null,
        detail: frame.type === "tool_error" ? frame.detail : "",
      };
      // Only steps after the last user message can be the start of this tool call.
      const tailFrom = Math.max(0, findLastIndex(items, (i) => i.kind === "user"));
      const head = items.slice(0, tailFrom);
      const tail = items.slice(tailFrom);
      mergeStep(tail, step);
      return { ...state, items: [...head, ...tail] };
    }
    case "approval_required":
      if (items.some((i) => i.kind === "approval" && i.approvalId === frame.approval_id)) return state;
      return {
        ...state,
        items: [
          ...items,
          {
            kind: "approval",
            id: nextId("a"),
            approvalId: frame.approval_id,
            toolName: frame.tool_name,
            command: frame.command,
            risk: frame.risk_reason,
            workingDir: frame.working_dir,
            timeoutS: frame.timeout_s,
            decision: null,
          },
        ],
      };
    case "guidance_received":
      return { ...state, items: [...items, { kind: "guidance", id: nextId("g"), content: frame.content }] };
    case "error":
      return { ...state, items: [...items, { kind: "error", id: nextId("e"), content: frame.content }] };
    case "response_start":
      if (lastStreaming(items) >= 0) return state;
      return {
        ...state,
        items: [...items, { kind: "assistant", id: nextId("r"), content: "", streaming: true, citations: [], attachments: [] }],
      };
    case "response_delta": {
      const at = lastStreaming(items);
      if (at < 0) {
        return {
          ...state,
          items: [
            ...items,
            { kind: "assistant", id: nextId("r"), content: frame.content, streaming: true, citations: [], attachments: [] },
          ],
        };
      }
      const cur = items[at] as Extract<Item, { kind: "assistant" }>;
      const next = items.slice();
      next[at] = { ...cur, content: cur.content + frame.content };
      return { ...state, items: next };
    }
    case "response_end": {
      const at = lastStreaming(items);
      const done: Item = {
        kind: "assistant",
        id: at >= 0 ? items[at].id : nextId("r"),
        content: frame.content,
        streaming: false,
        citations: frame.citations,
        attachments: frame.attachments,
      };
      const next = at >= 0 ? items.slice() : [...items, done];
      if (at >= 0) next[at] = done;
      // A running step whose end was lost stays "running" no longer than its turn.
      for (let i = 0; i < next.length; i++) {
        const s = next[i];
        if (s.kind === "step" && s.status === "running") next[i] = { ...s, status: "done" };
      }
      return { items: next, running: false, turnStart: -1 };
    }
    default:
      return state;
  }
}

/** Records the user's answer to an approval request. */
export function decideApproval(state: ConversationState, approvalId: string, approved: boolean): ConversationState {
  return {
    ...state,
    items: state.items.map((i) =>
      i.kind === "approval" && i.approvalId === approvalId ? { ...i, decision: approved ? "approved" : "refused" } : i,
    ),
  };
}

function findLastIndex<T>(xs: T[], pred: (x: T) => boolean): number {
  for (let i = xs.length - 1; i >= 0; i--) if (pred(xs[i])) return i;
  return -1;
}

/**
 * After a reconnect: the stored history is the truth for everything that finished. A turn that
 * was running and whose user message is not stored yet is still running: its local items stay
 * after the stored ones. Once the stored history ends with an answer to that message, the turn is
 * over (its frames were lost while the socket was down, but the answer is in the history).
 */
export function resync(state: ConversationState, stored: Item[]): ConversationState {
  if (!state.running || state.turnStart < 0) return { items: stored, running: false, turnStart: -1 };
  const pending = state.items[state.turnStart];
  const pendingText = pending && pending.kind === "user" ? pending.content : "";
  const lastUser = findLastIndex(stored, (i) => i.kind === "user");
  if (lastUser >= 0 && (stored[lastUser] as { content: string }).content === pendingText) {
    const answered = stored.slice(lastUser + 1).some((i) => i.kind === "assistant");
    if (answered) return { items: stored, running: false, turnStart: -1 };
  }
  const tail = state.items.slice(state.turnStart);
  return { items: [...stored, ...tail], running: true, turnStart: stored.length };
}

/**
 * The stored history arrived. `snapshot` is the conversation when it was asked for and `now` the
 * conversation at arrival: items that appeared meanwhile (a message sent early, frames of a new
 * turn) are kept after the stored ones, unless the history already holds that turn answered.
 */
export function mergeLoaded(snapshot: ConversationState, now: ConversationState, stored: Item[]): ConversationState {
  if (now === snapshot) return resync(now, stored);
  const base = resync(snapshot, stored);
  const added = now.items.slice(snapshot.items.length);
  const firstUser = added.find((i) => i.kind === "user");
  if (firstUser && firstUser.kind === "user") {
    const lastUser = findLastIndex(stored, (i) => i.kind === "user");
    if (
      lastUser >= 0 &&
      (stored[lastUser] as { content: string }).content === firstUser.content &&
      stored.slice(lastUser + 1).some((i) => i.kind === "assistant")
    ) {
      return { items: stored, running: false, turnStart: -1 };
    }
  }
  const items = [...base.items, ...added];
  if (!now.running) return { items, running: false, turnStart: -1 };
  const turnStart =
    now.turnStart >= snapshot.items.length ? base.items.length + (now.turnStart - snapshot.items.length) : base.turnStart;
  return { items, running: true, turnStart };
}
