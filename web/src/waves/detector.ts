/** Tells speech from quiet in a stream of microphone levels (0 to 1) against a
 * noise floor that follows quiet input down quickly and up slowly. */
export class SpeakingDetector {
  floor = 0.4;
  lastLoudAt = -Infinity;

  constructor(private readonly holdMs = 450) {}

  /** Feeds one level at time `now` (monotonic ms); answers whether speech is heard. */
  feed(level: number, now: number): boolean {
    const v = Number.isFinite(level) ? level : 0;
    const loud = v > Math.max(0.2, this.floor * 1.4);
    if (v < this.floor) this.floor = 0.85 * this.floor + 0.15 * v;
    else if (!loud) this.floor = 0.98 * this.floor + 0.02 * v;
    if (loud) this.lastLoudAt = now;
    return now - this.lastLoudAt < this.holdMs;
  }
}

export const AMP_SPEECH = 1;
export const AMP_QUIET = 0.4;
export const AMP_MUTED = 0.3;
export const AMP_FIRST = 0.15;

export function amplitude(muted: boolean, firstFramePassed: boolean, heard: boolean): number {
  if (!firstFramePassed) return AMP_FIRST;
  if (muted) return AMP_MUTED;
  return heard ? AMP_SPEECH : AMP_QUIET;
}
