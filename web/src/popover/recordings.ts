// Rows of the recordings panel: the service's recordings, meetings still owed
// by this machine and recent dictations, newest first.
import { formatDuration, type MineRow, type Snapshot } from '../runtime';

export type Kind = 'screen' | 'voice' | 'meeting' | 'jam' | 'dictation';
export type Filter = 'all' | 'recordings' | 'meetings' | 'jams' | 'dictations';

export const FILTERS: { id: Filter; label: string }[] = [
  { id: 'all', label: 'All' },
  { id: 'recordings', label: 'Recordings' },
  { id: 'meetings', label: 'Meetings' },
  { id: 'jams', label: 'Jams' },
  { id: 'dictations', label: 'Dictations' },
];

export const KIND_NAMES: Record<Kind, string> = {
  screen: 'Recording',
  voice: 'Voice recording',
  meeting: 'Meeting',
  jam: 'Jam',
  dictation: 'Dictation',
};

export type LoadState =
  | { kind: 'idle' }
  | { kind: 'loading' }
  | { kind: 'loaded'; rows: MineRow[] }
  | { kind: 'error'; message: string };

export interface PanelRow {
  key: string;
  kind: Kind;
  title: string;
  at: number | null;
  durationMs: number | null;
  state?: string;
  server?: { id: string };
  index?: number;
  owed?: number;
}

const MAX_ROWS = 60;

function kindOf(r: MineRow): Kind {
  if (r.jam === 1) return 'jam';
  if (r.meeting === 1) return 'meeting';
  if (r.capture === 'audio') return 'voice';
  return 'screen';
}

export function panelRows(s: Snapshot, load: LoadState, filter: Filter): PanelRow[] {
  const rows: PanelRow[] = [];
  if (load.kind === 'loaded') {
    for (const r of load.rows) {
      const kind = kindOf(r);
      const title = (r.title ?? '').trim();
      const duration = r.durationMs ?? null;
      rows.push({
        key: r.id,
        kind,
        title: title || (duration ? `${KIND_NAMES[kind]} · ${formatDuration(duration)}` : KIND_NAMES[kind]),
        at: r.stoppedAt ?? r.createdAt ?? null,
        durationMs: duration,
        state: r.state ?? '',
        server: { id: r.id },
      });
    }
  }
  (s.dictation?.recent ?? []).forEach((d, i) => {
    rows.push({ key: `d${d.atMs}-${i}`, kind: 'dictation', title: d.text, at: d.atMs, durationMs: d.durationMs, index: i });
  });
  rows.sort((a, b) => (b.at ?? 0) - (a.at ?? 0));
  const owed = s.meeting?.owed ?? 0;
  if (owed > 0) {
    rows.unshift({
      key: 'owed',
      kind: 'meeting',
      title: owed === 1 ? 'A meeting waiting to upload' : `${owed} meetings waiting to upload`,
      at: null,
      durationMs: null,
      owed,
    });
  }
  return rows.slice(0, MAX_ROWS).filter((r) => admits(filter, r.kind));
}

function admits(filter: Filter, kind: Kind): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'recordings':
      return kind === 'screen' || kind === 'voice';
    case 'meetings':
      return kind === 'meeting';
    case 'jams':
      return kind === 'jam';
    case 'dictations':
      return kind === 'dictation';
  }
}

export function stateLabel(state: string | undefined): string | null {
  if (!state || state === 'ready') return null;
  if (state === 'failed') return 'Failed';
  if (state === 'recording') return 'Recording';
  return 'Processing';
}
