// The settings page in Chromium over the built files, with the stand-in program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { artifacts, openPage, snapshot, startBrowser, stepUntil } from '../support/pages.mjs';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const VIEW = { width: 660, height: 620 };

/** The settings page over the idle fixture with overrides; `replies` script the program's answers. */
async function settings(overrides = {}, options = {}) {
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

async function done(t) {
  assert.deepEqual(t.problems.filter((p) => !p.includes('favicon') && !p.includes('404')), []);
  await t.close();
}

const dictation = (d) => ({ dictation: d });
const settingsView = (v) => ({ settings: v });

// ---- sections ----

describe('sections', () => {
  const cases = [
    // name, overrides, options, events, expected tab (null: empty body), tabs shown
    ['the address names about', {}, { query: '?section=about' }, [], 'About'],
    ['the address names microphone', {}, { query: '?section=microphone' }, [], 'General'],
    ['the program hands over models', {}, { replies: { settings_take_section: { ok: 'models' } } }, [], 'Models'],
    ['an event names model', {}, {}, ['model'], 'Models'],
    ['an unknown name keeps the section', {}, { query: '?section=shortcuts' }, ['privacy', null], 'Shortcuts'],
    ['a failed hand-over is ignored', {}, { query: '?section=experimental', replies: { settings_take_section: { error: 'no' } } }, [], 'Experimental'],
    ['meetings while meetings are off', settingsView({ meetingsEnabled: false }), { replies: { settings_take_section: { ok: 'meetings' } } }, [], 'General'],
    ['models while dictation is unavailable', dictation({ available: false }), { query: '?section=models' }, [], null],
  ];
  for (const [name, overrides, options, events, expected] of cases) {
    test(name, async () => {
      const t = await settings(overrides, options);
      for (const e of events) await t.emit('settings:section', e);
      if (expected === null) {
        assert.equal(await t.current(), null);
        assert.equal((await t.bodyText()).trim(), '');
        assert.ok(!(await t.tabs()).includes('Models'));
      } else {
        assert.equal(await t.current(), expected);
        assert.equal(await t.title(), expected === 'About' ? 'Tolva for Mac' : expected);
      }
      await done(t);
    });
  }

  test('leaving Meetings when they are switched off elsewhere', async () => {
    const t = await settings();
    assert.deepEqual(await t.tabs(), ['General', 'Shortcuts', 'Models', 'Meetings', 'Experimental', 'About']);
    await t.open('Meetings');
    assert.equal(await t.title(), 'Meetings');
    await t.setState(await snapshot('pages-idle', settingsView({ meetingsEnabled: false })));
    assert.equal(await t.current(), 'General');
    assert.deepEqual(await t.tabs(), ['General', 'Shortcuts', 'Models', 'Experimental', 'About']);
    await done(t);
  });

  test('nothing but the empty container until a Snapshot arrives', async () => {
    const t = await openPage(env, 'settings', { snapshot: null, viewport: VIEW });
    assert.equal(await t.page.evaluate(() => document.getElementById('root').innerHTML), '<div class="settings"></div>');
    await done(t);
  });
});

// ---- start and poll ----

describe('start', () => {
  test('asks for the microphones and the section, polls while visible, shows its window after two frames', async () => {
    const t = await settings();
    const names = await t.commandNames();
    for (const n of ['list_mics', 'dictation_refresh', 'settings_take_section']) assert.ok(names.includes(n), n);
    const shell = await stepUntil(t, () => t.shell(), (s) => s.length >= 2, 'the window showing itself');
    assert.deepEqual(shell.map((c) => c.op), ['window_show', 'window_set_focus']);

    const polls = async () => (await t.sent('dictation_refresh')).length;
    const before = await polls();
    await t.page.clock.runFor(3000);
    assert.equal(await polls(), before + 3);

    // Hidden: not one poll.
    await t.page.evaluate(() => Object.defineProperty(document, 'visibilityState', { get: () => 'hidden', configurable: true }));
    await t.page.clock.runFor(5000);
    assert.equal(await polls(), before + 3);
    await done(t);
  });
});

// ---- patches ----

describe('each control sends exactly its patch', () => {
  const select = (label, value) => async (t) => t.page.getByLabel(label, { exact: true }).selectOption(value);
  const click = (name) => async (t) => t.click(name);
  const toggle = (label) => async (t) => t.page.getByRole('switch', { name: label, exact: true }).click();
  const radio = (name) => async (t) => t.page.getByRole('radio', { name, exact: true }).click();
  const arrow = (from, key) => async (t) => {
    await t.page.getByRole('radio', { name: from, exact: true }).focus();
    await t.page.keyboard.press(key);
  };
  const cases = [
    // tab, name, overrides, action, command, arguments
    ['General', 'microphone', {}, select('Microphone', 'USB Audio Interface (2- Channels)'), 'select_mic', { name: 'USB Audio Interface (2- Channels)' }],
    ['General', 'system default', { mic: 'USB Audio Interface (2- Channels)' }, select('Microphone', ''), 'select_mic', { name: null }],
    ['Shortcuts', 'key Alt+Space', {}, select('Dictation key', 'option-space'), 'settings_update', { patch: { key: 'option-space' } }],
    ['Shortcuts', 'key Right Alt', {}, select('Dictation key', 'right-option'), 'settings_update', { patch: { key: 'right-option' } }],
    ['Shortcuts', 'behaviour', {}, radio('Press to toggle'), 'settings_update', { patch: { mode: 'toggle' } }],
    ['Shortcuts', 'behaviour by arrow right', {}, arrow('Hold to talk', 'ArrowRight'), 'settings_update', { patch: { mode: 'toggle' } }],
    ['Shortcuts', 'behaviour by arrow up, wrapping', {}, arrow('Hold to talk', 'ArrowUp'), 'settings_update', { patch: { mode: 'toggle' } }],
    ['Shortcuts', 'recording keys', {}, toggle('Screen recording, Meeting and Window Chat keys'), 'set_hotkey', { on: false }],
    ['Models', 'language', {}, select('Main language', 'de'), 'settings_update', { patch: { language: 'de' } }],
    ['Models', 'after dictating', {}, radio('Copy to clipboard'), 'settings_update', { patch: { paste: 'copy' } }],
    ['Models', 'sounds', {}, toggle('Sounds'), 'settings_update', { patch: { sounds: false } }],
    ['Models', 'smart polish', {}, toggle('Smart Polish (Beta)'), 'settings_update', { patch: { smartPolish: true } }],
    ['Models', 'engine', settingsView({ cohereAvailable: true }), radio('Cohere 2 Nano'), 'settings_update', { patch: { engine: 'cohere_nano' } }],
    ['Models', 'remove a word', settingsView({ customWords: ['kubectl', 'Grace', 'kubectl'] }), (t) => t.button('Remove kubectl').first().click(), 'settings_update', { patch: { customWords: ['Grace'] } }],
    ['Meetings', 'meetings', {}, toggle('Meetings (Beta)'), 'meetings_update', { patch: { enabled: false } }],
    ['Meetings', 'ask', {}, toggle('Ask to record calls'), 'meetings_update', { patch: { askCalls: false } }],
    ['Meetings', 'live text', {}, toggle('Show live transcript while recording'), 'meetings_update', { patch: { liveText: false } }],
    ['Meetings', 'reveal', {}, click('Show in the file manager'), 'meetings_reveal', {}],
    ['Experimental', 'meeting recordings', {}, toggle('Meeting recordings'), 'settings_update', { patch: { meetingsEnabled: false } }],
    ['Experimental', 'window chat', {}, toggle('Window Chat (Jam)'), 'settings_update', { patch: { jamEnabled: false } }],
    ['General', 'logs', {}, click('Open logs folder'), 'reveal_logs', {}],
  ];
  for (const [tab, name, overrides, action, command, args] of cases) {
    test(`${tab}: ${name}`, async () => {
      const t = await settings(overrides);
      await t.open(tab);
      await t.clearCalls();
      await action(t);
      await t.page.clock.runFor(20);
      const calls = (await t.calls()).filter((c) => c.command !== 'dictation_refresh');
      assert.deepEqual(calls, [{ command, args }]);
      await done(t);
    });
  }

  test('a custom word is trimmed, added to the list, and the field empties after the save', async () => {
    const t = await settings(settingsView({ customWords: ['Grace'] }));
    await t.open('Models');
    const field = t.page.getByLabel('Add a custom word');
    assert.equal(await field.getAttribute('maxlength'), '80');
    assert.equal(await t.button('Add').isDisabled(), true);
    await field.fill('   ');
    assert.equal(await t.button('Add').isDisabled(), true);
    await field.fill('  Kubernetes ');
    await field.press('Enter');
    await t.page.clock.runFor(20);
    assert.deepEqual(await t.patches(), [{ customWords: ['Grace', 'Kubernetes'] }]);
    assert.equal(await field.inputValue(), '');
    assert.equal(await t.page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Add a custom word');
    await done(t);
  });

  test('a refused word stays in the field and the failure offers to try again', async () => {
    const t = await settings({}, { replies: { settings_update: { error: 'Custom words are at most 80 characters.' } } });
    await t.open('Models');
    await t.page.getByLabel('Add a custom word').fill('Grace');
    await t.click('Add');
    assert.equal(await t.page.getByLabel('Add a custom word').inputValue(), 'Grace');
    assert.deepEqual(await t.alertsBecome(['Custom words are at most 80 characters.']), ['Custom words are at most 80 characters.']);
    await t.click('Try again');
    assert.deepEqual(await t.patches(), [{ customWords: ['Grace'] }, { customWords: ['Grace'] }]);
    await done(t);
  });

  test('a refused switch keeps showing the stored value', async () => {
    const t = await settings({}, { replies: { settings_update: { error: 42 } } });
    await t.open('Models');
    const sounds = t.page.getByRole('switch', { name: 'Sounds', exact: true });
    await sounds.click();
    await t.page.clock.runFor(20);
    assert.equal(await sounds.getAttribute('aria-checked'), 'true');
    assert.deepEqual(await t.alertsBecome(["That didn't save."]), ["That didn't save."]);
    await done(t);
  });
});

// ---- chord capture ----

describe('chord capture', () => {
  const chord = settingsView({ key: 'chord', chord: 'Control+KeyJ', chordLabel: 'Ctrl+J' });
  const cases = [
    // name, key presses, patches sent
    ['Control+Option+Command+J', ['Control+Alt+Meta+KeyJ'], [{ key: 'chord', chord: 'Control+Alt+Command+KeyJ' }]],
    ['Shift+Space', ['Shift+Space'], [{ key: 'chord', chord: 'Shift+Space' }]],
    ['a key alone', ['F5'], [{ key: 'chord', chord: 'F5' }]],
    ['Escape', ['Escape'], []],
    ['modifiers and Caps Lock alone are ignored', ['Shift', 'Control', 'Meta', 'CapsLock', 'AltRight', 'Digit5'], [{ key: 'chord', chord: 'Digit5' }]],
  ];
  for (const [name, keys, patches] of cases) {
    test(name, async () => {
      const t = await settings(chord);
      await t.open('Shortcuts');
      await t.clearCalls();
      await t.click('Ctrl+J');
      assert.equal(await t.button('Type it now (Esc to stop)').count(), 1);
      for (const k of keys) await t.page.keyboard.press(k);
      await t.page.clock.runFor(20);
      assert.deepEqual(await t.patches(), patches);
      // Capture has ended; the button shows the stored chord again.
      assert.equal(await t.button('Ctrl+J').count(), 1);
      await done(t);
    });
  }

  test('the presses never reach the page while capturing', async () => {
    const t = await settings(chord);
    await t.open('Shortcuts');
    await t.page.evaluate(() => {
      window.__reached = 0;
      document.addEventListener('keydown', () => window.__reached++);
    });
    await t.click('Ctrl+J');
    await t.page.keyboard.press('Shift');
    await t.page.keyboard.press('KeyK');
    assert.equal(await t.page.evaluate(() => window.__reached), 0);
    await t.page.clock.runFor(20);
    await t.page.keyboard.press('KeyL'); // capture is over
    assert.equal(await t.page.evaluate(() => window.__reached), 1);
    await done(t);
  });

  test('"A shortcut you type" without a stored chord sends nothing until one is typed', async () => {
    const t = await settings();
    await t.open('Shortcuts');
    await t.clearCalls();
    await t.page.getByLabel('Dictation key', { exact: true }).selectOption('chord');
    await t.page.clock.runFor(20);
    assert.deepEqual(await t.patches(), []);
    assert.equal(await t.page.getByLabel('Dictation key', { exact: true }).inputValue(), 'chord');
    await t.page.keyboard.press('Control+KeyD');
    await t.page.clock.runFor(20);
    assert.deepEqual(await t.patches(), [{ key: 'chord', chord: 'Control+KeyD' }]);
    await done(t);
  });

  test('"A shortcut you type" with a stored chord sends the key at once, then captures', async () => {
    const t = await settings(settingsView({ chord: 'Control+KeyJ', chordLabel: 'Ctrl+J' }));
    await t.open('Shortcuts');
    await t.clearCalls();
    await t.page.getByLabel('Dictation key', { exact: true }).selectOption('chord');
    await t.page.clock.runFor(20);
    assert.deepEqual(await t.patches(), [{ key: 'chord' }]);
    assert.equal(await t.button('Type it now (Esc to stop)').count(), 1);
    // Choosing another key ends capture.
    await t.page.getByLabel('Dictation key', { exact: true }).selectOption('fn');
    await t.page.clock.runFor(20);
    assert.equal(await t.button('Type it now (Esc to stop)').count(), 0);
    assert.deepEqual(await t.patches(), [{ key: 'chord' }, { key: 'fn' }]);
    await done(t);
  });
});

// ---- menus and labels ----

describe('menus and labels', () => {
  test('a stored language outside the list is the last option, under its code', async () => {
    const t = await settings(settingsView({ language: 'ja' }));
    await t.open('Models');
    const options = await t.page.getByLabel('Main language', { exact: true }).locator('option').allTextContents();
    assert.equal(options.length, 27);
    assert.equal(options[0], 'Detect (English filler words)');
    assert.equal(options.at(-1), 'ja');
    assert.equal(await t.page.getByLabel('Main language', { exact: true }).inputValue(), 'ja');
    await done(t);
  });

  test('microphones: the default named, an unplugged choice marked', async () => {
    const t = await settings({ mic: 'Studio mic' });
    const menu = t.page.getByLabel('Microphone', { exact: true });
    assert.deepEqual(await menu.locator('option').allTextContents(), [
      'System default (MacBook Pro Microphone)',
      'MacBook Pro Microphone',
      'USB Audio Interface (2- Channels)',
      'Studio mic (not connected)',
    ]);
    assert.equal(await menu.inputValue(), 'Studio mic');
    assert.deepEqual(await t.alerts(), []);
    await t.setState(await snapshot('pages-idle', { micPermission: 'denied' }));
    assert.deepEqual(await t.alerts(), ['Microphone access is off.']);
    await t.clearCalls();
    await t.click('Allow microphone');
    assert.deepEqual(await t.commandNames(), ['request_mic']);
    await done(t);
  });

  const sliderCases = [
    // tab, label, overrides, shown
    ['Models', 'Recent transcriptions to keep', settingsView({ keep: 0 }), 'None'],
    ['Models', 'Recent transcriptions to keep', settingsView({ keep: 12 }), '12'],
    ['Meetings', "Days before a meeting's recording is deleted from this Mac", { meeting: { keepDays: 0 } }, 'Immediate'],
    ['Meetings', "Days before a meeting's recording is deleted from this Mac", { meeting: { keepDays: 1 } }, '1 day'],
    ['Meetings', "Days before a meeting's recording is deleted from this Mac", { meeting: { keepDays: 30 } }, '30 days'],
  ];
  for (const [tab, label, overrides, shown] of sliderCases) {
    test(`${label}: ${shown}`, async () => {
      const t = await settings(overrides);
      await t.open(tab);
      const value = await t.page.getByLabel(label, { exact: true }).locator('xpath=following-sibling::span').textContent();
      assert.equal(value, shown);
      await done(t);
    });
  }

  test('sliders send on release and on leaving only when changed', async () => {
    const t = await settings(settingsView({ keep: 5 }));
    await t.open('Models');
    const slider = t.page.getByLabel('Recent transcriptions to keep', { exact: true });
    await t.clearCalls();
    // Released at the old value: sent again.
    await slider.dispatchEvent('pointerup');
    // Tabbing away without a change: nothing.
    await slider.focus();
    await t.page.keyboard.press('Tab');
    // A key moves it and its release sends.
    await slider.focus();
    await t.page.keyboard.press('ArrowRight');
    // Moved without a release, then left: the new value goes out.
    await slider.evaluate((el) => {
      el.value = '9';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await t.page.keyboard.press('Tab');
    await t.page.clock.runFor(20);
    assert.deepEqual(await t.patches(), [{ keep: 5 }, { keep: 6 }, { keep: 9 }]);

    // The meetings slider goes through meetings_update.
    await t.open('Meetings');
    await t.clearCalls();
    const days = t.page.getByLabel("Days before a meeting's recording is deleted from this Mac", { exact: true });
    await days.focus();
    await t.page.keyboard.press('ArrowRight');
    await t.page.clock.runFor(20);
    assert.deepEqual(await t.sent('meetings_update'), [{ patch: { keepDays: 1 } }]);
    await done(t);
  });

  test('the recording switch names the shortcuts it governs', async () => {
    const cases = [
      [{ meeting: { enabled: false }, jam: { enabled: false } }, 'Screen recording key', ['Record']],
      [{ meeting: { enabled: true }, jam: { enabled: false } }, 'Screen recording and Meeting keys', ['Record', 'Meeting']],
      [{ meeting: { enabled: true }, jam: { enabled: true } }, 'Screen recording, Meeting and Window Chat keys', ['Record', 'Meeting', 'Window Chat']],
    ];
    const t = await settings();
    await t.open('Shortcuts');
    for (const [overrides, label, rows] of cases) {
      await t.setState(await snapshot('pages-idle', overrides));
      assert.equal(await t.page.getByRole('switch').getAttribute('aria-label'), label);
      assert.deepEqual(await t.page.locator('.row.indent .row-label').allTextContents(), ['Dictation key', 'Behaviour', ...rows]);
    }
    await done(t);
  });
});

// ---- callouts ----

describe('Shortcuts callouts', () => {
  const hint = 'In the system Settings → Keyboard, set “Press 🌐 key to” to “Do Nothing”.';
  const cases = [
    // name, overrides, alerts, button to press, command and arguments it sends
    ['nothing to say', {}, [], null],
    ['a shortcut that cannot be registered', { hotkey: { error: 'Another app uses ⌥⇧R.' } }, ['Another app uses ⌥⇧R.'], ['Try again', 'set_hotkey', { on: true }]],
    ['the same while the shortcuts are off', { hotkey: { enabled: false, error: 'Another app uses ⌥⇧R.' } }, [], null],
    ['Input Monitoring not asked yet', dictation({ needsInputMonitoring: true }), ["Tolva can't hear Fn until Input Monitoring is allowed."], ['Allow Input Monitoring', 'input_monitoring_allow', {}]],
    ['Input Monitoring asked before', dictation({ needsInputMonitoring: true, inputMonitoringAsked: true }), ["Tolva can't hear Fn until Input Monitoring is allowed."], ['Open Input Monitoring settings', 'input_monitoring_allow', {}]],
    ['Input Monitoring with Alt+Space is no need', { ...dictation({ needsInputMonitoring: true, shortcutError: 'Alt+Space is taken.' }), ...settingsView({ key: 'option-space' }) }, ['Alt+Space is taken.'], ['Choose another key', null, null]],
    ['a shortcut error on Fn', dictation({ shortcutError: 'This keyboard has no Fn key.' }), ['This keyboard has no Fn key.'], ['Use Alt+Space instead', 'settings_update', { patch: { key: 'option-space' } }]],
    ['a shortcut error hidden by the Input Monitoring need', dictation({ shortcutError: 'No Fn key.', needsInputMonitoring: true }), ["Tolva can't hear Fn until Input Monitoring is allowed."], null],
    ['Fn opens the emoji picker', dictation({ fnKeyAction: 'emoji' }), [`The system opens the emoji picker when you press Fn. ${hint}`], ['Open the system Keyboard Settings', 'open_keyboard_settings', {}]],
    ['Fn does something unknown, key Right Alt', { ...dictation({ fnKeyAction: 'unknown', label: 'Right Alt' }), ...settingsView({ key: 'right-option' }) }, [], null],
    ['typing not allowed, meetings on', { ...dictation({ accessibility: false, label: 'Right Alt' }), ...settingsView({ key: 'right-option' }) }, ['Dictate hands-free (Right Alt with Space) and Right Alt with M for meetings need Tolva to type into other apps.'], ['Allow Accessibility', 'dictation_allow_typing', {}]],
    ['typing not allowed, meetings off', { ...dictation({ accessibility: false }), meeting: { enabled: false } }, ['Dictate hands-free (Fn with Space) needs Tolva to type into other apps.'], null],
    ['typing not allowed in toggle mode', { ...dictation({ accessibility: false }), ...settingsView({ mode: 'toggle' }) }, [], null],
    ['dictation unavailable', dictation({ available: false, needsInputMonitoring: true, shortcutError: 'x', fnKeyAction: 'emoji', accessibility: false }), [], null],
  ];
  for (const [name, overrides, alerts, press] of cases) {
    test(name, async () => {
      const t = await settings(overrides);
      await t.open('Shortcuts');
      assert.deepEqual(await t.alerts(), alerts);
      if (press) {
        const [label, command, args] = press;
        await t.clearCalls();
        await t.click(label);
        if (command) assert.deepEqual((await t.calls()).filter((c) => c.command === command).map((c) => c.args), [args]);
        else assert.equal(await t.button('Type it now (Esc to stop)').count(), 1);
      }
      await done(t);
    });
  }

  test('without dictation the note replaces the dictation rows', async () => {
    const t = await settings(dictation({ available: false }));
    await t.open('Shortcuts');
    const text = await t.bodyText();
    assert.ok(text.includes('Dictation needs a Mac with Apple Silicon. Screen recording still works on this Mac.'));
    for (const gone of ['Dictation key', 'Behaviour', 'Dictate']) assert.ok(!(await t.page.locator('.row-label').allTextContents()).includes(gone), gone);
    await done(t);
  });

  test('a refused key shows the failure, and Try again sends the same patch', async () => {
    const t = await settings({}, { replies: { settings_update: { error: 'That key cannot be used.' } } });
    await t.open('Shortcuts');
    await t.page.getByLabel('Dictation key', { exact: true }).selectOption('right-option');
    await t.page.clock.runFor(20);
    assert.deepEqual(await t.alertsBecome(['That key cannot be used.']), ['That key cannot be used.']);
    await t.page.evaluate(() => (window.__standin.replies.settings_update = { ok: null }));
    await t.click('Try again');
    assert.deepEqual(await t.patches(), [{ key: 'right-option' }, { key: 'right-option' }]);
    assert.deepEqual(await t.alertsBecome([]), []);
    await done(t);
  });
});

// ---- model card ----

describe('model card', () => {
  const cases = [
    // name, model, status, size, buttons
    ['ready', { kind: 'ready' }, 'Downloaded', '1205 MB on disk', ['Download again', 'Delete model']],
    ['downloading', { kind: 'downloading', percent: 0.4 }, 'Downloading 0%', '640 MB download', ['Cancel download']],
    ['installing', { kind: 'installing' }, 'Installing…', '640 MB download', []],
    ['failed', { kind: 'failed', message: 'The download was cut off.' }, 'The download was cut off.', '640 MB download', ['Try again (640 MB)']],
    ['missing', { kind: 'missing' }, 'Not downloaded', '640 MB download', ['Download (640 MB)']],
  ];
  for (const [name, model, status, size, buttons] of cases) {
    test(name, async () => {
      const t = await settings({ ...dictation({ model }), ...settingsView({ modelBytes: 1_204_600_000, modelPath: '/home/ada/.local/share/app.tolva.desktop/models/parakeet' }) });
      await t.open('Models');
      const card = t.page.locator('.card');
      const rows = await card.locator('.row').allInnerTexts();
      assert.deepEqual(rows.map((r) => r.replace(/\s+/g, ' ').trim()), [
        'Model Parakeet V3',
        `Status ${status}`,
        `Size ${size}`,
        'Location /home/ada/.local/share/app.tolva.desktop/models/parakeet',
      ]);
      assert.equal(await card.locator('.path').getAttribute('title'), '/home/ada/.local/share/app.tolva.desktop/models/parakeet');
      assert.deepEqual(await card.locator('.card-actions button').allTextContents(), buttons);
      if (model.kind === 'downloading') {
        assert.equal(await card.locator('[role="progressbar"]').getAttribute('aria-valuenow'), '0');
        assert.equal(await card.locator('.progress-fill').evaluate((el) => el.style.width), '2%');
      }
      await done(t);
    });
  }

  test('two-step actions arm, disarm on leaving, and run on the second click', async () => {
    const t = await settings();
    await t.open('Models');
    await t.clearCalls();
    await t.click('Delete model');
    assert.equal(await t.button('Really delete?').count(), 1);
    await t.page.mouse.move(5, 5);
    await t.page.clock.runFor(20);
    assert.equal(await t.button('Delete model').count(), 1);
    await t.click('Delete model');
    await t.click('Really delete?');
    await t.click('Download again');
    await t.click('Delete and download again?');
    assert.deepEqual(await t.commandNames().then((n) => n.filter((c) => c !== 'dictation_refresh')), ['settings_delete_model', 'settings_redownload_model']);
    await done(t);
  });

  test('a failed action shows its text, and Try again runs the same action', async () => {
    const t = await settings({}, { replies: { settings_delete_model: { error: 'Finish dictating first.' } } });
    await t.open('Models');
    // By keyboard: a pointer left over a button that moves while the section enters would disarm it.
    await t.button('Delete model').press('Enter');
    await t.page.clock.runFor(20);
    await t.button('Really delete?').press('Enter');
    await t.page.clock.runFor(20);
    assert.equal((await t.sent('settings_delete_model')).length, 1);
    assert.deepEqual(await t.alertsBecome(['Finish dictating first.']), ['Finish dictating first.']);
    await t.page.evaluate(() => (window.__standin.replies.settings_delete_model = { error: { code: 1 } }));
    await t.click('Try again');
    assert.deepEqual(await t.alertsBecome(["That didn't work."]), ["That didn't work."]);
    assert.equal((await t.sent('settings_delete_model')).length, 2);
    await done(t);
  });

  test('download, cancel and the live-transcript download go to their commands', async () => {
    const t = await settings(dictation({ model: { kind: 'missing' } }));
    await t.open('Models');
    await t.clearCalls();
    await t.click('Download (640 MB)');
    await t.setState(await snapshot('pages-idle', dictation({ model: { kind: 'downloading', percent: 57.9 } })));
    assert.equal(await t.page.locator('.progress-fill').evaluate((el) => el.style.width), '57.9%');
    await t.click('Cancel download');
    await t.setState(await snapshot('pages-idle', dictation({ model: { kind: 'missing' } })));
    await t.open('Meetings');
    assert.deepEqual(await t.alerts(), ['The live transcript needs the speech model.']);
    await t.click('Download the speech model');
    assert.deepEqual((await t.commandNames()).filter((c) => c !== 'dictation_refresh'), [
      'dictation_download_model',
      'dictation_cancel_download',
      'dictation_download_model',
    ]);
    await done(t);
  });

  test('Smart Polish without an account says it waits for sign-in', async () => {
    const note = 'Smart Polish works once you sign in. Until then dictation stays on this Mac.';
    const t = await settings({ account: null, ...settingsView({ smartPolish: true }) });
    await t.open('Models');
    assert.ok((await t.bodyText()).includes(note));
    await t.setState(await snapshot('pages-idle', settingsView({ smartPolish: true })));
    assert.ok(!(await t.bodyText()).includes(note));
    await done(t);
  });
});

// ---- about ----

describe('about', () => {
  const check = async (t) => {
    await t.open('About');
    await t.click('Check for updates');
    await t.page.clock.runFor(20);
  };
  const cases = [
    // name, reply of check_for_updates, snapshot overrides, visible line, ready button
    ['up to date', { ok: { kind: 'upToDate', currentVersion: '0.1.12' } }, {}, 'You’re up to date (v0.1.12)', null],
    ['development build', { ok: { kind: 'disabledInDev' } }, {}, 'Updates are disabled in development builds.', null],
    ['recording', { ok: { kind: 'busy' } }, {}, 'Finish recording before checking for updates.', null],
    ['error answer', { ok: { kind: 'error', message: 'HTTP 502' } }, {}, 'Couldn’t check right now', null],
    ['failed invoke', { error: 'offline' }, {}, 'Couldn’t check right now', null],
    ['update ready', { ok: { kind: 'updateReady', version: '0.2.0' } }, {}, null, 'Restart to update to v0.2.0'],
    ['not writable', { ok: { kind: 'notWritable', version: '0.2.0' } }, {}, 'v0.2.0 is available — re-download from tolva.example/download', null],
  ];
  for (const [name, reply, overrides, line, ready] of cases) {
    test(name, async () => {
      const t = await settings(overrides, { replies: { check_for_updates: reply, about_credits: { ok: '# Notices' } } });
      await check(t);
      const text = await t.page.locator('.update').innerText();
      if (line) assert.ok(text.includes(line), text);
      if (ready) {
        await t.clearCalls();
        await t.click(ready);
        assert.deepEqual(await t.commandNames(), ['relaunch']);
      } else {
        assert.equal(await t.button('Check for updates').count(), 1);
      }
      if (name === 'not writable') {
        await t.clearCalls();
        await t.click('tolva.example/download');
        assert.deepEqual(await t.sent('open_link'), [{ url: 'https://tolva.example/download' }]);
      }
      await done(t);
    });
  }

  test('a check under way disables the button; stored ready and not-writable versions come from the Snapshot', async () => {
    const t = await settings({}, { replies: { check_for_updates: { hold: true } } });
    await check(t);
    assert.equal(await t.button('Checking…').isDisabled(), true);
    await t.setState(await snapshot('pages-idle', { update: { version: '0.3.0' } }));
    assert.equal(await t.button('Restart to update to v0.3.0').count(), 1);
    await t.setState(await snapshot('pages-idle', { pendingUpdateNotWritable: '0.2.5', server: 'https://tolva.example/' }));
    assert.ok((await t.page.locator('.update').innerText()).includes('v0.2.5 is available — re-download from'));
    await done(t);
  });

  const credits = [
    ['the credits text', { ok: '# Third-party notices\n\nggml: MIT' }, '# Third-party notices\n\nggml: MIT'],
    ['an empty answer', { ok: '' }, 'Credits are listed in THIRD_PARTY.md.'],
    ['a failure', { error: 'no' }, 'Credits are listed in THIRD_PARTY.md.'],
    ['no answer yet', { hold: true }, 'Loading…'],
  ];
  for (const [name, reply, shown] of credits) {
    test(`credits: ${name}`, async () => {
      const t = await settings(settingsView({ modelAttribution: 'Speech model: Parakeet V3 by NVIDIA, CC-BY-4.0' }), { replies: { about_credits: reply } });
      await t.open('About');
      await t.page.clock.runFor(20);
      assert.equal(await t.page.getByLabel('Credits and licences').textContent(), shown);
      assert.ok((await t.bodyText()).includes('Speech model: Parakeet V3 by NVIDIA, CC-BY-4.0.'));
      assert.ok((await t.bodyText()).includes('Version 0.1.12'));
      await done(t);
    });
  }

  test('the footer names the version, opens the web address and names the maker', async () => {
    const t = await settings();
    const footer = t.page.locator('footer');
    assert.equal((await footer.innerText()).replace(/\s+/g, ' ').trim(), 'Tolva 0.1.12 · tolva.app · Tolva Labs');
    await t.clearCalls();
    await footer.getByRole('button').click();
    assert.deepEqual(await t.sent('open_link'), [{ url: 'https://tolva.app' }]);
    await done(t);
  });
});

// ---- pictures ----

describe('screenshots', () => {
  const shots = [
    ['General', { micPermission: 'denied', mic: 'Studio mic' }],
    ['Shortcuts', { ...dictation({ fnKeyAction: 'emoji', handsFree: true }), hotkey: { error: 'Another app uses ⌥⇧R.' } }],
    ['Models', { ...dictation({ model: { kind: 'downloading', percent: 41.6 } }), ...settingsView({ customWords: ['Kubernetes', 'Grace Hopper'], cohereAvailable: true, modelPath: '/home/ada/.local/share/app.tolva.desktop/models/parakeet-tdt-0.6b-v3' }) }],
    ['Meetings', dictation({ model: { kind: 'missing' } })],
    ['Experimental', {}],
    ['About', settingsView({ modelAttribution: 'Speech model: Parakeet V3 by NVIDIA, CC-BY-4.0' })],
  ];
  for (const [tab, overrides] of shots) {
    test(tab, async () => {
      const t = await settings(overrides, { replies: { about_credits: { ok: '# Third-party notices\n\n## ggml\nMIT License\n' } } });
      await t.open(tab);
      await t.page.clock.runFor(600);
      await t.page.screenshot({ path: `${artifacts}settings-${tab.toLowerCase()}.png`, animations: 'disabled' });
      await done(t);
    });
  }
});
