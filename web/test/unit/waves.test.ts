// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { amplitude, SpeakingDetector } from '../../src/waves/detector';
import { injectWavesStyle, WAVES_STYLE_ID } from '../../src/waves/style';

describe('SpeakingDetector', () => {
  it('never hears constant silence; the floor sinks by 15 % per value', () => {
    const d = new SpeakingDetector();
    for (let i = 0; i < 20; i++) expect(d.feed(0, i * 50)).toBe(false);
    expect(d.floor).toBeCloseTo(0.4 * 0.85 ** 20, 10);
  });

  it('hears one loud value for 450 ms, then no longer', () => {
    const d = new SpeakingDetector();
    expect(d.feed(0.9, 1000)).toBe(true);
    expect(d.feed(0, 1449)).toBe(true);
    expect(d.feed(0, 1450)).toBe(false);
  });

  it('does not count a value equal to the threshold as loud', () => {
    // Floor 0.4 gives the threshold 0.56.
    expect(new SpeakingDetector().feed(0.4 * 1.4, 0)).toBe(false);
    expect(new SpeakingDetector().feed(0.5600001, 0)).toBe(true);
  });

  it('uses 0.2 as the least threshold under a low floor', () => {
    const d = new SpeakingDetector();
    for (let i = 0; i < 60; i++) d.feed(0, i);
    expect(d.feed(0.2, 100)).toBe(false);
    expect(d.feed(0.21, 101)).toBe(true);
  });

  it('never raises the floor with a loud value, and raises it slowly with quiet ones', () => {
    const d = new SpeakingDetector();
    d.feed(0.95, 0);
    expect(d.floor).toBe(0.4);
    d.feed(0.5, 10);
    expect(d.floor).toBeCloseTo(0.98 * 0.4 + 0.02 * 0.5, 12);
  });
});

describe('amplitude', () => {
  it.each([
    [false, false, false, 0.15],
    [false, true, false, 0.4],
    [false, true, true, 1],
    [true, true, true, 0.3],
    [true, true, false, 0.3],
  ])('muted %s, first frame passed %s, heard %s gives %d', (muted, framed, heard, amp) =>
    expect(amplitude(muted, framed, heard)).toBe(amp));
});

describe('waves style sheet', () => {
  it('is added to the document once', () => {
    injectWavesStyle(document);
    injectWavesStyle(document);
    const styles = document.querySelectorAll(`#${WAVES_STYLE_ID}`);
    expect(styles.length).toBe(1);
    expect(styles[0].textContent).toContain('@keyframes lp-wave');
    expect(styles[0].textContent).toContain('.lp-waves i:nth-child(6){animation-duration:950ms;animation-delay:-600ms}');
  });
});
