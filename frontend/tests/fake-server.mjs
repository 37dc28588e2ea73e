// A small stand-in for the web server, for browser tests of the UI: the same REST routes and
// WebSocket frames, with a scripted agent instead of a model. It is a test peer only.
//
// The scripted agent reacts to words in the message:
//   "shell"  asks for approval of a shell command, then runs it (or not)
//   "hold"   keeps the turn open until release() is called
//   "xss"    answers with hostile HTML inside the Markdown
//   "cite"   answers with citations
//   otherwise a tool call and a streamed Markdown answer with a code block.
import { createServer } from "node:http";
import { randomBytes } from "node:crypto";
import { existsSync, readFileSync, realpathSync, statSync } from "node:fs";
import { extname, join, sep } from "node:path";
import { WebSocketServer } from "ws";
import { createManageState, handleManage } from "./fake-manage.mjs";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
  ".txt": "text/plain; charset=utf-8",
};

function now() {
  return new Date().toISOString().replace("Z", "");
}

/** Chunks of at most 48 characters, as the real server sends an answer. */
export function chunk(text) {
  if (text === "") return [""];
  const out = [];
  for (const line of text.match(/[^\n]*\n|[^\n]+$/g) ?? [text]) {
    let cur = "";
    for (const piece of line.match(/\s+|\S+/g) ?? []) {
      let p = piece;
      while (p.length > 48) {
        if (cur) out.push(cur), (cur = "");
        out.push(p.slice(0, 48));
        p = p.slice(48);
      }
      if ((cur + p).length > 48) out.push(cur), (cur = "");
      cur += p;
    }
    if (cur) out.push(cur);
  }
  return out;
}

export async function startFakeServer({ distDir, chunkDelayMs = 5 } = {}) {
  const sessions = new Map(); // key -> {messages, timeline_events, title, project_id, created_at}
  const projects = new Map(); // id -> {id, name, created_at, updated_at}
  const attachments = new Map(); // id -> {ref, bytes}
  const sockets = new Map(); // key -> ws
  const turns = new Map(); // key -> running turn
  const log = []; // every frame received, for the tests
  const manageState = createManageState();
  const turnModels = []; // the configured model at the start of each turn
  let holdRelease = null;
  let historyDelayMs = 0;
  const uiDir = distDir && existsSync(join(distDir, "index.html")) ? realpathSync(distDir) : null;

  const session = (key) => {
    if (!sessions.has(key)) {
      sessions.set(key, { messages: [], timeline_events: [], title: null, project_id: null, created_at: now(), saved: false });
    }
    return sessions.get(key);
  };

  const summary = (key, s) => {
    const stamps = [...s.messages, ...s.timeline_events].map((m) => m.timestamp).filter(Boolean).sort();
    const first = s.messages.find((m) => m.role === "user");
    return {
      session_id: key,
      updated_at: stamps.at(-1) ?? s.created_at,
      created_at: s.created_at,
      message_count: s.messages.length,
      first_message: first ? String(first.content).trim().slice(0, 50) || null : null,
      title: s.title,
      project_id: s.project_id,
    };
  };

  const send = (key, frame) => {
    const ws = sockets.get(key);
    if (!ws || ws.readyState !== 1) return false; // no socket: the frame is lost, as on the server
    ws.send(JSON.stringify(frame));
    return true;
  };

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  async function answer(key, turn, text, extra = {}) {
    send(key, { type: "response_start", channel: "web" });
    for (const c of chunk(text)) {
      if (turn.cancelled) return;
      send(key, { type: "response_delta", content: c, channel: "web" });
      if (chunkDelayMs) await sleep(chunkDelayMs);
    }
    send(key, {
      type: "response_end",
      content: text,
      channel: "web",
      citations: extra.citations ?? null,
      attachments: extra.attachments ?? null,
    });
  }

  async function runTurn(key, content, atts) {
    const s = session(key);
    const turn = { cancelled: false, events: [], approval: null, hold: null };
    turnModels.push({ key, model: manageState.config.agent.model, provider: manageState.config.agent.provider });
    turns.set(key, turn);
    const userTs = now();
    const progress = (type, fields) => {
      send(key, { type, channel: "web", ...fields });
      turn.events.push({ type, timestamp: now(), ...fields });
    };
    let reply;
    let extra = {};
    const images = atts.filter((a) => a.is_image);
    try {
      if (/shell/i.test(content)) {
        progress("progress", { content: "Waiting for approval: Deletes files recursively" });
        const approvalId = `${key}:call_1`;
        // "quick": the approval times out after one second, and the command is refused.
        const timeoutS = /quick/i.test(content) ? 1 : 300;
        const decision = new Promise((resolve) => {
          turn.approval = { id: approvalId, resolve };
          setTimeout(() => resolve(false), timeoutS * 1000).unref();
        });
        send(key, {
          type: "approval_required",
          approval_id: approvalId,
          tool_id: "call_1",
          tool_name: "exec",
          command: "rm -rf build/cache",
          risk_reason: "Deletes files recursively",
          working_dir: "/home/user/project",
          timeout_s: timeoutS,
          channel: "web",
        });
        const approved = await decision;
        if (turn.cancelled) return;
        if (approved) {
          progress("tool_start", { content: 'exec("rm -rf build/cache")', tool_id: "call_1", tool_name: "exec" });
          await sleep(20);
          progress("tool_end", { content: "exit code 0", tool_id: "call_1", tool_name: "exec", duration: 0.02 });
          reply = "The command **ran**: `build/cache` is gone.";
        } else {
          progress("tool_error", {
            content: "exec failed",
            tool_id: "call_1",
            tool_name: "exec",
            detail: "Error: Command execution was not approved by the user.",
          });
          reply = "The command was not run.";
        }
      } else if (/hold/i.test(content)) {
        progress("progress", { content: "Reading the files" });
        await new Promise((resolve) => (holdRelease = resolve));
        if (turn.cancelled) return;
        reply = "Held answer: the long job finished.";
      } else if (/xss/i.test(content)) {
        reply =
          'Careful: <img src="x" onerror="window.__xss=1"> and <script>window.__xss=2</script> ' +
          '[link](javascript:window.__xss=3) <a href="#" onclick="window.__xss=4">click</a> done.';
      } else if (/\blong\b/i.test(content)) {
        // About 2,000 tokens of Markdown.
        const parts = [];
        for (let i = 1; i <= 60; i++) {
          parts.push(`### Part ${i}\n\nThis paragraph number ${i} has **bold**, *italic* and \`code\` in it, plus a list:\n\n- one\n- two\n`);
        }
        reply = parts.join("\n") + "\nEnd of the long answer.";
      } else if (/cite/i.test(content)) {
        reply = "The warranty lasts two years.";
        extra.citations = [
          {
            id: "c1",
            knowledge_base_id: "kb1",
            knowledge_base_name: "Manuals",
            document_id: "d1",
            document_name: "warranty.pdf",
            excerpt: "All devices carry a two-year warranty.",
            score: 0.91,
          },
        ];
      } else if (images.length > 0) {
        reply = `I can see the image **${images[0].name}**.`;
      } else {
        progress("tool_start", { content: 'web_search("weather")', tool_id: "call_9", tool_name: "web_search" });
        await sleep(10);
        progress("tool_end", { content: "3 results", tool_id: "call_9", tool_name: "web_search", duration: 0.4 });
        reply =
          "Here is the answer to: " +
          content +
          "\n\n## Steps\n\n1. First step with some words to make this line longer than forty-eight characters.\n" +
          "2. Second step.\n\n```python\ndef hello():\n    return 'world'\n```\n\nDone.";
      }
      if (turn.cancelled) return;
      // The turn is saved before the answer goes out, as the engine does.
      s.messages.push({ role: "user", content, timestamp: userTs, attachments: atts.length ? atts.map(refOf) : undefined });
      for (const ev of turn.events) s.timeline_events.push({ id: `${userTs}-${ev.type}-${s.timeline_events.length}`, ...ev });
      s.messages.push({ role: "assistant", content: reply, timestamp: now(), citations: extra.citations });
      s.saved = true;
      await answer(key, turn, reply, extra);
      if (!s.title) {
        s.title = content.trim().slice(0, 24) || "Image chat";
        send(key, { type: "session_title_updated", session_id: key, title: s.title, channel: "web" });
      }
    } finally {
      if (turns.get(key) === turn) turns.delete(key);
    }
  }

  function refOf(a) {
    const r = attachments.get(a.id);
    return r ? r.ref : a;
  }

  function handleFrame(key, raw) {
    let f;
    try {
      f = JSON.parse(raw);
    } catch {
      send(key, { type: "error", content: "Invalid JSON message" });
      return;
    }
    log.push({ key, frame: f });
    switch (f.type) {
      case "ping":
        send(key, { type: "pong" });
        return;
      case "message": {
        const content = typeof f.content === "string" ? f.content.trim() : "";
        const atts = Array.isArray(f.attachments) ? f.attachments : [];
        if (!content && atts.length === 0) return;
        void runTurn(key, content, atts);
        return;
      }
      case "stop": {
        const turn = turns.get(key);
        let n = 0;
        if (turn) {
          turn.cancelled = true;
          if (turn.approval) turn.approval.resolve(false), (n += 1);
          if (holdRelease) holdRelease(), (holdRelease = null);
          turns.delete(key);
          n += 1;
        }
        void answer(key, { cancelled: false }, n ? `Stopped ${n} task(s).` : "No active task to stop.");
        return;
      }
      case "tool_approval": {
        const id = String(f.approval_id ?? "").trim();
        if (!id) return void send(key, { type: "error", content: "Missing approval_id" });
        const turn = turns.get(key);
        if (!turn || !turn.approval || turn.approval.id !== id) {
          return void send(key, { type: "error", content: "This approval request has expired.", channel: "web" });
        }
        turn.approval.resolve(!!f.approved);
        turn.approval = null;
        return;
      }
      case "guidance": {
        const content = String(f.content ?? "").trim();
        if (!content) return void send(key, { type: "error", content: "Missing guidance content" });
        session(key).messages.push({ role: "user", content, is_guidance: true, timestamp: now() });
        send(key, { type: "guidance_received", content, channel: "web" });
        return;
      }
      default:
        send(key, { type: "error", content: `Unknown message type: ${f.type}` });
    }
  }

  const json = (res, status, body) => {
    const data = Buffer.from(JSON.stringify(body));
    res.writeHead(status, { "Content-Type": "application/json", "Content-Length": data.length });
    res.end(data);
  };

  async function readBody(req) {
    const parts = [];
    for await (const c of req) parts.push(c);
    return Buffer.concat(parts);
  }

  async function api(req, res, url) {
    const path = url.pathname;
    const m = (re) => path.match(re);
    let g;
    if (req.method === "GET" && path === "/api/status") {
      return json(res, 200, { status: "running", version: manageState.version ?? "0.1.0", active_connections: sockets.size, channels: ["web"] });
    }
    if (req.method === "GET" && path === "/api/sessions") {
      const list = [...sessions]
        .filter(([, s]) => s.saved && !s.project_id)
        .map(([k, s]) => summary(k, s))
        .sort((a, b) => String(b.updated_at).localeCompare(String(a.updated_at)));
      return json(res, 200, { sessions: list });
    }
    if ((g = m(/^\/api\/sessions\/([^/]+)$/))) {
      const key = decodeURIComponent(g[1]);
      if (req.method === "DELETE") {
        sessions.delete(key);
        return json(res, 200, { success: true });
      }
      if (req.method === "PUT") {
        const body = JSON.parse((await readBody(req)).toString() || "{}");
        const s = session(key);
        s.title = typeof body.title === "string" && body.title.trim() ? body.title.trim() : null;
        s.saved = true;
        return json(res, 200, { session_id: key, title: s.title });
      }
    }
    if (req.method === "GET" && (g = m(/^\/api\/chat\/history\/([^/]+)$/))) {
      const key = decodeURIComponent(g[1]);
      const s = sessions.get(key) ?? { messages: [], timeline_events: [] };
      const messages = s.messages.map((msg) =>
        msg.attachments ? { ...msg, attachments: msg.attachments.map((a) => (a.id && attachments.get(a.id)?.ref) || a) } : msg,
      );
      // A slow answer carries the state of when it was asked for.
      if (historyDelayMs) await sleep(historyDelayMs);
      return json(res, 200, { session_id: key, messages, timeline_events: s.timeline_events });
    }
    if (req.method === "POST" && path === "/api/chat/upload") {
      const body = await readBody(req);
      const form = await new Request("http://x/", { method: "POST", headers: { "content-type": req.headers["content-type"] }, body }).formData();
      const key = form.get("session_id");
      if (typeof key !== "string") return json(res, 422, { detail: [{ loc: ["body", "session_id"], msg: "Field required" }] });
      const files = form.getAll("files").filter((f) => typeof f !== "string");
      if (files.length === 0) return json(res, 400, { detail: "No files provided" });
      const out = [];
      for (const f of files) {
        const bytes = Buffer.from(await f.arrayBuffer());
        if (bytes.length === 0) continue;
        const name = f.name.replace(/[<>:"/\\|?*]/g, "_").trim() || "upload";
        const mime = f.type || TYPES[extname(name).toLowerCase()] || "";
        const isImage = /^image\//.test(mime) || /\.(png|jpe?g|gif|webp)$/i.test(name);
        const id = "att_" + randomBytes(8).toString("hex");
        const ref = { id, name, category: isImage ? "image" : "document", is_image: isImage, origin: "user_upload", status: "saved", mime_type: mime || undefined, size: bytes.length };
        attachments.set(id, { ref, bytes, mime });
        out.push({ ...ref, path: `/tmp/uploads/${id}/${name}`, mime_type: mime });
      }
      if (out.length === 0) return json(res, 400, { detail: "No valid files uploaded" });
      return json(res, 200, { session_id: key, attachments: out });
    }
    if (req.method === "GET" && (g = m(/^\/api\/chat\/attachments\/([^/]+)$/))) {
      const a = attachments.get(decodeURIComponent(g[1]));
      if (!a) return json(res, 404, { detail: "Attachment not found" });
      const headers = { "Content-Type": a.mime || "application/octet-stream", "Content-Length": a.bytes.length };
      if (url.searchParams.get("disposition") !== "inline") headers["Content-Disposition"] = `attachment; filename="${a.ref.name}"`;
      res.writeHead(200, headers);
      return res.end(a.bytes);
    }
    if (path === "/api/projects") {
      if (req.method === "GET") {
        const items = [...projects.values()].map((p) => ({
          ...p,
          session_count: [...sessions.values()].filter((s) => s.project_id === p.id).length,
        }));
        return json(res, 200, { items });
      }
      if (req.method === "POST") {
        const body = JSON.parse((await readBody(req)).toString() || "{}");
        const name = String(body.name ?? "").trim();
        if (!name) return json(res, 400, { detail: "Project name cannot be empty" });
        if ([...projects.values()].some((p) => p.name === name)) return json(res, 400, { detail: `Project '${name}' already exists` });
        const p = { id: randomBytes(6).toString("hex"), name, created_at: now(), updated_at: now() };
        projects.set(p.id, p);
        return json(res, 200, { ...p, session_count: 0 });
      }
    }
    if ((g = m(/^\/api\/projects\/([^/]+)$/))) {
      const p = projects.get(decodeURIComponent(g[1]));
      if (!p) return json(res, 404, { detail: "Project not found" });
      const own = [...sessions].filter(([, s]) => s.project_id === p.id);
      if (req.method === "GET") return json(res, 200, { project: p, sessions: own.map(([k, s]) => summary(k, s)) });
      if (req.method === "DELETE") {
        for (const [k] of own) sessions.delete(k);
        projects.delete(p.id);
        return json(res, 200, { success: true, project_id: p.id, deleted_session_count: own.length });
      }
    }
    if (req.method === "POST" && (g = m(/^\/api\/projects\/([^/]+)\/sessions$/))) {
      const p = projects.get(decodeURIComponent(g[1]));
      if (!p) return json(res, 404, { detail: "Project not found" });
      const body = JSON.parse((await readBody(req)).toString() || "{}");
      const s = session(String(body.session_id));
      s.project_id = p.id;
      s.saved = true;
      if (body.title) s.title = body.title;
      return json(res, 200, summary(String(body.session_id), s));
    }
    const readJson = async () => JSON.parse((await readBody(req)).toString() || "{}");
    const managed = await handleManage(manageState, req, url, readJson, { sessions, attachments, readBody, summary });
    if (managed) return json(res, managed[0], managed[1]);
    return json(res, 404, { detail: "Not Found" });
  }

  function serveStatic(req, res, url) {
    if (!uiDir) {
      res.writeHead(503, { "Content-Type": "text/html" });
      return res.end("<h1>no UI built</h1>");
    }
    const rel = url.pathname.replace(/^\/+|\/+$/g, "");
    if (["docs", "redoc", "openapi.json", "api", "ws"].includes(rel) || /^(api|ws)\//.test(rel)) {
      return json(res, 404, { detail: "Not Found" });
    }
    let file = join(uiDir, "index.html");
    if (rel) {
      const candidate = join(uiDir, rel);
      let real = null;
      try {
        real = realpathSync(candidate);
      } catch {
        real = null;
      }
      if (real && real.startsWith(uiDir + sep) && statSync(real).isFile()) file = real;
      else if (/[^.]\.[^.]+$/.test(rel.split("/").at(-1))) return json(res, 404, { detail: "Not Found" });
    }
    const hashed = /\/assets\//.test(file);
    const headers = {
      "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
      "Cache-Control": hashed ? "public, max-age=31536000, immutable" : "no-cache",
      Vary: "Accept-Encoding",
    };
    const accept = String(req.headers["accept-encoding"] ?? "");
    let body;
    if (/\bbr\b/.test(accept) && existsSync(file + ".br")) {
      body = readFileSync(file + ".br");
      headers["Content-Encoding"] = "br";
    } else if (/\bgzip\b/.test(accept) && existsSync(file + ".gz")) {
      body = readFileSync(file + ".gz");
      headers["Content-Encoding"] = "gzip";
    } else {
      body = readFileSync(file);
    }
    headers["Content-Length"] = body.length;
    res.writeHead(200, headers);
    res.end(body);
  }

  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const done = url.pathname.startsWith("/api/") ? api(req, res, url) : Promise.resolve(serveStatic(req, res, url));
    done.catch((e) => {
      if (!res.headersSent) json(res, 500, { detail: String(e?.message ?? e) });
    });
  });

  const wss = new WebSocketServer({ noServer: true });
  server.on("upgrade", (req, socket, head) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname !== "/ws/chat") return socket.destroy();
    wss.handleUpgrade(req, socket, head, (ws) => {
      const key = url.searchParams.get("session_id") || "web:" + randomBytes(6).toString("hex");
      const old = sockets.get(key);
      if (old) old.close();
      sockets.set(key, ws);
      ws.send(JSON.stringify({ type: "connected", session_id: key }));
      ws.on("message", (data, isBinary) => {
        if (isBinary) return ws.close();
        handleFrame(key, data.toString());
      });
      ws.on("close", () => {
        if (sockets.get(key) === ws) sockets.delete(key);
      });
    });
  });

  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    log,
    manage: manageState,
    attachments,
    turnModels,
    /** Stores a conversation of n messages (alternating user and assistant). */
    seed(key, n) {
      const s = session(key);
      s.saved = true;
      s.title = "Seeded conversation";
      for (let i = 0; i < n; i++) {
        const ts = new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString().replace("Z", "");
        s.messages.push({ role: i % 2 ? "assistant" : "user", content: i % 2 ? `Answer **${i}**` : `Question ${i}`, timestamp: ts });
      }
    },
    /** Makes history answers slow (0: immediate). */
    setHistoryDelay(ms) {
      historyDelayMs = ms;
    },
    /** Sets the pause between the pieces of a streamed answer. */
    setChunkDelay(ms) {
      chunkDelayMs = ms;
    },
    /** Ends a turn that waits in "hold". */
    release() {
      if (holdRelease) holdRelease(), (holdRelease = null);
    },
    /** Whether a session has a turn running. */
    running: (key) => turns.has(key),
    connected: (key) => sockets.has(key),
    async close() {
      for (const ws of wss.clients) ws.terminate();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// Run on its own for manual checks: node tests/fake-server.mjs [distDir]
if (import.meta.url === `file://${process.argv[1]}`) {
  const s = await startFakeServer({ distDir: process.argv[2] ?? "dist", chunkDelayMs: 30 });
  console.log(`fake server on ${s.url}`);
}
