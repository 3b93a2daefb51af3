// The onboarding window: one numbered step per row of the Snapshot, the open-at-login switch and
// the finish button. Every value comes from the Snapshot; every click is one command.
import {
  dictationAllowTyping,
  finishOnboarding,
  Mark,
  noSoundServer,
  openKeyboardSettings,
  openLink,
  quit,
  relaunch,
  requestMic,
  requestScreen,
  setOpenAtLogin,
  shellCall,
  signIn,
  useEffect,
  useRef,
  useSnapshot,
  useState,
  type Snapshot,
} from '../runtime';
import {
  accessibilityHint,
  activeIndex,
  appName,
  blockedText,
  finishable,
  legalShown,
  type Row,
  screenHint,
  screenState,
  stepDone,
} from './logic';

const fire = (p: Promise<unknown>) => {
  p.catch(() => {});
};

const RELAUNCH_CLEAR_MS = 10_000;

interface ActionProps {
  text: string;
  primary: boolean;
  onClick?: () => void;
  disabled?: boolean;
  busy?: boolean;
}

function Action({ text, primary, onClick, disabled, busy }: ActionProps) {
  return (
    <button class={primary ? 'ob-action primary' : 'ob-action'} disabled={disabled} onClick={onClick}>
      {busy && <span class="spinner ob-spinner" />}
      {text}
    </button>
  );
}

function Step(props: {
  n: number;
  title: string;
  line?: string;
  done: boolean;
  active: boolean;
  doneLabel: string;
  action: preact.ComponentChildren;
  hint?: preact.ComponentChildren;
  id: string;
}) {
  const { n, title, line, done, active, doneLabel, action, hint, id } = props;
  return (
    <div class={`ob-step${active ? ' active' : ''}${done ? ' done' : ''}`} data-step={id}>
      <div class="ob-step-row">
        {done ? <span class="ob-num ob-check" aria-label="done" /> : <span class="ob-num">{n}</span>}
        <div class="ob-text">
          <div class="ob-title">{title}</div>
          {line && <div class="ob-line">{line}</div>}
        </div>
        <div class="ob-right">{done ? <span class="ob-done">{doneLabel}</span> : action}</div>
      </div>
      {hint && <div class="ob-hint">{hint}</div>}
    </div>
  );
}

function useRelaunch() {
  const [busy, setBusy] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const start = () => {
    setBusy(true);
    // The spinner is on screen before the program may go away.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        timer.current = setTimeout(() => setBusy(false), RELAUNCH_CLEAR_MS);
        relaunch().catch(() => {
          if (timer.current) clearTimeout(timer.current);
          timer.current = null;
          setBusy(false);
        });
      }),
    );
  };
  return { busy, start };
}

function Steps({ s, rows }: { s: Snapshot; rows: Row[] }) {
  const active = activeIndex(rows, s);
  const relaunching = useRelaunch();
  const m = appName(s);
  return (
    <div class="ob-steps">
      {rows.map((row, i) => {
        const done = stepDone(row.id, s);
        const isActive = i === active;
        const common = { n: i + 1, done, active: isActive, id: row.id, key: row.id };
        switch (row.id) {
          case 'microphone': {
            const denied = s.micPermission === 'denied';
            // "Allow" asks the sound server again once one has been started.
            const hint = denied ? `Turn on ${m} under Microphone.` : s.micPermission === 'unavailable' ? noSoundServer : undefined;
            return (
              <Step
                {...common}
                title="Microphone"
                doneLabel="Allowed"
                action={<Action text={denied ? 'Open Settings' : 'Allow'} primary={isActive && !denied} onClick={() => fire(requestMic())} />}
                hint={hint}
              />
            );
          }
          case 'screen': {
            const state = screenState(s);
            const action =
              state === 'relaunch' ? (
                <Action
                  text={relaunching.busy ? 'Relaunching…' : 'Relaunch'}
                  primary={isActive}
                  busy={relaunching.busy}
                  disabled={relaunching.busy}
                  onClick={relaunching.start}
                />
              ) : state === 'quit' ? (
                <Action text="Quit Tolva" primary={isActive} onClick={() => fire(quit())} />
              ) : (
                <Action text={state === 'settings' ? 'Open Settings' : 'Allow'} primary={isActive} onClick={() => fire(requestScreen())} />
              );
            return (
              <Step {...common} title="Screen capture (X server)" doneLabel="Allowed" action={action} hint={done ? undefined : screenHint(state, s) ?? undefined} />
            );
          }
          case 'accessibility': {
            const hint = accessibilityHint(s, done);
            return (
              <Step
                {...common}
                title="Typing (X server)"
                line={`So Tolva hears ${s.dictation?.label ?? ''} and types what you dictate.`}
                doneLabel="Allowed"
                action={
                  <Action
                    text={s.dictation?.accessibilityAsked ? 'Open Settings' : 'Allow'}
                    primary={isActive}
                    onClick={() => fire(dictationAllowTyping())}
                  />
                }
                hint={
                  hint?.kind === 'fn' ? (
                    <>
                      {hint.text}{' '}
                      <button class="ob-link" onClick={() => fire(openKeyboardSettings())}>
                        Open Keyboard settings
                      </button>
                    </>
                  ) : (
                    hint?.text
                  )
                }
              />
            );
          }
          case 'account':
            return (
              <Step
                {...common}
                title={s.account?.email ?? 'Get your account'}
                doneLabel="Signed in"
                action={
                  <Action
                    text={s.signingIn ? 'Waiting…' : 'Sign in'}
                    primary={isActive && row.required}
                    disabled={s.signingIn}
                    onClick={() => fire(signIn())}
                  />
                }
              />
            );
          default:
            return null;
        }
      })}
    </div>
  );
}

function dragWindow(e: MouseEvent) {
  if (e.button !== 0) return;
  fire(shellCall('window_start_dragging'));
}

export function Onboarding() {
  const s = useSnapshot();
  if (!s) return <div class="ob-root" />;
  const rows: Row[] = s.onboarding?.rows ?? [];
  const canFinish = finishable(rows, s);
  return (
    <div class="ob-root">
      <header class="ob-header" onMouseDown={dragWindow}>
        <div class="ob-tile">
          <Mark size={46} />
        </div>
        <h1 class="ob-heading">Welcome to Tolva</h1>
        <p class="ob-sub">Dictate anywhere. Record meetings. Record your screen for your agent.</p>
      </header>
      <Steps s={s} rows={rows} />
      <div class="ob-login" role="switch" aria-checked={s.openAtLogin} onClick={() => fire(setOpenAtLogin(!s.openAtLogin))}>
        <span>Open at login</span>
        <span class={s.openAtLogin ? 'ob-switch on' : 'ob-switch'} />
      </div>
      <footer class="ob-footer">
        <button class="ob-finish" disabled={!canFinish} onClick={() => fire(finishOnboarding())}>
          {canFinish ? (
            <>
              <span class="ob-dot" /> Done
            </>
          ) : (
            blockedText(rows, s)
          )}
        </button>
        {legalShown(rows, s) && (
          <p class="ob-legal">
            By continuing you agree to the{' '}
            <button class="ob-link" onClick={() => fire(openLink(`${s.server}/terms`))}>
              Terms
            </button>{' '}
            and{' '}
            <button class="ob-link" onClick={() => fire(openLink(`${s.server}/privacy`))}>
              Privacy Policy
            </button>
            .
          </p>
        )}
      </footer>
    </div>
  );
}
