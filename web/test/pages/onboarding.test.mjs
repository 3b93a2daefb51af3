// The onboarding page in Chromium over the built files, with the stand-in program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { artifacts, merge, openPage, snapshot, startBrowser, T0 } from '../support/pages.mjs';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const VIEW = { width: 460, height: 760 };
const ROWS = {
  base: [
    { id: 'microphone', required: true },
    { id: 'accessibility', required: true },
  ],
  account: [
    { id: 'microphone', required: true },
    { id: 'accessibility', required: true },
    { id: 'account', required: true },
  ],
  screen: [
    { id: 'microphone', required: true },
    { id: 'accessibility', required: true },
    { id: 'screen', required: true },
  ],
};
// A Linux user: the right Alt key, no Fn-key preference.
const LINUX_KEY = { dictation: { label: 'Right Alt', fnKeyAction: 'nothing' } };

async function onboarding(overrides = {}, options = {}) {
  const s = await snapshot('onboarding', merge(LINUX_KEY, overrides));
  const t = await openPage(env, 'onboarding', { snapshot: s, time: T0, viewport: VIEW, ...options });
  t.steps = () =>
    t.page.$$eval('.ob-step', (els) =>
      els.map((e) => ({
        id: e.dataset.step,
        active: e.classList.contains('active'),
        done: e.classList.contains('done'),
        title: e.querySelector('.ob-title').textContent,
        line: e.querySelector('.ob-line')?.textContent ?? null,
        right: e.querySelector('.ob-right').textContent,
        primary: !!e.querySelector('.ob-action.primary'),
        disabled: !!e.querySelector('.ob-action:disabled'),
        hint: e.querySelector('.ob-hint')?.textContent ?? null,
      })),
    );
  t.step = async (id) => (await t.steps()).find((s) => s.id === id);
  t.finish = () =>
    t.page.$eval('.ob-finish', (b) => ({ text: b.textContent, disabled: b.disabled, dot: !!b.querySelector('.ob-dot') }));
  t.legal = () => t.page.$eval('.ob-footer', (f) => f.querySelector('.ob-legal')?.textContent ?? null);
  t.click = async (locator) => {
    await t.clearCalls();
    await t.page.locator(locator).first().click();
    // A relaunch goes out two display frames after the click.
    await t.page.clock.runFor(100);
    return t.calls();
  };
  return t;
}

async function done(t) {
  assert.deepEqual(t.problems.filter((p) => !p.includes('favicon') && !p.includes('404')), []);
  await t.close();
}

describe('steps and the finish button', () => {
  const cases = [
    {
      name: 'microphone granted, accessibility missing, nobody signed in',
      overrides: { micPermission: 'granted', onboarding: { rows: ROWS.account } },
      steps: [
        ['microphone', false, true, 'Allowed', false],
        ['accessibility', true, false, 'Allow', true],
        ['account', false, false, 'Sign in', false],
      ],
      finish: { text: 'Allow typing through the X server to continue', disabled: true, dot: false },
      legal: 'By continuing you agree to the Terms and Privacy Policy.',
    },
    {
      name: 'accounts off: the account step counts as done',
      overrides: { micPermission: 'granted', accountsEnabled: false, dictation: { accessibility: true }, onboarding: { rows: ROWS.account } },
      steps: [
        ['microphone', false, true, 'Allowed', false],
        ['accessibility', false, true, 'Allowed', false],
        ['account', false, true, 'Signed in', false],
      ],
      finish: { text: ' Done', disabled: false, dot: true },
      legal: 'By continuing you agree to the Terms and Privacy Policy.',
    },
    {
      name: 'fresh install: the microphone step is active',
      overrides: { onboarding: { rows: ROWS.account } },
      steps: [
        ['microphone', true, false, 'Allow', true],
        ['accessibility', false, false, 'Allow', false],
        ['account', false, false, 'Sign in', false],
      ],
      finish: { text: 'Allow microphone to continue', disabled: true, dot: false },
      legal: 'By continuing you agree to the Terms and Privacy Policy.',
    },
    {
      name: 'signed in: only the screen is left',
      overrides: {
        micPermission: 'granted',
        account: { email: 'ada@example.com', name: null },
        dictation: { accessibility: true },
        onboarding: { rows: [...ROWS.account, { id: 'screen', required: true }] },
      },
      steps: [
        ['microphone', false, true, 'Allowed', false],
        ['accessibility', false, true, 'Allowed', false],
        ['account', false, true, 'Signed in', false],
        ['screen', true, false, 'Allow', true],
      ],
      finish: { text: 'Allow screen capture on the X server to continue', disabled: true, dot: false },
      legal: null,
    },
    {
      name: 'an optional row that is not done is active but does not block',
      overrides: {
        micPermission: 'granted',
        dictation: { accessibility: true },
        onboarding: { rows: [...ROWS.base, { id: 'account', required: false }] },
      },
      steps: [
        ['microphone', false, true, 'Allowed', false],
        ['accessibility', false, true, 'Allowed', false],
        ['account', true, false, 'Sign in', false],
      ],
      finish: { text: ' Done', disabled: false, dot: true },
      legal: 'By continuing you agree to the Terms and Privacy Policy.',
    },
    {
      name: 'an unknown required row blocks with the general text',
      overrides: { micPermission: 'granted', dictation: { accessibility: true }, onboarding: { rows: [...ROWS.base, { id: 'camera', required: true }] } },
      steps: [
        ['microphone', false, true, 'Allowed', false],
        ['accessibility', false, true, 'Allowed', false],
      ],
      finish: { text: 'Finish the steps above', disabled: true, dot: false },
      legal: null,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const t = await onboarding(c.overrides);
      const steps = (await t.steps()).map((s) => [s.id, s.active, s.done, s.right, s.primary]);
      assert.deepEqual(steps, c.steps);
      assert.deepEqual(await t.finish(), c.finish);
      assert.equal(await t.legal(), c.legal);
      await done(t);
    });
  }
});

test('titles, lines and the account step while signing in', async () => {
  const t = await onboarding({ signingIn: true, onboarding: { rows: [...ROWS.account, { id: 'screen', required: true }] } });
  const steps = await t.steps();
  assert.deepEqual(
    steps.map((s) => [s.title, s.line]),
    [
      ['Microphone', null],
      ['Typing (X server)', 'So Tolva hears Right Alt and types what you dictate.'],
      ['Get your account', null],
      ['Screen capture (X server)', null],
    ],
  );
  assert.equal(steps[2].right, 'Waiting…');
  assert.equal(steps[2].disabled, true);
  await done(t);
});

test('a denied microphone offers the settings, never as the primary button', async () => {
  const t = await onboarding({ micPermission: 'denied', onboarding: { rows: ROWS.base } });
  const mic = await t.step('microphone');
  assert.equal(mic.active, true);
  assert.equal(mic.right, 'Open Settings');
  assert.equal(mic.primary, false);
  assert.equal(mic.hint, 'Turn on Tolva under Microphone.');
  assert.deepEqual(await t.click('[data-step=microphone] .ob-action'), [{ command: 'request_mic', args: {} }]);
  await done(t);
});

test('without a sound server the microphone step says why, and Allow asks again', async () => {
  const t = await onboarding({ micPermission: 'unavailable', onboarding: { rows: ROWS.base } });
  const mic = await t.step('microphone');
  assert.equal(mic.active, true);
  assert.equal(mic.right, 'Allow');
  assert.equal(mic.primary, true);
  assert.equal(mic.hint, 'No PulseAudio-compatible sound server answers. Start PulseAudio, or PipeWire with its PulseAudio service.');
  assert.deepEqual(await t.finish(), { text: 'Allow microphone to continue', disabled: true, dot: false });
  assert.deepEqual(await t.click('[data-step=microphone] .ob-action'), [{ command: 'request_mic', args: {} }]);
  await done(t);
});

describe('the screen step by its state', () => {
  const cases = [
    ['allow', { screenRequested: false }, 'Allow', null, 'request_screen'],
    ['settings', { screenRequested: true, relaunchDue: false }, 'Open Settings', 'Turn on Tolva, then come back here.', 'request_screen'],
    ['relaunch', { screenRequested: true, relaunchDue: true, canRelaunch: true }, 'Relaunch', 'Relaunch Tolva to finish.', 'relaunch'],
    ['quit', { screenRequested: true, relaunchDue: true, canRelaunch: false }, 'Quit Tolva', 'Quit Tolva and open it again to finish.', 'quit'],
  ];
  for (const [name, overrides, action, hint, command] of cases) {
    test(name, async () => {
      const t = await onboarding({ micPermission: 'granted', dictation: { accessibility: true }, onboarding: { rows: ROWS.screen }, ...overrides }, {
        replies: { relaunch: { hold: true } },
      });
      const screen = await t.step('screen');
      assert.equal(screen.right, action);
      assert.equal(screen.primary, true);
      assert.equal(screen.hint, hint);
      assert.deepEqual((await t.click('[data-step=screen] .ob-action')).map((c) => c.command), [command]);
      await done(t);
    });
  }

  test('a development host is named in the hints', async () => {
    const t = await onboarding({
      micPermission: 'granted',
      permissionApp: 'Terminal',
      dictation: { accessibility: true },
      onboarding: { rows: ROWS.screen },
    });
    assert.equal((await t.step('screen')).hint, 'Dev build: the system will ask for Terminal, which started it.');
    await t.setState(await snapshot('onboarding', { dictation: LINUX_KEY.dictation, micPermission: 'granted', permissionApp: 'Terminal', screenRequested: true, onboarding: { rows: ROWS.screen } }));
    assert.equal((await t.step('screen')).hint, 'Dev build: turn on Terminal, not Tolva, then come back here.');
    await done(t);
  });

  test('allowed: no hint, the done label', async () => {
    const t = await onboarding({ screenPermission: true, screenRequested: true, relaunchDue: true, canRelaunch: true, onboarding: { rows: ROWS.screen } });
    const screen = await t.step('screen');
    assert.deepEqual([screen.done, screen.right, screen.hint], [true, 'Allowed', null]);
    await done(t);
  });
});

describe('relaunching', () => {
  const relaunchDue = { micPermission: 'granted', dictation: { accessibility: true }, screenRequested: true, relaunchDue: true, canRelaunch: true, onboarding: { rows: ROWS.screen } };
  const busy = async (t) => {
    const s = await t.step('screen');
    return { text: s.right, disabled: s.disabled, spinner: await t.page.locator('[data-step=screen] .spinner').count() };
  };

  test('a failed relaunch clears the busy mark at once', async () => {
    const t = await onboarding(relaunchDue, { replies: { relaunch: { error: 'no app bundle' } } });
    await t.page.locator('[data-step=screen] .ob-action').click();
    // Painted busy before the command goes out.
    assert.deepEqual(await busy(t), { text: 'Relaunching…', disabled: true, spinner: 1 });
    assert.deepEqual(await t.commandNames(), []);
    await t.page.clock.runFor(100);
    assert.deepEqual(await t.commandNames(), ['relaunch']);
    assert.deepEqual(await busy(t), { text: 'Relaunch', disabled: false, spinner: 0 });
    await done(t);
  });

  test('a relaunch that neither restarts nor fails clears the mark after 10 s', async () => {
    const t = await onboarding(relaunchDue, { replies: { relaunch: { hold: true } } });
    await t.page.locator('[data-step=screen] .ob-action').click();
    await t.page.clock.runFor(100);
    assert.deepEqual(await t.commandNames(), ['relaunch']);
    await t.page.clock.runFor(9_800);
    assert.equal((await busy(t)).text, 'Relaunching…');
    await t.page.clock.runFor(200);
    assert.deepEqual(await busy(t), { text: 'Relaunch', disabled: false, spinner: 0 });
    await done(t);
  });
});

describe('the accessibility hint', () => {
  const cases = [
    {
      name: 'Fn opens the emoji picker: sentence and link even when done',
      overrides: { dictation: { label: 'Fn', fnKeyAction: 'emoji', accessibility: true } },
      link: true,
    },
    { name: 'Fn with nothing to fear: no hint', overrides: { dictation: { label: 'Fn', fnKeyAction: 'nothing' } }, hint: null },
    {
      name: 'asked before and still missing',
      overrides: { dictation: { accessibilityAsked: true } },
      hint: 'Turn on XTEST in the X server Tolva runs on.',
      action: 'Open Settings',
    },
    { name: 'not asked yet', overrides: {}, hint: null, action: 'Allow' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const t = await onboarding({ onboarding: { rows: ROWS.base }, ...c.overrides });
      const step = await t.step('accessibility');
      if (c.link) {
        assert.equal(step.done, true);
        assert.match(step.hint, /emoji picker when you press Fn\. .+ Open Keyboard settings$/);
        assert.deepEqual(await t.click('[data-step=accessibility] .ob-link'), [{ command: 'open_keyboard_settings', args: {} }]);
      } else {
        assert.equal(step.hint, c.hint);
        assert.equal(step.right, c.action ?? step.right);
        assert.deepEqual(await t.click('[data-step=accessibility] .ob-action'), [{ command: 'dictation_allow_typing', args: {} }]);
      }
      await done(t);
    });
  }
});

test('switch, legal links and finish invoke their commands', async () => {
  const t = await onboarding({ micPermission: 'granted', accountsEnabled: false, dictation: { accessibility: true }, onboarding: { rows: ROWS.account } });
  assert.deepEqual(await t.click('.ob-login'), [{ command: 'set_open_at_login', args: { on: true } }]);
  assert.deepEqual(await t.click('.ob-legal .ob-link >> nth=0'), [{ command: 'open_link', args: { url: 'https://tolva.test/terms' } }]);
  assert.deepEqual(await t.click('.ob-legal .ob-link >> nth=1'), [{ command: 'open_link', args: { url: 'https://tolva.test/privacy' } }]);
  assert.deepEqual(await t.click('.ob-finish'), [{ command: 'finish_onboarding', args: {} }]);
  await t.setState(await snapshot('onboarding', { dictation: LINUX_KEY.dictation, openAtLogin: true }));
  assert.deepEqual(await t.click('.ob-login'), [{ command: 'set_open_at_login', args: { on: false } }]);
  await done(t);
});

test('without a Snapshot only the empty container shows', async () => {
  const t = await openPage(env, 'onboarding', { snapshot: null, viewport: VIEW });
  assert.equal(await t.page.$eval('#root', (r) => r.innerHTML), '<div class="ob-root"></div>');
  await t.close();
});

test('screenshots: a fresh install and a finished one', async () => {
  const fresh = await onboarding({}, { reducedMotion: 'reduce' });
  await fresh.page.clock.runFor(1_000);
  await fresh.page.screenshot({ path: `${artifacts}onboarding-fresh.png`, animations: 'disabled' });
  await done(fresh);
  const finished = await onboarding(
    { micPermission: 'granted', account: { email: 'ada@example.com', name: null }, dictation: { accessibility: true }, openAtLogin: true },
    { reducedMotion: 'reduce' },
  );
  await finished.page.clock.runFor(1_000);
  assert.equal((await finished.finish()).disabled, false);
  await finished.page.screenshot({ path: `${artifacts}onboarding-finished.png`, animations: 'disabled' });
  await done(finished);
});
