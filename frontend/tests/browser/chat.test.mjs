// The chat page in a real Chromium against a server speaking the REST API and the chat socket.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { launchBrowser, startStack, watchErrors, until, REPO } from "./harness.mjs";

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
  "base64",
);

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

async function openChat(path = "/") {
  const page = await browser.context.newPage();
  const watch = watchErrors(page);
  watchers.push(watch);
  await page.goto(stack.url + path);
  await page.waitForSelector(".conn.open");
  const session = new URL(page.url()).searchParams.get("s");
  return { page, watch, session };
}

async function send(page, text) {
  const box = page.getByRole("textbox");
  await box.fill(text);
  await box.press("Enter");
}

const log = (page) => page.getByRole("log");
const lastAnswer = (page) => page.locator("article.assistant").last();

test("a message streams an answer with tool steps, Markdown and highlighted code", async () => {
  const { page, session } = await openChat();
  // Record how the answer grows, to see it arrive in pieces rather than at once.
  await page.evaluate(() => {
    window.__lengths = [];
    new MutationObserver(() => {
      const a = document.querySelector("article.assistant .md");
      if (a) window.__lengths.push(a.textContent.length);
    }).observe(document.querySelector('[role="log"]'), { subtree: true, childList: true, characterData: true });
  });
  // Pieces far apart in time: the page draws at most once a frame, so pieces a few
  // milliseconds apart can land in one drawing on a loaded machine.
  stack.server.setChunkDelay(50);
  try {
    await send(page, "What is the weather?");
    await assert.doesNotReject(log(page).getByText("web_search finished in 0.4 s").waitFor());
    await lastAnswer(page).getByText("Done.").waitFor();
  } finally {
    stack.server.setChunkDelay(5);
  }
  const answer = lastAnswer(page);
  assert.equal(await answer.locator("h2").textContent(), "Steps");
  assert.equal(await answer.locator("ol > li").count(), 2);
  // The highlighter is loaded on demand and marks the Python keyword.
  await answer.locator("pre code .hljs-keyword").first().waitFor();
  assert.equal(await answer.locator("pre code .hljs-keyword").first().textContent(), "def");
  const lengths = await page.evaluate(() => [...new Set(window.__lengths)]);
  assert.ok(lengths.length >= 3, `answer arrived in ${lengths.length} renders: ${lengths}`);
  // The user's message is shown once, and the sidebar gets the generated title live.
  assert.equal(await page.locator("article.user").count(), 1);
  await page.locator(".sessions .session.active").getByText("What is the weather?").waitFor();
  // The server got exactly the frame the page sent.
  const sent = stack.server.log.filter((e) => e.key === session && e.frame.type === "message");
  assert.deepEqual(sent.map((e) => e.frame), [{ type: "message", content: "What is the weather?", attachments: [] }]);
  await page.close();
});

// How long the main thread is blocked while it streams is a figure of `make bench`
// (frontend/bench/budgets.mjs); here the long answer must arrive whole.
test("a long streamed answer renders completely", async () => {
  const { page } = await openChat();
  await send(page, "a long answer please");
  await lastAnswer(page).getByText("End of the long answer.").waitFor();
  assert.equal(await lastAnswer(page).locator("h3").count(), 60);
  await page.close();
});

for (const { name, message, button, result, step } of [
  { name: "approving", message: "please run the shell cleanup", button: "Approve", result: "build/cache is gone.", step: "exec finished" },
  { name: "refusing", message: "please run the shell cleanup", button: "Refuse", result: "The command was not run.", step: "exec failed" },
  { name: "no answer in time", message: "run the quick shell", button: null, result: "The command was not run.", step: "exec failed" },
]) {
  test(`a shell command waits for the user: ${name}`, async () => {
    const { page, session } = await openChat();
    await send(page, message);
    const card = page.getByRole("group", { name: "Run this shell command?" });
    await card.waitFor();
    assert.equal(await card.locator(".command").textContent(), "rm -rf build/cache");
    assert.equal(await card.locator(".risk").textContent(), "Deletes files recursively");
    assert.match(await card.textContent(), /\/home\/user\/project/);
    if (button) {
      await card.getByRole("button", { name: button }).click();
    } else {
      await card.getByText("Expired without an answer").waitFor();
    }
    await lastAnswer(page).getByText(result).waitFor();
    await log(page).getByText(step).waitFor();
    // The buttons are gone once answered, and the decision went to the server once.
    assert.equal(await card.getByRole("button").count(), 0);
    const answers = stack.server.log.filter((e) => e.key === session && e.frame.type === "tool_approval");
    assert.deepEqual(
      answers.map((e) => e.frame),
      button ? [{ type: "tool_approval", approval_id: `${session}:call_1`, approved: button === "Approve" }] : [],
    );
    await page.close();
  });
}

test("images attached by button, drop and paste are uploaded, previewed and shown", async () => {
  const { page } = await openChat();
  await page.locator('[data-testid="file-input"]').setInputFiles({ name: "dot.png", mimeType: "image/png", buffer: PNG });
  const chips = page.locator(".pending .chip");
  await chips.first().waitFor();
  assert.equal(await chips.first().locator("img").count(), 1, "image chip has a preview");

  // Drag and drop, then paste, each add a file.
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["notes"], "notes.txt", { type: "text/plain" }));
    const main = document.querySelector("main");
    main.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
    main.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await chips.nth(1).waitFor();
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["a,b"], "table.csv", { type: "text/csv" }));
    document.querySelector("textarea").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await chips.nth(2).waitFor();
  assert.deepEqual(await chips.locator(".chip-name").allTextContents(), ["dot.png", "notes.txt", "table.csv"]);
  // Removing one leaves it out of the message.
  await page.getByRole("button", { name: "Remove table.csv" }).click();
  assert.equal(await chips.count(), 2);

  await send(page, "");
  await page.getByRole("textbox").press("Enter");
  await lastAnswer(page).getByText("I can see the image dot.png.").waitFor();
  const img = page.locator("article.user figure img");
  await until(() => img.evaluate((el) => el.complete && el.naturalWidth === 2), "uploaded image loads");
  assert.match(await img.getAttribute("src"), /^\/api\/chat\/attachments\/att_[0-9a-f]{16}\?disposition=inline$/);
  // The other file is a download link.
  const link = page.locator("article.user a.file");
  assert.equal(await link.getAttribute("download"), "notes.txt");
  const res = await page.request.get(stack.url + (await link.getAttribute("href")));
  assert.equal(await res.text(), "notes");

  // After a reload the stored conversation shows the same image.
  await page.reload();
  await page.waitForSelector("article.user figure img");
  await until(() => page.locator("article.user figure img").evaluate((el) => el.naturalWidth === 2), "image after reload");
  await page.close();
});

test("a session is renamed and deleted from the sidebar", async () => {
  const { page, session } = await openChat();
  await send(page, "Hello there");
  await lastAnswer(page).getByText("Done.").waitFor();
  const row = page.locator(".sessions .session.active");
  await row.getByText("Hello there").waitFor();
  await row.getByRole("button", { name: /^Rename/ }).click();
  const input = page.getByRole("textbox", { name: "New title" });
  await input.fill("Travel plans");
  await input.press("Enter");
  await page.locator(".sessions .session.active").getByText("Travel plans").waitFor();
  const listed = async () => (await (await fetch(stack.url + "/api/sessions")).json()).sessions;
  assert.equal((await listed()).find((s) => s.session_id === session)?.title, "Travel plans");
  // The title survives a reload.
  await page.reload();
  await page.locator(".chat-title").getByText("Travel plans").waitFor();

  page.once("dialog", (d) => {
    assert.match(d.message(), /Travel plans/);
    void d.accept();
  });
  await page.locator(".sessions .session.active").getByRole("button", { name: /^Delete/ }).click();
  await until(async () => (await page.locator(".sessions").getByText("Travel plans").count()) === 0, "row removed");
  assert.equal((await listed()).some((s) => s.session_id === session), false);
  // A fresh chat is open instead.
  assert.notEqual(new URL(page.url()).searchParams.get("s"), session);
  await page.close();
});

test("a project is created, gets a chat of its own and is deleted with it", async () => {
  const { page } = await openChat();
  await page.getByRole("button", { name: "+ New project" }).click();
  const name = page.getByRole("textbox", { name: "Project name" });
  await name.fill("Garden");
  await name.press("Enter");
  await page.getByRole("button", { name: "▾ Garden" }).waitFor();
  await page.getByRole("button", { name: "New chat in Garden" }).click();
  await until(() => page.locator(".projects .session.active").count().then((n) => n === 1), "project chat is open");
  const session = new URL(page.url()).searchParams.get("s");
  await send(page, "Roses in spring?");
  await lastAnswer(page).getByText("Done.").waitFor();
  await page.locator(".projects .session.active").getByText("Roses in spring?").waitFor();
  // It belongs to the project, not to the list of loose chats.
  const projects = (await (await fetch(stack.url + "/api/projects")).json()).items;
  const garden = projects.find((p) => p.name === "Garden");
  const detail = await (await fetch(`${stack.url}/api/projects/${garden.id}`)).json();
  assert.deepEqual(detail.sessions.map((s) => s.session_id), [session]);
  assert.equal(await page.locator(".session-nav > .sessions").getByText("Roses in spring?").count(), 0);

  page.once("dialog", (d) => void d.accept());
  await page.getByRole("button", { name: "Delete project: Garden" }).click();
  await until(async () => (await page.getByRole("button", { name: "▾ Garden" }).count()) === 0, "project removed");
  assert.notEqual(new URL(page.url()).searchParams.get("s"), session, "its open chat was closed");
  await page.close();
});

test("a dropped socket reconnects and the answer finished meanwhile still arrives", async () => {
  const { page, watch, session } = await openChat();
  await send(page, "hold this for a while");
  await log(page).getByText("Reading the files").waitFor();
  watch.allowNetworkErrors(true);
  stack.relay.cut();
  await page.locator(".conn.reconnecting").waitFor();
  // The turn ends while the page has no socket: its frames are lost on the server side.
  await until(() => !stack.server.connected(session), "server saw the socket go");
  stack.server.release();
  await until(() => !stack.server.running(session), "turn finished");
  stack.relay.restore();
  await page.locator(".conn.open").waitFor({ timeout: 15000 });
  watch.allowNetworkErrors(false);
  await lastAnswer(page).getByText("Held answer: the long job finished.").waitFor();
  assert.equal(await page.locator("article.user").count(), 1);
  assert.equal(await page.locator(".working").count(), 0, "turn no longer shown as running");

  // A frame sent while the socket is down goes out after reconnecting.
  stack.relay.cut();
  watch.allowNetworkErrors(true);
  await page.locator(".conn.reconnecting").waitFor();
  await send(page, "sent while offline");
  stack.relay.restore();
  await lastAnswer(page).getByText("Here is the answer to: sent while offline").waitFor({ timeout: 15000 });
  watch.allowNetworkErrors(false);
  await page.close();
});

test("a message sent before the stored history arrives is kept", async () => {
  stack.server.setHistoryDelay(1500);
  try {
    const page = await browser.context.newPage();
    watchers.push(watchErrors(page));
    const historyDone = page.waitForResponse((r) => r.url().includes("/api/chat/history/"));
    await page.goto(stack.url + "/");
    await page.waitForSelector(".conn.open");
    await send(page, "early bird");
    await historyDone;
    await lastAnswer(page).getByText("Done.").waitFor();
    assert.deepEqual(await page.locator("article.user .bubble").allTextContents(), ["early bird"]);
    await page.close();
  } finally {
    stack.server.setHistoryDelay(0);
  }
});

test("guidance goes to the running turn and Esc stops it", async () => {
  const { page, session } = await openChat();
  await send(page, "hold on to this");
  await log(page).getByText("Reading the files").waitFor();
  const box = page.getByRole("textbox");
  assert.match(await box.getAttribute("placeholder"), /Guide the running answer/);
  await send(page, "focus on the summary");
  await page.locator("article.guidance").getByText("focus on the summary").waitFor();
  await box.press("Escape");
  await lastAnswer(page).getByText("Stopped 1 task(s).").waitFor();
  await until(async () => (await page.locator(".working").count()) === 0, "running state cleared");
  const frames = stack.server.log.filter((e) => e.key === session).map((e) => e.frame.type);
  assert.deepEqual(frames, ["message", "guidance", "stop"]);
  await page.close();
});

test("hostile HTML in an answer never reaches the page", async () => {
  const { page } = await openChat();
  await send(page, "xss please");
  await lastAnswer(page).getByText("done.").waitFor();
  const answer = lastAnswer(page);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await answer.locator("script").count(), 0);
  assert.equal(await answer.locator("[onerror], [onclick]").count(), 0);
  const hrefs = await answer.locator("a").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
  assert.ok(hrefs.every((h) => !h || !/^javascript:/i.test(h)), `hrefs: ${hrefs}`);
  await page.close();
});

test("citations are listed under the answer", async () => {
  const { page } = await openChat();
  await send(page, "cite the warranty");
  await lastAnswer(page).getByText("The warranty lasts two years.").waitFor();
  const sources = lastAnswer(page).locator(".sources li");
  assert.equal(await sources.count(), 1);
  assert.match(await sources.textContent(), /Manuals \/ warranty\.pdf.*All devices carry a two-year warranty\./);
  await page.close();
});

test("a conversation of 1,000 messages opens with its latest page and loads earlier ones on demand", async () => {
  stack.server.seed("web:0000000000aa", 1000);
  const { page } = await openChat("/?s=web:0000000000aa");
  await lastAnswer(page).getByText("Answer 999").waitFor();
  const rendered = await page.locator("article.msg").count();
  assert.ok(rendered <= 100, `rendered ${rendered} of 1000 messages`);
  await page.getByRole("button", { name: "Show earlier messages" }).click();
  await until(async () => (await page.locator("article.msg").count()) > rendered, "earlier messages shown");
  await page.close();
});

// The time to interactive is a figure of `make bench` (frontend/bench/budgets.mjs); the size of
// the first load does not depend on the machine, so it is checked here.
test("first load stays within the size budget and leaves the highlighter out", async () => {
  const page = await browser.context.newPage();
  watchers.push(watchErrors(page));
  await page.goto(stack.url + "/");
  await page.waitForSelector(".conn.open");
  const figures = await page.evaluate(() => {
    const res = performance.getEntriesByType("resource").filter((r) => /\.(js|css)$/.test(new URL(r.name).pathname));
    return {
      bytes: res.reduce((n, r) => n + r.encodedBodySize, 0),
      names: res.map((r) => new URL(r.name).pathname),
      ready: performance.getEntriesByName("corvane-ready")[0]?.startTime ?? Infinity,
    };
  });
  console.log(`first load: ${figures.bytes} bytes compressed JS+CSS (${figures.names.join(", ")}), ready at ${Math.round(figures.ready)} ms`);
  assert.ok(figures.bytes > 0 && figures.bytes <= 150 * 1024, `first load ${figures.bytes} bytes`);
  assert.ok(!figures.names.some((n) => /highlight/.test(n)), "highlighter is not part of the first load");
  assert.ok(Number.isFinite(figures.ready), "the page marked itself ready");
  await page.close();
});

test("the page works at 360 px and passes the accessibility check in light and dark", async () => {
  const { page } = await openChat();
  await send(page, "please run the shell cleanup");
  await page.getByRole("group", { name: "Run this shell command?" }).waitFor();
  await page.addScriptTag({ content: AXE });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const width of [1200, 360]) {
      await page.setViewportSize({ width, height: 760 });
      const violations = await page.evaluate(async () => {
        const r = await window.axe.run(document, { resultTypes: ["violations"] });
        return r.violations
          .filter((v) => v.impact === "serious" || v.impact === "critical")
          .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
      });
      assert.deepEqual(violations, [], `${scheme} at ${width}px`);
    }
  }
  // At 360 px nothing scrolls sideways and the session list opens from the menu button.
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 360, height: 760 });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360));
  assert.equal(await page.getByRole("complementary").isVisible(), false);
  await page.getByRole("button", { name: "Open the session list" }).click();
  await page.getByRole("button", { name: "+ New chat" }).waitFor({ state: "visible" });
  await page.close();
});

test("screenshots of the chat page in light and dark", async () => {
  const { page } = await openChat();
  await send(page, "What is the weather?");
  await lastAnswer(page).locator("pre code .hljs-keyword").first().waitFor();
  await send(page, "please run the shell cleanup");
  await page.getByRole("group", { name: "Run this shell command?" }).waitFor();
  const dir = join(REPO, "docs", "screenshots");
  mkdirSync(dir, { recursive: true });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    const file = join(dir, `chat-${scheme}.png`);
    await page.screenshot({ path: file });
    assert.ok(readFileSync(file).length > 10000, `${file} has content`);
  }
  await page.close();
});

test("a Chinese browser gets the Chinese page; Shift+Enter adds a line and Enter sends", async () => {
  const page = await browser.context.newPage();
  watchers.push(watchErrors(page));
  await page.addInitScript(() => {
    Object.defineProperty(navigator, "languages", { get: () => ["zh-CN", "en"] });
  });
  await page.goto(stack.url + "/");
  await page.waitForSelector(".conn.open");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
  await page.getByRole("button", { name: "发送" }).waitFor();
  const box = page.getByRole("textbox");
  await box.click();
  await page.keyboard.type("第一行");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("second line");
  assert.equal(await page.locator("article.user").count(), 0, "Shift+Enter does not send");
  await page.keyboard.press("Enter");
  await lastAnswer(page).getByText("Done.").waitFor();
  assert.equal(await page.locator("article.user .bubble").textContent(), "第一行\nsecond line");
  await log(page).getByText("web_search 已完成，用时 0.4 秒", { exact: false }).waitFor();
  await page.close();
});

test("no console errors on any page", () => {
  assert.deepEqual(watchers.flatMap((w) => w.errors), []);
});
