import { describe, expect, it } from "vitest";
import { ChatConnection, newSessionId, parseServerFrame, type ServerFrame, type SocketLike, type Timers } from "../../src/protocol";

describe("parseServerFrame", () => {
  it.each([
    ["not JSON", "{oops", null],
    ["a JSON list", "[1,2]", null],
    ["no type", '{"content":"x"}', null],
    ["an unknown type", '{"type":"hello"}', null],
    ["an approval without id", '{"type":"approval_required","command":"ls"}', null],
    ["connected", '{"type":"connected","session_id":"web:0123456789ab"}', { type: "connected", session_id: "web:0123456789ab" }],
    ["a delta with non-ASCII text", '{"type":"response_delta","content":"你好 ","channel":"web"}', { type: "response_delta", content: "你好 " }],
    [
      "tool_end with its duration",
      '{"type":"tool_end","content":"ok","tool_id":"t1","tool_name":"exec","duration":1.25,"channel":"web"}',
      { type: "tool_end", content: "ok", tool_id: "t1", tool_name: "exec", duration: 1.25 },
    ],
    [
      "tool_end whose duration is null",
      '{"type":"tool_end","content":"ok","tool_id":"t1","tool_name":"exec","duration":null}',
      { type: "tool_end", content: "ok", tool_id: "t1", tool_name: "exec", duration: null },
    ],
    [
      "an approval with a numeric id and null fields",
      '{"type":"approval_required","approval_id":17,"tool_id":null,"tool_name":"exec","command":"rm -rf /tmp/x","risk_reason":"Deletes","working_dir":null,"timeout_s":300}',
      {
        type: "approval_required",
        approval_id: "17",
        tool_id: "",
        tool_name: "exec",
        command: "rm -rf /tmp/x",
        risk_reason: "Deletes",
        working_dir: "",
        timeout_s: 300,
      },
    ],
    [
      "response_end with null citations and attachments",
      '{"type":"response_end","content":"done","channel":"web","citations":null,"attachments":null}',
      { type: "response_end", content: "done", citations: [], attachments: [] },
    ],
    [
      "response_end keeps only object items",
      '{"type":"response_end","content":"x","citations":[{"id":"c"},"junk",null],"attachments":[{"id":"att_1","is_image":true}]}',
      { type: "response_end", content: "x", citations: [{ id: "c" }], attachments: [{ id: "att_1", is_image: true }] },
    ],
  ])("%s", (_name, raw, expected) => {
    expect(parseServerFrame(raw)).toEqual(expected);
  });
});

/** A scripted socket and clock: the test decides when sockets open, close and when time passes. */
class FakeSocket implements SocketLike {
  readyState = 0;
  sent: string[] = [];
  closed = false;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  constructor(readonly url: string) {}
  send(data: string) {
    if (this.readyState !== 1) throw new Error("send on a socket that is not open");
    this.sent.push(data);
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(frame: object | string) {
    this.onmessage?.({ data: typeof frame === "string" ? frame : JSON.stringify(frame) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }
}

class FakeClock implements Timers {
  now = 0;
  private next = 1;
  private pending = new Map<number, { at: number; fn: () => void }>();
  set(fn: () => void, ms: number) {
    const id = this.next++;
    this.pending.set(id, { at: this.now + ms, fn });
    return id;
  }
  clear(h: unknown) {
    this.pending.delete(h as number);
  }
  advance(ms: number) {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.pending.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.pending.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
    }
    this.now = end;
  }
}

function setup() {
  const sockets: FakeSocket[] = [];
  const frames: ServerFrame[] = [];
  const statuses: string[] = [];
  let resyncs = 0;
  const clock = new FakeClock();
  const conn = new ChatConnection({
    url: (id) => `ws://host/ws/chat?session_id=${encodeURIComponent(id)}`,
    createSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    timers: clock,
    onFrame: (f) => frames.push(f),
    onStatus: (s) => statuses.push(s),
    onResync: () => (resyncs += 1),
    minDelayMs: 100,
    maxDelayMs: 1000,
    pingEveryMs: 20000,
    deadMs: 5000,
  });
  return { conn, sockets, frames, statuses, clock, resyncs: () => resyncs };
}

const sentTypes = (s: FakeSocket) => s.sent.map((d) => JSON.parse(d));

describe("ChatConnection", () => {
  it("queues frames until the socket opens and sends them in order", () => {
    const { conn, sockets } = setup();
    conn.open("web:abc");
    expect(sockets[0].url).toBe("ws://host/ws/chat?session_id=web%3Aabc");
    conn.send({ type: "message", content: "one" });
    conn.send({ type: "guidance", content: "two" });
    expect(sockets[0].sent).toEqual([]);
    sockets[0].open();
    expect(sentTypes(sockets[0])).toEqual([
      { type: "message", content: "one" },
      { type: "guidance", content: "two" },
    ]);
    conn.send({ type: "stop" });
    expect(sentTypes(sockets[0]).at(-1)).toEqual({ type: "stop" });
  });

  it("reconnects with growing delays after a drop, resends what waited, and asks for a resync", () => {
    const { conn, sockets, clock, statuses, resyncs } = setup();
    conn.open("web:abc");
    sockets[0].open();
    expect(resyncs()).toBe(0);
    sockets[0].drop();
    expect(conn.status).toBe("reconnecting");
    conn.send({ type: "message", content: "while down" });

    // First retry after 100 ms fails, the next waits 200 ms, then 400 ms.
    clock.advance(99);
    expect(sockets).toHaveLength(1);
    clock.advance(1);
    expect(sockets).toHaveLength(2);
    sockets[1].drop();
    clock.advance(199);
    expect(sockets).toHaveLength(2);
    clock.advance(1);
    expect(sockets).toHaveLength(3);
    sockets[2].drop();
    clock.advance(400);
    expect(sockets).toHaveLength(4);

    sockets[3].open();
    expect(conn.status).toBe("open");
    expect(sentTypes(sockets[3])).toEqual([{ type: "message", content: "while down" }]);
    expect(resyncs()).toBe(1);
    expect(statuses).toEqual(["connecting", "open", "reconnecting", "open"]);

    // After a successful open the backoff starts again from the first delay.
    sockets[3].drop();
    clock.advance(100);
    expect(sockets).toHaveLength(5);
  });

  it("caps the reconnect delay", () => {
    const { conn, sockets, clock } = setup();
    conn.open("web:abc");
    for (let i = 0; i < 8; i++) {
      sockets.at(-1)!.drop();
      clock.advance(1000);
    }
    expect(sockets).toHaveLength(9);
  });

  it("delivers parsed frames, drops pong and junk, and ignores a replaced socket", () => {
    const { conn, sockets, frames } = setup();
    conn.open("web:abc");
    sockets[0].open();
    sockets[0].receive({ type: "connected", session_id: "web:abc" });
    sockets[0].receive({ type: "pong" });
    sockets[0].receive("not json");
    sockets[0].receive({ type: "response_delta", content: "hi" });
    expect(frames).toEqual([
      { type: "connected", session_id: "web:abc" },
      { type: "response_delta", content: "hi" },
    ]);
    // Another session: the old socket is closed and its late frames are not delivered.
    conn.open("web:def");
    expect(sockets[0].closed).toBe(true);
    sockets[0].receive({ type: "response_delta", content: "late" });
    expect(frames).toHaveLength(2);
  });

  it("frames queued for one session are not sent to another", () => {
    const { conn, sockets } = setup();
    conn.open("web:abc");
    conn.send({ type: "message", content: "for abc" });
    conn.open("web:def");
    sockets[1].open();
    expect(sockets[1].sent).toEqual([]);
  });

  it("pings after silence and drops a socket that does not answer", () => {
    const { conn, sockets, clock } = setup();
    conn.open("web:abc");
    sockets[0].open();
    clock.advance(20000);
    expect(sentTypes(sockets[0])).toEqual([{ type: "ping" }]);
    // An answer keeps the socket.
    sockets[0].receive({ type: "pong" });
    clock.advance(19999);
    expect(sockets).toHaveLength(1);
    clock.advance(1);
    expect(sentTypes(sockets[0])).toHaveLength(2);
    // No answer within the dead time: closed and dialled again.
    clock.advance(5000);
    expect(sockets[0].closed).toBe(true);
    expect(conn.status).toBe("reconnecting");
    clock.advance(100);
    expect(sockets).toHaveLength(2);
  });

  it("stops reconnecting once closed", () => {
    const { conn, sockets, clock } = setup();
    conn.open("web:abc");
    sockets[0].open();
    sockets[0].drop();
    conn.close();
    clock.advance(10000);
    expect(sockets).toHaveLength(1);
    expect(conn.status).toBe("closed");
  });
});

describe("newSessionId", () => {
  it("is web: and 12 lowercase hexadecimal digits", () => {
    expect(newSessionId(() => new Uint8Array([0, 1, 0xab, 0xcd, 0xef, 0xff]))).toBe("web:0001abcdefff");
    expect(newSessionId()).toMatch(/^web:[0-9a-f]{12}$/);
  });
});
