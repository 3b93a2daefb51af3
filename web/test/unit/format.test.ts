import { describe, expect, it } from 'vitest';
import { fnKeyActionText, formatDuration, groupAttachments, hostOf, relativeTime, trimOrigin, wordCount } from '../../src/runtime/format';

describe('formatDuration', () => {
  it.each([
    [0, '0:00'],
    [-5000, '0:00'],
    [999, '0:00'],
    [59_999, '0:59'],
    [75_000, '1:15'],
    [3_600_000, '60:00'],
    [7_325_400, '122:05'],
    [NaN, '0:00'],
  ])('%d ms reads %s', (ms, text) => expect(formatDuration(ms)).toBe(text));
});

describe('groupAttachments', () => {
  it('folds items of one folder into one row with summed words', () => {
    const rows = groupAttachments([
      { path: '/a/x.txt', sourceRoot: '/a', words: 10 },
      { path: '/b.pdf', sourceRoot: '', words: 7 },
      { path: '/a/y.txt', sourceRoot: '/a', words: 5 },
    ]);
    expect(rows).toEqual([
      { key: '/a', label: '/a/ (2)', count: 2, words: 15 },
      { key: '/b.pdf', label: '/b.pdf', count: 1, words: 7 },
    ]);
  });

  it('labels a lone item of a folder as a folder of one', () => {
    expect(groupAttachments([{ path: '/a/x.txt', sourceRoot: '/a', words: 3 }])).toEqual([
      { key: '/a', label: '/a/ (1)', count: 1, words: 3 },
    ]);
  });

  it('gives nothing for no items', () => expect(groupAttachments([])).toEqual([]));
});

describe('fnKeyActionText', () => {
  it.each([
    ['nothing', null],
    ['emoji', 'The system opens the emoji picker when you press Fn.'],
    ['input-source', 'The system switches the input source when you press Fn.'],
    ['dictation', 'The system starts its own dictation when you press Fn.'],
    ['unknown', 'The system may also react when you press Fn.'],
    ['', 'The system may also react when you press Fn.'],
  ])('%s', (action, text) => expect(fnKeyActionText(action)).toBe(text));
});

describe('relativeTime', () => {
  const now = Date.UTC(2026, 11, 16, 12, 0, 0);
  it.each([
    [0, 'just now'],
    [-30_000, 'just now'],
    [44_000, 'just now'],
    [45_000, '1 min'],
    [89_000, '1 min'],
    [30 * 60_000, '30 min'],
    [89 * 60_000, '1 h'],
    [23 * 3_600_000, '23 h'],
  ])('%d ms ago reads %s', (ago, text) => expect(relativeTime(now - ago, now)).toBe(text));

  it('reads a day or more ago as a short date', () => {
    const t = now - 24 * 3_600_000;
    expect(relativeTime(t, now)).toBe(new Date(t).toLocaleDateString(undefined, { month: 'short', day: 'numeric' }));
    expect(relativeTime(t, now)).not.toMatch(/min|h$/);
  });
});

describe('origins and counts', () => {
  it('takes the host of an origin, or the text when it does not parse', () => {
    expect(hostOf('https://tolva.example:8443/')).toBe('tolva.example:8443');
    expect(hostOf('not a url')).toBe('not a url');
  });
  it('drops one trailing slash', () => {
    expect(trimOrigin('https://a.example/')).toBe('https://a.example');
    expect(trimOrigin('https://a.example')).toBe('https://a.example');
  });
  it('counts words with grouping and the singular', () => {
    expect(wordCount(1)).toBe('1 word');
    expect(wordCount(12345)).toBe(`${(12345).toLocaleString()} words`);
  });
});
