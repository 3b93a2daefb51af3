// What the popover shows for a Snapshot, kept apart from the markup so that
// each rule reads as the table it is.
import type { MicInfo, Snapshot } from '../runtime';

export type Tone = 'live' | 'busy' | 'warn' | 'quiet' | '';

export interface KeyHint {
  pre?: string;
  key: string;
  tone?: 'taken';
}

export const isDictationPhase = (p: string) => p === 'dictating' || p === 'transcribing';
export const isMeetingPhase = (p: string) => p === 'meetingStarting' || p === 'meetingRecording' || p === 'meetingFinishing';
export const isRecordingPhase = (p: string) => p === 'countdown' || p === 'starting' || p === 'recording' || p === 'finishing';

export interface Flags {
  signedIn: boolean;
  signedOut: boolean;
  usable: boolean;
  jamRunning: boolean;
  screenRecRunning: boolean;
  busy: boolean;
}

export function flags(s: Snapshot | null): Flags {
  if (!s) return { signedIn: false, signedOut: false, usable: false, jamRunning: false, screenRecRunning: false, busy: false };
  const rec = isRecordingPhase(s.phase);
  const jamRunning = !!s.jam?.active && rec;
  return {
    signedIn: s.accountsEnabled === true && s.account != null,
    signedOut: s.accountsEnabled === true && s.account == null,
    usable: s.accountsEnabled === false || s.account != null,
    jamRunning,
    screenRecRunning: rec && !s.jam?.active,
    busy: rec || isDictationPhase(s.phase) || isMeetingPhase(s.phase),
  };
}

export type RowKind = 'dictation' | 'record' | 'meeting' | 'jam';

/** The rows of the action list, first group that applies. */
export function actionRows(s: Snapshot): RowKind[] {
  const f = flags(s);
  if (isDictationPhase(s.phase)) return ['dictation'];
  if (isMeetingPhase(s.phase)) return ['meeting'];
  if (f.jamRunning) return ['jam'];
  if (f.screenRecRunning) return ['record'];
  const rows: RowKind[] = [];
  if (s.dictation?.available) rows.push('dictation');
  rows.push('record');
  if (meetingRowShown(s)) rows.push('meeting');
  if (jamRowShown(s)) rows.push('jam');
  return rows;
}

export const meetingRowShown = (s: Snapshot) => !!s.meeting?.enabled || isMeetingPhase(s.phase);
export const jamRowShown = (s: Snapshot) => !((!s.jam?.enabled && !s.jam?.active) || s.jam?.supported === false);

/** Elapsed clock of a recording: frozen at pausedAt while paused. */
export function recordingElapsed(s: Snapshot, now: number): number {
  if (s.startedAt == null) return 0;
  const end = s.paused && s.pausedAt != null ? s.pausedAt : now;
  return end - s.startedAt;
}

/** A shorter name for a microphone, for the row's label. */
export function shortMicName(name: string): string {
  let n = name.trim();
  const inner = /^system default\s*\(([^)]*)\)$/i.exec(n);
  if (inner) n = inner[1].trim();
  n = n.replace(/\s+microphone$/i, ' Mic');
  n = n.replace(/\s*\([^()]*\)$/, '');
  return n ? n : name;
}

export type MenuAction = 'settings' | 'signOut' | 'quit' | { mic: string | null };

export type MenuItem =
  | { kind: 'item'; text: string; enabled: boolean; checked?: boolean; action?: MenuAction }
  | { kind: 'separator' };

export interface MicChoice {
  chosen: string;
  defaultName: string;
  fullName: string;
  label: string;
}

export function micChoice(mics: MicInfo[], mic: string | null): MicChoice {
  const chosen = mic ?? '';
  const defaultName = mics.find((m) => m.isDefault)?.name ?? '';
  const named = chosen || defaultName;
  return {
    chosen,
    defaultName,
    fullName: named || 'System default',
    label: named ? shortMicName(named) : 'Default microphone',
  };
}

export function micMenu(mics: MicInfo[], mic: string | null): MenuItem[] {
  const { chosen, defaultName } = micChoice(mics, mic);
  const items: MenuItem[] = [
    {
      kind: 'item',
      text: defaultName ? `System default (${defaultName})` : 'System default',
      enabled: true,
      checked: !chosen,
      action: { mic: null },
    },
  ];
  for (const m of mics) {
    items.push({ kind: 'item', text: m.name, enabled: true, checked: m.name === chosen, action: { mic: m.name } });
  }
  if (chosen && !mics.some((m) => m.name === chosen)) {
    items.push({ kind: 'item', text: `${chosen} (not connected)`, enabled: false, checked: true });
  }
  return items;
}

export function moreMenu(email: string | null, version: string | null, host: string): MenuItem[] {
  const items: MenuItem[] = [{ kind: 'item', text: 'Settings…', enabled: true, action: 'settings' }, { kind: 'separator' }];
  if (email != null) {
    items.push({ kind: 'item', text: email, enabled: false });
    items.push({ kind: 'item', text: 'Sign out', enabled: true, action: 'signOut' });
    items.push({ kind: 'separator' });
  }
  items.push({ kind: 'item', text: `${version ? `Tolva ${version}` : 'Tolva'} · ${host}`, enabled: false });
  items.push({ kind: 'item', text: 'Quit Tolva', enabled: true, action: 'quit' });
  return items;
}
