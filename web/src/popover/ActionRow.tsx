import type { ComponentChildren, VNode } from 'preact';
import { ChevronRight } from '../runtime';
import type { KeyHint, Tone } from './logic';

export function KeyHintView({ hint, live }: { hint: KeyHint | null; live?: boolean }) {
  if (!hint || !hint.key) return null;
  const cls = ['keys', hint.tone ?? '', live ? 'on-red' : ''].filter(Boolean).join(' ');
  return (
    <span class="btn-key">
      {hint.pre && <span class="keycap-pre">{hint.pre}</span>}
      <kbd class={cls}>{hint.key}</kbd>
    </span>
  );
}

export interface ActionRowProps {
  icon: VNode;
  label: string;
  hint?: KeyHint | null;
  tone?: Tone;
  clock?: string;
  extra?: ComponentChildren;
  onClick?: () => void;
  title?: string | null;
  ariaLabel?: string;
  row: string;
}

/** One row of the action list: a button when it has an action, else a status line. */
export function ActionRow(p: ActionRowProps) {
  const tone = p.tone ?? '';
  const cls = ['a-row', tone, `row-${p.row}`].filter(Boolean).join(' ');
  const content = (
    <>
      <span class="a-icon">{tone === 'warn' ? <span class="amber-dot" /> : p.icon}</span>
      <span class={tone === 'busy' ? 'a-label shimmer' : 'a-label'}>{p.label}</span>
      {p.extra}
      {p.clock !== undefined && <span class="a-clock">{p.clock}</span>}
      {tone === 'warn' && p.onClick ? (
        <span class="a-chevron">
          <ChevronRight size={14} />
        </span>
      ) : (
        <KeyHintView hint={p.hint ?? null} live={tone === 'live'} />
      )}
    </>
  );
  if (p.onClick) {
    const click = p.onClick;
    return (
      <button class={cls} title={p.title ?? undefined} aria-label={p.ariaLabel} onClick={() => click()}>
        {content}
      </button>
    );
  }
  return (
    <div class={cls} role="status" title={p.title ?? undefined} aria-label={p.ariaLabel}>
      {content}
    </div>
  );
}
