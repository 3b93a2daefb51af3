// The settings page's controls. Switches, menus and segmented controls always
// show the stored value: a change shows once the program publishes it.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from '../runtime';

export function Row({ label, indent, children }: { label: ComponentChildren; indent?: boolean; children?: ComponentChildren }) {
  return (
    <div class={indent ? 'row indent' : 'row'}>
      <div class="row-label">{label}</div>
      <div class="row-control">{children}</div>
    </div>
  );
}

export function Group({ title }: { title: string }) {
  return <div class="group">{title}</div>;
}

export function Switch({ label, on, onChange }: { label: string; on: boolean; onChange: (on: boolean) => void }) {
  return (
    <button type="button" class="switch" role="switch" aria-checked={on} aria-label={label} onClick={() => onChange(!on)}>
      <span class="knob" />
    </button>
  );
}

/** A choice among [value, text] options; it shows `value`, the stored one. */
interface ChoiceProps {
  label: string;
  value: string;
  options: [string, string][];
  onChange: (value: string) => void;
}

export function Menu({ label, value, options, onChange }: ChoiceProps) {
  return (
    <select
      class="menu"
      aria-label={label}
      value={value}
      onChange={(e) => {
        const el = e.currentTarget;
        const chosen = el.value;
        el.value = value; // the stored value stays until the program publishes the change
        onChange(chosen);
      }}
    >
      {options.map(([v, text]) => (
        <option value={v} selected={v === value}>
          {text}
        </option>
      ))}
    </select>
  );
}

/** A radio group: only the selected option is in the tab order; arrows move, wrap and send at once. */
export function Segmented({ label, value, options, onChange }: ChoiceProps) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const onKeyDown = (e: KeyboardEvent, index: number) => {
    let step = 0;
    if (e.key === 'ArrowRight' || e.key === 'ArrowDown') step = 1;
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') step = -1;
    if (!step) return;
    e.preventDefault();
    const next = (index + step + options.length) % options.length;
    refs.current[next]?.focus();
    onChange(options[next][0]);
  };
  return (
    <div class="segmented" role="radiogroup" aria-label={label}>
      {options.map(([v, text], i) => (
        <button
          type="button"
          role="radio"
          aria-checked={v === value}
          tabIndex={v === value || (i === 0 && !options.some(([o]) => o === value)) ? 0 : -1}
          ref={(el) => {
            refs.current[i] = el;
          }}
          onKeyDown={(e) => onKeyDown(e, i)}
          onClick={() => onChange(v)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

/**
 * A slider whose position is local while it moves. The value is sent when the pointer or a key is
 * released, and on leaving only when it differs from the stored one.
 */
export function Slider({
  label,
  stored,
  max,
  show,
  onSend,
}: {
  label: string;
  stored: number;
  max: number;
  show: (n: number) => string;
  onSend: (n: number) => void;
}) {
  const [value, setValue] = useState(stored);
  useEffect(() => setValue(stored), [stored]);
  return (
    <div class="slider">
      <input
        type="range"
        min={0}
        max={max}
        step={1}
        value={value}
        aria-label={label}
        onInput={(e) => setValue(Number(e.currentTarget.value))}
        onPointerUp={(e) => onSend(Number(e.currentTarget.value))}
        onKeyUp={(e) => onSend(Number(e.currentTarget.value))}
        onBlur={(e) => {
          const n = Number(e.currentTarget.value);
          if (n !== stored) onSend(n);
        }}
      />
      <span class="slider-value">{show(value)}</span>
    </div>
  );
}

export function Callout({ text, children, tone = 'warn' }: { text: ComponentChildren; children?: ComponentChildren; tone?: 'warn' | 'note' }) {
  if (tone === 'note') return <div class="note">{text}</div>;
  return (
    <div class="callout" role="alert">
      <div class="callout-text">{text}</div>
      {children && <div class="callout-actions">{children}</div>}
    </div>
  );
}

export function Pill({ onClick, children, kind, disabled }: { onClick: () => void; children: ComponentChildren; kind?: 'primary' | 'armed'; disabled?: boolean }) {
  return (
    <button type="button" class={kind ? `pill ${kind}` : 'pill'} onClick={onClick} disabled={disabled}>
      {children}
    </button>
  );
}

export function Keys({ keys }: { keys: string[] }) {
  return (
    <span class="keys">
      {keys.map((k) => (
        <kbd class="key">{k}</kbd>
      ))}
    </span>
  );
}
