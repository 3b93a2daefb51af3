// Both pages over the Snapshot files that the program's own serializer wrote
// (tests/fixtures/snapshots/*.json other than pages-*): what each phase shows.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { artifacts, openPage, settled, snapshot, startBrowser } from '../support/pages.mjs';

const STARTED = 1_700_000_000_000;
let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const clean = (t) => t.problems.filter((p) => !p.includes('favicon') && !p.includes('404'));

describe('popover', () => {
  const cases = [
    ['idle_signed_in', ['Dictate', 'Record your screen & voice'], { shot: 'golden-idle', mic: true }],
    ['idle_signed_out', [], { signIn: true }],
    ['recording', ['Stop recording'], { clock: '1:15', shot: 'golden-recording' }],
    ['recording_paused', ['Paused · Stop'], { clock: '0:42' }],
    ['countdown', ['Recording your screen in 3']],
    ['starting', ['Getting ready to record…']],
    ['finishing', ['Saving the recording…']],
    ['failed', ['Dictate', 'Record your screen & voice'], { shot: 'golden-failed' }],
    ['dictating', ['Listening…']],
    ['transcribing', ['Transcribing…']],
    ['model_downloading', ['Record your screen & voice']],
    ['jam', ['Stop sharing'], { clock: '1:15' }],
    ['jam_picker', ['Dictate', 'Record your screen & voice', 'Share screen with AI agent'], { windows: ['Firefox', 'Terminal'] }],
    ['meeting_recording', ['Stop recording'], { clock: '1:15' }],
    ['update_ready', ['Dictate', 'Record your screen & voice'], { banner: 'Restart to update to v0.1.13' }],
    ['sign_out_confirm', ['Stop recording'], { banner: /Signing out stops and saves your recording first\./ }],
    ['notice', ['Dictate', 'Record your screen & voice']],
  ];
  let t;
  before(async () => {
    t = await openPage(env, 'popover', { snapshot: null, time: STARTED + 75_000 });
  });
  after(async () => {
    assert.deepEqual(clean(t), []);
    await t.close();
  });

  for (const [name, labels, expect = {}] of cases) {
    test(name, async () => {
      await t.page.setViewportSize({ width: 320, height: 640 });
      await t.setState(await snapshot(name));
      const rows = await t.page.$$eval('.a-list .a-row:not(.row-mic) .a-label', (e) => e.map((x) => x.textContent));
      assert.deepEqual(rows, labels);
      if (expect.clock) assert.equal(await t.page.locator('.a-list .a-clock').first().textContent(), expect.clock);
      if (expect.mic) assert.equal(await t.page.locator('.row-mic').count(), 1);
      if (expect.signIn) assert.equal(await t.page.getByRole('button', { name: 'Sign in with Google' }).count(), 1);
      if (expect.windows) assert.deepEqual(await t.page.getByLabel('Windows').locator('.wp-app').allTextContents(), expect.windows);
      if (expect.banner) {
        const text = await t.page.locator('.banner').first().textContent();
        if (expect.banner instanceof RegExp) assert.match(text, expect.banner);
        else assert.equal(text.trim(), expect.banner);
      }
      if (expect.shot) {
        const h = await t.page.evaluate(() => Math.ceil(document.querySelector('.pop-root').getBoundingClientRect().height));
        await t.page.setViewportSize({ width: 320, height: Math.min(Math.max(h, 120), 640) });
        await t.page.screenshot({ path: `${artifacts}popover-${expect.shot}.png`, animations: 'disabled' });
      }
    });
  }
});

describe('island', () => {
  const cases = [
    ['idle_signed_in', null],
    ['finishing', null],
    ['notice', /^Finish the Jam first$/, { buttons: ['Dismiss'], shot: 'golden-idle-notice' }],
    ['call_prompt', /^TolvaZoomRecord$/, { buttons: ['Record', 'Dismiss'] }],
    ['asking', /^Record screen\?RecordAlt\+Shift\+R$/, { strip: 'Walk through the onboarding bug' }],
    ['countdown', /^Recording your screen in3Cancel$/],
    ['starting', /^Starting$/],
    ['recording', /^1:\d\d1 note$/, { buttons: ['Show the transcript and notes', 'Pause recording', 'Stop recording'], shot: 'golden-recording' }],
    ['recording_paused', /^0:42Paused1 noteDelete$/],
    ['failed', /^Couldn't reach Tolva\. Check your connection and try again\.Retry$/, { buttons: ['Retry', 'Dismiss'], shot: 'golden-failed' }],
    ['dictating', /^Transcribing…$/],
    ['transcribing', /^Transcribing…$/],
    ['jam', /1:\d\d/, { buttons: ['Stop the Jam'], chat: true, shot: 'golden-jam' }],
    ['meeting_recording', /1:\d\dMark$/, { buttons: ['Mark this moment', 'Stop recording the meeting'], chat: true, shot: 'golden-meeting' }],
  ];
  let t;
  before(async () => {
    t = await openPage(env, 'island', { snapshot: null, time: STARTED + 75_000, viewport: { width: 640, height: 420 } });
  });
  after(async () => {
    assert.deepEqual(clean(t), []);
    await t.close();
  });

  for (const [name, text, expect = {}] of cases) {
    test(name, async () => {
      await t.page.setViewportSize({ width: 640, height: 420 });
      await t.setState(await snapshot(name));
      await t.page.clock.runFor(200);
      const row = await t.page.evaluate(() => {
        const r = document.querySelector('.bar .row');
        return r && { text: r.textContent, buttons: [...r.querySelectorAll('button')].map((b) => b.getAttribute('aria-label') || b.textContent.trim()) };
      });
      if (text === null) {
        assert.equal(row, null);
        return;
      }
      assert.match(row.text, text);
      if (expect.buttons) assert.deepEqual(row.buttons, expect.buttons);
      if (expect.strip) assert.equal(await t.page.locator('.strip-text').textContent(), expect.strip);
      if (expect.chat) assert.equal(await t.page.locator('.drawer.open .cv').count(), 1);
      if (expect.shot) {
        await t.page.clock.runFor(400);
        const sizes = (await t.page.evaluate(() => window.__standin.calls)).filter((c) => c.command === 'resize_island');
        const { width, height } = sizes.at(-1).args;
        await t.page.setViewportSize({ width, height });
        await t.page.clock.runFor(50);
        await settled(t);
        await t.page.screenshot({ path: `${artifacts}island-${expect.shot}.png`, animations: 'disabled' });
      }
    });
  }
});
