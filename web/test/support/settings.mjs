// The settings page's tests, in two files so that the page tests' runner can run them side by side:
// the page opened with the stand-in program and its helpers.
import assert from 'node:assert/strict';
import { openPage, snapshot, stepUntil } from './pages.mjs';

export const VIEW = { width: 660, height: 620 };

/** The settings page over the idle fixture with overrides; `replies` script the program's answers. */
export async function openSettings(env, overrides = {}, options = {}) {
  const t = await openPage(env, 'settings', { snapshot: await snapshot('pages-idle', overrides), viewport: VIEW, ...options });
  const p = t.page;
  t.tabs = () => p.locator('nav .tab').allTextContents();
  t.current = () => p.evaluate(() => document.querySelector('nav .tab[aria-current="page"]')?.textContent ?? null);
  t.title = () => p.evaluate(() => document.querySelector('main h1')?.textContent ?? null);
  t.bodyText = () => p.locator('main').innerText();
  t.open = async (label) => {
    await p.locator('nav .tab', { hasText: label }).click();
    await p.clock.runFor(20);
  };
  t.alerts = () => p.locator('[role="alert"] .callout-text').allInnerTexts();
  /** The alerts once they read `expected` (answers arrive on the page's own time), or the last read. */
  t.alertsBecome = (expected) =>
    stepUntil(t, t.alerts, (a) => JSON.stringify(a) === JSON.stringify(expected), `the alerts ${JSON.stringify(expected)}`).catch(() => t.alerts());
  t.button = (name) => p.getByRole('button', { name, exact: true });
  t.click = async (name) => {
    await t.button(name).click();
    await p.clock.runFor(20);
  };
  t.sent = async (command) => (await t.calls()).filter((c) => c.command === command).map((c) => c.args);
  t.patches = async () => (await t.sent('settings_update')).map((a) => a.patch);
  return t;
}

/** Closes the page once it has reported no problem. */
export async function done(t) {
  assert.deepEqual(t.problems.filter((p) => !p.includes('favicon') && !p.includes('404')), []);
  await t.close();
}

export const dictation = (d) => ({ dictation: d });
export const settingsView = (v) => ({ settings: v });
