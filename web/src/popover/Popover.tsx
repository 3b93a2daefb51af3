import {
  copyUrl,
  dictationClearRecent,
  dictationCopy,
  dictationRefresh,
  hostOf,
  listMics,
  openLink,
  openRecording,
  openSettings,
  quit,
  recordingsList,
  relativeTime,
  relaunch,
  resizePopover,
  selectMic,
  shellCall,
  signIn,
  signOut,
  signOutCancel,
  signOutConfirm,
  trimOrigin,
  useEffect,
  useMemo,
  useNow,
  useRef,
  useState,
  useSnapshot,
  ChevronDown,
  DotsIcon,
  GoogleLogo,
  ListIcon,
  Mark,
  MicIcon,
  noSoundServer,
  requestMic,
  type Snapshot,
} from '../runtime';
import { actionRows, flags, micChoice, micMenu, moreMenu, type MenuAction } from './logic';
import { NativeMenu } from './menus';
import { RecordingsPanel } from './RecordingsPanel';
import type { LoadState } from './recordings';
import { DictationRow, JamRow, MeetingRow, RecordRow } from './rows';

const ignore = () => {};

function runMenuAction(action: MenuAction) {
  if (action === 'settings') openSettings().catch(ignore);
  else if (action === 'signOut') signOut().catch(ignore);
  else if (action === 'quit') quit().catch(ignore);
  else selectMic(action.mic).catch(ignore);
}

function useNativeMenu() {
  const menu = useMemo(() => new NativeMenu(runMenuAction), []);
  useEffect(() => () => menu.dispose(), [menu]);
  return menu;
}

function popAt(el: HTMLElement) {
  const r = el.getBoundingClientRect();
  return [r.left, r.bottom + 2] as const;
}

export function Popover() {
  const s = useSnapshot();
  const f = flags(s);
  const root = useRef<HTMLDivElement>(null);
  const [panelOpen, setPanelOpen] = useState(false);
  const [load, setLoad] = useState<LoadState>({ kind: 'idle' });
  const usable = useRef(false);
  usable.current = f.usable;

  useRefreshOnFocus(usable);
  useHeightRequests(root);

  const loadRecordings = () => {
    setLoad({ kind: 'loading' });
    recordingsList().then(
      (rows) => setLoad({ kind: 'loaded', rows: Array.isArray(rows) ? rows : [] }),
      (e) => setLoad({ kind: 'error', message: typeof e === 'string' ? e : "Couldn't load your recordings." }),
    );
  };
  const togglePanel = () => {
    if (!panelOpen && load.kind === 'idle') loadRecordings();
    setPanelOpen(!panelOpen);
  };

  return (
    <div class="pop-root" ref={root}>
      <div class="card">{s && <Card s={s} panelOpen={panelOpen && f.signedIn} load={load} togglePanel={togglePanel}
        closePanel={() => setPanelOpen(false)} retry={loadRecordings} />}</div>
    </div>
  );
}

interface CardProps {
  s: Snapshot;
  panelOpen: boolean;
  load: LoadState;
  togglePanel: () => void;
  closePanel: () => void;
  retry: () => void;
}

function Card({ s, panelOpen, load, togglePanel, closePanel, retry }: CardProps) {
  const f = flags(s);
  let body = null;
  if (panelOpen) {
    body = <RecordingsPanel snapshot={s} load={load} onRetry={retry} onClose={closePanel} />;
  } else if (!f.signedOut && !s.signOut?.working) {
    body = (
      <>
        <ActionList s={s} />
        {!f.signedIn && s.recordingId && s.phase === 'idle' && <LastRecording s={s} />}
        {!f.signedIn && s.dictation?.available && <RecentDictations s={s} />}
      </>
    );
  }
  return (
    <>
      <header class="head">
        <div class="brand">
          <Mark size={16} />
          <span class="brand-name">Tolva</span>
        </div>
        <div class="head-buttons">
          {f.signedIn && (
            <button
              class={panelOpen ? 'round-btn on' : 'round-btn'}
              aria-label="Recordings"
              title="Recordings"
              aria-expanded={panelOpen}
              aria-controls="recordings-panel"
              onClick={togglePanel}
            >
              <ListIcon size={15} />
            </button>
          )}
          <MoreButton s={s} />
        </div>
      </header>
      <SignOutBanner s={s} />
      <UpdateBanner s={s} busy={f.busy} />
      {body}
      {f.signedOut && <SignIn s={s} />}
    </>
  );
}

function ActionList({ s }: { s: Snapshot }) {
  const rows = actionRows(s);
  return (
    <div class="a-list">
      {rows.map((r) =>
        r === 'dictation' ? <DictationRow s={s} /> : r === 'record' ? <RecordRow s={s} /> : r === 'meeting' ? <MeetingRow s={s} /> : <JamRow s={s} />,
      )}
      {flags(s).usable && (
        <>
          <div class="sep" />
          <MicRow s={s} />
        </>
      )}
    </div>
  );
}

function MicRow({ s }: { s: Snapshot }) {
  const menu = useNativeMenu();
  const mics = s.mics ?? [];
  const choice = micChoice(mics, s.mic);
  if (s.micPermission === 'unavailable') {
    // Nothing to choose from: the row says why, and a click asks the sound server again.
    return (
      <button class="a-row quiet row-mic" aria-label={`Microphone: ${noSoundServer}`} title={noSoundServer} onClick={() => requestMic().catch(ignore)}>
        <span class="a-icon">
          <MicIcon />
        </span>
        <span class="a-label">No sound server</span>
      </button>
    );
  }
  const open = (e: MouseEvent) => {
    const [x, y] = popAt(e.currentTarget as HTMLElement);
    const key = JSON.stringify([choice.chosen, mics.map((m) => m.name), choice.defaultName]);
    menu.open(key, micMenu(mics, s.mic), x, y);
  };
  return (
    <button class="a-row quiet row-mic" aria-label={`Microphone: ${choice.fullName}`} title={choice.fullName} onClick={open}>
      <span class="a-icon">
        <MicIcon />
      </span>
      <span class="a-label">{choice.label}</span>
      <span class="a-chevron">
        <ChevronDown size={14} />
      </span>
    </button>
  );
}

function MoreButton({ s }: { s: Snapshot }) {
  const menu = useNativeMenu();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    shellCall<string>('app_version').then((v) => setVersion(typeof v === 'string' ? v : null), ignore);
  }, []);
  const f = flags(s);
  const email = f.signedIn ? s.account!.email : null;
  const host = hostOf(s.server);
  const open = (e: MouseEvent) => {
    const [x, y] = popAt(e.currentTarget as HTMLElement);
    menu.open(JSON.stringify([email, version, host]), moreMenu(email, version, host), x, y);
  };
  return (
    <button class="round-btn" aria-label="More" title="More" onClick={open}>
      <DotsIcon size={15} />
    </button>
  );
}

function SignOutBanner({ s }: { s: Snapshot }) {
  const so = s.signOut;
  if (!so) return null;
  if (so.working) {
    return (
      <div class="banner amber-box">
        <span class="spinner small" /> Signing out… finishing uploads
      </div>
    );
  }
  if (so.confirm) {
    return (
      <div class="banner amber-box column">
        <span>Signing out stops and saves your recording first.</span>
        <div class="banner-buttons">
          <button class="pill" onClick={() => signOutCancel().catch(ignore)}>
            Keep recording
          </button>
          <button class="pill red" onClick={() => signOutConfirm().catch(ignore)}>
            Stop and sign out
          </button>
        </div>
      </div>
    );
  }
  if (so.note) return <div class="banner amber-box">{so.note}</div>;
  return null;
}

function UpdateBanner({ s, busy }: { s: Snapshot; busy: boolean }) {
  if (s.update) {
    return (
      <div class="banner">
        <button class="pill green wide" onClick={() => relaunch().catch(ignore)}>
          Restart to update to v{s.update.version}
        </button>
        {busy && <div class="banner-hint">This stops and saves your recording first.</div>}
      </div>
    );
  }
  if (s.pendingUpdateNotWritable) {
    return (
      <div class="banner">
        <button class="pill amber wide" onClick={() => openLink(`${trimOrigin(s.server)}/download`).catch(ignore)}>
          v{s.pendingUpdateNotWritable} available — download
        </button>
      </div>
    );
  }
  return null;
}

function LastRecording({ s }: { s: Snapshot }) {
  return (
    <div class="last-rec">
      <span class="last-rec-title">Last recording</span>
      <div class="last-rec-buttons">
        <button class="pill" onClick={() => copyUrl().catch(ignore)}>
          {s.copied ? 'Copied' : 'Copy link'}
        </button>
        <button class="pill" onClick={() => openRecording().catch(ignore)}>
          Open
        </button>
      </div>
    </div>
  );
}

function RecentDictations({ s }: { s: Snapshot }) {
  const recent = s.dictation.recent ?? [];
  const now = useNow(recent.length > 0);
  const [copied, setCopied] = useState<number | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  if (recent.length === 0) return null;
  const copy = (i: number) =>
    dictationCopy(i).then((ok) => {
      if (ok !== true) return;
      setCopied(i);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(null), 1400);
    }, ignore);
  return (
    <section class="recent" aria-label="Recent dictations">
      <div class="recent-head">
        <span class="caption">Recent</span>
        <button class="link" onClick={() => dictationClearRecent().catch(ignore)}>
          Clear
        </button>
      </div>
      {recent.map((d, i) => (
        <div class="recent-line">
          <span class="recent-text">{d.text}</span>
          <span class="recent-time">{relativeTime(d.atMs, now)}</span>
          <button class="recent-copy" aria-label={`Copy: ${d.text}`} onClick={() => copy(i)}>
            {copied === i ? 'Copied' : 'Copy'}
          </button>
        </div>
      ))}
    </section>
  );
}

function SignIn({ s }: { s: Snapshot }) {
  const base = trimOrigin(s.server);
  return (
    <div class="sign-in">
      <button class="sign-in-btn" disabled={s.signingIn} onClick={() => signIn().catch(ignore)}>
        {s.signingIn ? (
          <>
            <span class="spinner small" /> Finish signing in in your browser
          </>
        ) : (
          <>
            <GoogleLogo size={18} /> Sign in with Google
          </>
        )}
      </button>
      <p class="legal">
        By continuing you agree to the{' '}
        <a href="#" onClick={(e) => (e.preventDefault(), openLink(`${base}/terms`).catch(ignore))}>
          Terms
        </a>{' '}
        and{' '}
        <a href="#" onClick={(e) => (e.preventDefault(), openLink(`${base}/privacy`).catch(ignore))}>
          Privacy Policy
        </a>
        .
      </p>
    </div>
  );
}

function useRefreshOnFocus(usable: { current: boolean }) {
  useEffect(() => {
    const refresh = () => {
      dictationRefresh().catch(ignore);
      if (usable.current) listMics().catch(ignore);
    };
    const onVisible = () => document.visibilityState === 'visible' && refresh();
    refresh();
    window.addEventListener('focus', refresh);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      window.removeEventListener('focus', refresh);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, []);
}

function useHeightRequests(root: { current: HTMLDivElement | null }) {
  useEffect(() => {
    const el = root.current;
    if (!el) return;
    let last = 0;
    const measure = () => {
      const h = Math.ceil(el.getBoundingClientRect().height);
      if (h > 0 && h !== last) {
        last = h;
        resizePopover(h).catch(ignore);
      }
    };
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    const onVisible = () => document.visibilityState === 'visible' && measure();
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      observer.disconnect();
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, []);
}
