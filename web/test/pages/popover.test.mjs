// The popover page in Chromium over the built files, with the stand-in program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { artifacts, openPage, snapshot, startBrowser, stepUntil, T0 } from '../support/pages.mjs';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

// The card reports its height whenever it changes, and on a busy machine that report can land
// after the click a test makes: the commands a test asserts are the others.
const withoutResize = (calls) => calls.filter((c) => (c.command ?? c) !== 'resize_popover');
const clockText = (ms) => `${Math.floor(ms / 60000)}:${String(Math.floor(ms / 1000) % 60).padStart(2, '0')}`;

async function popover(fixture, overrides = {}, options = {}) {
  const t = await openPage(env, 'popover', { snapshot: await snapshot(fixture, overrides), time: T0 + 75_000, ...options });
  t.rows = () =>
    t.page.$$eval('.a-list .a-row', (els) =>
      els.map((e) => ({
        row: [...e.classList].find((c) => c.startsWith('row-')).slice(4),
        label: e.querySelector('.a-label').textContent,
        tone: ['live', 'busy', 'warn', 'quiet'].find((c) => e.classList.contains(c)) ?? '',
        button: e.tagName === 'BUTTON',
        clock: e.querySelector('.a-clock')?.textContent ?? null,
        hint: e.querySelector('.btn-key')?.textContent ?? null,
        title: e.getAttribute('title'),
      })),
    );
  t.clickRow = async (label) => {
    await t.clearCalls();
    await t.page.locator('.a-row', { has: t.page.locator('.a-label', { hasText: label }) }).first().click();
    await t.page.clock.runFor(20);
    return t.calls();
  };
  return t;
}

async function done(t) {
  assert.deepEqual(t.problems.filter((p) => !p.includes('favicon') && !p.includes('404')), []);
  await t.close();
}

async function shot(t, name) {
  const height = await t.page.evaluate(() => Math.ceil(document.querySelector('.pop-root').getBoundingClientRect().height));
  await t.page.setViewportSize({ width: 320, height: Math.min(Math.max(height, 120), 640) });
  await t.page.screenshot({ path: `${artifacts}popover-${name}.png`, animations: 'disabled' });
  await t.page.setViewportSize({ width: 320, height: 640 });
}

describe('action rows by phase', () => {
  const cases = [
    {
      name: 'idle',
      fixture: 'pages-idle',
      rows: [
        ['dictation', 'Dictate', '', 'HoldFn', 'start_dictation'],
        ['record', 'Record your screen & voice', '', 'Alt+Shift+R', 'start_recording'],
        ['meeting', 'Record meeting', '', 'Alt+Shift+M', 'start_meeting'],
        ['jam', 'Share screen with AI agent', '', 'Alt+Shift+J', 'jam_toggle'],
        ['mic', 'MacBook Pro Mic', 'quiet', null, null],
      ],
      shot: 'idle',
    },
    {
      name: 'screen recording',
      fixture: 'pages-recording',
      rows: [['record', 'Stop recording', 'live', null, 'stop_recording'], ['mic', 'MacBook Pro Mic', 'quiet', null, null]],
      clock: 'elapsed',
      shot: 'recording',
    },
    {
      name: 'failed',
      fixture: 'pages-failed',
      rows: [
        ['dictation', 'Dictate', '', 'HoldFn', 'start_dictation'],
        ['record', 'Record your screen & voice', '', 'Alt+Shift+R', 'start_recording'],
        ['meeting', 'Record meeting', '', 'Alt+Shift+M', 'start_meeting'],
        ['jam', 'Share screen with AI agent', '', 'Alt+Shift+J', 'jam_toggle'],
        ['mic', 'MacBook Pro Mic', 'quiet', null, null],
      ],
      shot: 'failed',
    },
    { name: 'countdown', fixture: 'pages-idle', over: { phase: 'countdown', countdown: 2 }, rows: [['record', 'Recording your screen in 2', '', 'CancelEsc', 'cancel_countdown']] },
    { name: 'countdown without a number', fixture: 'pages-idle', over: { phase: 'countdown' }, rows: [['record', 'Recording your screen in', '', 'CancelEsc', 'cancel_countdown']] },
    { name: 'starting', fixture: 'pages-recording', over: { phase: 'starting' }, rows: [['record', 'Getting ready to record…', 'busy', null, null]] },
    { name: 'finishing', fixture: 'pages-recording', over: { phase: 'finishing' }, rows: [['record', 'Saving the recording…', 'busy', null, null]] },
    { name: 'paused', fixture: 'pages-recording', over: { paused: true, pausedAt: T0 + 30_000 }, rows: [['record', 'Paused · Stop', 'live', null, 'stop_recording']], clock: '0:30' },
    { name: 'no screen permission', fixture: 'pages-idle', over: { screenPermission: false, micPermission: 'denied' }, pick: 'record', rows: [['record', 'Allow screen recording', 'warn', null, 'open_screen_settings']] },
    { name: 'no microphone permission', fixture: 'pages-idle', over: { micPermission: 'undetermined' }, pick: 'record', rows: [['record', 'Allow microphone', 'warn', null, 'request_mic']] },
    { name: 'no sound server', fixture: 'pages-idle', over: { micPermission: 'unavailable', mics: [] }, pick: 'mic', rows: [['mic', 'No sound server', 'quiet', null, 'request_mic']], title: 'No PulseAudio-compatible sound server answers. Start PulseAudio, or PipeWire with its PulseAudio service.' },
    { name: 'record key taken', fixture: 'pages-idle', over: { hotkey: { error: 'Taken' } }, pick: 'record', rows: [['record', 'Record your screen & voice', '', 'Alt+Shift+R', 'start_recording']], title: 'Taken (Settings > Shortcuts: switch the keys off and on to try again)', taken: true },
    { name: 'dictating', fixture: 'pages-dictating', rows: [['dictation', 'Listening…', 'live', 'ReleaseFn', 'stop_dictation']] },
    { name: 'dictating in toggle mode', fixture: 'pages-dictating', over: { dictation: { mode: 'toggle' } }, rows: [['dictation', 'Listening…', 'live', 'PressFn', 'stop_dictation']] },
    { name: 'transcribing', fixture: 'pages-dictating', over: { phase: 'transcribing' }, rows: [['dictation', 'Transcribing…', 'busy', null, null]] },
    { name: 'no XInput 2.2', fixture: 'pages-idle', over: { dictation: { needsInputMonitoring: true } }, pick: 'dictation', rows: [['dictation', 'Allow Tolva to hear Fn', 'warn', null, 'input_monitoring_allow']] },
    { name: 'no XInput 2.2, checked before', fixture: 'pages-idle', over: { dictation: { needsInputMonitoring: true, inputMonitoringAsked: true } }, pick: 'dictation', rows: [['dictation', 'Check for XInput 2.2 again', 'warn', null, 'input_monitoring_allow']] },
    { name: 'model downloading', fixture: 'pages-idle', over: { dictation: { model: { kind: 'downloading', percent: 42.7 } } }, pick: 'dictation', rows: [['dictation', 'Getting the speech model 42%', '', 'HoldFn', 'open_settings']], args: { section: 'dictation' } },
    { name: 'model installing', fixture: 'pages-idle', over: { dictation: { model: { kind: 'installing' } } }, pick: 'dictation', rows: [['dictation', 'Getting the speech model ready…', 'busy', null, null]] },
    { name: 'Takt model copying', fixture: 'pages-idle', over: { dictation: { taktModel: 'copying' } }, pick: 'dictation', rows: [['dictation', 'Getting the speech model ready…', 'busy', null, null]] },
    { name: 'model missing', fixture: 'pages-idle', over: { dictation: { model: { kind: 'missing' } } }, pick: 'dictation', rows: [['dictation', 'Set up dictation', 'warn', null, 'open_settings']], args: { section: 'dictation' } },
    { name: 'model failed', fixture: 'pages-idle', over: { dictation: { model: { kind: 'failed', message: 'Disk full' } } }, pick: 'dictation', rows: [['dictation', 'Set up dictation', 'warn', null, 'open_settings']], args: { section: 'dictation' }, title: 'Disk full' },
    { name: 'typing not allowed', fixture: 'pages-idle', over: { dictation: { accessibility: false } }, pick: 'dictation', rows: [['dictation', 'Allow Tolva to type for you', 'warn', null, 'dictation_allow_typing']] },
    { name: 'typing not yet asked', fixture: 'pages-idle', over: { dictation: { accessibility: false, accessibilityAsked: false } }, pick: 'dictation', rows: [['dictation', 'Dictate', '', 'HoldFn', 'start_dictation']] },
    { name: 'dictation key taken', fixture: 'pages-idle', over: { dictation: { shortcutError: 'Fn is taken' } }, pick: 'dictation', rows: [['dictation', 'Set up the dictation key', 'warn', null, 'open_settings']], args: { section: 'shortcuts' }, title: 'Fn is taken' },
    { name: 'meeting recording', fixture: 'pages-meeting', rows: [['meeting', 'Stop recording', 'live', 'Alt+Shift+M', 'stop_meeting']], clock: 'elapsed' },
    { name: 'meeting with key chords', fixture: 'pages-meeting', over: { dictation: { keyChords: true } }, rows: [['meeting', 'Stop recording', 'live', 'Fn M', 'stop_meeting']] },
    { name: 'meeting starting', fixture: 'pages-meeting', over: { phase: 'meetingStarting' }, rows: [['meeting', 'Getting ready to record…', '', null, 'cancel_meeting_start']] },
    { name: 'meeting finishing', fixture: 'pages-meeting', over: { phase: 'meetingFinishing' }, rows: [['meeting', 'Saving the meeting…', 'busy', null, null]] },
    { name: 'meetings unsupported', fixture: 'pages-idle', over: { meeting: { supported: false } }, pick: 'meeting', rows: [['meeting', 'Meetings unavailable on this server', 'quiet', null, null]], title: 'Meetings are not enabled on tolva.example' },
    { name: 'meetings unsupported with status', fixture: 'pages-idle', over: { meeting: { supported: false, status: 'Meetings are off here' } }, pick: 'meeting', rows: [['meeting', 'Meetings are off here', 'warn', null, null]] },
    { name: 'meeting status', fixture: 'pages-idle', over: { meeting: { status: 'The last meeting failed' } }, pick: 'meeting', rows: [['meeting', 'The last meeting failed', 'warn', null, 'start_meeting']], title: 'Try recording the meeting again' },
    { name: 'Jam running', fixture: 'pages-jam', rows: [['jam', 'Stop sharing', 'live', 'Alt+Shift+J', 'jam_toggle']], clock: 'elapsed', title: 'Safari — Quarterly plan' },
    { name: 'Jam starting', fixture: 'pages-jam', over: { phase: 'starting' }, rows: [['jam', 'Getting ready to share…', 'busy', null, null]] },
    { name: 'Jam finishing', fixture: 'pages-jam', over: { phase: 'finishing' }, rows: [['jam', 'Saving…', 'busy', null, null]] },
    { name: 'Jam status', fixture: 'pages-idle', over: { jam: { status: 'This server does not have Jam' } }, pick: 'jam', rows: [['jam', 'This server does not have Jam', 'warn', null, 'jam_toggle']] },
    { name: 'Jam off but running', fixture: 'pages-jam', over: { jam: { enabled: false } }, rows: [['jam', 'Stop sharing', 'live', 'Alt+Shift+J', 'jam_toggle']] },
  ];

  // One page for the whole table: each case publishes its Snapshot to it.
  let t;
  before(async () => {
    t = await popover('pages-idle');
  });
  after(() => done(t));

  for (const c of cases) {
    test(c.name, async () => {
      await t.setState(await snapshot(c.fixture, c.over ?? {}));
      let rows = await t.rows();
      if (c.pick) rows = rows.filter((r) => r.row === c.pick);
      else if (rows.at(-1)?.row === 'mic' && c.rows.at(-1)[0] !== 'mic') rows = rows.slice(0, -1);
      assert.deepEqual(
        rows.map((r) => [r.row, r.label, r.tone, r.hint]),
        c.rows.map(([row, label, tone, hint]) => [row, label, tone, hint]),
      );
      if (c.clock) {
        // The table's page has moved on a little with every case; read its time.
        const now = await t.page.evaluate(() => Date.now());
        const expected = c.clock === 'elapsed' ? clockText(now - T0) : c.clock;
        assert.equal(rows[0].clock, expected);
      }
      if (c.title) assert.equal(rows[0].title, c.title);
      if (c.taken) assert.equal(await t.page.locator('.row-record kbd.keys.taken').count(), 1);
      for (const [i, [, label, , , command]] of c.rows.entries()) {
        if (!command) {
          if (c.rows[i][0] !== 'mic') assert.equal(rows[i].button, false, `${label} is not clickable`);
          continue;
        }
        const calls = (await t.clickRow(label)).filter((x) => x.command !== 'resize_popover');
        assert.deepEqual(calls, [{ command, args: c.args ?? {} }], label);
      }
      if (c.shot) await shot(t, c.shot);
      assert.deepEqual(t.problems.filter((p) => !p.includes('favicon') && !p.includes('404')), []);
    });
  }
});

describe('clocks', () => {
  test('the recording clock runs, and stands still while paused', async () => {
    const t = await popover('pages-recording');
    await t.page.clock.runFor(2000);
    assert.equal((await t.rows())[0].clock, '1:17');
    await t.setState(await snapshot('pages-recording', { paused: true, pausedAt: T0 + 80_000 }));
    await t.page.clock.runFor(5000);
    assert.equal((await t.rows())[0].clock, '1:20');
    await done(t);
  });

  test('a meeting without a start time shows 0:00, and notes its status or offline state', async () => {
    const t = await popover('pages-meeting', { startedAt: null, meeting: { offline: true } });
    assert.equal((await t.rows())[0].clock, '0:00');
    assert.equal(await t.page.locator('.a-note').textContent(), 'Recording on this computer. It uploads when the server is reachable');
    await t.setState(await snapshot('pages-meeting', { meeting: { offline: true, status: 'Reconnecting…' } }));
    assert.equal(await t.page.locator('.a-note.amber').textContent(), 'Reconnecting…');
    await done(t);
  });
});

test('the download row cancels without opening settings', async () => {
  const t = await popover('pages-idle', { dictation: { model: { kind: 'downloading', percent: 3 } } });
  await t.clearCalls();
  await t.page.getByRole('button', { name: 'Cancel', exact: true }).click();
  // The page reports its height on the real clock, which a busy machine may deliver after the click.
  assert.deepEqual((await t.commandNames()).filter((c) => c !== 'resize_popover'), ['dictation_cancel_download']);
  await done(t);
});

describe('window picker', () => {
  const windows = [
    { id: 7, app: 'Safari', title: 'Quarterly plan' },
    { id: 9, app: '', title: 'Untitled' },
    { id: 11, app: 'Notes', title: '' },
  ];

  test('lists windows and starts a Jam on the chosen one', async () => {
    const t = await popover('pages-idle', { jam: { picker: { loading: false, windows, error: null } } });
    const list = t.page.getByLabel('Windows');
    assert.deepEqual(await list.locator('.wp-app').allTextContents(), ['Safari', 'Untitled', 'Notes']);
    assert.deepEqual(await list.locator('.wp-title').allTextContents(), ['Quarterly plan']);
    assert.deepEqual(await list.locator('button').evaluateAll((b) => b.map((e) => e.title)), ['Safari: Quarterly plan', ': Untitled', 'Notes']);
    await t.clearCalls();
    await list.locator('button').first().click();
    await t.page.getByRole('button', { name: 'Back' }).click();
    assert.deepEqual(withoutResize(await t.calls()), [{ command: 'jam_start', args: { windowId: 7 } }, { command: 'jam_close_picker', args: {} }]);
    await shot(t, 'jam-picker');
    await done(t);
  });

  test('shows loading, errors and an empty list', async () => {
    const t = await popover('pages-idle', { jam: { picker: { loading: true, windows: [], error: null } } });
    assert.match(await t.page.locator('.wp-status').textContent(), /Looking for windows…/);
    await t.setState(await snapshot('pages-idle', { jam: { picker: { loading: false, windows: [], error: 'Screen access is off' } } }));
    assert.equal(await t.page.locator('.wp-status').textContent(), 'Screen access is off');
    await t.setState(await snapshot('pages-idle', { jam: { picker: { loading: false, windows: [], error: null } } }));
    assert.equal(await t.page.locator('.wp-status').textContent(), 'No windows to share. Open the one you want to talk about.');
    await done(t);
  });

  test('keeps the popover up around the file dialog and ignores clicks meanwhile', async () => {
    const t = await popover('pages-idle', { jam: { picker: { loading: false, windows, error: null } } }, { replies: { jam_attach_pick: { hold: true } } });
    await t.clearCalls();
    const add = t.page.getByRole('button', { name: 'Add context…' });
    await add.click();
    assert.equal(await add.isDisabled(), true);
    assert.deepEqual((await t.calls()).filter((c) => c.command !== 'resize_popover'), [
      { command: 'popover_menu_open', args: { open: true } },
      { command: 'jam_attach_pick', args: { fromIsland: false } },
    ]);
    await t.page.evaluate(() => window.__standin.held[0].answer({ error: 'No files chosen' }));
    await t.page.clock.runFor(10);
    assert.deepEqual((await t.calls()).filter((c) => c.command !== 'resize_popover').at(-1), { command: 'popover_menu_open', args: { open: false } });
    assert.equal(await add.isDisabled(), false);
    await done(t);
  });

  test('groups attachments into chips that remove their group', async () => {
    const items = [
      { id: 'a', path: '/docs/a.md', words: 1000, bytes: 1, sourceRoot: '/docs' },
      { id: 'b', path: '/docs/b.md', words: 234, bytes: 1, sourceRoot: '/docs' },
      { id: 'c', path: '/x/plan.pdf', words: 1, bytes: 1, sourceRoot: '' },
    ];
    const t = await popover('pages-idle', {
      jam: { picker: { loading: false, windows, error: null }, attachments: { items, totalWords: 1235, skippedCount: 2, skippedReason: '2 files were too large', uploading: false } },
    });
    const chips = t.page.getByLabel('Attached context');
    assert.deepEqual(await chips.locator('.chip-label').allTextContents(), ['/docs/ (2)', '/x/plan.pdf']);
    assert.equal(await chips.locator('.chip').first().getAttribute('title'), '/docs/ (2) · 1,234 words');
    assert.equal(await t.page.locator('.wp-words').textContent(), '1,235 words');
    assert.deepEqual(await t.page.locator('.wp-note').allTextContents(), [
      '2 files were too large',
      'File contents stay in memory and are forgotten on stop; only discussed insights & filenames are saved.',
    ]);
    await t.clearCalls();
    await t.page.getByRole('button', { name: 'Remove /docs/ (2)' }).click();
    assert.deepEqual(withoutResize(await t.calls()), [{ command: 'jam_attach_remove', args: { path: '/docs' } }]);
    await done(t);
  });
});

describe('account states', () => {
  test('signed out: the sign-in section only, with its links', async () => {
    const t = await popover('pages-idle', { account: null });
    assert.equal(await t.page.locator('.a-list').count(), 0);
    assert.equal(await t.page.getByRole('button', { name: 'Recordings' }).count(), 0);
    await t.clearCalls();
    await t.page.getByRole('button', { name: 'Sign in with Google' }).click();
    await t.page.getByText('Terms').click();
    await t.page.getByText('Privacy Policy').click();
    assert.deepEqual(withoutResize(await t.calls()), [
      { command: 'sign_in', args: {} },
      { command: 'open_link', args: { url: 'https://tolva.example/terms' } },
      { command: 'open_link', args: { url: 'https://tolva.example/privacy' } },
    ]);
    assert.equal(await t.page.locator('.legal').textContent(), 'By continuing you agree to the Terms and Privacy Policy.');
    await shot(t, 'signed-out');
    await t.setState(await snapshot('pages-idle', { account: null, signingIn: true }));
    const button = t.page.locator('.sign-in-btn');
    assert.equal(await button.isDisabled(), true);
    assert.equal((await button.textContent()).trim(), 'Finish signing in in your browser');
    await done(t);
  });

  test('accounts not yet known: actions, last recording and recent dictations, no microphone row', async () => {
    const t = await popover('pages-idle', { accountsEnabled: null, account: null, recordingId: 'AbCdEf123456' });
    assert.deepEqual((await t.rows()).map((r) => r.row), ['dictation', 'record', 'meeting', 'jam']);
    assert.equal(await t.page.locator('.last-rec').count(), 1);
    assert.equal(await t.page.getByLabel('Recent dictations').count(), 1);
    assert.equal(await t.page.locator('.sign-in').count(), 0);
    assert.equal(await t.page.getByRole('button', { name: 'Recordings' }).count(), 0);
    await done(t);
  });

  test('signed in: no last recording box and no recent dictations in the card', async () => {
    const t = await popover('pages-idle', { recordingId: 'AbCdEf123456' });
    assert.equal(await t.page.locator('.last-rec').count(), 0);
    assert.equal(await t.page.getByLabel('Recent dictations').count(), 0);
    await done(t);
  });

  test('without accounts: the last recording, copy and open, and recent dictations with copy and clear', async () => {
    const t = await popover('pages-idle', { accountsEnabled: false, account: null, recordingId: 'AbCdEf123456' }, { replies: { dictation_copy: { ok: true } } });
    await t.clearCalls();
    await t.page.getByRole('button', { name: 'Copy link' }).click();
    await t.page.getByRole('button', { name: 'Open' }).click();
    await t.page.getByRole('button', { name: 'Copy: Send the draft to Grace before lunch.' }).click();
    await t.page.getByRole('button', { name: 'Clear' }).click();
    assert.deepEqual(withoutResize(await t.calls()), [
      { command: 'copy_url', args: {} },
      { command: 'open_recording', args: {} },
      { command: 'dictation_copy', args: { index: 0 } },
      { command: 'dictation_clear_recent', args: {} },
    ]);
    const copy = t.page.locator('.recent-copy');
    assert.equal(await copy.textContent(), 'Copied');
    await t.page.clock.runFor(1400);
    assert.equal(await copy.textContent(), 'Copy');
    await t.setState(await snapshot('pages-idle', { accountsEnabled: false, account: null, recordingId: 'AbCdEf123456', copied: true }));
    assert.equal(await t.page.locator('.last-rec .pill').first().textContent(), 'Copied');
    await shot(t, 'no-accounts');
    await done(t);
  });
});

describe('banners', () => {
  test('sign-out confirmation, progress and note', async () => {
    const t = await popover('pages-recording', { signOut: { confirm: true } });
    await t.clearCalls();
    await t.page.getByRole('button', { name: 'Keep recording' }).click();
    await t.page.getByRole('button', { name: 'Stop and sign out' }).click();
    assert.deepEqual(withoutResize(await t.commandNames()), ['sign_out_cancel', 'sign_out_confirm']);
    await t.setState(await snapshot('pages-recording', { signOut: { working: true } }));
    assert.match(await t.page.locator('.banner').textContent(), /Signing out… finishing uploads/);
    assert.equal(await t.page.locator('.a-list').count(), 0);
    await t.setState(await snapshot('pages-idle', { signOut: { note: 'Uploads will finish after you sign in again' } }));
    assert.equal(await t.page.locator('.banner').textContent(), 'Uploads will finish after you sign in again');
    await done(t);
  });

  test('update ready, with the busy hint; a version that cannot install', async () => {
    const t = await popover('pages-recording', { update: { version: '0.2.0' } });
    await t.clearCalls();
    await t.page.getByRole('button', { name: 'Restart to update to v0.2.0' }).click();
    assert.deepEqual(withoutResize(await t.commandNames()), ['relaunch']);
    assert.equal(await t.page.locator('.banner-hint').textContent(), 'This stops and saves your recording first.');
    await t.setState(await snapshot('pages-idle', { server: 'https://tolva.example/', pendingUpdateNotWritable: '0.3.0' }));
    assert.equal(await t.page.locator('.banner-hint').count(), 0);
    await t.clearCalls();
    await t.page.getByRole('button', { name: 'v0.3.0 available — download' }).click();
    assert.deepEqual(withoutResize(await t.calls()), [{ command: 'open_link', args: { url: 'https://tolva.example/download' } }]);
    await done(t);
  });
});

describe('native menus', () => {
  const menus = (t) => t.page.evaluate(() => window.__standin.shell.filter((s) => s.op.startsWith('menu_')));

  test('the microphone menu lists devices, selects one, and brackets the pop-up', async () => {
    const t = await popover('pages-idle', { mic: 'Old Headset' });
    await t.clearCalls();
    await t.page.evaluate(() => (window.__standin.menuChoice = 'USB Audio Interface (2- Channels)'));
    const mic = t.page.getByRole('button', { name: 'Microphone: Old Headset' });
    await mic.click();
    await t.page.clock.runFor(10);
    assert.deepEqual(withoutResize(await t.calls()), [
      { command: 'popover_menu_open', args: { open: true } },
      { command: 'select_mic', args: { name: 'USB Audio Interface (2- Channels)' } },
      { command: 'popover_menu_open', args: { open: false } },
    ]);
    const [built, popped] = await menus(t);
    assert.deepEqual(built.args.items.map((i) => [i.text, i.enabled, i.checked]), [
      ['System default (MacBook Pro Microphone)', true, false],
      ['MacBook Pro Microphone', true, false],
      ['USB Audio Interface (2- Channels)', true, false],
      ['Old Headset (not connected)', false, true],
    ]);
    const box = await mic.boundingBox();
    assert.deepEqual([popped.args.x, popped.args.y], [Math.round(box.x), Math.round(box.y + box.height + 2)]);

    // The same devices reuse the menu; a change builds a new one and closes the old.
    await mic.click();
    await t.page.clock.runFor(10);
    assert.equal((await menus(t)).filter((m) => m.op === 'menu_new').length, 1);
    await t.setState(await snapshot('pages-idle', { mic: null }));
    await t.clearCalls();
    await t.page.evaluate(() => (window.__standin.menuChoice = 'System default (MacBook Pro Microphone)'));
    await t.page.getByRole('button', { name: 'Microphone: MacBook Pro Microphone' }).click();
    await t.page.clock.runFor(10);
    const ops = (await menus(t)).map((m) => m.op);
    assert.deepEqual(ops.slice(-3), ['menu_new', 'menu_close', 'menu_popup']);
    assert.deepEqual(withoutResize(await t.calls())[1], { command: 'select_mic', args: { name: null } });
    await done(t);
  });

  test('the More menu: settings, sign out and quit, with version and host', async () => {
    const t = await popover('pages-idle');
    const more = t.page.getByRole('button', { name: 'More' });
    for (const [choice, command] of [['Settings…', 'open_settings'], ['Sign out', 'sign_out'], ['Quit Tolva', 'quit']]) {
      await t.clearCalls();
      await t.page.evaluate((c) => (window.__standin.menuChoice = c), choice);
      await more.click();
      await t.page.clock.runFor(10);
      assert.deepEqual(withoutResize(await t.calls()), [
        { command: 'popover_menu_open', args: { open: true } },
        { command, args: {} },
        { command: 'popover_menu_open', args: { open: false } },
      ]);
    }
    const built = (await menus(t)).find((m) => m.op === 'menu_new');
    assert.deepEqual(built.args.items.map((i) => i.text ?? '-'), ['Settings…', '-', 'ada@example.com', 'Sign out', '-', 'Tolva 0.1.12 · tolva.example', 'Quit Tolva']);
    await done(t);
  });

  test('a failed build pops nothing up and is retried at the next click', async () => {
    const t = await popover('pages-idle');
    await t.page.evaluate(() => (window.__standin.failMenuBuild = true));
    await t.clearCalls();
    const more = t.page.getByRole('button', { name: 'More' });
    await more.click();
    await t.page.clock.runFor(10);
    assert.deepEqual(withoutResize(await t.calls()), []);
    await t.page.evaluate(() => (window.__standin.failMenuBuild = false));
    await more.click();
    await t.page.clock.runFor(10);
    assert.deepEqual((await menus(t)).map((m) => m.op), ['menu_new', 'menu_new', 'menu_popup']);
    await done(t);
  });
});

describe('window size and refreshes', () => {
  test('asks for the card height once per change', async () => {
    const t = await popover('pages-recording');
    const heights = async () => (await t.calls()).filter((c) => c.command === 'resize_popover').map((c) => c.args.height);
    const first = await stepUntil(t, heights, (h) => h.length >= 1, 'the request for the card height');
    assert.equal(first.length, 1);
    const card = await t.page.evaluate(() => Math.ceil(document.querySelector('.pop-root').getBoundingClientRect().height));
    assert.equal(first[0], card);
    await t.setState(await snapshot('pages-recording', { copied: true }));
    await t.page.clock.runFor(100);
    assert.equal((await heights()).length, 1);
    await t.setState(await snapshot('pages-idle'));
    const after = await stepUntil(t, heights, (h) => h.length >= 2, 'the request for the new height');
    assert.equal(after.length, 2);
    assert.ok(after[1] > after[0]);
    await done(t);
  });

  test('refreshes dictation at load and dictation and microphones on focus', async () => {
    const t = await popover('pages-idle');
    assert.deepEqual((await t.commandNames()).filter((c) => c !== 'resize_popover'), ['dictation_refresh']);
    await t.clearCalls();
    await t.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    assert.deepEqual(withoutResize(await t.commandNames()), ['dictation_refresh', 'list_mics']);
    await done(t);
  });

  test('shows an empty card until a Snapshot arrives', async () => {
    const t = await popover('pages-idle', {}, { snapshot: null });
    assert.equal(await t.page.locator('.card').textContent(), '');
    await t.setState(await snapshot('pages-idle'));
    assert.equal(await t.page.locator('.a-row').count(), 5);
    await done(t);
  });
});

describe('recordings panel', () => {
  const rows = [
    { id: 'AbCdEf123456', state: 'ready', createdAt: T0 - 3_600_000, stoppedAt: T0 - 3_000_000, durationMs: 75_000, title: ' ', capture: null, meeting: null, jam: null },
    { id: 'MeEtInG12345', state: 'transcoding', createdAt: T0 - 90_000, stoppedAt: null, durationMs: null, title: 'Weekly sync', capture: null, meeting: 1, jam: null },
  ];

  test('loads once, lists, filters, opens, and closes on Escape', async () => {
    const t = await popover('pages-idle', { meeting: { owed: 1 } }, { replies: { recordings_list: { ok: rows }, dictation_copy: { ok: true } } });
    const toggle = t.page.getByRole('button', { name: 'Recordings' });
    await toggle.click();
    await t.page.clock.runFor(20);
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    assert.equal(await t.page.locator('.a-list').count(), 0);
    const titles = () => t.page.locator('.rp-title').allTextContents();
    assert.deepEqual(await titles(), ['A meeting waiting to upload', 'Weekly sync', 'Recording · 1:15', 'Send the draft to Grace before lunch.']);
    assert.deepEqual(await t.page.locator('.rp-meta').allTextContents(), ['On this computer', '3 min · Processing', '51 min · 1:15', '6 h · 0:03']);
    const owed = t.page.locator('.rp-row').nth(0);
    assert.equal(await owed.locator('.rp-act').textContent(), 'Show in the file manager');
    assert.equal(await owed.getAttribute('title'), 'Show in the file manager');
    assert.equal(await t.page.evaluate(() => document.activeElement.textContent), 'All');
    await t.clearCalls();
    await t.page.locator('.rp-row').nth(2).click();
    await t.page.locator('.rp-row').nth(0).click();
    await t.page.locator('.rp-row').nth(3).click();
    await t.page.clock.runFor(20);
    assert.deepEqual((await t.calls()).filter((c) => c.command !== 'resize_popover'), [
      { command: 'open_link', args: { url: 'https://tolva.example/r/AbCdEf123456' } },
      { command: 'meetings_reveal', args: {} },
      { command: 'dictation_copy', args: { index: 0 } },
    ]);
    assert.equal(await t.page.locator('.rp-row').nth(3).locator('.rp-act').textContent(), 'Copied');
    await t.page.clock.runFor(1400);
    assert.equal(await t.page.locator('.rp-row').nth(3).locator('.rp-act').textContent(), 'Copy');
    await t.page.getByRole('tab', { name: 'Meetings' }).click();
    assert.deepEqual(await titles(), ['A meeting waiting to upload', 'Weekly sync']);
    await t.page.getByRole('tab', { name: 'Jams' }).click();
    assert.equal(await t.page.locator('.rp-empty').textContent(), 'Nothing here yet');
    // Arrow keys move through the rows; Escape closes the panel.
    await t.page.getByRole('tab', { name: 'All' }).click();
    await t.page.keyboard.press('ArrowUp');
    assert.equal(await t.page.evaluate(() => document.activeElement.querySelector('.rp-title')?.textContent), 'Send the draft to Grace before lunch.');
    await t.page.keyboard.press('ArrowDown');
    assert.equal(await t.page.evaluate(() => document.activeElement.querySelector('.rp-title')?.textContent), 'A meeting waiting to upload');
    await shot(t, 'recordings');
    await t.page.keyboard.press('Escape');
    assert.equal(await t.page.locator('#recordings-panel').count(), 0);
    await toggle.click();
    assert.equal((await t.commandNames()).filter((c) => c === 'recordings_list').length, 0, 'opening again does not reload');
    await done(t);
  });

  test('a failed load shows its text with Retry, and the dictations still', async () => {
    const t = await popover('pages-idle', { dictation: { available: false } }, { replies: { recordings_list: { error: "Couldn't load your recordings." } } });
    await t.page.getByRole('button', { name: 'Recordings' }).click();
    await t.page.clock.runFor(20);
    assert.match(await t.page.getByRole('alert').textContent(), /^Couldn't load your recordings\./);
    assert.deepEqual(await t.page.locator('.rp-title').allTextContents(), ['Send the draft to Grace before lunch.']);
    assert.equal(await t.page.getByRole('tab', { name: 'Dictations' }).count(), 0);
    await t.clearCalls();
    await t.page.getByRole('button', { name: 'Retry' }).click();
    assert.deepEqual((await t.commandNames()).filter((c) => c === 'recordings_list'), ['recordings_list']);
    // Signing out removes the panel.
    await t.setState(await snapshot('pages-idle', { account: null }));
    assert.equal(await t.page.locator('#recordings-panel').count(), 0);
    await done(t);
  });
});
