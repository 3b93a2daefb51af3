import { describe, expect, it } from 'vitest';
import {
  captureDue,
  decodeGrid,
  GRID_CELLS,
  GRID_COLUMNS,
  PointerTracker,
  ScreenDetector,
  type DetectorCommands,
} from '../../src/island/detector';

// ---- small grid helpers ----

const STEP = 200;

function flat(value = 40): Uint8Array {
  return new Uint8Array(GRID_CELLS).fill(value);
}

/** A copy of `grid` with the cells of a rectangle (in cells) set to `value`. */
function paint(grid: Uint8Array, x: number, y: number, w: number, h: number, value: number): Uint8Array {
  const out = grid.slice();
  for (let row = y; row < y + h; row++) for (let col = x; col < x + w; col++) out[row * GRID_COLUMNS + col] = value;
  return out;
}

/** A copy with whole 20 × 20 blocks (column, row) shifted by `delta`. */
function blocks(grid: Uint8Array, list: [number, number][], delta: number): Uint8Array {
  let out = grid;
  for (const [c, r] of list) out = paint(out, c * 20, r * 20, 20, 20, grid[r * 20 * GRID_COLUMNS + c * 20] + delta);
  return out;
}

/** Blocks c0..c1 × r0..r1. */
function span(c0: number, c1: number, r0: number, r1: number): [number, number][] {
  const out: [number, number][] = [];
  for (let r = r0; r <= r1; r++) for (let c = c0; c <= c1; c++) out.push([c, r]);
  return out;
}

type Call = [string, ...unknown[]];

function recorder() {
  const log: Call[] = [];
  const answers: (() => void)[] = [];
  const commands: DetectorCommands = {
    captureFrame: async (...a) => void log.push(['capture_frame', ...a]),
    postSignal: async (...a) => void log.push(['post_signal', ...a]),
    postPointer: async (...a) => void log.push(['post_pointer', ...a]),
    detectorFlushed: () =>
      new Promise<void>((resolve) => {
        log.push(['detector_flushed']);
        answers.push(resolve);
      }),
  };
  const detector = new ScreenDetector(commands);
  detector.reset();
  return {
    detector,
    log,
    of: (name: string) => log.filter((c) => c[0] === name).map((c) => c.slice(1)),
    /** Feeds grids one sample period apart, starting at `t0`; returns the time after the last. */
    feed(grids: Uint8Array[], t0: number): number {
      let t = t0;
      for (const g of grids) {
        detector.sample(g, t);
        t += STEP;
      }
      return t;
    },
    async flush() {
      const done = detector.flush();
      for (const answer of answers.splice(0)) answer();
      await done;
    },
  };
}

const repeat = (g: Uint8Array, n: number) => Array.from({ length: n }, () => g);

// ---- captures ----

describe('frame captures', () => {
  it.each([
    [0, 'baseline'],
    [1499, 'baseline'],
    [1500, 'post_change'],
    [42_000, 'post_change'],
  ])('the first grid at %i ms asks for a live capture with reason %s, and nothing else', (at, reason) => {
    const r = recorder();
    r.detector.sample(flat(), at);
    expect(r.log).toEqual([['capture_frame', at, true, reason]]);
  });

  it('archives every 5 s at rest and every second after a change, live at most once a second', () => {
    const r = recorder();
    const a = flat();
    r.feed(repeat(a, 26), 2000); // 2000 .. 7000
    expect(r.of('capture_frame')).toEqual([
      [2000, true, 'post_change'],
      [7000, false, 'deixis'],
    ]);
    // Local changes from 7200 on: any frame restarts both periods, so the next live one (and
    // archive, now every second) comes at 8000, then 9000.
    r.log.length = 0;
    let g = a;
    const changing: Uint8Array[] = [];
    for (let i = 0; i < 10; i++) changing.push((g = blocks(g, [[i % 8, 0]], i % 2 ? -50 : 50)));
    r.feed(changing, 7200);
    expect(r.of('capture_frame')).toEqual([
      [8000, true, 'post_change'],
      [9000, true, 'post_change'],
    ]);
    // Resting again: archive frames every second while the change is recent, then every 5 s.
    r.log.length = 0;
    r.feed(repeat(g, 40), 9200);
    expect(r.of('capture_frame')).toEqual([
      [10_000, false, 'deixis'],
      [11_000, false, 'deixis'],
      [16_000, false, 'deixis'],
    ]);
  });

  it.each([
    // name, clocks, now, changed now, archive, live
    ['at rest, 1 ms short of 5 s', { lastArchiveAt: 0, lastLiveAt: 0, lastChangeAt: -Infinity, sentBaseline: true }, 4999, false, false, false],
    ['at rest, 5 s', { lastArchiveAt: 0, lastLiveAt: 0, lastChangeAt: -Infinity, sentBaseline: true }, 5000, false, true, false],
    ['change 2 s ago, archive 1 s ago', { lastArchiveAt: 9000, lastLiveAt: 0, lastChangeAt: 8000, sentBaseline: true }, 10_000, false, true, false],
    ['change 2 s ago, archive 999 ms ago', { lastArchiveAt: 9001, lastLiveAt: 0, lastChangeAt: 8000, sentBaseline: true }, 10_000, false, false, false],
    ['change 2,001 ms ago is not recent', { lastArchiveAt: 9000, lastLiveAt: 0, lastChangeAt: 7999, sentBaseline: true }, 10_000, false, false, false],
    ['no baseline yet', { lastArchiveAt: 9999, lastLiveAt: 9999, lastChangeAt: -Infinity, sentBaseline: false }, 10_000, false, false, true],
    ['changed now, live 1 s ago', { lastArchiveAt: 9999, lastLiveAt: 9000, lastChangeAt: 10_000, sentBaseline: true }, 10_000, true, false, true],
    ['changed now, live 999 ms ago', { lastArchiveAt: 9999, lastLiveAt: 9001, lastChangeAt: 10_000, sentBaseline: true }, 10_000, true, false, false],
    ['not changed now, live long ago', { lastArchiveAt: 9999, lastLiveAt: 0, lastChangeAt: 10_000, sentBaseline: true }, 10_000, false, false, false],
  ])('captureDue: %s', (_name, clocks, now, changed, archive, live) => {
    expect(captureDue(clocks, now, changed)).toEqual({ archive, live });
  });
});

// ---- large changes ----

describe('full-screen changes', () => {
  const a = flat(40);
  const b = flat(200);
  it.each([
    ['returns after one sample', 'bounce', [a, a, b, a], 400],
    ['returns after two samples', 'bounce', [a, a, b, b, a], 400],
    ['stays past 400 ms', 'nav', [a, a, b, b, b], 400],
  ])('%s: posted as %s with the time and region of its start', async (_name, kind, grids, start) => {
    const r = recorder();
    r.feed(grids, 0);
    expect(r.of('post_signal')).toEqual([]); // the run is still open
    await r.flush();
    expect(r.of('post_signal')).toEqual([[kind, start, start, expect.objectContaining({ region: { x: 0, y: 0, w: 1, h: 1 } })]]);
    // Whole-screen regions point at nothing.
    expect((r.of('post_signal')[0][3] as { path?: unknown }).path).toBeUndefined();
  });

  it('a change still settling posts nothing', async () => {
    const r = recorder();
    r.feed([a, a, b, b], 0);
    await r.flush();
    expect(r.of('post_signal')).toEqual([]);
  });
});

// ---- noise ----

describe('noisy screens', () => {
  // One block blinking every sample.
  function blinking(n: number): Uint8Array[] {
    const lit = blocks(flat(40), [[7, 4]], 100);
    return Array.from({ length: n }, (_, i) => (i % 2 ? lit : flat(40)));
  }

  it('turns noisy on the 25th changed entry of the window and off once under 0.3', async () => {
    const r = recorder();
    // The first grid has nothing to compare with: 25 changed entries from 200 to 5000.
    r.feed(blinking(25), 0);
    expect(r.detector.differ.noisy).toBe(false);
    r.feed(blinking(2).slice(1), 5000 - STEP + STEP); // one more change at 5000
    expect(r.detector.differ.noisy).toBe(true);
    const signals = r.of('post_signal');
    // The blinking run is closed by the noisy signal, posted at once.
    expect(signals.map((s) => s[0])).toEqual(['local_change', 'noisy']);
    expect(signals[1]).toEqual(['noisy', 5000, 5000, { changedFraction: 1 / 40 }]);

    // Still from 5200: noisy until the share of changed entries in the last 10 s drops under 0.3.
    const lit = blocks(flat(40), [[7, 4]], 100);
    let t = 5200;
    while (r.detector.differ.noisy && t < 20_000) {
      r.detector.sample(lit, t);
      t += STEP;
    }
    expect(t - STEP).toBe(12_200);
  });

  it('while noisy, only blocks above 24 count and large changes that settle post nothing', async () => {
    const r = recorder();
    const quiet = flat(40);
    const t = r.feed(blinking(27), 0);
    expect(r.detector.differ.noisy).toBe(true);
    r.log.length = 0;
    const rest = blinking(27).at(-1)!;
    const faint = blocks(rest, [[0, 0]], 18); // above 12, not above 24
    const strong = blocks(rest, [[0, 0]], 30);
    const whole = flat(220);
    r.feed([faint, rest, strong, rest, whole, whole, whole, quiet], t);
    await r.flush();
    const kinds = r.of('post_signal').map((s) => s[0]);
    expect(kinds).toEqual(['local_change']);
  });
});

// ---- stillness ----

describe('stillness', () => {
  const a = flat(40);
  const moved = blocks(a, [[2, 2]], 80);
  it.each([
    // name, grids with their gaps, transcript, expected posts
    ['after a change: one run from the first still sample', [a, moved, ...repeat(moved, 12)], STEP, null, [
      ['local_change', 200, 2200], // closed by the first still report
      ['no_change', 400, 2600],
    ]],
    ['nine still samples are not enough', [a, moved, ...repeat(moved, 9)], STEP, null, [['local_change', 200, 200]]],
    ['begun more than 400 ms after the change', [a, moved, ...repeat(moved, 12)], 600, null, [['local_change', 600, 600]]],
    ['no change and no pointing word', repeat(a, 14), STEP, null, []],
    ['a pointing word in the last 5 s', repeat(a, 14), STEP, 'Look at THAT.', [['no_change', 200, 2600]]],
    ['a word that only contains one', repeat(a, 14), STEP, 'thistle and seesaw', []],
  ])('%s', async (_name, grids, gap, text, posts) => {
    const r = recorder();
    if (text) r.detector.noteTranscript(text, 0);
    let t = 0;
    for (const g of grids) {
      r.detector.sample(g, t);
      t += gap;
    }
    await r.flush();
    expect(r.of('post_signal').map(([kind, start, end]) => [kind, start, end])).toEqual(posts);
  });

  it('a pointing word older than 5 s makes stillness uninteresting', async () => {
    const r = recorder();
    r.detector.noteTranscript('see here', 0);
    r.feed(repeat(a, 30), 0); // tenth still sample at 2000, still reports until 5000
    await r.flush();
    expect(r.of('post_signal').map(([kind, start, end]) => [kind, start, end])).toEqual([['no_change', 200, 5000]]);
  });
});

// ---- regions and paths ----

describe('change regions', () => {
  const a = flat(40);
  it.each([
    // 5 × 3 blocks: area 0.375 gives a point; 6 × 3: 0.45 gives none
    ['area 0.375', span(0, 4, 0, 2), [{ t: 200, x: 5 / 16, y: 0.3 }], true],
    ['area 0.45', span(0, 5, 0, 2), undefined, false],
  ])('%s', async (_name, list, path, keepsTrack) => {
    const r = recorder();
    // A pointer track first: a mark appearing, then one 3 cells on.
    const p0 = paint(a, 140, 90, 2, 2, 250);
    const p1 = paint(p0, 143, 90, 2, 2, 250);
    r.detector.sample(a, 0);
    r.detector.pointer.sample(p0, 0, false);
    r.detector.pointer.sample(p1, 0, false);
    expect(r.detector.pointer.last?.moved).toBe(true);
    r.detector.sample(blocks(p1, list, 80), 200);
    expect(r.detector.pointer.last !== null).toBe(keepsTrack);
    await r.flush();
    const [[kind, , , payload]] = r.of('post_signal') as [string, number, number, { path?: unknown; ambiguous?: boolean }][];
    expect(kind).toBe('local_change');
    expect(payload.path).toEqual(path);
    expect(payload.ambiguous).toBe(true);
  });

  it('local changes merge into one run with a growing path; a small one is not ambiguous', async () => {
    const r = recorder();
    let g = a;
    r.detector.sample(g, 0);
    for (let i = 0; i < 3; i++) r.detector.sample((g = blocks(g, [[i, 0]], 60)), 200 * (i + 1));
    await r.flush();
    expect(r.of('post_signal')).toEqual([
      [
        'local_change',
        200,
        600,
        {
          changedFraction: 1 / 40,
          region: { x: 0, y: 0, w: 1 / 8, h: 1 / 5 },
          path: [
            { t: 200, x: 1 / 16, y: 0.1 },
            { t: 400, x: 3 / 16, y: 0.1 },
            { t: 600, x: 5 / 16, y: 0.1 },
          ],
        },
      ],
    ]);
  });
});

// ---- pointer ----

describe('pointer', () => {
  const a = flat(40);
  /** Grids where a mark of size × size cells is added at each position in turn (earlier marks stay). */
  function marks(positions: [number, number][], size = 2): Uint8Array[] {
    let g = a;
    return [a, ...positions.map(([x, y]) => (g = paint(g, x, y, size, size, 250)))];
  }
  const report = (x: number, y: number) => ({ x: (x + 0.5) / 160, y: (y + 0.5) / 100 });

  it.each([
    ['steps of 3 cells are reported from the second', 2, [[10, 10], [13, 10], [16, 10]], [report(13, 10), report(16, 10)]],
    ['a resting track ignores a 1-cell step, and reports once the steps add up to 1.5', 1, [[10, 10], [11, 10], [12, 10]], [{ x: 12 / 160, y: 0.1 }]],
    ['a jump over 28 cells restarts the track', 2, [[10, 10], [13, 10], [50, 10], [53, 10]], [report(13, 10), report(53, 10)]],
    ['a jump of 28 cells does not', 2, [[10, 10], [13, 10], [41, 10]], [report(13, 10), report(41, 10)]],
  ])('%s', (_name, size, positions, expected) => {
    const tracker = new PointerTracker();
    const out = marks(positions as [number, number][], size)
      .map((g, i) => tracker.sample(g, i * STEP, false))
      .filter((s) => s !== null)
      .map((s) => ({ x: s!.x, y: s!.y }));
    expect(out).toEqual(expected);
  });

  it.each([
    ['one miss keeps the track', 1, true],
    ['two misses drop it', 2, false],
  ])('%s', (_name, misses, kept) => {
    const tracker = new PointerTracker();
    const grids = marks([[10, 10], [13, 10]]);
    grids.forEach((g, i) => tracker.sample(g, i, false));
    let g = grids.at(-1)!;
    // A 5 × 5 patch changing: too big to be the pointer, too faint to be a screen change.
    for (let i = 0; i < misses; i++) expect(tracker.sample((g = paint(g, 80, 50, 5, 5, 140 + 40 * i)), 10 + i, false)).toBeNull();
    expect(tracker.last !== null).toBe(kept);
  });

  it('an unchanged grid repeats the position of a moving track', () => {
    const tracker = new PointerTracker();
    const grids = marks([[10, 10], [13, 10]]);
    grids.forEach((g, i) => tracker.sample(g, i, false));
    expect(tracker.sample(grids.at(-1)!, 99, false)).toEqual({ t: 99, ...report(13, 10) });
  });

  it('a moving mark gives pointer samples in batches of 5, the rest at flush', async () => {
    const r = recorder();
    const positions: [number, number][] = Array.from({ length: 8 }, (_, i) => [10 + 3 * i, 20]);
    r.feed(marks(positions), 0);
    const batches = r.of('post_pointer').map(([samples]) => samples as { tMs: number }[]);
    expect(batches.map((b) => b.map((s) => s.tMs))).toEqual([[400, 600, 800, 1000, 1200]]);
    expect(batches[0][0]).toEqual({ tMs: 400, ...report(13, 20) });
    await r.flush();
    expect(r.of('post_pointer').map(([s]) => (s as unknown[]).length)).toEqual([5, 2]);
    expect(r.of('post_signal')).toEqual([]); // a pointer alone is no screen change
  });
});

// ---- flush ----

describe('flush', () => {
  it('posts the open run up to the last signal, then the pointer samples, then answers', async () => {
    const r = recorder();
    const a = flat(40);
    const changed = blocks(a, [[3, 3]], 70);
    r.feed([a, changed, changed, changed], 0);
    const before = r.log.length;
    let answered = false;
    const done = r.detector.flush().then(() => (answered = true));
    await Promise.resolve();
    expect(answered).toBe(false); // waits for the program's answer
    expect(r.log.slice(before).map((c) => c[0])).toEqual(['post_signal', 'detector_flushed']);
    expect(r.of('post_signal')[0].slice(0, 3)).toEqual(['local_change', 200, 200]);
    await r.flush(); // answers both flushes
    await done;
    expect(answered).toBe(true);
  });

  it.each([
    ['no samples at all', [] as Uint8Array[], ['detector_flushed']],
    ['only a resting screen', repeat(flat(), 3), ['capture_frame', 'detector_flushed']],
  ])('with %s, only detector_flushed is sent', async (_name, grids, names) => {
    const r = recorder();
    r.feed(grids, 0);
    await r.flush();
    expect(r.log.map((c) => c[0])).toEqual(names);
  });

  it('reset forgets the run, the buffer and the clocks', async () => {
    const r = recorder();
    const a = flat(40);
    r.feed([a, blocks(a, [[1, 1]], 70)], 3000);
    r.detector.reset();
    r.log.length = 0;
    r.detector.sample(a, 100);
    await r.flush();
    expect(r.log).toEqual([['capture_frame', 100, true, 'baseline'], ['detector_flushed']]);
  });
});

describe('decodeGrid', () => {
  it('decodes standard base64 into one byte per cell', () => {
    const bytes = new Uint8Array(GRID_CELLS);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
    const text = Buffer.from(bytes).toString('base64');
    expect(decodeGrid(text)).toEqual(bytes);
  });
});
