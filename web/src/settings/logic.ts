// What the settings page derives from the Snapshot, apart from drawing it.
import type { MicInfo, ModelState } from '../runtime/snapshot';

export type SectionId = 'general' | 'shortcuts' | 'dictation' | 'meetings' | 'experimental' | 'about';

export const SECTIONS: { id: SectionId; label: string }[] = [
  { id: 'general', label: 'General' },
  { id: 'shortcuts', label: 'Shortcuts' },
  { id: 'dictation', label: 'Models' },
  { id: 'meetings', label: 'Meetings' },
  { id: 'experimental', label: 'Experimental' },
  { id: 'about', label: 'About' },
];

const SECTION_NAMES: Record<string, SectionId> = {
  general: 'general',
  microphone: 'general',
  shortcuts: 'shortcuts',
  dictation: 'dictation',
  model: 'dictation',
  models: 'dictation',
  meetings: 'meetings',
  experimental: 'experimental',
  about: 'about',
};

/** The section a name from outside asks for; null leaves the current one. */
export function mapSection(name: unknown): SectionId | null {
  return typeof name === 'string' && Object.hasOwn(SECTION_NAMES, name) ? SECTION_NAMES[name] : null;
}

/** The settings part of the Snapshot, as this page reads it. */
export interface SettingsView {
  version: string;
  key: string;
  chord: string | null;
  chordLabel: string | null;
  mode: string;
  recordLabel: string;
  language: string;
  customWords: string[];
  paste: string;
  sounds: boolean;
  smartPolish: boolean;
  keep: number;
  meetingsEnabled: boolean;
  jamEnabled: boolean;
  engine: string;
  cohereAvailable: boolean;
  modelBytes: number;
  modelPath: string;
  modelAttribution: string;
}

export function tabShown(id: SectionId, dictationAvailable: boolean, meetingsEnabled: boolean): boolean {
  if (id === 'dictation') return dictationAvailable;
  if (id === 'meetings') return meetingsEnabled;
  return true;
}

// ---- chord capture ----

const MODIFIER_CODES = new Set([
  'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight', 'ControlLeft', 'ControlRight',
  'MetaLeft', 'MetaRight', 'OSLeft', 'OSRight', 'CapsLock',
]);

export type ChordStep = { kind: 'stop' } | { kind: 'ignore' } | { kind: 'chord'; chord: string };

/** What one key press does while a chord is being typed. The Super key counts as Command. */
export function chordStep(e: Pick<KeyboardEvent, 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>): ChordStep {
  if (e.code === 'Escape') return { kind: 'stop' };
  if (!e.code || MODIFIER_CODES.has(e.code)) return { kind: 'ignore' };
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Control');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  if (e.metaKey) parts.push('Command');
  parts.push(e.code);
  return { kind: 'chord', chord: parts.join('+') };
}

// ---- texts ----

export const KEY_OPTIONS: [string, string][] = [
  ['fn', 'Fn'],
  ['option-space', 'Alt+Space'],
  ['right-option', 'Right Alt'],
  ['chord', 'A shortcut you type'],
];

export const LANGUAGES: [string, string][] = [
  ['auto', 'Detect (English filler words)'], ['en', 'English'], ['bg', 'Bulgarian'], ['hr', 'Croatian'],
  ['cs', 'Czech'], ['da', 'Danish'], ['nl', 'Dutch'], ['et', 'Estonian'], ['fi', 'Finnish'], ['fr', 'French'],
  ['de', 'German'], ['el', 'Greek'], ['hu', 'Hungarian'], ['it', 'Italian'], ['lv', 'Latvian'],
  ['lt', 'Lithuanian'], ['mt', 'Maltese'], ['pl', 'Polish'], ['pt', 'Portuguese'], ['ro', 'Romanian'],
  ['sk', 'Slovak'], ['sl', 'Slovenian'], ['es', 'Spanish'], ['sv', 'Swedish'], ['ru', 'Russian'], ['uk', 'Ukrainian'],
];

/** The language menu: a stored code that is not listed is offered last under its code. */
export function languageOptions(stored: string): [string, string][] {
  return LANGUAGES.some(([code]) => code === stored) ? LANGUAGES : [...LANGUAGES, [stored, stored]];
}

export interface MicOption {
  value: string; // "" stands for the system default
  label: string;
}

export function micOptions(mics: MicInfo[], stored: string | null): MicOption[] {
  const fallback = mics.find((m) => m.isDefault);
  const out: MicOption[] = [{ value: '', label: fallback ? `System default (${fallback.name})` : 'System default' }];
  for (const m of mics) out.push({ value: m.name, label: m.name });
  if (stored !== null && !mics.some((m) => m.name === stored)) out.push({ value: stored, label: `${stored} (not connected)` });
  return out;
}

/** "Screen recording key", or "Screen recording, Meeting and Window Chat keys". */
export function shortcutSwitchLabel(meeting: boolean, jam: boolean): string {
  const names = ['Screen recording'];
  if (meeting) names.push('Meeting');
  if (jam) names.push('Window Chat');
  if (names.length === 1) return `${names[0]} key`;
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]} keys`;
}

export function modelStatus(model: ModelState): { text: string; tone: 'ready' | 'failed' | 'plain' } {
  switch (model.kind) {
    case 'ready':
      return { text: 'Downloaded', tone: 'ready' };
    case 'downloading':
      return { text: `Downloading ${Math.floor(model.percent ?? 0)}%`, tone: 'plain' };
    case 'installing':
      return { text: 'Installing…', tone: 'plain' };
    case 'failed':
      return { text: model.message, tone: 'failed' };
    default:
      return { text: 'Not downloaded', tone: 'plain' };
  }
}

export function modelSize(model: ModelState, modelBytes: number, modelMb: number): string {
  if (model.kind === 'ready' && modelBytes > 0) return `${Math.round(modelBytes / 1_000_000)} MB on disk`;
  return `${modelMb} MB download`;
}

/** The progress bar's fill: never thinner than 2 % so that a started download shows. */
export function progressFill(percent: number | null): number {
  return Math.min(100, Math.max(2, percent ?? 0));
}

export function keepLabel(n: number): string {
  return n === 0 ? 'None' : String(n);
}

export function keepDaysLabel(n: number): string {
  if (n === 0) return 'Immediate';
  if (n === 1) return '1 day';
  return `${n} days`;
}

/** The answer of check_for_updates, as far as the page reads it. */
export interface UpdateAnswer {
  kind: string;
  version?: string;
  currentVersion?: string;
  message?: string;
}

export function readyVersion(update: { version: string } | null, answer: UpdateAnswer | null): string | null {
  if (update?.version) return update.version;
  return answer?.kind === 'updateReady' && answer.version ? answer.version : null;
}

export function notWritableVersion(ready: string | null, pending: string | null, answer: UpdateAnswer | null): string | null {
  if (ready) return null;
  if (pending) return pending;
  return answer?.kind === 'notWritable' && answer.version ? answer.version : null;
}

/** The line under "Check for updates" for a stored answer, or null. */
export function updateAnswerText(answer: UpdateAnswer | null): string | null {
  switch (answer?.kind) {
    case 'upToDate':
      return `You’re up to date (v${answer.currentVersion ?? ''})`;
    case 'disabledInDev':
      return 'Updates are disabled in development builds.';
    case 'busy':
      return 'Finish recording before checking for updates.';
    case 'error':
      return 'Couldn’t check right now';
    default:
      return null;
  }
}

/** The text of a rejection when it is one, else the page's fallback sentence. */
export function failureText(reason: unknown, fallback: string): string {
  return typeof reason === 'string' ? reason : fallback;
}
