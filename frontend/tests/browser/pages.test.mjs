// The management pages in a real Chromium against the scripted test server: navigation without
// a reload, each page over its routes, accessibility at 360 px in light and dark, and Chinese.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { launchBrowser, startStack, watchErrors, until, REPO } from "./harness.mjs";

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

let browser;
let stack;
const watchers = [];

before(async () => {
  stack = await startStack();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stack?.close();
});

/** Opens a page of the UI; `expected` lists console errors a test provokes on purpose. */
async function open(path, { expected = [] } = {}) {
  const page = await browser.context.newPage();
  page.on("dialog", (d) => void d.accept());
  const watch = watchErrors(page, { expected: (text) => expected.some((re) => re.test(text)) });
  watchers.push(watch);
  await page.goto(stack.url + path);
  await page.waitForSelector(".conn.open, .page");
  return page;
}

const manage = () => stack.server.manage;

async function axeViolations(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ content: AXE });
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
}

/** Accessibility in light and dark at desktop and phone width, and no sideways scrolling. */
async function checkLayout(page, what) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const width of [1200, 360]) {
      await page.setViewportSize({ width, height: 760 });
      assert.deepEqual(await axeViolations(page), [], `${what}: ${scheme} at ${width}px`);
      if (width === 360) {
        // Neither the document nor the page's own scrolling area scrolls sideways.
        const wide = await page.evaluate(() => {
          const area = document.querySelector(".page-scroll");
          return [document.documentElement.scrollWidth, area ? area.scrollWidth - area.clientWidth : 0];
        });
        assert.ok(wide[0] <= 360 && wide[1] <= 0, `${what}: ${wide} at 360px`);
      }
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 1200, height: 800 });
}

test("the chat's first load fetches no page; pages open and close without a reload", async () => {
  const page = await open("/");
  const session = new URL(page.url()).searchParams.get("s");
  const scripts = () =>
    page.evaluate(() => performance.getEntriesByType("resource").map((r) => new URL(r.name).pathname).filter((p) => p.endsWith(".js")));
  assert.deepEqual((await scripts()).filter((p) => /Settings|Tasks|Usage/.test(p)), []);
  await page.evaluate(() => (window.__sameDocument = true));
  const manageNav = page.getByRole("navigation", { name: "Manage" });
  await manageNav.getByRole("link", { name: "Settings" }).click();
  // The heading shows at once; the page itself once its chunk has arrived.
  await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
  await page.getByRole("tab", { name: "Models" }).waitFor();
  assert.equal(new URL(page.url()).pathname, "/settings");
  assert.equal(new URL(page.url()).searchParams.get("s"), session, "the open chat stays in the address");
  assert.ok((await scripts()).some((p) => /Settings-.*\.js$/.test(p)), "the settings chunk was fetched on demand");
  await manageNav.getByRole("link", { name: "Tasks" }).click();
  await page.getByRole("heading", { level: 1, name: "Tasks" }).waitFor();
  assert.equal(await manageNav.getByRole("link", { name: "Tasks" }).getAttribute("aria-current"), "page");
  await page.goBack();
  await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
  await page.goBack();
  await page.getByRole("textbox", { name: /Message/ }).waitFor();
  assert.equal(new URL(page.url()).searchParams.get("s"), session);
  assert.equal(await page.evaluate(() => window.__sameDocument), true, "no reload happened");
  // Opening a page's address directly works too.
  await page.goto(stack.url + "/settings");
  await page.getByRole("tab", { name: "Models" }).waitFor();
  await page.close();
});

test("a provider key is shown masked and kept when sent back unchanged; a new key replaces it", async () => {
  manage().config.providers.openai.api_key = "sk-secret-abcd";
  const page = await open("/settings");
  const provider = page.locator("details", { has: page.locator("summary strong", { hasText: /^openai$/ }) });
  await provider.locator("summary").click();
  const key = provider.getByLabel("API key");
  assert.equal(await key.inputValue(), "****abcd");
  assert.equal(await key.getAttribute("type"), "text");
  await provider.getByLabel("API base URL").fill("https://llm.example.test/v1");
  await provider.getByRole("button", { name: "Save" }).click();
  await provider.getByRole("status").getByText("Saved.").waitFor();
  assert.equal(manage().config.providers.openai.api_key, "sk-secret-abcd", "masked value did not overwrite the secret");
  assert.equal(manage().config.providers.openai.api_base, "https://llm.example.test/v1");
  // A typed key is hidden and replaces the stored one.
  await key.fill("sk-new-key-9876");
  assert.equal(await key.getAttribute("type"), "password");
  await provider.getByRole("button", { name: "Save" }).click();
  await until(() => manage().config.providers.openai.api_key === "sk-new-key-9876", "new key stored");
  await until(async () => (await key.inputValue()) === "****9876", "the form shows the new masked key");
  // A bad header line is an error of that field, and nothing is sent.
  await provider.getByLabel("Extra headers").fill("no equals sign");
  await provider.getByRole("button", { name: "Save" }).click();
  await provider.getByText("Write one NAME=value per line.").waitFor();
  assert.equal(await provider.getByLabel("Extra headers").getAttribute("aria-invalid"), "true");
  assert.equal(manage().config.providers.openai.extra_headers, null);
  await page.close();
});

test("changing the default model in settings makes the next chat request use it", async () => {
  const page = await open("/");
  await page.getByRole("navigation", { name: "Manage" }).getByRole("link", { name: "Settings" }).click();
  const form = page.getByRole("region", { name: "Default model" });
  await form.getByLabel("Provider").selectOption("deepseek");
  await form.getByLabel("Model").fill("deepseek-reasoner");
  await form.getByRole("button", { name: "Save" }).click();
  await form.getByText("Saved.").waitFor();
  assert.deepEqual(
    { provider: manage().config.agent.provider, model: manage().config.agent.model },
    { provider: "deepseek", model: "deepseek-reasoner" },
  );
  await page.goBack();
  const session = new URL(page.url()).searchParams.get("s");
  const box = page.getByRole("textbox", { name: /Message/ });
  await box.fill("Which model answers?");
  await box.press("Enter");
  await page.locator("article.assistant").last().getByText("Done.").waitFor();
  assert.deepEqual(
    stack.server.turnModels.filter((t) => t.key === session).map((t) => t.model),
    ["deepseek-reasoner"],
  );
  await page.close();
});

test("a channel is enabled only with its required fields, errors shown per field", async () => {
  manage().config.channels.dingtalk = { enabled: false, clientSecret: "ding-secret-5678" };
  const page = await open("/settings");
  await page.getByRole("tab", { name: "Channels" }).click();
  const card = page.locator("details", { has: page.locator("summary", { hasText: "DingTalk" }) });
  await card.locator("summary").click();
  assert.equal(await card.getByLabel("Client secret").inputValue(), "****5678");
  await card.getByLabel("Enabled").check();
  await card.getByRole("button", { name: "Save" }).click();
  await card.getByText("Please correct the marked fields.").waitFor();
  for (const label of ["Client ID", "Allowed senders"]) {
    assert.equal(await card.getByLabel(label).getAttribute("aria-invalid"), "true", label);
  }
  assert.equal(await card.getByLabel("Client secret").getAttribute("aria-invalid"), null);
  assert.equal(manage().config.channels.dingtalk.enabled, false, "nothing was sent");
  await card.getByLabel("Client ID").fill("ding-app");
  await card.getByLabel("Allowed senders").fill("alice\nbob");
  await card.getByRole("button", { name: "Save" }).click();
  await card.getByText("Saved.").waitFor();
  const stored = manage().config.channels.dingtalk;
  assert.deepEqual(
    { enabled: stored.enabled, client_id: stored.client_id, allow_from: stored.allow_from, client_secret: stored.client_secret },
    { enabled: true, client_id: "ding-app", allow_from: ["alice", "bob"], client_secret: "ding-secret-5678" },
  );
  await card.getByText("On", { exact: true }).waitFor();
  await page.close();
});

test("a channel error from the server marks the fields it names", async () => {
  // The stored section holds a blank secret the page cannot tell from a kept one.
  manage().config.channels.qq = { enabled: false, app_id: "qq-app", secret: "   ", allow_from: ["carol"] };
  const page = await open("/settings", { expected: [/status of 400/] });
  await page.getByRole("tab", { name: "Channels" }).click();
  const card = page.locator("details", { has: page.locator("summary", { hasText: "QQ" }) });
  await card.locator("summary").click();
  await card.getByLabel("Enabled").check();
  await card.getByRole("button", { name: "Save" }).click();
  await card.getByRole("alert").getByText("无法启用 QQ：缺少必填项 secret").waitFor();
  assert.equal(await card.getByLabel("Secret").getAttribute("aria-invalid"), "true");
  assert.equal(manage().config.channels.qq.enabled, false);
  await page.close();
});

test("MCP servers are added, edited, tested and removed", async () => {
  manage().mcpProbe.files = {
    status: "connected",
    transport_type: "stdio",
    tool_count: 2,
    enabled_count: 1,
    tools: [
      { name: "read_file", wrapped_name: "mcp_files_read_file", description: "Reads a file", enabled: true },
      { name: "write_file", wrapped_name: "mcp_files_write_file", description: "Writes a file", enabled: false },
    ],
    error: null,
  };
  const page = await open("/settings");
  await page.getByRole("tab", { name: "MCP servers" }).click();
  await page.getByText("No MCP server is configured.").waitFor();
  await page.getByLabel("Server name").fill("files");
  await page.getByRole("button", { name: "Add" }).click();
  const server = page.locator("details", { has: page.locator("summary strong", { hasText: /^files$/ }) });
  await server.waitFor();
  await server.locator("summary").click();
  await server.getByLabel("Command").fill("npx");
  await server.getByLabel("Arguments").fill("-y\n@example/files-server\n/tmp");
  await server.getByLabel("Environment").fill("ROOT=/tmp");
  await server.getByRole("button", { name: "Save" }).click();
  await server.getByText("Saved.").waitFor();
  assert.deepEqual(
    (({ command, args, env, type }) => ({ command, args, env, type }))(manage().config.tools.mcp_servers.files),
    { command: "npx", args: ["-y", "@example/files-server", "/tmp"], env: { ROOT: "/tmp" }, type: "stdio" },
  );
  await page.getByRole("button", { name: "Test connections" }).click();
  await server.getByText("1 of 2 tools enabled").waitFor();
  await server.getByText("read_file").waitFor();
  await server.getByRole("button", { name: "Delete" }).click();
  await page.getByText("No MCP server is configured.").waitFor();
  assert.deepEqual(manage().config.tools.mcp_servers, {});
  await page.close();
});

test("tools and templates are saved with only the changed fields", async () => {
  const page = await open("/settings");
  await page.getByRole("tab", { name: "Tools" }).click();
  const tools = page.getByRole("region", { name: "Tools" });
  const requests = [];
  page.on("request", (r) => {
    if (r.method() === "PUT") requests.push({ url: new URL(r.url()).pathname, body: r.postDataJSON() });
  });
  await tools.getByLabel("Approval timeout (s)").fill("120");
  await tools.getByLabel("Vector backend").selectOption("qdrant");
  await tools.getByRole("button", { name: "Save" }).click();
  await tools.getByText("Saved.").waitFor();
  assert.deepEqual(requests, [{ url: "/api/config/tools", body: { exec: { approval_timeout_s: 120 }, knowledge: { vector_backend: "qdrant" } } }]);
  await tools.getByLabel("Approval timeout (s)").fill("soon");
  await tools.getByRole("button", { name: "Save" }).click();
  await tools.getByText("Enter a number.").waitFor();
  assert.equal(requests.length, 1);
  await page.getByRole("tab", { name: "Templates" }).click();
  await page.getByLabel("Response template").fill("Answer briefly.");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("Saved.").waitFor();
  assert.equal(manage().config.templates.response, "Answer briefly.");
  await page.close();
});

test("the settings page passes the accessibility check and is screenshotted", async () => {
  const page = await open("/settings");
  await page.getByRole("tab", { name: "Models" }).waitFor();
  await page.locator("details summary").first().click();
  await checkLayout(page, "settings");
  // The tabs are reached with the arrow keys.
  await page.getByRole("tab", { name: "Models" }).focus();
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.getByRole("tab", { name: "Tools" }).getAttribute("aria-selected"), "true");
  await page.keyboard.press("ArrowLeft");
  const dir = join(REPO, "docs", "screenshots");
  mkdirSync(dir, { recursive: true });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    const file = join(dir, `settings-${scheme}.png`);
    await page.screenshot({ path: file });
    assert.ok(readFileSync(file).length > 10000, `${file} has content`);
  }
  await page.close();
});

test("the settings page announces a newer version from the update feed", async () => {
  manage().feed = { versions: [{ version: "0.1.0" }, { version: "0.2.0", url: "https://example.test/0.2.0", notes: "Faster answers" }] };
  const page = await open("/settings");
  await page.getByText("Version 0.2.0 is available (this is 0.1.0).").waitFor();
  assert.equal(await page.getByRole("link", { name: "What is new" }).getAttribute("href"), "https://example.test/0.2.0");
  await page.getByText("Faster answers").waitFor();
  manage().feed = { latest: "0.1.0" };
  await page.getByRole("button", { name: "Check for updates" }).click();
  await page.getByText("Version 0.1.0 is the newest.").waitFor();
  assert.equal(manage().feedFetches, 1, "the button asks the server to fetch the feed afresh");
  await page.close();
});

test("a job is created, paused, resumed, run and deleted in the task center", async () => {
  const page = await open("/tasks", { expected: [/status of 400/] });
  await page.getByText("No scheduled job yet.").waitFor();
  const form = page.getByRole("region", { name: "New job" });
  // The server's refusal is shown as it came.
  await form.getByLabel("Name").fill("Daily news");
  await form.getByRole("button", { name: "Create job" }).click();
  await form.getByRole("alert").getByText("message is required").waitFor();
  await form.getByLabel("Schedule").selectOption("cron");
  await form.getByRole("textbox", { name: "Cron expression" }).fill("0 9 * * 1-5");
  await form.getByLabel("Time zone").fill("Asia/Shanghai");
  await form.getByLabel("Instruction for the assistant").fill("Summarise the news, fail if offline");
  await form.getByRole("button", { name: "Create job" }).click();
  await form.getByText("Job created.").waitFor();
  const job = page.getByRole("listitem", { name: "Daily news" });
  await job.getByText("工作日 09:00 (Asia/Shanghai)").waitFor();
  const stored = [...manage().jobs.values()][0];
  assert.deepEqual(
    { kind: stored.schedule.kind, expr: stored.schedule.expr, tz: stored.schedule.tz, to: stored.to },
    { kind: "cron", expr: "0 9 * * 1-5", tz: "Asia/Shanghai", to: "web:task-results" },
  );
  await job.getByRole("button", { name: "Pause" }).click();
  await job.getByText("paused").waitFor();
  assert.equal(stored.enabled, false);
  await job.getByRole("button", { name: "Resume" }).click();
  await job.getByText("active").waitFor();
  assert.equal(stored.enabled, true);
  // Running it now shows the run's outcome.
  await job.getByRole("button", { name: "Run now" }).click();
  await job.getByText("The model could not be reached").waitFor();
  assert.deepEqual(manage().jobRuns, [stored.id]);
  await job.getByRole("button", { name: "Delete" }).click();
  await page.getByText("No scheduled job yet.").waitFor();
  assert.equal(manage().jobs.size, 0);
  await page.close();
});

test("a job can deliver into the open conversation", async () => {
  const page = await open("/");
  const session = new URL(page.url()).searchParams.get("s");
  await page.getByRole("navigation", { name: "Manage" }).getByRole("link", { name: "Tasks" }).click();
  const form = page.getByRole("region", { name: "New job" });
  await form.getByLabel("Name").fill("Stretch");
  await form.getByLabel("Interval (seconds)").fill("1800");
  await form.getByLabel("Instruction for the assistant").fill("Remind me to stretch");
  await form.getByLabel(/into the current conversation/).check();
  await form.getByRole("button", { name: "Create job" }).click();
  await page.getByRole("listitem", { name: "Stretch" }).getByText("每 30 分钟").waitFor();
  const stored = [...manage().jobs.values()].find((j) => j.name === "Stretch");
  assert.equal(stored.to, session);
  manage().jobs.clear();
  await page.close();
});

test("skills are switched off and on; suggestions are approved (replacing after a question) or rejected", async () => {
  const suggestion = (id, name, kind, extra = {}) => ({
    id, kind, name, description: `Does ${name}`, body: "Steps", triggers: ["when asked"], created_at: "2026-05-01T08:00:00+00:00",
    source_session_id: "web:a", source_message: "This came up twice", preview_markdown: `---\nname: ${name}\n---\n\n# ${name}\n<script>window.__x=1</script>`,
    diff_markdown: "", ...extra,
  });
  manage().suggestions.set("sug_1", suggestion("sug_1", "weather", "create"));
  manage().suggestions.set("sug_2", suggestion("sug_2", "release-notes", "create"));
  const page = await open("/skills", { expected: [/status of 409/] });
  const github = page.getByRole("checkbox", { name: "github" });
  assert.equal(await github.isChecked(), true);
  await page.getByText("Missing: CLI: gh").waitFor();
  await github.uncheck();
  await until(() => manage().disabledSkills.has("github"), "github disabled");
  await github.check();
  await until(() => !manage().disabledSkills.has("github"), "github enabled again");
  // The preview is text, never markup.
  const weather = page.getByRole("listitem", { name: "weather" }).first();
  await weather.getByText("Show the skill").click();
  assert.match(await weather.locator("pre").textContent(), /<script>window.__x=1<\/script>/);
  assert.equal(await page.evaluate(() => window.__x), undefined);
  // A skill of that name exists: the page asks, and the accepted question replaces it.
  await weather.getByRole("button", { name: "Approve" }).click();
  await until(() => !manage().suggestions.has("sug_1"), "weather approved with overwrite");
  await page.getByRole("listitem", { name: "release-notes" }).getByRole("button", { name: "Reject" }).click();
  await page.getByText("No suggestion is waiting.").waitFor();
  assert.equal(manage().suggestions.size, 0);
  assert.equal(manage().skills.filter((s) => s.name === "weather")[0].source, "workspace");
  await page.close();
});

test("the memory center edits long-term memory, shows the open chat's context and filters the archive", async () => {
  manage().memory.longTerm = "User likes tea.";
  manage().memory.archive = "[2026-04-01 09:00] Talked about trains\n\n[2026-04-02 10:00] Planned a trip to Kyoto\n\nNo date here, about tea";
  stack.server.seed("web:memo", 2);
  const page = await open("/memory?s=web:memo");
  const editor = page.getByLabel(/What the assistant keeps/);
  assert.equal(await editor.inputValue(), "User likes tea.");
  const context = page.getByRole("region", { name: "Current context" });
  await context.getByText("Seeded conversation").waitFor();
  await context.getByText("Question 0").waitFor();
  await page.getByText("3 archived entries").waitFor();
  await page.getByLabel("Filter the archive").fill("KYOTO");
  await page.getByRole("button", { name: "Search" }).click();
  await page.getByText("1 archived entries").waitFor();
  await page.getByText("Planned a trip to Kyoto", { exact: false }).waitFor();
  assert.equal(await page.getByText("Talked about trains", { exact: false }).count(), 0);
  await editor.fill("User likes tea.\nLives in Osaka.\n\n\n");
  await page.getByText("34 characters").waitFor();
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByRole("status").getByText("Saved.").waitFor();
  assert.equal(manage().memory.longTerm, "User likes tea.\nLives in Osaka.");
  await until(async () => (await editor.inputValue()) === "User likes tea.\nLives in Osaka.", "the saved text comes back trimmed");
  await page.close();
});

test("without a memory store, saving shows the server's refusal", async () => {
  manage().memory.available = false;
  const page = await open("/memory", { expected: [/status of 503/] });
  await page.getByText("Automatic memory is off", { exact: false }).waitFor();
  await page.getByLabel(/What the assistant keeps/).fill("Something");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByRole("alert").getByText("Memory store is not available").waitFor();
  manage().memory.available = true;
  await page.close();
});

test("the storage center shows usage, deletes only unused files and cleans up old ones", async () => {
  const { storedFile } = await import("../fake-manage.mjs");
  const files = [
    storedFile("report.pdf", 3 * 1024 * 1024, [{ session_id: "web:a", title: "Quarterly report" }]),
    storedFile("old-notes.txt", 1024, [], { stale: true }),
    storedFile("draft.docx", 2048),
  ];
  for (const f of files) manage().files.set(f.path, f);
  const page = await open("/storage");
  await page.getByText("3.0 MB of 1.0 GB used (0 %)").waitFor();
  await page.getByText("3 (1 in use, 2 unused)").waitFor();
  const report = page.getByRole("listitem", { name: "report.pdf" });
  await report.getByText("Used by: Quarterly report").waitFor();
  assert.equal(await report.getByRole("button", { name: "Delete" }).isDisabled(), true);
  await page.getByRole("listitem", { name: "draft.docx" }).getByRole("button", { name: "Delete" }).click();
  await until(async () => (await page.getByRole("listitem", { name: "draft.docx" }).count()) === 0, "draft.docx gone");
  assert.deepEqual([...manage().files.values()].map((f) => f.name), ["report.pdf", "old-notes.txt"]);
  await page.getByRole("button", { name: "Clean up now" }).click();
  await page.getByText("Removed 1 files and 1 folders.").waitFor();
  assert.deepEqual([...manage().files.values()].map((f) => f.name), ["report.pdf"]);
  await page.close();
});

test("a knowledge base is created, gets documents with upload and processing progress, and is linked to the chat", async () => {
  manage().uploadDelayMs = 400;
  const page = await open("/knowledge?s=web:kb-chat", { expected: [] });
  await page.getByText("No knowledge base yet.").waitFor();
  const form = page.getByRole("region", { name: "New knowledge base" });
  await form.getByLabel("Name").fill("Manuals");
  await form.getByLabel("Description").fill("Device manuals");
  await form.getByRole("button", { name: "Create" }).click();
  const base = page.getByRole("listitem", { name: "Manuals" });
  await base.getByText("Device manuals").waitFor();
  // Two documents at once: a big one to watch the upload, and one whose processing fails.
  const big = Buffer.alloc(3 * 1024 * 1024, "manual text ");
  await base.getByLabel("Upload documents").setInputFiles([
    { name: "manual.txt", mimeType: "text/plain", buffer: big },
    { name: "broken.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.4") },
  ]);
  const progress = base.getByRole("progressbar", { name: "Upload progress" });
  await progress.waitFor();
  await until(async () => {
    if ((await progress.count()) === 0) return true;
    const v = await progress.getAttribute("value").catch(() => null);
    return Number(v) > 0;
  }, "upload progress moves");
  await base.getByText("2 documents uploaded; they are processed in the background.").waitFor();
  // The page looks again while documents are processed, until each has its outcome.
  const manual = base.getByRole("listitem", { name: "manual.txt" });
  await manual.getByText("3 passages indexed").waitFor({ timeout: 15000 });
  const broken = base.getByRole("listitem", { name: "broken.pdf" });
  await broken.getByText("No text could be extracted").waitFor({ timeout: 15000 });
  const docs = [...manage().documents.values()];
  assert.deepEqual(docs.map((d) => [d.name, d.size]), [["manual.txt", big.length], ["broken.pdf", 8]]);
  // Linked to the open conversation, and unlinked again.
  await base.getByLabel("Use in this conversation").check();
  await until(() => (manage().links.get("web:kb-chat") ?? []).length === 1, "linked");
  await base.getByLabel("Use in this conversation").uncheck();
  await until(() => (manage().links.get("web:kb-chat") ?? ["x"]).length === 0, "unlinked");
  await broken.getByRole("button", { name: "Delete" }).click();
  await until(async () => (await broken.count()) === 0, "document deleted");
  await base.getByRole("button", { name: "Delete the knowledge base Manuals" }).click();
  await page.getByText("No knowledge base yet.").waitFor();
  assert.equal(manage().bases.size, 0);
  manage().uploadDelayMs = 0;
  await page.close();
});

test("the asset library filters by category and favourites, pages, favours and deletes", async () => {
  const { addAsset } = await import("../fake-manage.mjs");
  const PNG = Buffer.from(
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
    "base64",
  );
  for (let i = 0; i < 65; i++) {
    const stamp = `2026-05-01T10:${String(Math.floor(i / 60)).padStart(2, "0")}:${String(i % 60).padStart(2, "0")}`;
    addAsset(manage(), stack.server.attachments, { name: `photo-${i}.png`, category: "image", mime: "image/png", bytes: PNG, created_at: stamp });
  }
  addAsset(manage(), stack.server.attachments, { name: "song.mp3", category: "audio", session_id: "creative:music", mime: "audio/mpeg", bytes: Buffer.from("ID3"), created_at: "2026-05-02T00:00:00", preview_text: "A calm song" });
  const page = await open("/assets");
  await page.getByText("65 items").waitFor();
  const grid = page.getByRole("list", { name: "Images" });
  await until(async () => (await grid.getByRole("listitem").count()) === 60, "first page of 60");
  // The newest comes first and its picture is served by the server.
  assert.equal(await grid.getByRole("listitem").first().getAttribute("aria-label"), "photo-64.png");
  await until(() => grid.locator("img").first().evaluate((img) => img.complete && img.naturalWidth === 2), "picture loaded");
  await page.getByRole("button", { name: "Load more" }).click();
  await until(async () => (await grid.getByRole("listitem").count()) === 65, "all 65");
  assert.equal(await page.getByRole("button", { name: "Load more" }).count(), 0);
  await page.getByRole("button", { name: "Mark photo-3.png as favourite" }).click();
  await page.getByRole("button", { name: "Remove photo-3.png from favourites" }).waitFor();
  await page.getByLabel("Favourites only").check();
  await page.getByText("1 items").waitFor();
  await page.getByRole("button", { name: "Delete photo-3.png" }).click();
  await page.getByText("Nothing here yet.").waitFor();
  assert.equal([...manage().assets.values()].some((a) => a.name === "photo-3.png"), false);
  await page.getByLabel("Favourites only").uncheck();
  await page.getByLabel("Category").selectOption("music");
  const music = page.getByRole("list", { name: "Music" });
  await music.getByRole("listitem", { name: "song.mp3" }).getByText("A calm song").waitFor();
  assert.equal(await music.locator("audio").count(), 1);
  await page.close();
});

test("token usage shows totals, a chart and a table per day and per model, within a date range", async () => {
  const row = (ts, model, input, output, session = "web:a") => ({ ts: `${ts}+00:00`, session_id: session, provider: model.startsWith("claude") ? "anthropic" : "openai", model, input, cached: 0, output, reasoning: 0 });
  manage().usage.push(
    row("2026-04-30T23:59:59", "gpt-4o", 100, 100),
    row("2026-05-01T08:00:00", "gpt-4o", 300, 200),
    row("2026-05-01T09:00:00", "claude-sonnet-4-5", 700, 200, "web:b"),
    row("2026-05-02T00:00:00", "claude-sonnet-4-5", 50, 50, "web:b"),
  );
  const page = await open("/usage");
  const totals = page.getByRole("region", { name: "Totals" });
  await totals.getByText("1,700").waitFor();
  const chart = page.getByRole("img", { name: "Total tokens By day, 3 bars" });
  await chart.waitFor();
  assert.equal(await chart.locator("rect.bar").count(), 3);
  // Oldest day on the left, and the tallest bar is the busiest day.
  const heights = await chart.locator("rect.bar").evaluateAll((rs) => rs.map((r) => [r.querySelector("title").textContent, Number(r.getAttribute("height"))]));
  assert.deepEqual(heights.map(([t]) => t), ["2026-04-30: 200", "2026-05-01: 1,400", "2026-05-02: 100"]);
  assert.ok(heights[1][1] > heights[0][1] && heights[0][1] > heights[2][1]);
  await page.getByLabel("Group by").selectOption("model");
  const table = page.getByRole("region", { name: "Table of tokens By model" }).getByRole("table");
  await until(async () => (await table.locator("tbody tr").count()) === 2, "two models");
  assert.deepEqual(await table.locator("tbody th").allTextContents(), ["claude-sonnet-4-5", "gpt-4o"]);
  // One chosen day selects exactly its rows.
  await page.getByLabel("From").fill("2026-05-01");
  await page.getByLabel("To (inclusive)").fill("2026-05-01");
  await totals.getByText("1,400").waitFor();
  await until(async () => (await table.locator("tbody tr").count()) === 2, "both models used that day");
  assert.deepEqual(await table.locator("tbody td:nth-child(5)").allTextContents(), ["900", "500"]);
  await page.getByLabel("From").fill("2027-01-01");
  await page.getByText("No model call in this range.").waitFor();
  await page.close();
});

test("a slow answer for an earlier choice never replaces the answer for the current one", async () => {
  manage().usageDelayMs = { day: 700 };
  const page = await browser.context.newPage();
  watchers.push(watchErrors(page));
  const slow = page.waitForResponse((r) => r.url().includes("/api/usage/aggregate?groupBy=day"));
  await page.goto(stack.url + "/usage");
  await page.getByLabel("Group by").selectOption("provider");
  const table = page.getByRole("region", { name: "Table of tokens By provider" }).getByRole("table");
  await until(async () => (await table.locator("tbody th").count()) > 0, "providers shown");
  // The answer for days arrives after the one for providers; the page has read it once the
  // body is in and a round trip to the page has passed.
  await (await slow).finished();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual((await table.locator("tbody th").allTextContents()).sort(), ["anthropic", "openai"]);
  manage().usageDelayMs = null;
  await page.close();
});

test("creative: music and speech need their service; generated audio plays and voices are designed, kept and deleted", async () => {
  const page = await open("/creative", { expected: [/status of 400/] });
  const music = page.getByRole("region", { name: "Music" });
  await music.getByLabel("Describe the music").fill("A calm piano piece");
  await music.getByRole("button", { name: "Generate" }).click();
  await music.getByRole("alert").getByText("Music generation is not configured or enabled").waitFor();
  manage().config.creative.music.enabled = true;
  manage().config.creative.tts.enabled = true;
  manage().config.creative.voice_clone.enabled = true;
  await music.getByLabel("Instrumental").check();
  await music.getByLabel("Versions").selectOption("2");
  await music.getByRole("button", { name: "Generate" }).click();
  await until(async () => (await music.locator("audio").count()) === 2, "two versions");
  assert.deepEqual(manage().musicRequests.at(-1), { prompt: "A calm piano piece", lyrics: null, is_instrumental: true, count: 2 });
  const src = await music.locator("audio").first().getAttribute("src");
  const served = await page.evaluate(async (u) => (await fetch(u)).status, src);
  assert.equal(served, 200);

  const voices = page.getByRole("region", { name: "Voices" });
  await voices.getByText("No voice of your own yet.").waitFor();
  const designer = voices.getByRole("form", { name: "Design voice" });
  await designer.getByLabel("Describe the voice").fill("A deep, slow narrator");
  await designer.getByLabel("Sample sentence").fill("Once upon a time.");
  await designer.getByLabel("Name (optional)").fill("Narrator");
  await designer.getByRole("button", { name: "Design voice" }).click();
  const narrator = voices.getByRole("listitem", { name: "Narrator" });
  await narrator.getByText("A deep, slow narrator").waitFor();
  assert.equal(await narrator.locator("audio").count(), 1);

  const speech = page.getByRole("region", { name: "Speech" });
  const voiceId = [...manage().voices.keys()][0];
  await until(async () => (await speech.getByLabel("Voice").locator(`option[value="${voiceId}"]`).count()) === 1, "new voice offered");
  await speech.getByLabel("Voice").selectOption(voiceId);
  await speech.getByLabel("Text to speak").fill("Hello there.");
  await speech.getByRole("button", { name: "Synthesise" }).click();
  await speech.locator("audio").waitFor();
  assert.deepEqual(manage().ttsRequests.at(-1), { text: "Hello there.", voice_id: voiceId, speed: 1 });

  // A recording becomes a cloned voice, which can be kept alive.
  const clone = voices.getByRole("form", { name: "Clone voice" });
  await clone.getByLabel("Recording of the voice").setInputFiles({ name: "me.mp3", mimeType: "audio/mpeg", buffer: Buffer.from("ID3 sample") });
  await clone.getByLabel("Voice ID (optional)").fill("my_voice");
  await clone.getByRole("button", { name: "Clone voice" }).click();
  const mine = voices.getByRole("listitem", { name: "my_voice" });
  await mine.waitFor();
  assert.deepEqual(manage().cloneSamples, [{ name: "me.mp3", size: 10 }]);
  assert.equal(manage().voices.get("my_voice").source_filename, "me.mp3");
  await mine.getByRole("button", { name: "Keep alive" }).click();
  await voices.getByText("The voice was kept alive.").waitFor();
  assert.notEqual(manage().voices.get("my_voice").last_kept_alive_at, null);
  assert.equal(await narrator.getByRole("button", { name: "Keep alive" }).count(), 0, "a designed voice needs no keeping alive");

  await narrator.getByRole("button", { name: "Delete" }).click();
  await mine.getByRole("button", { name: "Delete" }).click();
  await voices.getByText("No voice of your own yet.").waitFor();
  assert.equal(manage().voices.size, 0);
  await page.close();
});

test("every management page passes the accessibility check in light and dark, at 360 px too", async () => {
  const page = await open("/settings");
  for (const name of ["Settings", "Tasks", "Skills", "Memory", "Storage", "Knowledge", "Assets", "Token usage", "Creative"]) {
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.getByRole("navigation", { name: "Manage" }).getByRole("link", { name }).click();
    await page.getByRole("heading", { level: 1, name }).waitFor();
    await page.waitForLoadState("networkidle");
    await checkLayout(page, name);
  }
  await page.close();
});

test("the pages speak Chinese to a Chinese browser", async () => {
  const page = await browser.context.newPage();
  watchers.push(watchErrors(page));
  await page.addInitScript(() => {
    Object.defineProperty(navigator, "languages", { get: () => ["zh-CN", "en"] });
  });
  await page.goto(stack.url + "/settings");
  await page.getByRole("heading", { level: 1, name: "设置" }).waitFor();
  await page.getByRole("tab", { name: "渠道" }).click();
  await page.getByRole("region", { name: "聊天渠道" }).locator("summary", { hasText: "钉钉" }).waitFor();
  await page.getByRole("navigation", { name: "管理" }).getByRole("link", { name: "任务中心" }).click();
  await page.getByRole("button", { name: "创建任务" }).waitFor();
  assert.equal(await page.title(), "任务中心 · Corvane");
  await page.close();
});

test("no console errors on any page", () => {
  assert.deepEqual(
    watchers.flatMap((w) => w.errors),
    [],
  );
});
