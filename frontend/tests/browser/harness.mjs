// Shared setup of the browser tests: the Debian Chromium driven headless by playwright-core (it
// never downloads a browser of its own), a server to test against, and a TCP relay in front of
// it that can cut every connection to simulate a dropped network.
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startFakeServer } from "../fake-server.mjs";

export const FRONTEND = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const REPO = join(FRONTEND, "..");
export const CHROMIUM = process.env.CORVANE_CHROMIUM || "/usr/bin/chromium";

/** Chromium flags: no network of its own, no first-run work, nothing kept between runs. */
const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-dev-shm-usage",
];

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "corvane-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport: { width: 1200, height: 800 },
    locale: "en-US",
    ignoreDefaultArgs: ["--enable-automation"],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** A TCP relay on 127.0.0.1 port 0. `cut()` drops every connection and refuses new ones. */
export async function startRelay(targetPort) {
  const open = new Set();
  let down = false;
  const server = createServer((client) => {
    if (down) return client.destroy();
    const upstream = connect(targetPort, "127.0.0.1");
    open.add(client);
    open.add(upstream);
    client.pipe(upstream);
    upstream.pipe(client);
    const end = () => {
      client.destroy();
      upstream.destroy();
      open.delete(client);
      open.delete(upstream);
    };
    client.on("error", end);
    upstream.on("error", end);
    client.on("close", end);
    upstream.on("close", end);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    cut() {
      down = true;
      for (const s of open) s.destroy();
      open.clear();
    },
    restore() {
      down = false;
    },
    async close() {
      for (const s of open) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

/** The server under test (the scripted test peer) behind a relay. */
export async function startStack() {
  const dist = join(FRONTEND, "dist");
  if (!existsSync(join(dist, "index.html"))) throw new Error(`no built UI in ${dist}: run npm run build first`);
  const server = await startFakeServer({ distDir: dist });
  const relay = await startRelay(server.port);
  return {
    server,
    relay,
    url: relay.url,
    async close() {
      await relay.close();
      await server.close();
    },
  };
}

/** Collects console errors and uncaught page errors of a page. */
export function watchErrors(page, { expected = () => false } = {}) {
  const errors = [];
  const failed = [];
  let allowNetwork = false;
  page.on("response", (res) => {
    if (res.status() >= 400) failed.push(new URL(res.url()).pathname);
  });
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const text = msg.text();
    // While the network is cut on purpose, the browser reports the failed socket attempts.
    if (allowNetwork && /WebSocket|ERR_CONNECTION|ERR_INTERNET_DISCONNECTED|Failed to load resource/i.test(text)) return;
    if (expected(text, failed)) return;
    errors.push(text);
  });
  page.on("pageerror", (err) => errors.push(String(err)));
  return {
    errors,
    allowNetworkErrors(on) {
      allowNetwork = on;
    },
  };
}

/** Waits until fn() is true, polling; fails with the message after timeoutMs. */
export async function until(fn, message, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out: ${message}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/**
 * The built server (`corvane web`) with a scripted model (`corvane-fake-llm`) in a temporary
 * home, behind a relay. Script steps are added per test with `model.push(steps)`.
 */
export async function startRealStack({ binary, fakeLlm }) {
  const { spawn } = await import("node:child_process");
  const { writeFileSync, mkdirSync } = await import("node:fs");
  const home = mkdtempSync(join(tmpdir(), "corvane-ui-e2e-"));
  const workspace = join(home, "ws");
  mkdirSync(join(home, ".corvane"), { recursive: true });
  const children = [];

  const readLine = (child, pattern, what) =>
    new Promise((resolve, reject) => {
      let seen = "";
      const timer = setTimeout(() => reject(new Error(`${what}: no ${pattern} in ${JSON.stringify(seen)}`)), 20000);
      const onData = (d) => {
        seen += d.toString();
        const m = pattern.exec(seen);
        if (m) {
          clearTimeout(timer);
          resolve(m);
        }
      };
      child.stdout.on("data", onData);
      child.stderr?.on("data", (d) => (seen += d.toString()));
      child.on("exit", (code) => reject(new Error(`${what} exited with ${code}: ${seen}`)));
    });

  const scriptFile = join(home, "script.json");
  writeFileSync(scriptFile, "[]");
  const llm = spawn(fakeLlm, [scriptFile, "--record", join(home, "requests.jsonl")], { stdio: ["ignore", "pipe", "pipe"] });
  children.push(llm);
  const llmPort = Number((await readLine(llm, /^(\d+)\n/, "corvane-fake-llm"))[1]);

  writeFileSync(
    join(home, ".corvane", "config.json"),
    JSON.stringify({
      agents: { defaults: { provider: "custom", model: "fake-model", workspace } },
      providers: { custom: { apiKey: "test-key", apiBase: `http://127.0.0.1:${llmPort}/v1` } },
    }),
  );
  const web = spawn(binary, ["web", "--port", "0"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { HOME: home, PATH: "/usr/bin:/bin", TERM: "dumb" },
  });
  children.push(web);
  const port = Number((await readLine(web, /http:\/\/127\.0\.0\.1:(\d+)/, "corvane web"))[1]);
  const url = `http://127.0.0.1:${port}`;
  let takeover = null;

  const model = {
    async push(steps) {
      const res = await fetch(`http://127.0.0.1:${llmPort}/__fake/script`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(steps),
      });
      if (!res.ok) throw new Error(`script push: ${res.status}`);
    },
    async requests() {
      return (await fetch(`http://127.0.0.1:${llmPort}/__fake/requests`)).json();
    },
  };
  return {
    url,
    serverUrl: url,
    model,
    home,
    workspace,
    /**
     * Drops the page's chat socket and keeps it down: the browser goes offline (no new socket)
     * and a socket of our own takes the session over, which makes the server close the page's.
     * Frames for the session then reach our socket, not the page.
     */
    async dropSocket(context, session) {
      await context.setOffline(true);
      const { default: WebSocket } = await import("ws");
      takeover = new WebSocket(`ws://127.0.0.1:${port}/ws/chat?session_id=${encodeURIComponent(session)}`, { origin: url });
      await new Promise((resolve, reject) => {
        takeover.once("open", resolve);
        takeover.once("error", reject);
      });
    },
    async restoreSocket(context) {
      if (takeover) {
        const closed = new Promise((r) => takeover.once("close", r));
        takeover.close();
        await closed;
        takeover = null;
      }
      await context.setOffline(false);
    },
    async close() {
      takeover?.terminate();
      for (const c of children.reverse()) {
        if (c.exitCode !== null) continue;
        const exited = new Promise((r) => c.once("exit", r));
        c.kill("SIGTERM");
        await exited;
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}
