import type { FunctionComponent } from 'preact';
import {
  dictationCopy,
  formatDuration,
  meetingsReveal,
  openLink,
  relativeTime,
  trimOrigin,
  useEffect,
  useNow,
  useRef,
  useState,
  PeopleIcon,
  ScreenIcon,
  SparkIcon,
  TextIcon,
  VoiceIcon,
  type Snapshot,
} from '../runtime';
import { FILTERS, panelRows, stateLabel, type Filter, type Kind, type LoadState, type PanelRow } from './recordings';

const KIND_ICONS: Record<Kind, FunctionComponent<{ size?: number }>> = {
  screen: ScreenIcon,
  voice: VoiceIcon,
  meeting: PeopleIcon,
  jam: SparkIcon,
  dictation: TextIcon,
};

interface Props {
  snapshot: Snapshot;
  load: LoadState;
  onRetry: () => void;
  onClose: () => void;
}

export function RecordingsPanel({ snapshot, load, onRetry, onClose }: Props) {
  const [filter, setFilter] = useState<Filter>('all');
  const [copied, setCopied] = useState<number | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout>>();
  const listRef = useRef<HTMLDivElement>(null);
  const tabRef = useRef<HTMLButtonElement>(null);
  const now = useNow(true);

  useEffect(() => {
    tabRef.current?.focus();
    return () => clearTimeout(copyTimer.current);
  }, []);

  const rows = panelRows(snapshot, load, filter);
  const tabs = FILTERS.filter((f) => f.id !== 'dictations' || snapshot.dictation?.available);

  const copy = (index: number) => {
    dictationCopy(index).then(
      (ok) => {
        if (ok !== true) return;
        setCopied(index);
        clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => setCopied((c) => (c === index ? null : c)), 1400);
      },
      () => {},
    );
  };

  const run = (row: PanelRow) => {
    if (row.server) openLink(`${trimOrigin(snapshot.server)}/r/${row.server.id}`).catch(() => {});
    else if (row.index !== undefined) copy(row.index);
    else if (row.owed !== undefined) meetingsReveal().catch(() => {});
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
      return;
    }
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    const buttons = Array.from(listRef.current?.querySelectorAll<HTMLButtonElement>('.rp-row') ?? []);
    if (buttons.length === 0) return;
    e.preventDefault();
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const next =
      e.key === 'ArrowDown'
        ? at < 0 || at === buttons.length - 1 ? 0 : at + 1
        : at <= 0 ? buttons.length - 1 : at - 1;
    buttons[next].focus();
  };

  return (
    <div class="rp" id="recordings-panel" onKeyDown={onKeyDown}>
      <div class="rp-tabs" role="tablist" aria-label="Show">
        {tabs.map((t) => (
          <button
            role="tab"
            aria-selected={filter === t.id}
            class={filter === t.id ? 'rp-tab on' : 'rp-tab'}
            ref={filter === t.id ? tabRef : undefined}
            onClick={() => setFilter(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      {load.kind === 'error' && (
        <div class="rp-error" role="alert">
          <span>{load.message}</span>{' '}
          <button class="link" onClick={onRetry}>
            Retry
          </button>
        </div>
      )}
      {(load.kind === 'idle' || load.kind === 'loading') && (
        <div class="rp-loading">
          <span class="spinner" /> Loading your recordings…
        </div>
      )}
      {rows.length > 0 ? (
        <div class="rp-list" ref={listRef}>
          {rows.map((row) => (
            <Row row={row} now={now} copied={row.index !== undefined && copied === row.index} onRun={() => run(row)} />
          ))}
        </div>
      ) : (
        load.kind !== 'loading' &&
        load.kind !== 'idle' &&
        load.kind !== 'error' && <div class="rp-empty">{filter === 'all' ? 'Nothing recorded yet' : 'Nothing here yet'}</div>
      )}
    </div>
  );
}

function Row({ row, now, copied, onRun }: { row: PanelRow; now: number; copied: boolean; onRun: () => void }) {
  const Icon = KIND_ICONS[row.kind];
  const meta: string[] = [];
  if (row.owed !== undefined) meta.push('On this computer');
  else {
    if (row.at) meta.push(relativeTime(row.at, now));
    if (row.durationMs) meta.push(formatDuration(row.durationMs));
    const label = row.server ? stateLabel(row.state) : null;
    if (label) meta.push(label);
  }
  const tip = row.server ? 'Open in your browser' : row.index !== undefined ? 'Copy' : 'Show in the file manager';
  return (
    <button class={`rp-row kind-${row.kind}`} title={tip} onClick={onRun}>
      <span class="rp-icon">
        <Icon size={13} />
      </span>
      <span class="rp-text">
        <span class="rp-title">{row.title}</span>
        <span class="rp-meta">{meta.join(' · ')}</span>
      </span>
      {row.index !== undefined && <span class="rp-act">{copied ? 'Copied' : 'Copy'}</span>}
      {row.owed !== undefined && <span class="rp-act">Show in the file manager</span>}
    </button>
  );
}
