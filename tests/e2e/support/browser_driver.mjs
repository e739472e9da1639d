// Drives Debian's headless Chromium through playwright-core for the Python
// tests: one JSON command per line on stdin, one JSON answer per line on
// stdout. Pages are named by the test; every wait is bounded.
import { createRequire } from "node:module";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const [webDir, executable] = process.argv.slice(2);
const { chromium } = createRequire(join(webDir, "package.json"))("playwright-core");

const profile = mkdtempSync(join(tmpdir(), "zarbo-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: executable,
  headless: true,
  args: [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
  ],
  viewport: { width: 420, height: 760 },
  timeout: 30_000,
});
const pages = new Map();
const logs = new Map();
const sessions = new Map();

function page(name) {
  const p = pages.get(name);
  if (!p) throw new Error(`no page named ${name}`);
  return p;
}

const commands = {
  // `answer`: what the page's prompt dialogs are answered with.
  async open({ name, url, width, height, answer }) {
    await pages.get(name)?.close(); // a name stands for one page at a time
    sessions.delete(name);
    const p = await context.newPage();
    if (width && height) await p.setViewportSize({ width, height });
    const log = [];
    p.on("console", (m) => log.push(`${m.type()}: ${m.text()}`));
    p.on("pageerror", (e) => log.push(`pageerror: ${e.message}`));
    if (answer !== undefined && answer !== null) p.on("dialog", (d) => d.accept(answer));
    pages.set(name, p);
    logs.set(name, log);
    await p.goto(url, { waitUntil: "load", timeout: 15_000 });
    return {};
  },
  async url({ name }) { return { url: page(name).url() }; },
  async log({ name }) { return { log: logs.get(name) ?? [] }; },
  async text({ name, selector }) {
    return { text: await page(name).locator(selector).first().textContent({ timeout: 20_000 }) };
  },
  async attr({ name, selector, attribute }) {
    return { value: await page(name).locator(selector).first().getAttribute(attribute, { timeout: 20_000 }) };
  },
  // Waits until the element's text (or attribute) matches the pattern.
  async waitFor({ name, selector, pattern, attribute, ms }) {
    const re = new RegExp(pattern);
    const fn = attribute
      ? ([s, a, src]) => new RegExp(src).test(document.querySelector(s)?.getAttribute(a) ?? "")
      : ([s, , src]) => new RegExp(src).test(document.querySelector(s)?.textContent ?? "");
    await page(name).waitForFunction(fn, [selector, attribute, re.source], { timeout: ms ?? 15_000, polling: 100 });
    return commands.attrOrText({ name, selector, attribute });
  },
  async attrOrText({ name, selector, attribute }) {
    const loc = page(name).locator(selector).first();
    return { value: attribute ? await loc.getAttribute(attribute) : await loc.textContent() };
  },
  async click({ name, selector }) {
    await page(name).locator(selector).first().click({ timeout: 20_000 });
    return {};
  },
  async fill({ name, selector, value }) {
    await page(name).locator(selector).first().fill(String(value), { timeout: 20_000 });
    return {};
  },
  async select({ name, selector, value, label }) {
    await page(name).locator(selector).first().selectOption(label ? { label } : value, { timeout: 20_000 });
    return {};
  },
  async evaluate({ name, expression }) {
    return { value: await page(name).evaluate(expression) };
  },
  async screenshot({ name, path }) {
    await page(name).screenshot({ path, timeout: 15_000 });
    return {};
  },
  // The page's DevTools performance metrics (cumulative since the first
  // call for that page).
  async metrics({ name }) {
    let cdp = sessions.get(name);
    if (!cdp) {
      cdp = await context.newCDPSession(page(name));
      await cdp.send("Performance.enable", { timeDomain: "timeTicks" });
      sessions.set(name, cdp);
    }
    const { metrics } = await cdp.send("Performance.getMetrics");
    return { metrics: Object.fromEntries(metrics.map((m) => [m.name, m.value])) };
  },
  async close({ name }) {
    await page(name).close();
    pages.delete(name);
    return {};
  },
};

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const cmd = JSON.parse(line);
  let answer;
  try {
    answer = { ok: true, ...(await commands[cmd.op](cmd)) };
  } catch (e) {
    answer = { ok: false, error: String(e?.message ?? e) };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
}
await context.close();
rmSync(profile, { recursive: true, force: true });
