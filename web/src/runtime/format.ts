import type { Attachment } from './snapshot';

/** Elapsed time as m:ss; minutes are neither padded nor capped. */
export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const minutes = Math.floor(total / 60);
  const seconds = total % 60;
  return `${minutes}:${String(seconds).padStart(2, '0')}`;
}

export interface AttachmentRow { key: string; label: string; count: number; words: number }

/** Rows of the attachment list: items from one folder fold into one row. */
export function groupAttachments(items: Pick<Attachment, 'path' | 'sourceRoot' | 'words'>[]): AttachmentRow[] {
  const groups = new Map<string, { items: typeof items; words: number }>();
  for (const item of items) {
    const key = item.sourceRoot ? item.sourceRoot : item.path;
    let group = groups.get(key);
    if (!group) groups.set(key, (group = { items: [], words: 0 }));
    group.items.push(item);
    group.words += Number(item.words) || 0;
  }
  const rows: AttachmentRow[] = [];
  for (const [key, group] of groups) {
    if (group.items.length === 1 && group.items[0].path === key) {
      rows.push({ key, label: key, count: 1, words: group.words });
    } else {
      rows.push({ key, label: `${key}/ (${group.items.length})`, count: group.items.length, words: group.words });
    }
  }
  return rows;
}

/** The sentence about what the system does with the Fn key, or null. */
export function fnKeyActionText(action: string): string | null {
  switch (action) {
    case 'nothing':
      return null;
    case 'emoji':
      return 'The system opens the emoji picker when you press Fn.';
    case 'input-source':
      return 'The system switches the input source when you press Fn.';
    case 'dictation':
      return 'The system starts its own dictation when you press Fn.';
    default:
      return 'The system may also react when you press Fn.';
  }
}

export const fnKeyHint = 'In the system Settings → Keyboard, set “Press 🌐 key to” to “Do Nothing”.';

/** Words with the locale's digit grouping: "1,234 words", "1 word". */
export function wordCount(n: number): string {
  return `${n.toLocaleString()} ${n === 1 ? 'word' : 'words'}`;
}

/** A short text for how long ago t was. */
export function relativeTime(t: number, now: number): string {
  const s = Math.max(0, Math.round((now - t) / 1000));
  if (s < 45) return 'just now';
  if (s < 3600) return `${Math.max(1, Math.round(s / 60))} min`;
  if (s < 86400) return `${Math.round(s / 3600)} h`;
  return new Date(t).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

/** The host part of an origin, or the text itself when it does not parse. */
export function hostOf(server: string): string {
  try {
    return new URL(server).host || server;
  } catch {
    return server;
  }
}

/** The origin without one trailing slash. */
export function trimOrigin(server: string): string {
  return server.endsWith('/') ? server.slice(0, -1) : server;
}

/** Why no microphone can be allowed, when `micPermission` is "unavailable": no sound server answers. */
export const noSoundServer =
  'No PulseAudio-compatible sound server answers. Start PulseAudio, or PipeWire with its PulseAudio service.';
