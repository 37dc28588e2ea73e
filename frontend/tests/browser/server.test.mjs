// The chat page in Chromium against the built `corvane web` and a scripted model
// (`corvane-fake-llm`). Needs CORVANE_BINARY and CORVANE_FAKE_LLM (set by ctest); skipped
// without them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { launchBrowser, startRealStack, watchErrors, until } from "./harness.mjs";

const binary = process.env.CORVANE_BINARY;
const fakeLlm = process.env.CORVANE_FAKE_LLM;
const built = !!binary && !!fakeLlm && existsSync(binary) && existsSync(fakeLlm);
// A build without the web command answers its help with the general help.
const hasWeb = built && /--port/.test(spawnSync(binary, ["web", "--help"], { encoding: "utf8" }).stdout ?? "");
const ready = built && hasWeb;
const skip = !built
  ? "CORVANE_BINARY and CORVANE_FAKE_LLM are not set to built programs"
  : !hasWeb
    ? `${binary} has no web command`
    : false;

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
  "base64",
);

let browser;
let stack;
const watchers = [];
/** Routes this build of the server does not have yet (answered 404 or 405). */
const missing = { upload: false, projects: false, config: false };

before(async () => {
  if (!ready) return;
  stack = await startRealStack({ binary, fakeLlm });
  browser = await launchBrowser();
  const absent = (r) => r.status === 404 || r.status === 405;
  missing.projects = absent(await fetch(stack.serverUrl + "/api/projects"));
  missing.config = absent(await fetch(stack.serverUrl + "/api/config"));
  missing.upload = absent(
    await fetch(stack.serverUrl + "/api/chat/upload", { method: "POST", headers: { Origin: stack.serverUrl }, body: new FormData() }),
  );
});

after(async () => {
  await browser?.close();
  await stack?.close();
});

async function openChat() {
  const page = await browser.context.newPage();
  const watch = watchErrors(page, {
    // The one failed load a page makes against a server without project routes.
    expected: (text, failed) => missing.projects && /status of 404/.test(text) && failed.every((u) => /\/api\/projects$/.test(u)),
  });
  watchers.push(watch);
  await page.goto(stack.url + "/");
  await page.waitForSelector(".conn.open");
  return { page, watch, session: new URL(page.url()).searchParams.get("s") };
}

async function send(page, text) {
  const box = page.getByRole("textbox");
  await box.fill(text);
  await box.press("Enter");
}

const lastAnswer = (page) => page.locator("article.assistant").last();

/** The chat requests the model received whose last user message contains `text`. */
async function requestsAbout(text) {
  const all = await stack.model.requests();
  return all.filter((r) => JSON.stringify(r.body?.messages ?? []).includes(text));
}

test("a message gets the model's streamed answer in Markdown", { skip }, async () => {
  await stack.model.push([{ text: "Hello **there**.\n\n```python\nprint('hi')\n```\n\nBye.", chunk_delay_ms: 5 }]);
  const { page } = await openChat();
  await send(page, "Say hello in code");
  await lastAnswer(page).getByText("Bye.").waitFor();
  assert.equal(await lastAnswer(page).locator("strong").textContent(), "there");
  await lastAnswer(page).locator("pre code .hljs-built_in, pre code .hljs-string").first().waitFor();
  const reqs = await requestsAbout("Say hello in code");
  assert.ok(reqs.length >= 1, "the model was asked");
  assert.equal(reqs[0].body.model, "fake-model");
  await page.close();
});

test("a shell command runs only after the user approves it", { skip }, async () => {
  await stack.model.push([
    { tool_calls: [{ id: "call_ui1", name: "exec", arguments: { command: "echo approved-run-42" } }] },
    { text: "The command ran." },
  ]);
  const { page } = await openChat();
  await send(page, "Run the echo command");
  const card = page.getByRole("group", { name: "Run this shell command?" });
  await card.waitFor();
  assert.equal(await card.locator(".command").textContent(), "echo approved-run-42");
  assert.notEqual((await card.locator(".risk").textContent()).trim(), "");
  await card.getByRole("button", { name: "Approve" }).click();
  await lastAnswer(page).getByText("The command ran.").waitFor();
  // The command's output went back to the model.
  const reqs = await requestsAbout("approved-run-42");
  const toolResults = reqs.flatMap((r) => r.body.messages.filter((m) => m.role === "tool"));
  assert.ok(toolResults.some((m) => JSON.stringify(m.content).includes("approved-run-42")), JSON.stringify(toolResults));
  await page.close();
});

test("an uploaded image is shown in the conversation and reaches the model", { skip }, async (t) => {
  if (missing.upload) return t.skip("this server has no upload route yet");
  await stack.model.push([{ text: "A tiny picture." }]);
  const { page } = await openChat();
  await page.locator('[data-testid="file-input"]').setInputFiles({ name: "dot.png", mimeType: "image/png", buffer: PNG });
  await page.locator(".pending .chip img").waitFor();
  await send(page, "What is in this image?");
  await lastAnswer(page).getByText("A tiny picture.").waitFor();
  const img = page.locator("article.user figure img");
  await until(() => img.evaluate((el) => el.complete && el.naturalWidth === 2), "uploaded image loads from the server");
  const reqs = await requestsAbout("What is in this image?");
  assert.ok(JSON.stringify(reqs[0].body.messages).includes("data:image/png;base64,"), "image sent to the model");
  // The reloaded conversation still shows it.
  await page.reload();
  await until(() => page.locator("article.user figure img").evaluate((el) => el.naturalWidth === 2), "image after reload");
  await page.close();
});

test("a session is renamed and deleted", { skip }, async () => {
  await stack.model.push([{ text: "Noted." }]);
  const { page, session } = await openChat();
  await send(page, "Remember the milk");
  await lastAnswer(page).getByText("Noted.").waitFor();
  const row = page.locator(".sessions .session.active");
  await row.waitFor();
  await row.getByRole("button", { name: /^Rename/ }).click();
  const input = page.getByRole("textbox", { name: "New title" });
  await input.fill("Shopping");
  await input.press("Enter");
  await page.locator(".sessions .session.active").getByText("Shopping").waitFor();
  const listed = async () => (await (await fetch(stack.serverUrl + "/api/sessions")).json()).sessions;
  assert.equal((await listed()).find((s) => s.session_id === session)?.title, "Shopping");

  page.once("dialog", (d) => void d.accept());
  await page.locator(".sessions .session.active").getByRole("button", { name: /^Delete/ }).click();
  await until(async () => (await page.locator(".sessions").getByText("Shopping").count()) === 0, "row removed");
  assert.equal((await listed()).some((s) => s.session_id === session), false);
  const files = existsSync(join(stack.workspace, "sessions")) ? readdirSync(join(stack.workspace, "sessions")) : [];
  assert.equal(files.some((f) => f.includes(session.split(":")[1])), false, `session file left: ${files}`);
  await page.close();
});

test("an answer that completes while the socket is down still arrives", { skip }, async () => {
  await stack.model.push([{ text: "Late but here.", delay_ms: 2000 }]);
  const { page, watch, session } = await openChat();
  await send(page, "Take your time");
  await until(async () => (await requestsAbout("Take your time")).length > 0, "model asked");
  watch.allowNetworkErrors(true);
  await stack.dropSocket(browser.context, session);
  try {
    // The server's close normally arrives at once; on a loaded machine the offline browser may
    // only notice through its keep-alive, so allow for that.
    await page.locator(".conn.reconnecting").waitFor({ timeout: 60000 });
    // The model answers after 2 s, while the page has no socket: once the server has kept the
    // answer in the session, the page has still seen none of its frames.
    const history = async () =>
      JSON.stringify(await (await fetch(`${stack.serverUrl}/api/chat/history/${encodeURIComponent(session)}`)).json());
    await until(async () => (await history()).includes("Late but here."), "the answer was kept while offline", 30000);
    assert.equal(await page.locator("article.assistant").count(), 0);
  } finally {
    await stack.restoreSocket(browser.context);
  }
  await page.locator(".conn.open").waitFor({ timeout: 15000 });
  await lastAnswer(page).getByText("Late but here.").waitFor();
  watch.allowNetworkErrors(false);
  assert.equal(await page.locator("article.user").count(), 1);
  assert.equal(await page.locator(".working").count(), 0, "turn no longer shown as running");
  await page.close();
});

test("the page served by the server passes the accessibility check", { skip }, async () => {
  const { page } = await openChat();
  await page.addScriptTag({ content: AXE });
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => v.id);
  });
  assert.deepEqual(violations, []);
  // Hashed assets are cached for good, the page itself is revalidated.
  const index = await fetch(stack.serverUrl + "/");
  assert.match(index.headers.get("cache-control") ?? "", /no-cache/);
  const asset = await page.evaluate(() => document.querySelector('script[type="module"]')?.getAttribute("src"));
  const res = await fetch(stack.serverUrl + asset, { headers: { "Accept-Encoding": "gzip" } });
  assert.equal(res.status, 200);
  assert.match(res.headers.get("cache-control") ?? "", /max-age=\d{6,}/);
  await page.close();
});

/** The settings page of the server. The update check is answered in the browser, so the test
 * never makes the server reach out to the public feed. */
async function openSettings() {
  const page = await browser.context.newPage();
  watchers.push(watchErrors(page));
  await page.route("**/api/updates/versions*", (route) => route.fulfill({ json: { latest: "0.0.1" } }));
  await page.goto(stack.url + "/settings");
  await page.getByRole("tab", { name: "Models" }).waitFor();
  return page;
}

const storedConfig = () => JSON.parse(readFileSync(join(stack.home, ".corvane", "config.json"), "utf8"));

test("the model chosen in settings is the one the next chat request uses", { skip }, async (t) => {
  if (missing.config) return t.skip("this server has no config routes yet");
  const page = await openSettings();
  const form = page.getByRole("region", { name: "Default model" });
  assert.equal(await form.getByLabel("Model").inputValue(), "fake-model");
  await form.getByLabel("Model").fill("fake-model-2");
  await form.getByRole("button", { name: "Save" }).click();
  await form.getByText("Saved.").waitFor();
  assert.equal(storedConfig().agents.defaults.model, "fake-model-2");
  await stack.model.push([{ text: "Answered by the second model." }]);
  await page.getByRole("button", { name: "+ New chat" }).click();
  await send(page, "Which model is this?");
  await lastAnswer(page).getByText("Answered by the second model.").waitFor();
  const reqs = await requestsAbout("Which model is this?");
  assert.equal(reqs[0]?.body.model, "fake-model-2");
  await page.close();
});

test("a provider key is stored, shown masked, and kept when other fields are saved", { skip }, async (t) => {
  if (missing.config) return t.skip("this server has no config routes yet");
  const page = await openSettings();
  const provider = page.locator("details", { has: page.locator("summary strong", { hasText: /^openai$/ }) });
  await provider.locator("summary").click();
  await provider.getByLabel("API key").fill("sk-test-abcd1234");
  await provider.getByRole("button", { name: "Save" }).click();
  await until(async () => (await provider.getByLabel("API key").inputValue()) === "****1234", "masked key shown");
  await provider.getByLabel("API base URL").fill("https://llm.example.test/v1");
  await provider.getByRole("button", { name: "Save" }).click();
  await until(() => storedConfig().providers?.openai?.apiBase === "https://llm.example.test/v1", "base saved");
  assert.equal(storedConfig().providers.openai.apiKey, "sk-test-abcd1234");
  // The default provider stays the one that was configured.
  assert.equal(storedConfig().agents.defaults.provider, "custom");
  await page.close();
});

test("no console errors against the server", { skip }, () => {
  assert.deepEqual(watchers.flatMap((w) => w.errors), []);
});
