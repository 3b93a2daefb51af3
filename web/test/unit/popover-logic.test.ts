import { describe, expect, it } from 'vitest';
import { actionRows, flags, micChoice, micMenu, moreMenu, recordingElapsed, shortMicName } from '../../src/popover/logic';
import { panelRows, stateLabel, type LoadState } from '../../src/popover/recordings';
import type { MineRow } from '../../src/runtime/snapshot';
import { snap } from './fixture';

describe('shortMicName', () => {
  it.each([
    ['MacBook Pro Microphone', 'MacBook Pro Mic'],
    ['  MacBook Pro microphone  ', 'MacBook Pro Mic'],
    ['System default (MacBook Pro Microphone)', 'MacBook Pro Mic'],
    ['system DEFAULT   ( Studio Display Microphone )', 'Studio Display Mic'],
    ['USB Audio Interface (2- Channels)', 'USB Audio Interface'],
    ['Microphone', 'Microphone'],
    ['(Built-in)', '(Built-in)'],
  ])('%j gives %j', (name, short) => expect(shortMicName(name)).toBe(short));
});

describe('microphone menu', () => {
  const mics = [
    { name: 'MacBook Pro Microphone', isDefault: true },
    { name: 'Yeti', isDefault: false },
  ];
  it('checks the system default when nothing is chosen', () => {
    expect(micMenu(mics, null)).toEqual([
      { kind: 'item', text: 'System default (MacBook Pro Microphone)', enabled: true, checked: true, action: { mic: null } },
      { kind: 'item', text: 'MacBook Pro Microphone', enabled: true, checked: false, action: { mic: 'MacBook Pro Microphone' } },
      { kind: 'item', text: 'Yeti', enabled: true, checked: false, action: { mic: 'Yeti' } },
    ]);
  });

  it('lists a chosen microphone that is not connected, checked and disabled, at the end', () => {
    const items = micMenu(mics, 'Old Headset');
    expect(items[0]).toMatchObject({ checked: false });
    expect(items.at(-1)).toEqual({ kind: 'item', text: 'Old Headset (not connected)', enabled: false, checked: true });
  });

  it('names the row after the chosen, else the default, else none', () => {
    expect(micChoice(mics, 'Yeti')).toMatchObject({ fullName: 'Yeti', label: 'Yeti' });
    expect(micChoice(mics, null)).toMatchObject({ fullName: 'MacBook Pro Microphone', label: 'MacBook Pro Mic' });
    expect(micChoice([], null)).toMatchObject({ fullName: 'System default', label: 'Default microphone' });
    expect(micMenu([], null)[0]).toMatchObject({ text: 'System default', checked: true });
  });
});

describe('More menu', () => {
  it('lists the account only when signed in, and the version and host', () => {
    expect(moreMenu('ada@example.com', '0.1.12', 'tolva.example').map((i) => (i.kind === 'item' ? [i.text, i.enabled] : '-'))).toEqual([
      ['Settings…', true],
      '-',
      ['ada@example.com', false],
      ['Sign out', true],
      '-',
      ['Tolva 0.1.12 · tolva.example', false],
      ['Quit Tolva', true],
    ]);
    expect(moreMenu(null, null, 'h').map((i) => (i.kind === 'item' ? i.text : '-'))).toEqual(['Settings…', '-', 'Tolva · h', 'Quit Tolva']);
  });
});

describe('action list and flags', () => {
  it.each([
    ['idle', snap('pages-idle'), ['dictation', 'record', 'meeting', 'jam']],
    ['dictation unavailable, meetings and Jam off', snap('pages-idle', { dictation: { available: false }, meeting: { enabled: false }, jam: { enabled: false } }), ['record']],
    ['Jam not supported', snap('pages-idle', { jam: { supported: false } }), ['dictation', 'record', 'meeting']],
    ['dictating', snap('pages-dictating'), ['dictation']],
    ['meeting', snap('pages-meeting', { meeting: { enabled: false } }), ['meeting']],
    ['Jam running', snap('pages-jam'), ['jam']],
    ['screen recording', snap('pages-recording'), ['record']],
    ['countdown', snap('pages-idle', { phase: 'countdown', countdown: 3 }), ['record']],
    ['failed', snap('pages-failed'), ['dictation', 'record', 'meeting', 'jam']],
  ])('%s', (_, s, rows) => expect(actionRows(s)).toEqual(rows));

  it.each([
    [true, { email: 'a', name: null }, { signedIn: true, signedOut: false, usable: true }],
    [true, null, { signedIn: false, signedOut: true, usable: false }],
    [false, null, { signedIn: false, signedOut: false, usable: true }],
    [null, null, { signedIn: false, signedOut: false, usable: false }],
  ])('accounts %s, account %j', (accountsEnabled, account, expected) => {
    expect(flags(snap('pages-idle', { accountsEnabled, account }))).toMatchObject(expected);
  });

  it('stops the recording clock at the pause', () => {
    const s = snap('pages-recording', { startedAt: 1000, paused: true, pausedAt: 61000 });
    expect(recordingElapsed(s, 999_999)).toBe(60000);
    expect(recordingElapsed(snap('pages-recording', { startedAt: 1000 }), 76000)).toBe(75000);
    expect(recordingElapsed(snap('pages-recording', { startedAt: null }), 76000)).toBe(0);
  });
});

function row(id: string, over: Partial<MineRow> = {}): MineRow {
  return { id, state: 'ready', createdAt: null, stoppedAt: null, durationMs: null, title: null, capture: null, meeting: null, jam: null, ...over };
}

describe('recordings panel rows', () => {
  const loaded = (rows: MineRow[]): LoadState => ({ kind: 'loaded', rows });
  const noRecent = { dictation: { recent: [] } };

  it('names recordings by kind and sorts them with dictations, newest first, the owed row first', () => {
    const s = snap('pages-idle', { meeting: { owed: 2 }, dictation: { recent: [{ text: 'Note to self', atMs: 5000, durationMs: 1000 }] } });
    const rows = panelRows(
      s,
      loaded([
        row('screen', { title: '  ', durationMs: 75_000, stoppedAt: 4000 }),
        row('voice', { capture: 'audio', createdAt: 6000 }),
        row('meet', { meeting: 1, title: 'Weekly sync', stoppedAt: 3000 }),
        row('jam', { jam: 1, meeting: 1, stoppedAt: null, createdAt: null }),
      ]),
      'all',
    );
    expect(rows.map((r) => [r.key, r.kind, r.title])).toEqual([
      ['owed', 'meeting', '2 meetings waiting to upload'],
      ['voice', 'voice', 'Voice recording'],
      ['d5000-0', 'dictation', 'Note to self'],
      ['screen', 'screen', 'Recording · 1:15'],
      ['meet', 'meeting', 'Weekly sync'],
      ['jam', 'jam', 'Jam'],
    ]);
    expect(panelRows(snap('pages-idle', { meeting: { owed: 1 }, ...noRecent }), { kind: 'loading' }, 'all')[0].title).toBe('A meeting waiting to upload');
  });

  it('filters by kind, the owed row under meetings', () => {
    const s = snap('pages-idle', { meeting: { owed: 1 } });
    const load = loaded([row('a', { stoppedAt: 1 }), row('b', { capture: 'audio', stoppedAt: 2 }), row('c', { jam: 1, stoppedAt: 3 })]);
    expect(panelRows(s, load, 'recordings').map((r) => r.key)).toEqual(['b', 'a']);
    expect(panelRows(s, load, 'meetings').map((r) => r.key)).toEqual(['owed']);
    expect(panelRows(s, load, 'jams').map((r) => r.key)).toEqual(['c']);
    expect(panelRows(s, load, 'dictations').map((r) => r.kind)).toEqual(['dictation']);
  });

  it('cuts to the 60 newest before filtering', () => {
    const rows = Array.from({ length: 70 }, (_, i) => row(`r${i}`, { stoppedAt: 1000 + i, jam: i < 20 ? 1 : null }));
    const s = snap('pages-idle', noRecent);
    const all = panelRows(s, loaded(rows), 'all');
    expect(all).toHaveLength(60);
    expect(all[0].key).toBe('r69');
    expect(all.at(-1)!.key).toBe('r10');
    expect(panelRows(s, loaded(rows), 'jams')).toHaveLength(10);
  });

  it('shows dictations while the list loads or failed', () => {
    const s = snap('pages-idle');
    expect(panelRows(s, { kind: 'error', message: 'x' }, 'all').map((r) => r.kind)).toEqual(['dictation']);
  });

  it.each([
    ['ready', null],
    ['', null],
    [undefined, null],
    ['failed', 'Failed'],
    ['recording', 'Recording'],
    ['transcoding', 'Processing'],
  ])('state %j is labelled %j', (state, label) => expect(stateLabel(state)).toBe(label));
});
