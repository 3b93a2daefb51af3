// What the onboarding page shows for a Snapshot: which steps are done, which
// one is active, what the finish button says and the hints under each step.
import { fnKeyActionText, fnKeyHint, type Snapshot } from '../runtime';

export interface Row {
  id: string;
  required: boolean;
}

export type ScreenState = 'allow' | 'settings' | 'relaunch' | 'quit';

export function stepDone(id: string, s: Snapshot): boolean {
  switch (id) {
    case 'microphone':
      return s.micPermission === 'granted';
    case 'screen':
      return s.screenPermission === true;
    case 'accessibility':
      return s.dictation?.accessibility === true;
    case 'account':
      return s.accountsEnabled !== true || s.account != null;
    default:
      return false;
  }
}

/** The first step not done, in list order; -1 when all are done. */
export const activeIndex = (rows: Row[], s: Snapshot) => rows.findIndex((r) => !stepDone(r.id, s));

export const finishable = (rows: Row[], s: Snapshot) => rows.every((r) => stepDone(r.id, s) || !r.required);

export const firstBlocking = (rows: Row[], s: Snapshot) => rows.find((r) => r.required && !stepDone(r.id, s)) ?? null;

export function screenState(s: Snapshot): ScreenState {
  if (!s.screenRequested) return 'allow';
  if (!s.relaunchDue) return 'settings';
  return s.canRelaunch ? 'relaunch' : 'quit';
}

/** The app the system asks about: a development host, or Tolva itself. */
export const appName = (s: Snapshot) => s.permissionApp ?? 'Tolva';
export const devHost = (s: Snapshot) => s.permissionApp != null;

// The X server is what lets Tolva read the screen and type (its XTEST extension): no list of apps to
// switch Tolva on in exists, so the texts name the server.
const BLOCKING_TEXT: Record<string, string> = {
  microphone: 'Allow microphone to continue',
  account: 'Sign in to continue',
  screen: 'Allow screen capture on the X server to continue',
  accessibility: 'Allow typing through the X server to continue',
};

/** The finish button's text when it cannot finish yet (finishable: " Done" after a dot). */
export function blockedText(rows: Row[], s: Snapshot): string {
  const row = firstBlocking(rows, s);
  return (row && BLOCKING_TEXT[row.id]) || 'Finish the steps above';
}

export function screenHint(state: ScreenState, s: Snapshot): string | null {
  const m = appName(s);
  const dev = devHost(s);
  switch (state) {
    case 'relaunch':
      return 'Relaunch Tolva to finish.';
    case 'quit':
      return dev
        ? `Dev build: the system asks for ${m} here. With ${m} switched on, quit the development build and start it again.`
        : 'Quit Tolva and open it again to finish.';
    case 'settings':
      return dev ? `Dev build: turn on ${m}, not Tolva, then come back here.` : 'Turn on Tolva, then come back here.';
    case 'allow':
      return dev ? `Dev build: the system will ask for ${m}, which started it.` : null;
  }
}

export type AccessibilityHint = { kind: 'fn'; text: string } | { kind: 'plain'; text: string } | null;

export function accessibilityHint(s: Snapshot, done: boolean): AccessibilityHint {
  const fnText = s.dictation?.label === 'Fn' ? fnKeyActionText(s.dictation.fnKeyAction) : null;
  if (fnText) return { kind: 'fn', text: `${fnText} ${fnKeyHint}` };
  if (!done && s.dictation?.accessibilityAsked) return { kind: 'plain', text: `Turn on XTEST in the X server ${appName(s)} runs on.` };
  return null;
}

/** The legal line shows while nobody is signed in and the service has an account step. */
export const legalShown = (rows: Row[], s: Snapshot) => s.account == null && rows.some((r) => r.id === 'account');
