// One browser per test file; each test gets a fresh page over the built pages
// with the stand-in program and Playwright's fake clock.
import { chromium } from 'playwright-core';
import { mkdir, readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { startServer } from './server.mjs';

const fixtures = fileURLToPath(new URL('../../../tests/fixtures/snapshots/', import.meta.url));
export const artifacts = fileURLToPath(new URL('../../test-artifacts/', import.meta.url));
const standin = await readFile(fileURLToPath(new URL('./standin.js', import.meta.url)), 'utf8');

/** The Snapshot of a fixture file, with overrides merged in. */
export async function snapshot(name, overrides = {}) {
  const base = JSON.parse(await readFile(`${fixtures}${name}.json`, 'utf8'));
  return merge(base, overrides);
}

export function merge(a, b) {
  if (b === null || typeof b !== 'object' || Array.isArray(b) || a === null || typeof a !== 'object' || Array.isArray(a)) return b;
  const out = { ...a };
  for (const k of Object.keys(b)) out[k] = merge(a[k], b[k]);
  return out;
}

export async function startBrowser() {
  const server = await startServer();
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  });
  await mkdir(artifacts, { recursive: true });
  return {
    server,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

export const T0 = 1765880000000;

/**
 * Opens one page with the stand-in program.
 * options: snapshot (or null), replies {command: {ok} | {error} | {hold: true}}, time (epoch ms),
 * viewport {width, height}, storage {key: value}, reducedMotion, query (added to the address).
 */
export async function openPage(env, page, options = {}) {
  const context = await env.browser.newContext({
    viewport: options.viewport ?? { width: 320, height: 640 },
    reducedMotion: options.reducedMotion ?? 'no-preference',
  });
  const p = await context.newPage();
  const problems = [];
  p.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  p.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  p.on('request', (r) => {
    if (!r.url().startsWith(env.server.origin)) problems.push(`outside request: ${r.url()}`);
  });
  // Time flows while the page loads, then stands still at the case's time;
  // tests move it on with runFor.
  const time = options.time ?? T0;
  await p.clock.install({ time: time - 30_000 });
  const config = { snapshot: options.snapshot ?? null, replies: options.replies ?? {}, version: options.version };
  await p.addInitScript(`(${standin})(${JSON.stringify(config)});`);
  if (options.storage) {
    await p.addInitScript((s) => {
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, options.storage);
  }
  await p.goto(`${env.server.origin}/${page}.html${options.query ?? ''}`);
  await p.waitForFunction(() => document.readyState === 'complete');
  await p.clock.pauseAt(time);
  await p.clock.runFor(50);
  return {
    page: p,
    problems,
    context,
    /** Delivers one program event to the page. */
    // Effects run after paint, which needs the page's (fake) clock to move.
    emit: async (name, payload) => {
      await p.evaluate(([n, v]) => window.__tolvaEvent(n, JSON.stringify(v)), [name, payload]);
      await p.clock.runFor(20);
    },
    /** Commands the page invoked so far (get_snapshot left out unless asked). */
    calls: async (all = false) =>
      (await p.evaluate(() => window.__standin.calls)).filter((c) => all || c.command !== 'get_snapshot'),
    commandNames: async () =>
      (await p.evaluate(() => window.__standin.calls)).map((c) => c.command).filter((c) => c !== 'get_snapshot'),
    clearCalls: () => p.evaluate(() => (window.__standin.calls.length = 0)),
    shell: () => p.evaluate(() => window.__standin.shell),
    setState: async (s) => {
      await p.evaluate((v) => window.__tolvaEvent('tolva://state', JSON.stringify(v)), s);
      await p.clock.runFor(20);
    },
    close: () => context.close(),
  };
}

/**
 * Waits until the page's transitions and finite animations have run out. They run on the real
 * clock, which a busy machine can leave behind any fixed wait, so the limit is generous.
 */
export async function settled(t) {
  const moving = () =>
    t.page.evaluate(() =>
      document.getAnimations().some((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity),
    );
  const deadline = Date.now() + 15_000;
  while (await moving()) {
    if (Date.now() > deadline) throw new Error('the page was still moving after 15 s');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/**
 * Steps the page's fake clock until `read()` gives a value that `holds`, and returns it. Work that
 * runs on the real clock (resize observers) may come after any fixed step on a busy machine, so
 * the limit is generous and in real time.
 */
export async function stepUntil(t, read, holds, what) {
  const deadline = Date.now() + 15_000;
  for (;;) {
    const value = await read();
    if (holds(value)) return value;
    if (Date.now() > deadline) throw new Error(`${what} did not happen within 15 s`);
    await t.page.clock.runFor(50);
  }
}
