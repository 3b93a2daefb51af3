// The island page in Chromium over the built files, with the stand-in program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { artifacts, openPage, settled, snapshot, startBrowser, stepUntil, T0 } from '../support/pages.mjs';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const VIEW = { width: 640, height: 420 };
const call = { kind: 'asking', label: 'Zoom call', untilMs: 0 };

async function island(fixture, overrides = {}, options = {}) {
  const t = await openPage(env, 'island', { snapshot: await snapshot(fixture, overrides), time: T0 + 75_000, viewport: VIEW, ...options });
  t.row = () =>
    t.page.evaluate(() => {
      const row = document.querySelector('.bar .row');
      if (!row) return null;
      return {
        text: row.textContent,
        buttons: [...row.querySelectorAll('button')].map((b) => b.getAttribute('aria-label') || b.textContent.trim()),
      };
    });
  t.press = async (name) => {
    await t.clearCalls();
    await t.page.locator('.bar .row button').filter({ hasText: name }).or(t.page.locator(`.bar .row button[aria-label="${name}"]`)).first().click();
    await t.page.clock.runFor(20);
    return (await t.calls()).filter((c) => c.command !== 'resize_island');
  };
  t.host = () => t.page.evaluate(() => {
    const h = document.querySelector('.host');
    return h ? { ...h.dataset } : null;
  });
  t.sizes = async () => (await t.calls()).filter((c) => c.command === 'resize_island').map((c) => [c.args.width, c.args.height]);
  // Sizes follow resize observers, which a busy machine can deliver after the clock has run, and a
  // shrink then waits on the clock again: run it on until the last request passes, or 15 s go by.
  t.lastSizeWhen = async (ok) => {
    const deadline = Date.now() + 15_000;
    for (;;) {
      const last = (await t.sizes()).at(-1);
      if ((last && ok(last)) || Date.now() > deadline) return last;
      await t.page.clock.runFor(20);
    }
  };
  return t;
}

async function done(t) {
  assert.deepEqual(t.problems.filter((p) => !p.includes('favicon') && !p.includes('404')), []);
  await t.close();
}

/** The last size the island asked for, once it has asked. */
async function askedSize(t) {
  return (await stepUntil(t, t.sizes, (sizes) => sizes.length > 0, 'the size request')).at(-1);
}

/** Sizes the viewport as the program would size the panel, then takes the picture. */
async function shot(t, name) {
  await t.page.clock.runFor(400);
  const [width, height] = await askedSize(t);
  await t.page.setViewportSize({ width: Math.min(Math.max(width, 64), 640), height: Math.min(Math.max(height, 82), 420) });
  await t.page.clock.runFor(50);
  await settled(t);
  await t.page.screenshot({ path: `${artifacts}island-${name}.png`, animations: 'disabled' });
  await t.page.setViewportSize(VIEW);
}

describe('rows by phase', () => {
  const cases = [
    { name: 'idle with a notice', fixture: 'pages-idle', over: { notice: 'Finish the recording first' }, text: /Finish the recording first/, press: [['Stop', 'stop_recording'], ['Dismiss', 'dismiss']], shot: 'idle-notice' },
    { name: 'idle notice wins over the call question', fixture: 'pages-idle', over: { notice: 'Your microphone seems silent', meeting: { call } }, text: /microphone seems silent/, press: [['Open Settings', 'open_settings']] },
    { name: 'notice without an action', fixture: 'pages-idle', over: { notice: 'Meetings need PulseAudio with a default output' }, buttons: ['Dismiss'] },
    { name: 'call question', fixture: 'pages-idle', over: { meeting: { call } }, text: /^TolvaZoom callRecord$/, press: [['Record', 'call_record'], ['Dismiss', 'call_dismiss']], shot: 'call' },
    { name: 'record prompt', fixture: 'pages-idle', over: { phase: 'asking', request: { id: 'Rq', brief: 'Show the checkout bug' } }, text: /^Record screen\?RecordAlt\+Shift\+R$/, press: [['Record', 'confirm_recording'], ['Dismiss', 'cancel_countdown']], strip: ['asked', 'Show the checkout bug'] },
    { name: 'record prompt with a taken key', fixture: 'pages-idle', over: { phase: 'asking', hotkey: { error: 'taken' } }, text: /^Record screen\?Record$/ },
    { name: 'countdown', fixture: 'pages-idle', over: { phase: 'countdown', countdown: 2 }, text: /^Recording your screen in2Cancel$/, press: [['Cancel', 'cancel_countdown']] },
    { name: 'countdown without a number', fixture: 'pages-idle', over: { phase: 'countdown' }, text: /^Recording your screen in3Cancel$/ },
    { name: 'starting', fixture: 'pages-recording', over: { phase: 'starting' }, text: /^Starting$/ },
    { name: 'starting a Jam', fixture: 'pages-jam', over: { phase: 'starting' }, text: /^Starting the Jam$/, host: { jam: 'true' } },
    { name: 'recording', fixture: 'pages-recording', buttons: ['Show the transcript and notes', 'Pause recording', 'Stop recording'], press: [['Pause recording', 'pause_recording'], ['Stop recording', 'stop_recording']], text: /^1:\d\d2 notes$/, shot: 'recording' },
    { name: 'paused', fixture: 'pages-recording', over: { paused: true, pausedAt: T0 + 30_000 }, text: /^0:30Paused2 notesDelete$/, press: [['Resume recording', 'resume_recording']] },
    { name: 'meeting starting', fixture: 'pages-meeting', over: { phase: 'meetingStarting' }, text: /^Getting ready to record…Cancel$/, press: [['Cancel', 'cancel_meeting_start']] },
    { name: 'meeting', fixture: 'pages-meeting', buttons: ['Mark this moment', 'Stop recording the meeting'], press: [['Mark this moment', 'mark_moment'], ['Stop recording the meeting', 'stop_meeting']], shot: 'meeting' },
    { name: 'call ending', fixture: 'pages-meeting', over: (now) => ({ meeting: { call: { kind: 'endingSoon', label: 'Zoom call', untilMs: now + 4_100 } } }), text: /^Call ended · stopping in 5Keep recording$/, press: [['Keep recording', 'call_keep_recording'], ['Stop recording the meeting', 'stop_meeting']] },
    { name: 'dictating', fixture: 'pages-dictating', text: /^Transcribing…$/, host: { phase: 'dictating' }, shot: 'dictating' },
    { name: 'transcribing', fixture: 'pages-dictating', over: { phase: 'transcribing' }, text: /^Transcribing…$/ },
    { name: 'failed', fixture: 'pages-failed', text: /The recording could not start: the server did not answerRetry/, press: [['Retry', 'start_recording'], ['Dismiss', 'dismiss']], shot: 'failed' },
    { name: 'failed for the microphone', fixture: 'pages-failed', over: { error: 'Tolva cannot use the microphone' }, press: [['Open Settings', 'request_mic']] },
    { name: 'failed after sign-out', fixture: 'pages-failed', over: { error: 'You were signed out' }, press: [['Sign in', 'sign_in']] },
    { name: 'failed without a message', fixture: 'pages-failed', over: { error: null }, text: /^Something went wrongRetry$/ },
    { name: 'Jam', fixture: 'pages-jam', buttons: ['Stop the Jam'], press: [['Stop the Jam', 'stop_recording']], host: { jam: 'true', phase: 'recording' }, shot: 'jam' },
  ];

  let t;
  before(async () => {
    t = await island('pages-idle');
  });
  after(() => done(t));

  for (const c of cases) {
    test(c.name, async () => {
      const now = await t.page.evaluate(() => Date.now());
      const over = typeof c.over === 'function' ? c.over(now + 20) : c.over ?? {};
      await t.setState(await snapshot(c.fixture, over));
      await t.page.clock.runFor(200);
      const row = await t.row();
      assert.ok(row, 'the island shows');
      if (c.text) assert.match(row.text, c.text);
      if (c.buttons) assert.deepEqual(row.buttons, c.buttons);
      if (c.host) {
        const host = await t.host();
        for (const [k, v] of Object.entries(c.host)) assert.equal(host[k], v, k);
      }
      if (c.strip) {
        const strip = await t.page.evaluate(() => {
          const s = document.querySelector('.strip');
          return s ? [s.classList[1], s.querySelector('.strip-text').textContent] : null;
        });
        assert.deepEqual(strip, c.strip);
      }
      if (c.shot) await shot(t, c.shot);
      for (const [name, command] of c.press ?? []) {
        assert.deepEqual(await t.press(name), [{ command, args: {} }], name);
      }
      assert.deepEqual(t.problems.filter((p) => !p.includes('favicon') && !p.includes('404')), []);
    });
  }
});

describe('visibility', () => {
  test('nothing shows in idle, or before a Snapshot', async () => {
    const t = await island('pages-idle');
    assert.equal(await t.host(), null);
    assert.deepEqual(await t.sizes(), []);
    await done(t);
  });

  test('a dismissed notice fades out over 130 ms; content coming back cancels the exit', async () => {
    const t = await island('pages-idle', { notice: 'Saved' });
    await t.setState(await snapshot('pages-idle'));
    assert.equal((await t.host()).exiting, 'true');
    await t.page.clock.runFor(60);
    await t.setState(await snapshot('pages-idle', { notice: 'Again' }));
    await t.page.clock.runFor(200);
    assert.equal((await t.host()).exiting, 'false');
    await t.setState(await snapshot('pages-idle'));
    await t.page.clock.runFor(90);
    assert.equal((await t.host()).exiting, 'true');
    const sent = (await t.sizes()).length;
    await t.page.clock.runFor(60);
    assert.equal(await t.host(), null);
    assert.equal((await t.sizes()).length, sent, 'no size request while exiting or gone');
    await done(t);
  });

  test('finishing hides the island at once', async () => {
    const t = await island('pages-recording');
    await t.setState(await snapshot('pages-recording', { phase: 'finishing' }));
    assert.equal(await t.host(), null);
    await done(t);
  });

  test('the top position puts the strip under the bar', async () => {
    const t = await island('pages-recording', { placement: { island: 'top-right' }, request: { id: 'r', brief: 'Brief' } });
    assert.equal((await t.host()).v, 'top');
    const order = await t.page.evaluate(() => [...document.querySelector('.island').children].map((e) => e.className.split(' ')[0]));
    assert.deepEqual(order, ['bar', 'strip', 'drawer']);
    await t.setState(await snapshot('pages-recording', { placement: { island: 'center' }, request: { id: 'r', brief: 'Brief' } }));
    assert.equal((await t.host()).v, 'middle');
    assert.deepEqual(await t.page.evaluate(() => [...document.querySelector('.island').children].map((e) => e.className.split(' ')[0])), ['drawer', 'bar', 'strip']);
    await done(t);
  });
});

describe('window size', () => {
  test('the closed island takes the row width, at least 400 px under a strip with an action', async () => {
    const t = await island('pages-recording');
    // The row may still settle (fonts, the timer's text) after the first request: wait, with a
    // generous real-time limit, for the request that follows the row's final width.
    const deadline = Date.now() + 15_000;
    let rowWidth, w, h;
    for (;;) {
      rowWidth = await t.page.evaluate(() => document.querySelector('.bar .row').offsetWidth);
      [w, h] = await askedSize(t);
      if (Math.abs(w - (rowWidth + 32)) <= 1 || Date.now() > deadline) break;
      await t.page.clock.runFor(50);
    }
    assert.ok(Math.abs(w - (rowWidth + 32)) <= 1, `${w} is the row's ${rowWidth} + 32`);
    assert.equal(h, 82);
    await t.setState(await snapshot('pages-recording', { notice: 'Finish the recording first' }));
    await t.page.clock.runFor(400);
    assert.deepEqual(await t.lastSizeWhen(([w, h]) => w === 432 && h === 16 + 48 + 29 + 18), [432, 16 + 48 + 29 + 18]);
    await t.setState(await snapshot('pages-recording', { request: { id: 'r', brief: 'Short' } }));
    await t.page.clock.runFor(400);
    assert.deepEqual(await t.lastSizeWhen(([w, h]) => w === 352 && h === 111), [352, 111]);
    await done(t);
  });

  test('grows at once when the notes open and shrinks 320 ms after they close', async () => {
    const t = await island('pages-recording');
    await t.clearCalls();
    await t.page.getByRole('button', { name: 'Show the transcript and notes' }).click();
    await t.page.clock.runFor(20);
    const drawer = await t.page.evaluate(() => document.querySelector('.drawer-body').offsetHeight);
    const grown = await t.lastSizeWhen(([, h]) => Math.abs(h - (82 + drawer)) <= 1);
    assert.equal(grown[0], 432);
    assert.ok(Math.abs(grown[1] - (82 + drawer)) <= 1, `${grown[1]} is 82 + the drawer's ${drawer}`);
    await t.clearCalls();
    await t.page.getByRole('button', { name: 'Hide the transcript and notes' }).click();
    await t.page.clock.runFor(300);
    assert.deepEqual(await t.sizes(), []);
    await t.page.clock.runFor(40);
    const [w, h] = await t.lastSizeWhen(([, height]) => height === 82);
    assert.equal(h, 82);
    assert.ok(w < 432);
    await done(t);
  });
});

describe('screen recording', () => {
  test('the timer counts down in the last minute, and stands still while paused', async () => {
    const t = await island('pages-recording', { capMs: 136_500 });
    assert.match((await t.row()).text, /^1:15/);
    await t.page.clock.runFor(2000);
    assert.equal(await t.page.locator('.timer').textContent(), '0:59 left');
    assert.equal(await t.page.locator('.timer.out').count(), 1);
    await t.setState(await snapshot('pages-recording', { capMs: 136_500, paused: true, pausedAt: null }));
    await t.page.clock.runFor(10_000);
    assert.equal(await t.page.locator('.timer').textContent(), '1:17');
    assert.equal(await t.page.locator('.timer.out').count(), 0);
    assert.equal(await t.page.locator('.lp-waves').count(), 0);
    await done(t);
  });

  test('delete asks once more and falls back after 4 s; resuming drops it', async () => {
    const t = await island('pages-recording', { paused: true, pausedAt: T0 + 60_000 });
    await t.clearCalls();
    await t.page.getByRole('button', { name: 'Delete the recording', exact: true }).click();
    await t.page.clock.runFor(3900);
    assert.equal(await t.page.getByRole('button', { name: 'Delete the recording for good' }).textContent(), 'Delete recording');
    await t.page.clock.runFor(200);
    assert.equal(await t.page.getByRole('button', { name: 'Delete the recording for good' }).count(), 0);
    await t.page.getByRole('button', { name: 'Delete the recording', exact: true }).click();
    await t.page.getByRole('button', { name: 'Delete the recording for good' }).click();
    assert.deepEqual((await t.commandNames()).filter((c) => c !== 'resize_island'), ['discard_recording']);
    await t.setState(await snapshot('pages-recording'));
    assert.equal(await t.page.locator('button[aria-label^="Delete"]').count(), 0);
    await done(t);
  });

  test('the notes drawer shows the spoken text and the notes, newest first', async () => {
    const t = await island('pages-recording');
    await t.page.getByRole('button', { name: 'Show the transcript and notes' }).click();
    await t.page.clock.runFor(20);
    assert.equal(await t.page.locator('.ticker').textContent(), 'Listening…');
    assert.deepEqual(await t.page.locator('.note-title').allTextContents(), ['Grace owns the launch checklist', 'Budget review moved to Friday']);
    await t.emit('tolva://transcript', { text: 'So the  budget\nreview', atMs: 1000 });
    await t.emit('tolva://partial', 'moves to');
    assert.equal(await t.page.locator('.ticker').textContent(), 'So the budget review moves to');
    await t.emit('tolva://transcript', { text: 'moves to Friday.', atMs: 2000 });
    assert.equal(await t.page.locator('.ticker').textContent(), 'So the budget review moves to Friday.');
    await t.emit('tolva://transcript', { text: 'x'.repeat(300), atMs: 3000 });
    assert.equal((await t.page.locator('.ticker').textContent()).length, 240);
    await shot(t, 'recording-notes');
    // A new recording starts with an empty line.
    await t.setState(await snapshot('pages-idle', { notice: 'Saved' }));
    await t.setState(await snapshot('pages-recording'));
    await t.page.getByRole('button', { name: 'Show the transcript and notes' }).click();
    await t.page.clock.runFor(20);
    assert.equal(await t.page.locator('.ticker').textContent(), 'Listening…');
    await done(t);
  });
});

describe('meeting', () => {
  test('"Marked" shows for 2 s after a new mark, not at start-up', async () => {
    const t = await island('pages-meeting', { meeting: { live: 'off' } });
    assert.equal(await t.page.locator('.text-btn').first().textContent(), 'Mark');
    await t.setState(await snapshot('pages-meeting', { meeting: { live: 'off', marks: 2, lastMarkMs: 76_000 } }));
    assert.equal(await t.page.getByRole('button', { name: 'Marked at 1:16' }).textContent(), 'Marked 1:16');
    await t.page.clock.runFor(2000);
    assert.equal(await t.page.locator('.text-btn').first().textContent(), 'Mark');
    // Live text off: no conversation, no unfold button, the row's width.
    assert.equal(await t.page.locator('.drawer').count(), 0);
    assert.equal(await t.page.getByRole('button', { name: 'Show the conversation' }).count(), 0);
    await done(t);
  });
});

describe('dragging and compact dictation', () => {
  test('a press on the background drags the window; a press on a button does not', async () => {
    const t = await island('pages-recording');
    await t.clearCalls();
    const box = await t.page.locator('.timer').boundingBox();
    await t.page.mouse.move(box.x + 2, box.y + 2);
    await t.page.mouse.down();
    await t.page.mouse.up();
    await t.page.getByRole('button', { name: 'Pause recording' }).click();
    assert.deepEqual((await t.commandNames()).filter((c) => c !== 'resize_island'), ['start_window_drag', 'pause_recording']);
    await done(t);
  });

  test('the handle switches compact mode by dragging or double-click and remembers it', async () => {
    const t = await island('pages-dictating', {}, { storage: { 'tolva.island.compact': '1' } });
    assert.equal((await t.host()).compact, 'true');
    const handle = t.page.getByRole('separator');
    assert.equal(await handle.getAttribute('aria-label'), 'Drag right to expand dictation pill');
    await handle.dblclick();
    await t.page.clock.runFor(20);
    assert.equal((await t.host()).compact, 'false');
    assert.equal(await t.page.evaluate(() => localStorage.getItem('tolva.island.compact')), '0');
    await t.clearCalls();
    // The handle is measured where the island's width morph leaves it.
    await settled(t);
    const box = await handle.boundingBox();
    const y = box.y + box.height / 2;
    await t.page.mouse.move(box.x + 5, y);
    await t.page.mouse.down();
    await t.page.mouse.move(box.x - 5, y);
    await t.page.clock.runFor(20);
    assert.equal((await t.host()).compact, 'false', 'less than 18 px changes nothing');
    await t.page.mouse.move(box.x - 14, y);
    await t.page.clock.runFor(20);
    assert.equal((await t.host()).compact, 'true');
    await t.page.mouse.up();
    assert.equal(await t.page.evaluate(() => localStorage.getItem('tolva.island.compact')), '1');
    assert.ok(!(await t.commandNames()).includes('start_window_drag'));
    assert.equal(await t.page.locator('.row .label').count(), 0);
    await shot(t, 'dictating-compact');
    // Compact mode holds only for dictation: a recording shows its strip.
    await t.setState(await snapshot('pages-recording', { request: { id: 'r', brief: 'Brief' } }));
    assert.equal(await t.page.locator('.strip').count(), 1);
    await done(t);
  });
});

describe('conversation view', () => {
  const turns = (n) => Array.from({ length: n }, (_, i) => ({ id: i + 1, side: i % 2 ? 'theirs' : 'mine', text: `Message number ${i + 1}`, sources: [] }));

  test('folds and unfolds; the badge counts attached files', async () => {
    const t = await island('pages-jam');
    await t.clearCalls();
    await t.page.getByRole('button', { name: 'Hide the conversation' }).click();
    assert.deepEqual((await t.calls()).filter((c) => c.command !== 'resize_island'), [{ command: 'set_chat_collapsed', args: { collapsed: true } }]);
    await t.setState(await snapshot('pages-jam', { placement: { chatCollapsed: true } }));
    await t.page.clock.runFor(400);
    assert.equal(await t.page.locator('.drawer.open').count(), 0);
    const [w, h] = await t.lastSizeWhen(([, height]) => height === 82);
    assert.equal(h, 82);
    assert.ok(w < 372);
    await t.clearCalls();
    await t.page.getByRole('button', { name: '1 attached file' }).click();
    await t.page.getByRole('button', { name: 'Show the conversation' }).click();
    assert.deepEqual((await t.calls()).filter((c) => c.command !== 'resize_island'), [
      { command: 'set_chat_collapsed', args: { collapsed: false } },
      { command: 'set_chat_collapsed', args: { collapsed: false } },
    ]);
    await done(t);
  });

  test('the context tray lists, adds and removes attachments, and closes when none are left', async () => {
    const t = await island('pages-jam');
    await t.page.getByRole('button', { name: '1 file' }).click();
    await t.page.clock.runFor(20);
    assert.deepEqual(await t.page.getByLabel('Attached context').locator('.chip-label').allTextContents(), ['/home/ada/docs/plan.pdf']);
    assert.equal(await t.page.locator('.cv-words').textContent(), '1,200 words');
    await t.clearCalls();
    await t.page.getByRole('button', { name: 'Remove /home/ada/docs/plan.pdf' }).click();
    await t.page.getByRole('button', { name: '+ Add…' }).click();
    assert.deepEqual((await t.calls()).filter((c) => c.command !== 'resize_island'), [
      { command: 'jam_attach_remove', args: { path: '/home/ada/docs/plan.pdf' } },
      { command: 'jam_attach_pick', args: { fromIsland: true } },
    ]);
    await t.setState(await snapshot('pages-jam', { jam: { attachments: { items: [], totalWords: 0 } } }));
    assert.equal(await t.page.locator('.cv-tray').count(), 0);
    await t.clearCalls();
    await t.page.getByRole('button', { name: '+ Context' }).click();
    assert.deepEqual((await t.calls()).filter((c) => c.command !== 'resize_island'), [{ command: 'jam_attach_pick', args: { fromIsland: true } }]);
    // A new attachment does not reopen the tray by itself.
    await t.setState(await snapshot('pages-jam'));
    assert.equal(await t.page.locator('.cv-tray').count(), 0);
    await done(t);
  });

  test('typing dots follow the speaker; the assistant speaking never types', async () => {
    const t = await island('pages-jam', { jam: { speaker: 'thinking' } });
    assert.equal(await t.page.getByLabel('Typing').count(), 1);
    await t.setState(await snapshot('pages-jam', { jam: { speaker: 'speaking', chip: 'Reading', turns: [{ id: 3, side: 'mine', text: 'Hi', sources: [] }] } }));
    assert.equal(await t.page.getByLabel('Typing').count(), 0);
    assert.equal(await t.page.getByRole('img', { name: 'Tolva is speaking' }).count(), 1);
    await t.setState(await snapshot('pages-jam', { jam: { speaker: 'limit' } }));
    assert.equal(await t.page.locator('.cv-note').textContent(), 'Tolva has reached the limit for this conversation. Your recording carries on.');
    assert.match((await t.row()).text, /Tolva has reached this conversation's limit/);
    await done(t);
  });

  test('meeting live text: captions, the download offer, and none when off', async () => {
    const t = await island('pages-meeting');
    assert.deepEqual(await t.page.locator('.cv-caption').allTextContents(), ['Them', 'Me']);
    assert.equal(await t.page.getByLabel('Typing').count(), 1);
    await t.setState(await snapshot('pages-meeting', { meeting: { live: 'nomodel' } }));
    assert.match(await t.page.locator('.cv-empty').textContent(), /Live text needs the speech model/);
    assert.equal(await t.page.getByLabel('Typing').count(), 0);
    await t.clearCalls();
    await t.page.getByRole('button', { name: 'Download' }).click();
    assert.deepEqual((await t.commandNames()).filter((c) => c !== 'resize_island'), ['dictation_download_model']);
    assert.equal(await t.page.locator('.cv-refusal').count(), 0);
    // A refused download says where the model's files go.
    const placement = 'Tolva does not download speech models. Put m.gguf in /home/ada/models/cohere.';
    await t.page.evaluate((text) => (window.__standin.replies.dictation_download_model = { error: text }), placement);
    await t.page.getByRole('button', { name: 'Download' }).click();
    await t.page.locator('.cv-refusal').waitFor();
    assert.equal(await t.page.locator('.cv-refusal').textContent(), placement);
    await t.setState(await snapshot('pages-meeting', { meeting: { live: 'on', pending: '', turns: [] } }));
    assert.equal(await t.page.locator('.cv-empty').textContent(), 'Nothing said yet');
    await done(t);
  });

  test('follows new messages at the bottom, offers "New messages" when scrolled up, slides in only new turns', async () => {
    const t = await island('pages-jam', { jam: { turns: turns(12), speaker: 'listening' } });
    assert.equal(await t.page.locator('.cv-turn.fresh').count(), 0);
    const atBottom = () => t.page.evaluate(() => {
      const l = document.querySelector('.cv-list');
      return l.scrollHeight - l.scrollTop - l.clientHeight < 32;
    });
    assert.equal(await atBottom(), true);
    await t.page.clock.runFor(400);
    await t.setState(await snapshot('pages-jam', { jam: { turns: turns(13), speaker: 'listening' } }));
    await t.page.clock.runFor(500);
    assert.equal(await atBottom(), true);
    assert.equal(await t.page.locator('.cv-turn.fresh').count(), 1);
    // Scroll up by hand: the next message does not pull the list down.
    await t.page.locator('.cv-list').hover();
    await t.page.mouse.wheel(0, -400);
    await t.page.clock.runFor(100);
    // The browser delivers scroll events on its next real frame, which a busy machine can put after
    // the next state; hand the list its scroll event now so the order is the one a user makes.
    await t.page.evaluate(() => {
      const l = document.querySelector('.cv-list');
      l.scrollTop = 0;
      l.dispatchEvent(new Event('scroll'));
    });
    await t.page.clock.runFor(100);
    await t.setState(await snapshot('pages-jam', { jam: { turns: turns(14), speaker: 'listening' } }));
    await t.page.clock.runFor(100);
    assert.equal(await atBottom(), false);
    const more = t.page.getByRole('button', { name: 'Show new messages' });
    assert.equal(await more.count(), 1);
    await more.click();
    await t.page.clock.runFor(600);
    assert.equal(await more.count(), 0);
    assert.equal(await atBottom(), true);
    await done(t);
  });
});
