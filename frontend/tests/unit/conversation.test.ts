import { describe, expect, it } from "vitest";
import { applyFrame, emptyConversation, fromHistory, mergeLoaded, resync, startTurn, type ConversationState, type Item } from "../../src/conversation";
import type { ServerFrame } from "../../src/protocol";

const brief = (items: Item[]) =>
  items.map((i) => {
    switch (i.kind) {
      case "step":
        return `step:${i.status}:${i.toolName || "-"}:${i.text}`;
      case "assistant":
        return `assistant${i.streaming ? "*" : ""}:${i.content}`;
      case "approval":
        return `approval:${i.approvalId}:${i.decision}`;
      default:
        return `${i.kind}:${i.content}`;
    }
  });

const play = (state: ConversationState, frames: ServerFrame[]) => frames.reduce(applyFrame, state);

describe("applyFrame", () => {
  it("streams an answer and takes the final text as the truth", () => {
    let s = startTurn(emptyConversation, "hi", []);
    s = play(s, [
      { type: "progress", content: "Thinking" },
      { type: "tool_start", content: 'web_search("x")', tool_id: "t1", tool_name: "web_search" },
      { type: "tool_end", content: "3 results", tool_id: "t1", tool_name: "web_search", duration: 0.4 },
      { type: "response_start" },
      { type: "response_delta", content: "Hel" },
      { type: "response_delta", content: "lo" },
    ]);
    expect(brief(s.items)).toEqual(["user:hi", "step:info:-:Thinking", 'step:done:web_search:web_search("x")', "assistant*:Hello"]);
    expect(s.running).toBe(true);
    // A delta lost on the way: the end frame's text wins.
    s = applyFrame(s, { type: "response_end", content: "Hello, world", citations: [], attachments: [] });
    expect(brief(s.items).at(-1)).toBe("assistant:Hello, world");
    expect(s.running).toBe(false);
  });

  it("an answer whose start frame was lost still shows up once", () => {
    const s = play(startTurn(emptyConversation, "q", []), [
      { type: "response_delta", content: "a" },
      { type: "response_delta", content: "b" },
      { type: "response_end", content: "ab", citations: [], attachments: [] },
    ]);
    expect(brief(s.items)).toEqual(["user:q", "assistant:ab"]);
  });

  it("a tool's end is matched only within the current turn, and an error keeps its detail", () => {
    let s: ConversationState = { ...emptyConversation, items: fromHistory({ session_id: "x", messages: [], timeline_events: [] }) };
    s = play(startTurn(s, "first", []), [
      { type: "tool_start", content: "ls", tool_id: "t1", tool_name: "exec" },
      { type: "response_end", content: "one", citations: [], attachments: [] },
    ]);
    s = play(startTurn(s, "second", []), [
      { type: "tool_error", content: "exec failed", tool_id: "t1", tool_name: "exec", detail: "not approved" },
    ]);
    const steps = s.items.filter((i) => i.kind === "step");
    expect(steps.map((i) => i.kind === "step" && [i.status, i.detail])).toEqual([
      ["done", ""],
      ["error", "not approved"],
    ]);
  });

  it("the same approval request is shown once", () => {
    const frame: ServerFrame = {
      type: "approval_required",
      approval_id: "web:a:call_1",
      tool_id: "call_1",
      tool_name: "exec",
      command: "ls",
      risk_reason: "r",
      working_dir: "/w",
      timeout_s: 300,
    };
    const s = play(emptyConversation, [frame, frame]);
    expect(brief(s.items)).toEqual(["approval:web:a:call_1:null"]);
  });
});

describe("fromHistory", () => {
  it("shows user and final messages, guidance once, and timeline steps before their answer", () => {
    const items = fromHistory({
      session_id: "web:a",
      messages: [
        { role: "user", content: "question one", timestamp: "2026-01-01T10:00:05" },
        { role: "assistant", content: "", tool_calls: [{}], timestamp: "2026-01-01T10:00:05" },
        { role: "tool", content: "tool output", timestamp: "2026-01-01T10:00:05" },
        { role: "assistant", content: "answer one", timestamp: "2026-01-01T10:00:06" },
        { role: "user", content: "keep it short", is_guidance: true, timestamp: "2026-01-01T10:00:07" },
        { role: "user", content: [{ type: "text", text: "question two" }, { type: "image_url" }], timestamp: "2026-01-01T10:00:20" },
        { role: "user", content: "[实时引导] keep it short", timestamp: "2026-01-01T10:00:20" },
        { role: "assistant", content: "answer two", timestamp: "2026-01-01T10:00:21" },
      ],
      timeline_events: [
        { id: "c1-start", type: "tool_start", content: "ls", tool_id: "c1", tool_name: "exec", timestamp: "2026-01-01T10:00:01" },
        { id: "c1-end", type: "tool_end", content: "ls", tool_id: "c1", tool_name: "exec", duration: 0.5, timestamp: "2026-01-01T10:00:02" },
        { id: "t-progress-0", type: "progress", content: "Thinking again", timestamp: "2026-01-01T10:00:10" },
      ],
    });
    expect(brief(items)).toEqual([
      "user:question one",
      "step:done:exec:ls",
      "assistant:answer one",
      "guidance:keep it short",
      "user:question two",
      "step:info:-:Thinking again",
      "assistant:answer two",
    ]);
  });

  it("events after the last answer come last", () => {
    const items = fromHistory({
      session_id: "s",
      messages: [{ role: "user", content: "q", timestamp: "2026-01-01T10:00:00" }],
      timeline_events: [{ type: "progress", content: "late", timestamp: "2026-01-01T11:00:00" }],
    });
    expect(brief(items)).toEqual(["user:q", "step:info:-:late"]);
  });
});

describe("resync after a reconnect", () => {
  const stored = (withAnswer: boolean) =>
    fromHistory({
      session_id: "s",
      messages: [
        { role: "user", content: "old", timestamp: "2026-01-01T09:00:00" },
        { role: "assistant", content: "old answer", timestamp: "2026-01-01T09:00:01" },
        ...(withAnswer
          ? [
              { role: "user", content: "new", timestamp: "2026-01-01T10:00:00" },
              { role: "assistant", content: "new answer", timestamp: "2026-01-01T10:00:09" },
            ]
          : []),
      ],
      timeline_events: [],
    });
  const running = () =>
    applyFrame(startTurn({ ...emptyConversation, items: stored(false) }, "new", []), { type: "progress", content: "working" });

  it("a turn that finished while away shows its stored answer and stops running", () => {
    const s = resync(running(), stored(true));
    expect(brief(s.items)).toEqual(["user:old", "assistant:old answer", "user:new", "assistant:new answer"]);
    expect(s.running).toBe(false);
  });

  it("a turn still running keeps its local message and steps after the stored ones", () => {
    const s = resync(running(), stored(false));
    expect(brief(s.items)).toEqual(["user:old", "assistant:old answer", "user:new", "step:info:-:working"]);
    expect(s.running).toBe(true);
    // Later frames still land on the same turn.
    const done = applyFrame(s, { type: "response_end", content: "new answer", citations: [], attachments: [] });
    expect(brief(done.items).slice(2)).toEqual(["user:new", "step:info:-:working", "assistant:new answer"]);
  });

  it("without a running turn the stored history replaces the view", () => {
    const s = resync({ ...emptyConversation, items: stored(false) }, stored(true));
    expect(s.items).toHaveLength(4);
    expect(s.running).toBe(false);
  });
});

describe("mergeLoaded: history that was asked for before the latest changes", () => {
  const history = (withTurn: boolean) =>
    fromHistory({
      session_id: "s",
      messages: withTurn
        ? [
            { role: "user", content: "early", timestamp: "2026-01-01T10:00:00" },
            { role: "assistant", content: "answer", timestamp: "2026-01-01T10:00:02" },
          ]
        : [],
      timeline_events: [],
    });

  it("keeps a message sent and answered while an older history was loading", () => {
    const snapshot = emptyConversation;
    const now = applyFrame(startTurn(snapshot, "early", []), { type: "response_end", content: "answer", citations: [], attachments: [] });
    const s = mergeLoaded(snapshot, now, history(false));
    expect(brief(s.items)).toEqual(["user:early", "assistant:answer"]);
  });

  it("keeps a running turn started while loading, with its place", () => {
    const snapshot = emptyConversation;
    const now = applyFrame(startTurn(snapshot, "early", []), { type: "progress", content: "p" });
    const s = mergeLoaded(snapshot, now, history(false));
    expect(s.running).toBe(true);
    expect(s.items[s.turnStart]).toMatchObject({ kind: "user", content: "early" });
  });

  it("a history that already holds the answered turn is taken as it is", () => {
    const snapshot = emptyConversation;
    const now = applyFrame(startTurn(snapshot, "early", []), { type: "response_end", content: "answer", citations: [], attachments: [] });
    const s = mergeLoaded(snapshot, now, history(true));
    expect(brief(s.items)).toEqual(["user:early", "assistant:answer"]);
  });

  it("nothing changed while loading: the history replaces the view", () => {
    const s = mergeLoaded(emptyConversation, emptyConversation, history(true));
    expect(brief(s.items)).toEqual(["user:early", "assistant:answer"]);
  });
});
