// The settings page in Chromium over the built files, with the stand-in program: sections, patches and chord capture.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, snapshot, startBrowser, stepUntil } from '../support/pages.mjs';
import { VIEW, dictation, done, openSettings, settingsView } from '../support/settings.mjs';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const settings = (overrides, options) => openSettings(env, overrides, options);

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
        assert.equal(await t.title(), expected === 'About' ? 'Tolva' : expected);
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
