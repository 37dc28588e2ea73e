// The chat page's timing figures in a real Chromium against the scripted test server, printed for
// `make bench`: when the page becomes interactive on first load, the compressed JS+CSS it loads,
// and the longest main-thread task while a long answer streams. Each scenario runs RUNS times;
// the figures are the median and the worst run. Budgets: interactive ≤ 300 ms, first load
// ≤ 150 KB, no task over 50 ms while streaming.
import { launchBrowser, startStack } from "../tests/browser/harness.mjs";

const RUNS = Number(process.env.UI_BENCH_RUNS || 7);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const worst = (v) => Math.max(...v);

const stack = await startStack();
const browser = await launchBrowser();
try {
  const ready = [];
  const bytes = [];
  const longest = [];
  for (let i = 0; i < RUNS; i++) {
    const page = await browser.context.newPage();
    await page.goto(stack.url + "/");
    await page.waitForSelector(".conn.open");
    const first = await page.evaluate(() => {
      const res = performance.getEntriesByType("resource").filter((r) => /\.(js|css)$/.test(new URL(r.name).pathname));
      return {
        bytes: res.reduce((n, r) => n + r.encodedBodySize, 0),
        ready: performance.getEntriesByName("corvane-ready")[0]?.startTime ?? Infinity,
      };
    });
    ready.push(first.ready);
    bytes.push(first.bytes);

    await page.evaluate(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) window.__longTasks.push(e.duration);
      }).observe({ type: "longtask" });
    });
    const box = page.getByRole("textbox");
    await box.fill("a long answer please");
    await box.press("Enter");
    await page.locator("article.assistant").last().getByText("End of the long answer.").waitFor();
    const tasks = await page.evaluate(() => window.__longTasks);
    longest.push(tasks.length ? Math.max(...tasks) : 0);
    await page.close();
  }
  const row = (name, values, unit, budget) =>
    console.log(`${name.padEnd(40)} median ${median(values).toFixed(1)} ${unit}, worst ${worst(values).toFixed(1)} ${unit} (budget ${budget} ${unit})`);
  row("interactive after first load", ready, "ms", 300);
  row("first load, compressed JS+CSS", bytes.map((b) => b / 1024), "KB", 150);
  row("longest task while streaming (0: none)", longest, "ms", 50);
} finally {
  await browser.close();
  await stack.close();
}
