// Rules of the island that do not depend on the page: what the strip says,
// which action a notice offers, the conversation record, the ticker text and
// the window-size requests.
import {
  dictationAllowTyping,
  openSettings,
  requestMic,
  signIn,
  startRecording,
  stopMeeting,
  stopRecording,
  type Attachments,
  type Snapshot,
  type Turn,
} from '../runtime';

export interface NoticeAction {
  label: string;
  command: string;
  run: () => Promise<unknown>;
}

export function noticeAction(text: string): NoticeAction | null {
  const lower = text.toLowerCase();
  if (text.startsWith('Copied: allow Tolva to type'))
    return { label: 'Open Settings', command: 'dictation_allow_typing', run: dictationAllowTyping };
  if (text.startsWith('Finish the recording first')) return { label: 'Stop', command: 'stop_recording', run: stopRecording };
  if (text.startsWith('Finish recording the meeting first')) return { label: 'Stop', command: 'stop_meeting', run: stopMeeting };
  if (lower.includes('microphone seems silent'))
    return { label: 'Open Settings', command: 'open_settings', run: () => openSettings() };
  if (lower.includes('sign in') && !lower.startsWith('finishing sign out'))
    return { label: 'Sign in', command: 'sign_in', run: signIn };
  return null;
}

export function failureAction(error: string | null): NoticeAction {
  const lower = (error ?? '').toLowerCase();
  if (lower.includes('microphone')) return { label: 'Open Settings', command: 'request_mic', run: requestMic };
  if (lower.includes('sign in') || lower.includes('signed out')) return { label: 'Sign in', command: 'sign_in', run: signIn };
  return { label: 'Retry', command: 'start_recording', run: startRecording };
}

export type Vertical = 'top' | 'middle' | 'bottom';

export function verticalOf(anchor: string | null | undefined): Vertical {
  const a = anchor ?? '';
  if (a.startsWith('top')) return 'top';
  if (a.startsWith('middle') || a === 'center') return 'middle';
  return 'bottom';
}

export const isJamRecording = (s: Snapshot) => !!s.jam?.active && (s.phase === 'starting' || s.phase === 'recording');
export const callEndingSoon = (s: Snapshot) => s.phase === 'meetingRecording' && s.meeting?.call?.kind === 'endingSoon';

export interface Strip {
  kind: 'notice' | 'chip' | 'asked';
  text: string;
  action: NoticeAction | null;
}

export function stripOf(s: Snapshot): Strip | null {
  if (s.phase === 'idle') return null;
  if (s.notice) return { kind: 'notice', text: s.notice, action: noticeAction(s.notice) };
  if (s.phase === 'meetingRecording' && s.meeting?.status)
    return { kind: 'notice', text: s.meeting.status, action: noticeAction(s.meeting.status) };
  if (s.phase === 'recording' && s.jam?.active) {
    if (s.jam.chip) return { kind: 'chip', text: s.jam.chip, action: null };
    if (s.jam.headphones) return { kind: 'notice', text: 'Use headphones: Tolva can hear itself', action: null };
  }
  if (['asking', 'countdown', 'starting', 'recording'].includes(s.phase) && s.request?.brief)
    return { kind: 'asked', text: s.request.brief, action: null };
  return null;
}

/** Whether the island has anything to show for this Snapshot. */
export function hasContent(s: Snapshot | null): boolean {
  if (!s) return false;
  if (s.phase === 'finishing' || s.phase === 'meetingFinishing') return false;
  return !(s.phase === 'idle' && !s.notice && s.meeting?.call?.kind !== 'asking');
}

export function phaseKey(s: Snapshot): string {
  const p = s.phase;
  if (p === 'dictating' || p === 'transcribing') return 'dictation';
  if (isJamRecording(s)) return 'jam-rec';
  if (p === 'countdown' || p === 'starting' || p === 'recording') return 'screen-rec';
  if (callEndingSoon(s)) return 'meetingEnding';
  if (p === 'meetingStarting' || p === 'meetingRecording') return 'meeting-rec';
  if (p === 'idle' && !s.notice) return 'idle-call';
  return p;
}

export interface ChatViewRecord {
  kind: 'jam' | 'meeting';
  turns: Turn[];
  mineLabel: string;
  theirsLabel: string;
  labels: boolean;
  empty: string;
  note: string | null;
  needsModel: boolean;
  typing: string[];
  attachments: Attachments | null;
}

/** The conversation shown in the drawer, or null when there is none. */
export function chatViewOf(s: Snapshot): ChatViewRecord | null {
  if (isJamRecording(s)) {
    const j = s.jam;
    const turns = j.turns ?? [];
    const last = turns[turns.length - 1];
    const typing =
      j.speaker !== 'speaking' && (j.speaker === 'thinking' || (j.chip != null && last?.side === 'mine')) ? ['theirs'] : [];
    return {
      kind: 'jam',
      turns,
      mineLabel: 'You',
      theirsLabel: 'Tolva',
      labels: false,
      empty: j.speaker === 'connecting' ? 'Connecting to Tolva…' : 'Ask Tolva about this window',
      note:
        j.speaker === 'unavailable'
          ? 'Tolva is unavailable. Your recording carries on.'
          : j.speaker === 'limit'
            ? 'Tolva has reached the limit for this conversation. Your recording carries on.'
            : null,
      needsModel: false,
      typing,
      attachments: j.attachments ?? null,
    };
  }
  if (s.phase === 'meetingRecording' && s.meeting?.live !== 'off' && !callEndingSoon(s)) {
    const m = s.meeting;
    const typing =
      m.live !== 'on'
        ? []
        : m.pending === 'both'
          ? ['theirs', 'mine']
          : m.pending === 'mine'
            ? ['mine']
            : m.pending === 'theirs'
              ? ['theirs']
              : [];
    return {
      kind: 'meeting',
      turns: m.turns ?? [],
      mineLabel: 'Me',
      theirsLabel: 'Them',
      labels: true,
      empty: 'Nothing said yet',
      note: m.live === 'paused' ? 'Live text paused: catching up' : null,
      needsModel: m.live === 'nomodel',
      typing,
      attachments: null,
    };
  }
  return null;
}

/** Collapses white space, trims, and keeps the last 240 characters. */
export function cleanTicker(text: string): string {
  const t = text.replace(/\s+/g, ' ').trim();
  return t.length > 240 ? t.slice(t.length - 240) : t;
}

/** The spoken-text line of the notes drawer, fed by final and partial transcript events. */
export class Ticker {
  said = '';
  partial = '';

  final(text: string): void {
    this.said = cleanTicker(`${this.said} ${text}`);
    this.partial = '';
  }

  setPartial(text: string): void {
    this.partial = text;
  }

  line(): string {
    return this.partial ? cleanTicker(`${this.said} ${this.partial}`) : cleanTicker(this.said);
  }
}

export const SHRINK_DELAY_MS = 320;

type Size = [number, number];
const same = (a: Size, b: Size) => a[0] === b[0] && a[1] === b[1];

/** Window-size requests: grow at once, shrink only after the island's own
 * animations have played inside the larger window. */
export class SizeRequester {
  private last: Size | null = null;
  private pending: { target: Size; timer: unknown } | null = null;

  constructor(
    private readonly send: (w: number, h: number) => void,
    private readonly schedule: (fn: () => void, ms: number) => unknown = (fn, ms) => setTimeout(fn, ms),
    private readonly cancel: (timer: unknown) => void = (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  ) {}

  request(width: number, height: number): void {
    const target: Size = [Math.ceil(width), Math.ceil(height)];
    if (this.pending && same(this.pending.target, target)) return;
    this.dropPending();
    const last = this.last;
    if (last && Math.abs(target[0] - last[0]) < 1 && Math.abs(target[1] - last[1]) < 1) return;
    const union: Size = last ? [Math.max(last[0], target[0]), Math.max(last[1], target[1])] : target;
    if (!last || !same(union, last)) this.emit(union);
    if (!same(union, target)) {
      const timer = this.schedule(() => {
        this.pending = null;
        this.emit(target);
      }, SHRINK_DELAY_MS);
      this.pending = { target, timer };
    }
  }

  dispose(): void {
    this.dropPending();
  }

  private dropPending(): void {
    if (this.pending) this.cancel(this.pending.timer);
    this.pending = null;
  }

  private emit(size: Size): void {
    this.last = size;
    this.send(size[0], size[1]);
  }
}
