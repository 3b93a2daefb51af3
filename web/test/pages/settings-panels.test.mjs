// The settings page in Chromium over the built files, with the stand-in program: menus, callouts, the model card, About and screenshots.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { artifacts, snapshot, startBrowser } from '../support/pages.mjs';
import { dictation, done, openSettings, settingsView } from '../support/settings.mjs';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const settings = (overrides, options) => openSettings(env, overrides, options);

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
    await t.setState(await snapshot('pages-idle', { micPermission: 'unavailable', mics: [] }));
    assert.deepEqual(await t.alerts(), ['No PulseAudio-compatible sound server answers. Start PulseAudio, or PipeWire with its PulseAudio service.']);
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
    ['Meetings', "Days before a meeting's recording is deleted from this computer", { meeting: { keepDays: 0 } }, 'Immediate'],
    ['Meetings', "Days before a meeting's recording is deleted from this computer", { meeting: { keepDays: 1 } }, '1 day'],
    ['Meetings', "Days before a meeting's recording is deleted from this computer", { meeting: { keepDays: 30 } }, '30 days'],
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
    const days = t.page.getByLabel("Days before a meeting's recording is deleted from this computer", { exact: true });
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
    ['a shortcut that cannot be registered', { hotkey: { error: 'Another app uses Alt+Shift+R.' } }, ['Another app uses Alt+Shift+R.'], ['Try again', 'set_hotkey', { on: true }]],
    ['the same while the shortcuts are off', { hotkey: { enabled: false, error: 'Another app uses Alt+Shift+R.' } }, [], null],
    ['XInput 2.2 missing, not checked yet', dictation({ needsInputMonitoring: true }), ["Tolva can't hear Fn until the X server offers XInput 2.2."], ['Check for XInput 2.2', 'input_monitoring_allow', {}]],
    ['XInput 2.2 missing, checked before', dictation({ needsInputMonitoring: true, inputMonitoringAsked: true }), ["Tolva can't hear Fn until the X server offers XInput 2.2."], ['Check for XInput 2.2 again', 'input_monitoring_allow', {}]],
    ['XInput 2.2 is no need for Alt+Space', { ...dictation({ needsInputMonitoring: true, shortcutError: 'Alt+Space is taken.' }), ...settingsView({ key: 'option-space' }) }, ['Alt+Space is taken.'], ['Choose another key', null, null]],
    ['a shortcut error on Fn', dictation({ shortcutError: 'This keyboard has no Fn key.' }), ['This keyboard has no Fn key.'], ['Use Alt+Space instead', 'settings_update', { patch: { key: 'option-space' } }]],
    ['a shortcut error hidden by the XInput 2.2 need', dictation({ shortcutError: 'No Fn key.', needsInputMonitoring: true }), ["Tolva can't hear Fn until the X server offers XInput 2.2."], null],
    ['Fn opens the emoji picker', dictation({ fnKeyAction: 'emoji' }), [`The system opens the emoji picker when you press Fn. ${hint}`], ['Open the system Keyboard Settings', 'open_keyboard_settings', {}]],
    ['Fn does something unknown, key Right Alt', { ...dictation({ fnKeyAction: 'unknown', label: 'Right Alt' }), ...settingsView({ key: 'right-option' }) }, [], null],
    ['typing not allowed, meetings on', { ...dictation({ accessibility: false, label: 'Right Alt' }), ...settingsView({ key: 'right-option' }) }, ['Dictate hands-free (Right Alt with Space) and Right Alt with M for meetings need Tolva to type into other apps.'], ['Allow typing (XTEST)', 'dictation_allow_typing', {}]],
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
    assert.ok(text.includes('Dictation needs a computer with tolva-stt-worker beside Tolva. Screen recording still works on this computer.'));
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

  // No build downloads a model: both offers show the program's answer, which says where the files go.
  test('a refused download shows where to put the model, in the model card and under the live transcript', async () => {
    const placement = 'Tolva does not download speech models. Put a.onnx and b.onnx in /home/ada/models/parakeet.';
    const t = await settings(dictation({ model: { kind: 'missing' } }), { replies: { dictation_download_model: { error: placement } } });
    await t.open('Models');
    await t.click('Download (640 MB)');
    assert.deepEqual(await t.alertsBecome([placement]), [placement]);
    await t.open('Meetings');
    assert.deepEqual(await t.alerts(), ['The live transcript needs the speech model.']);
    await t.click('Download the speech model');
    assert.deepEqual(await t.alertsBecome(['The live transcript needs the speech model.', placement]), [
      'The live transcript needs the speech model.',
      placement,
    ]);
    assert.equal((await t.sent('dictation_download_model')).length, 2);
    await done(t);
  });

  test('Smart Polish without an account says it waits for sign-in', async () => {
    const note = 'Smart Polish works once you sign in. Until then dictation stays on this computer.';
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
    ['Shortcuts', { ...dictation({ fnKeyAction: 'emoji', handsFree: true }), hotkey: { error: 'Another app uses Alt+Shift+R.' } }],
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
