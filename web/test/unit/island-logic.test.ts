import { describe, expect, it, vi } from 'vitest';
import {
  chatViewOf,
  cleanTicker,
  failureAction,
  hasContent,
  noticeAction,
  phaseKey,
  SizeRequester,
  stripOf,
  Ticker,
  verticalOf,
} from '../../src/island/logic';
import { snap } from './fixture';

describe('noticeAction', () => {
  it.each([
    ['Copied: allow Tolva to type for you in Settings', 'Open Settings', 'dictation_allow_typing'],
    ['Finish the recording first', 'Stop', 'stop_recording'],
    ['Finish recording the meeting first', 'Stop', 'stop_meeting'],
    ['Your Microphone Seems Silent. Check the input.', 'Open Settings', 'open_settings'],
    ['Please Sign In again to upload', 'Sign in', 'sign_in'],
    ['Finishing sign out first', null, null],
    ['finishing SIGN OUT, then sign in', null, null],
    ['Meetings need PulseAudio with a default output', null, null],
  ])('%s', (text, label, command) => {
    const a = noticeAction(text);
    expect(a?.label ?? null).toBe(label);
    expect(a?.command ?? null).toBe(command);
  });
});

describe('failureAction', () => {
  it.each([
    ['No Microphone access', 'Open Settings', 'request_mic'],
    ['You were signed out', 'Sign in', 'sign_in'],
    ['Please sign in', 'Sign in', 'sign_in'],
    ['The server did not answer', 'Retry', 'start_recording'],
    [null, 'Retry', 'start_recording'],
  ])('%s', (error, label, command) => {
    const a = failureAction(error);
    expect([a.label, a.command]).toEqual([label, command]);
  });
});

describe('verticalOf', () => {
  it.each([
    ['top-left', 'top'],
    ['top-center', 'top'],
    ['middle-right', 'middle'],
    ['center', 'middle'],
    ['bottom-center', 'bottom'],
    ['somewhere', 'bottom'],
    [null, 'bottom'],
  ])('%s is %s', (anchor, v) => expect(verticalOf(anchor)).toBe(v));
});

describe('stripOf', () => {
  const brief = { request: { id: 'Rq1234567890', brief: 'Show the bug in checkout' } };
  it.each([
    ['idle with a notice', snap('pages-idle', { notice: 'Finish the Jam first' }), null],
    ['a notice wins over the brief', snap('pages-recording', { ...brief, notice: 'Finish the Jam first' }), ['notice', 'Finish the Jam first']],
    ['brief while asking', snap('pages-idle', { ...brief, phase: 'asking' }), ['asked', 'Show the bug in checkout']],
    ['brief while recording', snap('pages-recording', brief), ['asked', 'Show the bug in checkout']],
    ['empty brief', snap('pages-recording', { request: { id: 'x', brief: '' } }), null],
    ['meeting status', snap('pages-meeting', { meeting: { status: 'Reconnecting…' } }), ['notice', 'Reconnecting…']],
    ['Jam chip', snap('pages-jam', { jam: { chip: 'Reading the page' } }), ['chip', 'Reading the page']],
    ['Jam chip wins over headphones', snap('pages-jam', { jam: { chip: 'Reading', headphones: true } }), ['chip', 'Reading']],
    ['Jam headphones', snap('pages-jam', { jam: { headphones: true } }), ['notice', 'Use headphones: Tolva can hear itself']],
    ['Jam chip replaces the brief', snap('pages-jam', { ...brief, jam: { chip: 'Looking' } }), ['chip', 'Looking']],
    ['failed', snap('pages-failed', brief), null],
  ])('%s', (_, s, expected) => {
    const strip = stripOf(s);
    expect(strip ? [strip.kind, strip.text] : null).toEqual(expected);
  });

  it('offers the notice action in the strip', () => {
    expect(stripOf(snap('pages-recording', { notice: 'Finish the recording first' }))?.action?.command).toBe('stop_recording');
  });
});

describe('hasContent and phaseKey', () => {
  it.each([
    ['null', null, false, null],
    ['idle, nothing', snap('pages-idle'), false, 'idle-call'],
    ['idle, notice', snap('pages-idle', { notice: 'Hi' }), true, 'idle'],
    ['idle, call asking', snap('pages-idle', { meeting: { call: { kind: 'asking', label: 'Zoom call', untilMs: 0 } } }), true, 'idle-call'],
    ['finishing', snap('pages-recording', { phase: 'finishing' }), false, 'finishing'],
    ['meetingFinishing', snap('pages-meeting', { phase: 'meetingFinishing' }), false, 'meetingFinishing'],
    ['countdown', snap('pages-idle', { phase: 'countdown', countdown: 2 }), true, 'screen-rec'],
    ['recording', snap('pages-recording'), true, 'screen-rec'],
    ['Jam starting', snap('pages-jam', { phase: 'starting' }), true, 'jam-rec'],
    ['meeting', snap('pages-meeting'), true, 'meeting-rec'],
    ['meeting call ending', snap('pages-meeting', { meeting: { call: { kind: 'endingSoon', label: 'Zoom', untilMs: 1 } } }), true, 'meetingEnding'],
    ['dictating', snap('pages-dictating'), true, 'dictation'],
    ['failed', snap('pages-failed'), true, 'failed'],
  ])('%s', (_, s, content, key) => {
    expect(hasContent(s)).toBe(content);
    if (s) expect(phaseKey(s)).toBe(key);
  });
});

describe('chatViewOf', () => {
  it('builds a Jam conversation without captions', () => {
    const c = chatViewOf(snap('pages-jam'))!;
    expect(c).toMatchObject({ kind: 'jam', mineLabel: 'You', theirsLabel: 'Tolva', labels: false, empty: 'Ask Tolva about this window', note: null, needsModel: false, typing: [] });
    expect(c.turns).toHaveLength(2);
    expect(c.attachments?.items).toHaveLength(1);
  });

  it.each([
    ['thinking', null, 'theirs', ['theirs']],
    ['speaking', 'Looking', 'mine', []],
    ['speaking', null, 'mine', []],
    ['listening', 'Looking', 'mine', ['theirs']],
    ['listening', 'Looking', 'theirs', []],
    ['listening', null, 'mine', []],
  ])('speaker %s with chip %s after a %s turn types %j', (speaker, chip, lastSide, typing) => {
    const s = snap('pages-jam', { jam: { speaker, chip, turns: [{ id: 9, side: lastSide, text: 'x', sources: [] }] } });
    expect(chatViewOf(s)!.typing).toEqual(typing);
  });

  it.each([
    ['connecting', 'Connecting to Tolva…', null],
    ['unavailable', 'Ask Tolva about this window', 'Tolva is unavailable. Your recording carries on.'],
    ['limit', 'Ask Tolva about this window', 'Tolva has reached the limit for this conversation. Your recording carries on.'],
  ])('speaker %s', (speaker, empty, note) => {
    const c = chatViewOf(snap('pages-jam', { jam: { speaker } }))!;
    expect([c.empty, c.note]).toEqual([empty, note]);
  });

  it('builds a meeting conversation with captions and typing sides', () => {
    const c = chatViewOf(snap('pages-meeting', { meeting: { pending: 'both' } }))!;
    expect(c).toMatchObject({ kind: 'meeting', mineLabel: 'Me', theirsLabel: 'Them', labels: true, empty: 'Nothing said yet', typing: ['theirs', 'mine'] });
    expect(chatViewOf(snap('pages-meeting', { meeting: { pending: 'mine' } }))!.typing).toEqual(['mine']);
    expect(chatViewOf(snap('pages-meeting', { meeting: { pending: 'none' } }))!.typing).toEqual([]);
  });

  it('marks paused and model-less live text, and has none when it is off or the call ends', () => {
    expect(chatViewOf(snap('pages-meeting', { meeting: { live: 'paused' } }))).toMatchObject({ note: 'Live text paused: catching up', typing: [] });
    expect(chatViewOf(snap('pages-meeting', { meeting: { live: 'nomodel' } }))).toMatchObject({ needsModel: true, typing: [] });
    expect(chatViewOf(snap('pages-meeting', { meeting: { live: 'off' } }))).toBeNull();
    expect(chatViewOf(snap('pages-meeting', { meeting: { call: { kind: 'endingSoon', label: 'Zoom', untilMs: 1 } } }))).toBeNull();
    expect(chatViewOf(snap('pages-recording'))).toBeNull();
    expect(chatViewOf(snap('pages-jam', { phase: 'finishing' }))).toBeNull();
  });
});

describe('Ticker', () => {
  it('joins finals, shows the partial after them, and cleans white space', () => {
    const t = new Ticker();
    expect(t.line()).toBe('');
    t.final('  Hello\n there ');
    t.setPartial('how  are');
    expect(t.line()).toBe('Hello there how are');
    t.final('how are you?');
    expect(t.line()).toBe('Hello there how are you?');
  });

  it('keeps only the last 240 characters', () => {
    const t = new Ticker();
    t.final('a'.repeat(200));
    t.final('b'.repeat(100));
    expect(t.line()).toHaveLength(240);
    expect(t.line().endsWith('b'.repeat(100))).toBe(true);
    expect(cleanTicker(' x ')).toBe('x');
  });
});

describe('SizeRequester', () => {
  function setup() {
    vi.useFakeTimers();
    const sent: [number, number][] = [];
    const r = new SizeRequester((w, h) => sent.push([w, h]));
    return { sent, r };
  }

  it('grows at once and shrinks 320 ms later', () => {
    const { sent, r } = setup();
    r.request(331.2, 82);
    expect(sent).toEqual([[332, 82]]);
    r.request(372, 300);
    expect(sent).toEqual([[332, 82], [372, 300]]);
    r.request(372, 120);
    expect(sent).toHaveLength(2);
    vi.advanceTimersByTime(319);
    expect(sent).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(sent[2]).toEqual([372, 120]);
    vi.useRealTimers();
  });

  it('sends nothing for a size equal to the last after rounding up', () => {
    const { sent, r } = setup();
    r.request(400, 82);
    r.request(399.4, 81.5);
    expect(sent).toEqual([[400, 82]]);
    vi.useRealTimers();
  });

  it('requests the union of a wider and a shorter size, then the size itself', () => {
    const { sent, r } = setup();
    r.request(400, 300);
    r.request(500, 100);
    expect(sent).toEqual([[400, 300], [500, 300]]);
    vi.advanceTimersByTime(320);
    expect(sent[2]).toEqual([500, 100]);
    vi.useRealTimers();
  });

  it('cancels a pending shrink when a new size comes, and keeps it when the same size repeats', () => {
    const { sent, r } = setup();
    r.request(400, 300);
    r.request(400, 100);
    vi.advanceTimersByTime(250);
    r.request(400, 100);
    vi.advanceTimersByTime(70);
    expect(sent).toEqual([[400, 300], [400, 100]]);
    r.request(400, 300);
    r.request(400, 90);
    vi.advanceTimersByTime(200);
    r.request(400, 300);
    vi.advanceTimersByTime(1000);
    expect(sent).toEqual([[400, 300], [400, 100], [400, 300]]);
    vi.useRealTimers();
  });
});
