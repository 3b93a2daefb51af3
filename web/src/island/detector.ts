// Watches the recording's brightness grid and tells the program which frames to
// capture, what kind of change happened on screen and where the pointer went.
// Everything here runs five times a second on the page's main thread, so block
// sums stay in Float32Array and masks and picture copies in Uint8Array.

export const GRID_COLUMNS = 160;
export const GRID_ROWS = 100;
export const GRID_CELLS = GRID_COLUMNS * GRID_ROWS;

const BLOCK = 20;
const BLOCKS_ACROSS = 8;
const BLOCKS_DOWN = 5;
const BLOCKS = BLOCKS_ACROSS * BLOCKS_DOWN;
const BLOCK_CELLS = BLOCK * BLOCK;

const BLOCK_THRESHOLD = 12;
const NOISY_BLOCK_THRESHOLD = 24;
const LARGE_CHANGE_BLOCKS = 20;
const AMBIGUOUS_BLOCKS = 6;
const SETTLE_MS = 400;
const STILL_SAMPLES = 10;
const DEIXIS_MS = 5000;
const NOISE_WINDOW_MS = 10000;
const NOISE_MIN_ENTRIES = 25;
const NOISY_ON = 0.6;
const NOISY_OFF = 0.3;
const POINTING_WORDS = /\b(?:this|that|these|those|here|there|see|look)\b/i;

const PIXEL_CHANGE = 20;
const BLOB_MIN_CELLS = 1;
const BLOB_MAX_CELLS = 12;
const POINTER_MIN_MOVE = 1.5;
const POINTER_MAX_JUMP = 28;
const POINTER_MISSES = 2;
const POINTER_BATCH = 5;

const ARCHIVE_RECENT_MS = 1000;
const ARCHIVE_RESTING_MS = 5000;
const RECENT_CHANGE_MS = 2000;
const LIVE_PERIOD_MS = 1000;
const BASELINE_BEFORE_MS = 1500;
const POINT_REGION_LIMIT = 0.4;

/** A rectangle in fractions of the screen. */
export interface Region {
  x: number;
  y: number;
  w: number;
  h: number;
}

export type ChangeKind = 'nav' | 'bounce' | 'local' | 'still' | 'noisy';

export interface ChangeSignal {
  atMs: number;
  kind: ChangeKind;
  changedFraction: number;
  region: Region | null;
  ambiguous?: boolean;
  startedAtMs?: number;
}

export interface PathPoint {
  t: number;
  x: number;
  y: number;
}

export interface RunPayload {
  changedFraction: number;
  region: Region | null;
  ambiguous?: true;
  path?: PathPoint[];
}

interface Run {
  kind: ChangeKind;
  startMs: number;
  payload: RunPayload;
}

export interface PointerSample {
  t: number;
  x: number;
  y: number;
}

/** The program commands the detector answers with; none is waited on but the flush. */
export interface DetectorCommands {
  captureFrame(atMs: number, live: boolean, reason: string): Promise<unknown>;
  postSignal(kind: string, tMs: number, tEndMs: number, payload: unknown): Promise<unknown>;
  postPointer(samples: { tMs: number; x: number; y: number }[]): Promise<unknown>;
  detectorFlushed(): Promise<unknown>;
}

const WIRE_NAMES: Record<ChangeKind, string> = {
  nav: 'nav',
  local: 'local_change',
  bounce: 'bounce',
  still: 'no_change',
  noisy: 'noisy',
};

/** The grid as the program sends it: standard base64 of one byte per cell. */
export function decodeGrid(base64: string): Uint8Array {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

/** Mean absolute difference of each 20 × 20 block; cells missing from a short grid read as 0. */
export function blockDiff(a: Uint8Array, b: Uint8Array): Float32Array {
  const sums = new Float32Array(BLOCKS);
  const whole = a.length >= GRID_CELLS && b.length >= GRID_CELLS;
  for (let row = 0; row < GRID_ROWS; row++) {
    const blockRow = ((row / BLOCK) | 0) * BLOCKS_ACROSS;
    const base = row * GRID_COLUMNS;
    for (let column = 0; column < GRID_COLUMNS; column++) {
      const i = base + column;
      const d = whole ? a[i] - b[i] : (a[i] ?? 0) - (b[i] ?? 0);
      sums[blockRow + ((column / BLOCK) | 0)] += d < 0 ? -d : d;
    }
  }
  for (let k = 0; k < BLOCKS; k++) sums[k] /= BLOCK_CELLS;
  return sums;
}

export interface ChangedBlocks {
  blocks: number;
  fraction: number;
  region: Region | null;
}

/** The blocks whose mean difference is above the threshold, and their bounding box. */
export function changedBlocks(diff: Float32Array, threshold: number): ChangedBlocks {
  let blocks = 0;
  let left = BLOCKS_ACROSS, right = -1, top = BLOCKS_DOWN, bottom = -1;
  for (let k = 0; k < BLOCKS; k++) {
    if (!(diff[k] > threshold)) continue;
    blocks++;
    const column = k % BLOCKS_ACROSS;
    const row = (k / BLOCKS_ACROSS) | 0;
    if (column < left) left = column;
    if (column > right) right = column;
    if (row < top) top = row;
    if (row > bottom) bottom = row;
  }
  const region =
    blocks === 0
      ? null
      : {
          x: left / BLOCKS_ACROSS,
          y: top / BLOCKS_DOWN,
          w: (right - left + 1) / BLOCKS_ACROSS,
          h: (bottom - top + 1) / BLOCKS_DOWN,
        };
  return { blocks, fraction: blocks / BLOCKS, region };
}

/** Classifies each grid against the one before it. */
export class ChangeDiffer {
  previous: Uint8Array | null = null;
  // The picture from before a large change that is still settling.
  reference: { luma: Uint8Array; atMs: number; region: Region | null } | null = null;
  stillSamples = 0;
  stillSince = 0;
  lastChangeAtMs: number | null = null;
  lastDeixisAtMs: number | null = null;
  window: { atMs: number; changed: boolean }[] = [];
  noisy = false;

  noteText(text: string, at: number): void {
    if (POINTING_WORDS.test(text)) this.lastDeixisAtMs = at;
  }

  sample(grid: Uint8Array, at: number): ChangeSignal[] {
    const prev = this.previous;
    this.previous = grid;
    if (!prev) return [];

    const diff = blockDiff(grid, prev);
    const base = changedBlocks(diff, BLOCK_THRESHOLD);
    const wasNoisy = this.noisy;
    const settleThreshold = wasNoisy ? NOISY_BLOCK_THRESHOLD : BLOCK_THRESHOLD;
    const main = wasNoisy ? changedBlocks(diff, NOISY_BLOCK_THRESHOLD) : base;
    const signals: ChangeSignal[] = [];

    const rate = this.noteInWindow(at, base.blocks > 0);
    if (!this.noisy && rate > NOISY_ON) {
      this.noisy = true;
      signals.push({ atMs: at, kind: 'noisy', changedFraction: main.fraction, region: main.region });
    } else if (this.noisy && rate < NOISY_OFF) {
      this.noisy = false;
    }

    const ref = this.reference;
    if (ref) {
      const same = changedBlocks(blockDiff(grid, ref.luma), settleThreshold).blocks < LARGE_CHANGE_BLOCKS;
      if (!same && at - ref.atMs < SETTLE_MS) {
        this.stillSamples = 0;
        return signals;
      }
      this.reference = null;
      this.noteChange(at);
      if (!this.noisy) {
        signals.push({ atMs: ref.atMs, kind: same ? 'bounce' : 'nav', changedFraction: main.fraction, region: ref.region });
      }
      return signals;
    }

    if (main.blocks >= LARGE_CHANGE_BLOCKS) {
      this.reference = { luma: prev, atMs: at, region: main.region };
      this.stillSamples = 0;
    } else if (main.blocks > 0) {
      this.noteChange(at);
      signals.push({
        atMs: at,
        kind: 'local',
        changedFraction: main.fraction,
        region: main.region,
        ambiguous: main.blocks > AMBIGUOUS_BLOCKS,
      });
    } else if (base.blocks > 0) {
      this.stillSamples = 0;
    } else {
      if (this.stillSamples === 0) this.stillSince = at;
      this.stillSamples++;
      // The count is not reset by reporting: every further still sample reports the same start.
      if (this.stillSamples >= STILL_SAMPLES && this.stillnessIsInteresting(at)) {
        signals.push({ atMs: at, kind: 'still', changedFraction: 0, region: null, startedAtMs: this.stillSince });
      }
    }
    return signals;
  }

  stillnessIsInteresting(now: number): boolean {
    const afterChange = this.lastChangeAtMs !== null && this.stillSince - this.lastChangeAtMs <= SETTLE_MS;
    const afterDeixis = this.lastDeixisAtMs !== null && now - this.lastDeixisAtMs <= DEIXIS_MS;
    return afterChange || afterDeixis;
  }

  private noteChange(at: number): void {
    this.lastChangeAtMs = at;
    this.stillSamples = 0;
  }

  // The share of changed samples over the last 10 s, or 0 while the window is too short to tell.
  private noteInWindow(at: number, changed: boolean): number {
    const w = this.window;
    w.push({ atMs: at, changed });
    while (w.length > 0 && at - w[0].atMs > NOISE_WINDOW_MS) w.shift();
    if (w.length < NOISE_MIN_ENTRIES) return 0;
    let count = 0;
    for (const entry of w) if (entry.changed) count++;
    return count / w.length;
  }
}

export interface Blob {
  cells: number;
  x: number; // centroid column
  y: number; // centroid row
}

/** Small 4-connected groups of cells whose brightness changed by more than 20. */
export function findBlobs(prev: Uint8Array, cur: Uint8Array): { blobs: Blob[]; anyChanged: boolean } {
  const n = Math.min(prev.length, cur.length);
  const rows = Math.ceil(n / GRID_COLUMNS);
  // 1 = changed and not yet grouped; 0 = unchanged or grouped.
  const mask = new Uint8Array(n);
  let anyChanged = false;
  for (let i = 0; i < n; i++) {
    const d = prev[i] - cur[i];
    if (d > PIXEL_CHANGE || d < -PIXEL_CHANGE) {
      mask[i] = 1;
      anyChanged = true;
    }
  }
  const blobs: Blob[] = [];
  if (!anyChanged) return { blobs, anyChanged };
  const stack = new Int32Array(n);
  for (let start = 0; start < n; start++) {
    if (mask[start] !== 1) continue;
    mask[start] = 0;
    let top = 0;
    stack[top++] = start;
    let cells = 0, sumX = 0, sumY = 0;
    while (top > 0) {
      const i = stack[--top];
      const column = i % GRID_COLUMNS;
      const row = (i / GRID_COLUMNS) | 0;
      cells++;
      sumX += column;
      sumY += row;
      if (column > 0 && mask[i - 1] === 1) (mask[i - 1] = 0), (stack[top++] = i - 1);
      if (column < GRID_COLUMNS - 1 && i + 1 < n && mask[i + 1] === 1) (mask[i + 1] = 0), (stack[top++] = i + 1);
      if (row > 0 && mask[i - GRID_COLUMNS] === 1) (mask[i - GRID_COLUMNS] = 0), (stack[top++] = i - GRID_COLUMNS);
      if (row < rows - 1 && i + GRID_COLUMNS < n && mask[i + GRID_COLUMNS] === 1)
        (mask[i + GRID_COLUMNS] = 0), (stack[top++] = i + GRID_COLUMNS);
    }
    if (cells >= BLOB_MIN_CELLS && cells <= BLOB_MAX_CELLS) blobs.push({ cells, x: sumX / cells, y: sumY / cells });
  }
  return { blobs, anyChanged };
}

function distance(a: { x: number; y: number }, xPx: number, yPx: number): number {
  return Math.hypot(a.x - xPx, a.y - yPx);
}

/** The blob most likely to be the pointer: the smallest one for a new track, else the nearest that moved. */
export function pickBlob(blobs: Blob[], track: { xPx: number; yPx: number } | null): Blob {
  if (!track) {
    let best = blobs[0];
    for (const b of blobs) if (b.cells < best.cells) best = b;
    return best;
  }
  const moved = blobs.filter((b) => distance(b, track.xPx, track.yPx) >= POINTER_MIN_MOVE);
  const candidates = moved.length > 0 ? moved : blobs;
  let best = candidates[0];
  let bestDistance = distance(best, track.xPx, track.yPx);
  for (const b of candidates) {
    const d = distance(b, track.xPx, track.yPx);
    if (d < bestDistance) (best = b), (bestDistance = d);
  }
  return best;
}

/** Follows the mouse pointer as a small moving blob between grids. */
export class PointerTracker {
  previous: Uint8Array | null = null;
  last: { xPx: number; yPx: number; moved: boolean } | null = null;
  misses = 0;

  sample(grid: Uint8Array, t: number, suppress: boolean): PointerSample | null {
    if (suppress) {
      this.previous = grid.slice();
      this.last = null;
      this.misses = 0;
      return null;
    }
    const prev = this.previous;
    if (!prev || prev.length !== grid.length) {
      this.previous = grid.slice();
      return null;
    }
    const { blobs, anyChanged } = findBlobs(prev, grid);
    this.previous = grid.slice();

    if (blobs.length === 0) {
      if (!anyChanged && this.last?.moved) {
        this.misses = 0;
        return this.report(t, this.last.xPx, this.last.yPx);
      }
      if (anyChanged) {
        this.misses++;
        if (this.misses >= POINTER_MISSES) this.last = null;
      }
      return null;
    }

    this.misses = 0;
    const o = pickBlob(blobs, this.last);
    if (!this.last) {
      this.last = { xPx: o.x, yPx: o.y, moved: false };
      return null;
    }
    const d = distance(o, this.last.xPx, this.last.yPx);
    if (d > POINTER_MAX_JUMP || (d < POINTER_MIN_MOVE && !this.last.moved)) {
      // A jump this far is another thing changing, not the same pointer.
      if (d > POINTER_MAX_JUMP) this.last = { xPx: o.x, yPx: o.y, moved: false };
      return null;
    }
    this.last = { xPx: o.x, yPx: o.y, moved: true };
    return this.report(t, o.x, o.y);
  }

  private report(t: number, xPx: number, yPx: number): PointerSample {
    return { t, x: xPx / GRID_COLUMNS, y: yPx / GRID_ROWS };
  }
}

export interface CaptureClocks {
  lastArchiveAt: number;
  lastLiveAt: number;
  lastChangeAt: number;
  sentBaseline: boolean;
}

/** Whether an archive frame and a live frame are due now. */
export function captureDue(clocks: CaptureClocks, now: number, changedNow: boolean): { archive: boolean; live: boolean } {
  const recent = now - clocks.lastChangeAt <= RECENT_CHANGE_MS;
  const archive = now - clocks.lastArchiveAt >= (recent ? ARCHIVE_RECENT_MS : ARCHIVE_RESTING_MS);
  const live = !clocks.sentBaseline || (changedNow && now - clocks.lastLiveAt >= LIVE_PERIOD_MS);
  return { archive, live };
}

function regionArea(r: Region): number {
  return r.w * r.h;
}

/** Adds the region's centre to the path, unless the region is too large to point at anything. */
export function appendPath(payload: RunPayload, t: number, region: Region | null): void {
  if (!region || regionArea(region) > POINT_REGION_LIMIT) return;
  if (![region.x, region.y, region.w, region.h].every(Number.isFinite)) return;
  const point = { t, x: region.x + region.w / 2, y: region.y + region.h / 2 };
  const path = (payload.path ??= []);
  const last = path[path.length - 1];
  if (last && last.t === point.t && last.x === point.x && last.y === point.y) return;
  path.push(point);
}

function signalPayload(s: ChangeSignal): RunPayload {
  const payload: RunPayload = { changedFraction: s.changedFraction, region: s.region };
  if (s.ambiguous) payload.ambiguous = true;
  if (s.kind === 'local' || s.kind === 'bounce') appendPath(payload, s.atMs, s.region);
  return payload;
}

function extendRun(run: Run, s: ChangeSignal): boolean {
  if (run.kind !== s.kind) return false;
  if (s.startedAtMs !== undefined && s.startedAtMs !== run.startMs) return false;
  if (s.kind === 'local' || s.kind === 'bounce') appendPath(run.payload, s.atMs, s.region);
  return true;
}

const ignore = () => {};

/** Gathers the differ's signals into runs and the tracker's samples into batches, and asks for frames. */
export class ScreenDetector {
  differ = new ChangeDiffer();
  pointer = new PointerTracker();
  clocks: CaptureClocks = freshClocks();
  run: Run | null = null;
  lastSignalAt = 0;
  pointerBuffer: PointerSample[] = [];

  constructor(private readonly commands: DetectorCommands) {}

  reset(): void {
    this.differ = new ChangeDiffer();
    this.pointer = new PointerTracker();
    this.clocks = freshClocks();
    this.run = null;
    this.lastSignalAt = 0;
    this.pointerBuffer = [];
  }

  noteTranscript(text: string, at: number): void {
    this.differ.noteText(text, at);
  }

  sample(grid: Uint8Array, at: number): void {
    const signals = this.differ.sample(grid, at);
    for (const s of signals) this.onSignal(s);

    const suppress = signals.some(
      (s) => s.kind === 'nav' || s.kind === 'bounce' || (s.region !== null && regionArea(s.region) > POINT_REGION_LIMIT),
    );
    const point = this.pointer.sample(grid, at, suppress);
    if (point) {
      this.pointerBuffer.push(point);
      if (this.pointerBuffer.length >= POINTER_BATCH) this.flushPointer();
    }

    const changedNow = signals.some((s) => s.kind === 'nav' || s.kind === 'local' || s.kind === 'bounce');
    if (changedNow) this.clocks.lastChangeAt = at;
    const due = captureDue(this.clocks, at, changedNow);
    if (!due.archive && !due.live) return;
    if (due.live) this.clocks.sentBaseline = true;
    this.clocks.lastArchiveAt = at;
    this.clocks.lastLiveAt = at;
    const reason = at < BASELINE_BEFORE_MS ? 'baseline' : due.live ? 'post_change' : 'deixis';
    this.commands.captureFrame(at, due.live, reason).catch(ignore);
  }

  /** Posts the open run and the pending pointer samples; resolves once the program has heard the flush. */
  async flush(): Promise<void> {
    this.flushRun(this.lastSignalAt);
    this.flushPointer();
    await this.commands.detectorFlushed().catch(ignore);
  }

  private onSignal(s: ChangeSignal): void {
    this.lastSignalAt = s.atMs;
    if (s.kind === 'noisy') {
      this.flushRun(s.atMs);
      this.commands.postSignal('noisy', s.atMs, s.atMs, { changedFraction: s.changedFraction }).catch(ignore);
      return;
    }
    if (this.run && extendRun(this.run, s)) return;
    this.flushRun(s.atMs);
    this.run = { kind: s.kind, startMs: s.startedAtMs ?? s.atMs, payload: signalPayload(s) };
  }

  private flushRun(end: number): void {
    const run = this.run;
    this.run = null;
    if (!run) return;
    this.commands.postSignal(WIRE_NAMES[run.kind], run.startMs, Math.max(run.startMs, end), run.payload).catch(ignore);
  }

  private flushPointer(): void {
    if (this.pointerBuffer.length === 0) return;
    const samples = this.pointerBuffer.map((p) => ({ tMs: p.t, x: p.x, y: p.y }));
    this.pointerBuffer = [];
    this.commands.postPointer(samples).catch(ignore);
  }
}

function freshClocks(): CaptureClocks {
  return { lastArchiveAt: -Infinity, lastLiveAt: -Infinity, lastChangeAt: -Infinity, sentBaseline: false };
}
