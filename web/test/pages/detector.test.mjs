// The screen-change detector inside the island page in Chromium: which phases
// run it, what reaches the program, and how long one grid takes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { build } from 'esbuild';
import { fileURLToPath } from 'node:url';
import { openPage, snapshot, startBrowser, stepUntil, T0 } from '../support/pages.mjs';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const CELLS = 160 * 100;

/** Base64 of a grid of one brightness with an optional bright square (x, y, size in cells). */
function grid(value, square) {
  const bytes = Buffer.alloc(CELLS, value);
  if (square) {
    const [x, y, size] = square;
    for (let r = y; r < y + size; r++) for (let c = x; c < x + size; c++) bytes[r * 160 + c] = 250;
  }
  return bytes.toString('base64');
}

const detectorCalls = (calls) =>
  calls.filter((c) => ['capture_frame', 'post_signal', 'post_pointer', 'detector_flushed'].includes(c.command));

describe('island detector', () => {
  test('runs while recording and finishing, flushes on request, stops when the recording is over', async () => {
    const recording = await snapshot('pages-recording');
    const t = await openPage(env, 'island', { snapshot: recording, time: T0 + 75_000, viewport: { width: 640, height: 420 } });
    await t.emit('tolva://grid', { atMs: 0, luma: grid(40) });
    await t.emit('tolva://grid', { atMs: 200, luma: grid(200) }); // a whole-screen change starts
    await t.emit('tolva://grid', { atMs: 400, luma: grid(200) });
    await t.emit('tolva://grid', { atMs: 600, luma: grid(200) }); // it stayed: a navigation
    await t.setState(await snapshot('finishing'));
    await t.emit('tolva://detector-flush', null);
    const calls = await stepUntil(
      t,
      async () => detectorCalls(await t.calls()),
      (c) => c.some((x) => x.command === 'detector_flushed'),
      'the flush',
    );
    assert.deepEqual(calls, [
      { command: 'capture_frame', args: { atMs: 0, live: true, reason: 'baseline' } },
      {
        command: 'post_signal',
        args: { kind: 'nav', tMs: 200, tEndMs: 200, payload: { changedFraction: 0, region: { x: 0, y: 0, w: 1, h: 1 } } },
      },
      { command: 'detector_flushed', args: {} },
    ]);

    // Over: the subscriptions end, so later grids and flushes reach nothing.
    await t.setState(await snapshot('idle'));
    await t.clearCalls();
    await t.emit('tolva://grid', { atMs: 800, luma: grid(90) });
    await t.emit('tolva://detector-flush', null);
    assert.deepEqual(detectorCalls(await t.calls()), []);

    // A new recording starts from a fresh detector: its first grid is a new baseline.
    await t.setState(recording);
    await t.emit('tolva://grid', { atMs: 100, luma: grid(90) });
    assert.deepEqual(detectorCalls(await t.calls()), [{ command: 'capture_frame', args: { atMs: 100, live: true, reason: 'baseline' } }]);
    assert.deepEqual(t.problems.filter((p) => !p.includes('favicon') && !p.includes('404')), []);
    await t.close();
  });

  test('one grid takes a few milliseconds at most', async () => {
    const { outputFiles } = await build({
      entryPoints: [fileURLToPath(new URL('../../src/island/detector.ts', import.meta.url))],
      bundle: true,
      write: false,
      format: 'iife',
      globalName: 'Detector',
      target: 'chrome110',
    });
    // A blank page with the real clock: the page tests' fake clock would stop performance.now.
    const page = await env.browser.newPage();
    await page.goto('about:blank');
    await page.addScriptTag({ content: outputFiles[0].text });
    const perGrid = await page.evaluate(() => {
      const { ScreenDetector, decodeGrid } = window.Detector;
      const done = () => Promise.resolve();
      const d = new ScreenDetector({ captureFrame: done, postSignal: done, postPointer: done, detectorFlushed: done });
      // A busy screen: a moving pointer over noise that changes a few blocks each time.
      const grids = [];
      for (let i = 0; i < 50; i++) {
        const g = new Uint8Array(16000);
        for (let k = 0; k < g.length; k++) g[k] = (k * 31 + ((k / 160) | 0) * (i % 7 === 0 ? 5 : 3)) & 255;
        for (let r = 40; r < 42; r++) for (let c = 10 + 2 * i; c < 12 + 2 * i; c++) g[r * 160 + c] = 255;
        let text = '';
        for (let k = 0; k < g.length; k++) text += String.fromCharCode(g[k]);
        grids.push(btoa(text));
      }
      const runs = 1000;
      const start = performance.now();
      for (let i = 0; i < runs; i++) d.sample(decodeGrid(grids[i % grids.length]), i * 200);
      return (performance.now() - start) / runs;
    });
    console.log(`detector: ${perGrid.toFixed(3)} ms per grid (decode included)`);
    // Five grids a second: even a busy machine stays far under the 200 ms between them.
    assert.ok(perGrid < 20, `${perGrid} ms per grid`);
    await page.close();
  });
});
