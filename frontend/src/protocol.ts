// Live chat over the server's /ws/chat socket: frame parsing, an outgoing queue that survives a
// dropped connection, reconnection with backoff, and a keep-alive that notices a dead socket.

export interface Citation {
  id?: string;
  knowledge_base_id?: string;
  knowledge_base_name?: string;
  document_id?: string;
  document_name?: string;
  excerpt?: string;
  score?: number;
}

export interface AttachmentRef {
  id?: string;
  name?: string;
  category?: string;
  is_image?: boolean;
  origin?: string;
  status?: string;
  mime_type?: string;
  size?: number;
  preview_text?: string;
  path?: string;
}

export type ServerFrame =
  | { type: "connected"; session_id: string }
  | { type: "pong" }
  | { type: "error"; content: string }
  | {
      type: "approval_required";
      approval_id: string;
      tool_id: string;
      tool_name: string;
      command: string;
      risk_reason: string;
      working_dir: string;
      timeout_s: number | null;
    }
  | { type: "session_title_updated"; session_id: string; title: string }
  | { type: "guidance_received"; content: string }
  | { type: "tool_start"; content: string; tool_id: string; tool_name: string }
  | { type: "tool_end"; content: string; tool_id: string; tool_name: string; duration: number | null }
  | { type: "tool_error"; content: string; tool_id: string; tool_name: string; detail: string }
  | { type: "tool"; content: string }
  | { type: "progress"; content: string }
  | { type: "response_start" }
  | { type: "response_delta"; content: string }
  | {
      type: "response_end";
      content: string;
      citations: Citation[];
      attachments: AttachmentRef[];
    };

export type ClientFrame =
  | { type: "message"; content: string; attachments?: AttachmentRef[] }
  | { type: "stop" }
  | { type: "tool_approval"; approval_id: string; approved: boolean }
  | { type: "guidance"; content: string }
  | { type: "ping" };

function text(v: unknown): string {
  if (typeof v === "string") return v;
  if (typeof v === "number") return String(v);
  return "";
}

function num(v: unknown): number | null {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

function objects<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v.filter((x) => x && typeof x === "object" && !Array.isArray(x)) as T[]) : [];
}

/** Parses one text frame from the server. Returns null for anything that is not a known frame. */
export function parseServerFrame(raw: string): ServerFrame | null {
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const f = v as Record<string, unknown>;
  switch (f.type) {
    case "connected":
      return { type: "connected", session_id: text(f.session_id) };
    case "pong":
      return { type: "pong" };
    case "error":
      return { type: "error", content: text(f.content) };
    case "approval_required":
      if (!text(f.approval_id)) return null;
      return {
        type: "approval_required",
        approval_id: text(f.approval_id),
        tool_id: text(f.tool_id),
        tool_name: text(f.tool_name),
        command: text(f.command),
        risk_reason: text(f.risk_reason),
        working_dir: text(f.working_dir),
        timeout_s: num(f.timeout_s),
      };
    case "session_title_updated":
      return { type: "session_title_updated", session_id: text(f.session_id), title: text(f.title) };
    case "guidance_received":
    case "tool":
    case "progress":
      return { type: f.type, content: text(f.content) };
    case "tool_start":
      return { type: "tool_start", content: text(f.content), tool_id: text(f.tool_id), tool_name: text(f.tool_name) };
    case "tool_end":
      return {
        type: "tool_end",
        content: text(f.content),
        tool_id: text(f.tool_id),
        tool_name: text(f.tool_name),
        duration: num(f.duration),
      };
    case "tool_error":
      return {
        type: "tool_error",
        content: text(f.content),
        tool_id: text(f.tool_id),
        tool_name: text(f.tool_name),
        detail: text(f.detail),
      };
    case "response_start":
      return { type: "response_start" };
    case "response_delta":
      return { type: "response_delta", content: text(f.content) };
    case "response_end":
      return {
        type: "response_end",
        content: text(f.content),
        citations: objects<Citation>(f.citations),
        attachments: objects<AttachmentRef>(f.attachments),
      };
    default:
      return null;
  }
}

/** The part of a WebSocket the connection uses; the browser's WebSocket satisfies it. */
export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export type ConnectionStatus = "connecting" | "open" | "reconnecting" | "closed";

export interface ConnectionOptions {
  /** Address of the chat socket for a session key. */
  url: (sessionId: string) => string;
  createSocket: (url: string) => SocketLike;
  timers?: Timers;
  onFrame: (frame: ServerFrame) => void;
  onStatus?: (status: ConnectionStatus) => void;
  /** Called after a socket of the same session was re-established: frames may have been lost. */
  onResync?: () => void;
  /** Backoff of reconnection attempts: first delay and upper bound, in milliseconds. */
  minDelayMs?: number;
  maxDelayMs?: number;
  /** Keep-alive: a ping after this much silence; no frame within deadMs after it drops the socket. */
  pingEveryMs?: number;
  deadMs?: number;
  /** At most this many frames wait for a connection; older ones are dropped first. */
  maxQueued?: number;
}

const OPEN = 1;

const browserTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/**
 * One live connection for one session at a time. Frames sent while the socket is down wait in a
 * queue and go out, in order, as soon as a socket is open again. After a reconnect `onResync`
 * runs, because the server does not keep frames for a session without a socket.
 */
export class ChatConnection {
  private socket: SocketLike | null = null;
  private sessionId: string | null = null;
  private queue: ClientFrame[] = [];
  private attempt = 0;
  private everOpened = false;
  private reconnectTimer: unknown = null;
  private pingTimer: unknown = null;
  private deadTimer: unknown = null;
  private readonly timers: Timers;
  private statusValue: ConnectionStatus = "closed";

  constructor(private readonly opts: ConnectionOptions) {
    this.timers = opts.timers ?? browserTimers;
  }

  get status(): ConnectionStatus {
    return this.statusValue;
  }

  get session(): string | null {
    return this.sessionId;
  }

  /** Opens the socket for a session, closing the one of any other session. */
  open(sessionId: string): void {
    if (this.sessionId === sessionId && this.socket) return;
    this.shutdownSocket();
    if (this.sessionId !== sessionId) this.queue = [];
    this.sessionId = sessionId;
    this.everOpened = false;
    this.attempt = 0;
    this.dial();
  }

  /** Closes for good (until the next `open`). */
  close(): void {
    this.shutdownSocket();
    this.sessionId = null;
    this.queue = [];
    this.setStatus("closed");
  }

  send(frame: ClientFrame): void {
    if (this.socket && this.socket.readyState === OPEN && this.statusValue === "open") {
      this.socket.send(JSON.stringify(frame));
      return;
    }
    this.queue.push(frame);
    const max = this.opts.maxQueued ?? 100;
    if (this.queue.length > max) this.queue.splice(0, this.queue.length - max);
  }

  /** Reconnects now instead of waiting for the backoff (e.g. the page became visible). */
  reconnectNow(): void {
    if (!this.sessionId || this.statusValue === "open" || this.statusValue === "connecting") return;
    if (this.reconnectTimer !== null) this.timers.clear(this.reconnectTimer);
    this.reconnectTimer = null;
    this.dial();
  }

  private setStatus(s: ConnectionStatus): void {
    if (s === this.statusValue) return;
    this.statusValue = s;
    this.opts.onStatus?.(s);
  }

  private dial(): void {
    const sessionId = this.sessionId;
    if (!sessionId) return;
    this.setStatus(this.everOpened || this.attempt > 0 ? "reconnecting" : "connecting");
    let socket: SocketLike;
    try {
      socket = this.opts.createSocket(this.opts.url(sessionId));
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      const resumed = this.everOpened;
      this.everOpened = true;
      this.attempt = 0;
      this.setStatus("open");
      const pending = this.queue;
      this.queue = [];
      for (const f of pending) socket.send(JSON.stringify(f));
      this.armKeepAlive();
      if (resumed) this.opts.onResync?.();
    };
    socket.onmessage = (ev) => {
      if (this.socket !== socket) return;
      this.armKeepAlive();
      if (typeof ev.data !== "string") return;
      const frame = parseServerFrame(ev.data);
      if (frame && frame.type !== "pong") this.opts.onFrame(frame);
    };
    socket.onerror = () => {
      /* a close event always follows */
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.stopKeepAlive();
      this.scheduleReconnect();
    };
  }

  private scheduleReconnect(): void {
    if (!this.sessionId) return;
    this.setStatus("reconnecting");
    const min = this.opts.minDelayMs ?? 250;
    const max = this.opts.maxDelayMs ?? 5000;
    const delay = Math.min(max, min * 2 ** this.attempt);
    this.attempt += 1;
    this.reconnectTimer = this.timers.set(() => {
      this.reconnectTimer = null;
      this.dial();
    }, delay);
  }

  private armKeepAlive(): void {
    this.stopKeepAlive();
    const socket = this.socket;
    if (!socket) return;
    this.pingTimer = this.timers.set(() => {
      this.pingTimer = null;
      if (this.socket !== socket || socket.readyState !== OPEN) return;
      socket.send(JSON.stringify({ type: "ping" }));
      this.deadTimer = this.timers.set(() => {
        this.deadTimer = null;
        if (this.socket !== socket) return;
        // No answer: treat the socket as gone, whatever the browser believes.
        this.socket = null;
        try {
          socket.close();
        } catch {
          /* already closed */
        }
        this.scheduleReconnect();
      }, this.opts.deadMs ?? 10000);
    }, this.opts.pingEveryMs ?? 25000);
  }

  private stopKeepAlive(): void {
    if (this.pingTimer !== null) this.timers.clear(this.pingTimer);
    if (this.deadTimer !== null) this.timers.clear(this.deadTimer);
    this.pingTimer = null;
    this.deadTimer = null;
  }

  private shutdownSocket(): void {
    this.stopKeepAlive();
    if (this.reconnectTimer !== null) this.timers.clear(this.reconnectTimer);
    this.reconnectTimer = null;
    const s = this.socket;
    this.socket = null;
    if (s) {
      s.onopen = s.onclose = s.onerror = null;
      s.onmessage = null;
      try {
        s.close(1000, "");
      } catch {
        /* already closed */
      }
    }
  }
}

/** Session keys of the browser's own chats: "web:" and 12 lowercase hexadecimal digits. */
export function newSessionId(random: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n))): string {
  const bytes = random(6);
  return "web:" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function chatSocketUrl(loc: { protocol: string; host: string }, sessionId: string): string {
  const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${loc.host}/ws/chat?session_id=${encodeURIComponent(sessionId)}`;
}
