import type { ComponentChildren } from 'preact';
import {
  callDismiss,
  callKeepRecording,
  callRecord,
  captureFrame,
  cancelCountdown,
  cancelMeetingStart,
  confirmRecording,
  detectorFlushed,
  discardRecording,
  dismiss,
  formatDuration,
  listen,
  markMoment,
  pauseRecording,
  postPointer,
  postSignal,
  resizeIsland,
  resumeRecording,
  setChatCollapsed,
  startWindowDrag,
  stopMeeting,
  stopRecording,
  useEffect,
  useLayoutEffect,
  useMemo,
  useNow,
  useReducer,
  useRef,
  useState,
  useSnapshot,
  ChevronDown,
  ChevronUp,
  CrossIcon,
  Mark,
  PaperclipIcon,
  PauseIcon,
  PlayIcon,
  StopIcon,
  type Snapshot,
} from '../runtime';
import { Waves } from '../waves';
import { ChatView } from './ChatView';
import { decodeGrid, ScreenDetector } from './detector';
import {
  callEndingSoon,
  chatViewOf,
  failureAction,
  hasContent,
  isJamRecording,
  noticeAction,
  phaseKey,
  SizeRequester,
  stripOf,
  Ticker,
  verticalOf,
  type NoticeAction,
  type Strip,
} from './logic';

const ignore = () => {};
const fire = (p: Promise<unknown>) => p.catch(ignore);

export const EXIT_MS = 130;
const MARGIN_TOP = 16;
const BAR = 48;
const STRIP = 29;
const MARGIN_BOTTOM = 18;
const MARGIN_SIDE = 16;
const DELETE_CONFIRM_MS = 4000;
const COMPACT_DRAG = 18;
const RUNNING_OUT_MS = 60000;
const MARKED_FLASH_MS = 2000;
const COMPACT_KEY = 'tolva.island.compact';

function borderBox(entry: ResizeObserverEntry): { width: number; height: number } {
  const box = entry.borderBoxSize?.[0];
  if (box) return { width: box.inlineSize, height: box.blockSize };
  const el = entry.target as HTMLElement;
  return { width: el.offsetWidth, height: el.offsetHeight };
}

function readCompact(): boolean {
  try {
    return window.localStorage.getItem(COMPACT_KEY) === '1';
  } catch {
    return false;
  }
}

function saveCompact(on: boolean): void {
  try {
    window.localStorage.setItem(COMPACT_KEY, on ? '1' : '0');
  } catch {
    // Unsaved; the mode still applies for this run.
  }
}

/** Keeps the last shown Snapshot on screen for the fade-out after content ends. */
function useExit(s: Snapshot | null): { view: Snapshot | null; exiting: boolean } {
  const remembered = useRef<Snapshot | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const stop = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => stop, []);
  if (hasContent(s)) {
    stop();
    remembered.current = s;
    return { view: s, exiting: false };
  }
  if (!s || s.phase === 'finishing' || s.phase === 'meetingFinishing' || !remembered.current) {
    stop();
    remembered.current = null;
    return { view: null, exiting: false };
  }
  if (!timer.current) {
    timer.current = setTimeout(() => {
      timer.current = null;
      remembered.current = null;
      rerender(0);
    }, EXIT_MS);
  }
  return { view: remembered.current, exiting: true };
}

/** Runs the screen-change detector on the program's grids while a recording runs or finishes. */
function useScreenDetector(active: boolean): void {
  const detector = useMemo(
    () => new ScreenDetector({ captureFrame, postSignal, postPointer, detectorFlushed }),
    [],
  );
  useEffect(() => {
    if (!active) return;
    detector.reset();
    let live = true;
    const offs = [
      listen<{ atMs: number; luma: string }>('tolva://grid', (p) => {
        if (!live || typeof p?.luma !== 'string' || typeof p.atMs !== 'number') return;
        let grid: Uint8Array;
        try {
          grid = decodeGrid(p.luma);
        } catch {
          return; // not base64: nothing to compare
        }
        detector.sample(grid, p.atMs);
      }),
      listen<{ text: string; atMs: number }>('tolva://transcript', (p) => {
        if (live && typeof p?.text === 'string' && typeof p.atMs === 'number') detector.noteTranscript(p.text, p.atMs);
      }),
      listen('tolva://detector-flush', () => {
        if (live) void detector.flush();
      }),
    ];
    return () => {
      live = false;
      offs.forEach((o) => o.then((f) => f()));
    };
  }, [active, detector]);
}

/** The spoken-text line, fed by transcript events while a screen recording runs. */
function useTicker(active: boolean): string {
  const [line, setLine] = useState('');
  useEffect(() => {
    if (!active) return;
    const ticker = new Ticker();
    setLine('');
    let live = true;
    const offs = [
      listen<{ text: string }>('tolva://transcript', (p) => {
        if (!live || typeof p?.text !== 'string') return;
        ticker.final(p.text);
        setLine(ticker.line());
      }),
      listen<string>('tolva://partial', (p) => {
        if (!live || typeof p !== 'string') return;
        ticker.setPartial(p);
        setLine(ticker.line());
      }),
    ];
    return () => {
      live = false;
      offs.forEach((o) => o.then((f) => f()));
    };
  }, [active]);
  return line;
}

export function Island() {
  const s = useSnapshot();
  const { view, exiting } = useExit(s);
  const [compact, setCompact] = useState(readCompact);
  const sizes = useMemo(() => new SizeRequester((w, h) => fire(resizeIsland(w, h))), []);
  useEffect(() => () => sizes.dispose(), [sizes]);
  const ticker = useTicker(s?.phase === 'recording' && !s.jam?.active);
  useScreenDetector(s?.phase === 'recording' || s?.phase === 'finishing');
  // A shrink still pending when the island goes away is never sent.
  useEffect(() => {
    if (!view || exiting) sizes.dispose();
  });
  const changeCompact = (on: boolean) => {
    setCompact(on);
    saveCompact(on);
  };
  if (!view) return null;
  return <IslandView s={view} exiting={exiting} compact={compact} setCompact={changeCompact} sizes={sizes} ticker={ticker} />;
}

interface ViewProps {
  s: Snapshot;
  exiting: boolean;
  compact: boolean;
  setCompact: (on: boolean) => void;
  sizes: SizeRequester;
  ticker: string;
}

function IslandView({ s, exiting, compact: compactMode, setCompact, sizes, ticker }: ViewProps) {
  const v = verticalOf(s.placement?.island);
  const chat = chatViewOf(s);
  const jam = isJamRecording(s);
  const dictation = s.phase === 'dictating' || s.phase === 'transcribing';
  const compact = compactMode && dictation;
  const [notesOpen, setNotesOpen] = useState(false);
  useEffect(() => {
    if (s.phase !== 'recording') setNotesOpen(false);
  }, [s.phase]);

  const strip = compact ? null : stripOf(s);
  const folded = s.placement?.chatCollapsed === true;
  const open = chat ? !folded : notesOpen && s.phase === 'recording' && !jam;
  const panelWidth = chat ? 340 : 400;
  const drawerKind = chat ? 'chat' : 'notes';
  let drawer: ComponentChildren = null;
  if (chat) drawer = <ChatView key={`chat-${chat.kind}`} chat={chat} below={v === 'top'} />;
  else if (!jam && s.phase === 'recording') drawer = <NotesDrawer s={s} ticker={ticker} />;

  const rowRef = useRef<HTMLDivElement>(null);
  const drawerRef = useRef<HTMLDivElement>(null);
  const [rowWidth, setRowWidth] = useState<number | null>(null);
  const [drawerHeight, setDrawerHeight] = useState(0);
  const key = phaseKey(s);

  // Layout sizes, not on-screen ones: the island's own entry animation scales it.
  useLayoutEffect(() => {
    const el = rowRef.current;
    if (!el) return;
    setRowWidth(null);
    const observer = new ResizeObserver(([entry]) => setRowWidth(borderBox(entry).width));
    observer.observe(el);
    return () => observer.disconnect();
  }, [key]);

  const hasDrawer = drawer != null;
  useLayoutEffect(() => {
    const el = drawerRef.current;
    if (!el || !hasDrawer) return;
    const observer = new ResizeObserver(([entry]) => setDrawerHeight(borderBox(entry).height));
    observer.observe(el);
    return () => observer.disconnect();
  }, [hasDrawer]);

  const least = strip ? (strip.action ? 400 : 320) : 0;
  let width: number | null;
  if (open) width = Math.max(panelWidth, strip?.action ? 400 : 0);
  else width = rowWidth == null ? null : Math.max(rowWidth, least);

  useEffect(() => {
    if (width == null || exiting) return;
    const height = MARGIN_TOP + BAR + (open && hasDrawer ? drawerHeight : 0) + (strip ? STRIP : 0) + MARGIN_BOTTOM;
    sizes.request(width + 2 * MARGIN_SIDE, height);
  });

  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    const target = e.target as Element | null;
    if (target?.closest('button, a, input, select, textarea, [data-no-drag]')) return;
    e.preventDefault();
    fire(startWindowDrag());
  };

  const bar = (
    <div class="bar">
      <div key={key} ref={rowRef} class="row enter">
        <Row s={s} notesOpen={notesOpen} toggleNotes={() => setNotesOpen(!notesOpen)} hasChat={!!chat} v={v} compact={compact} />
      </div>
      {dictation && <ResizeHandle compact={compact} setCompact={setCompact} />}
    </div>
  );
  const stripEl = strip ? <StripView strip={strip} /> : null;
  const drawerEl = hasDrawer ? (
    <div class={open ? 'drawer open' : 'drawer'} data-kind={drawerKind} style={{ height: open ? `${drawerHeight}px` : '0px' }}>
      <div class="drawer-body" ref={drawerRef}>
        {drawer}
      </div>
    </div>
  ) : null;

  return (
    <div
      class="host"
      data-phase={s.phase}
      data-jam={jam ? 'true' : 'false'}
      data-v={v}
      data-exiting={exiting ? 'true' : 'false'}
      data-compact={compact ? 'true' : 'false'}
    >
      <div class="island" style={{ width: width == null ? undefined : `${width}px` }} onMouseDown={onMouseDown}>
        {v === 'top' ? (
          <>
            {bar}
            {stripEl}
            {drawerEl}
          </>
        ) : (
          <>
            {drawerEl}
            {bar}
            {stripEl}
          </>
        )}
      </div>
    </div>
  );
}

function StripView({ strip }: { strip: Strip }) {
  return (
    <div class={`strip ${strip.kind}`}>
      {strip.kind === 'chip' && <span class="strip-dot" />}
      <span class="strip-text">{strip.text}</span>
      {strip.action && <ActionButton action={strip.action} small />}
    </div>
  );
}

function ActionButton({ action, small }: { action: NoticeAction; small?: boolean }) {
  return (
    <button class={small ? 'act small' : 'act'} onClick={() => fire(action.run())}>
      {action.label}
    </button>
  );
}

const Divider = () => <span class="divider" />;

function DismissButton({ onClick }: { onClick: () => void }) {
  return (
    <button class="dismiss" aria-label="Dismiss" title="Dismiss" onClick={onClick}>
      <CrossIcon size={12} />
    </button>
  );
}

interface RowProps {
  s: Snapshot;
  notesOpen: boolean;
  toggleNotes: () => void;
  hasChat: boolean;
  v: string;
  compact: boolean;
}

function Row(p: RowProps) {
  const s = p.s;
  switch (s.phase) {
    case 'idle':
      if (s.notice) return <NoticeRow text={s.notice} />;
      if (s.meeting?.call?.kind === 'asking') return <CallPrompt label={s.meeting.call.label} />;
      return null;
    case 'asking':
      return <AskingRow s={s} />;
    case 'countdown':
      return <CountdownRow count={s.countdown ?? 3} />;
    case 'starting':
      return (
        <>
          <span class="spinner" />
          <span class="label shimmer">{s.jam?.active ? 'Starting the Jam' : 'Starting'}</span>
        </>
      );
    case 'recording':
      return s.jam?.active ? <JamRow {...p} /> : <RecordingRow {...p} />;
    case 'meetingStarting':
      return (
        <>
          <span class="spinner" />
          <span class="label shimmer">Getting ready to record…</span>
          <Divider />
          <button class="text-btn" onClick={() => fire(cancelMeetingStart())}>
            Cancel
          </button>
        </>
      );
    case 'meetingRecording':
      return callEndingSoon(s) ? <CallEndingRow s={s} /> : <MeetingRow {...p} />;
    case 'dictating':
    case 'transcribing':
      return <DictationPill s={s} compact={p.compact} />;
    case 'failed':
      return <FailedRow error={s.error} />;
    default:
      return null;
  }
}

function NoticeRow({ text }: { text: string }) {
  const action = noticeAction(text);
  return (
    <>
      <span class="amber-dot" />
      <span class="label notice-text" title={text}>
        {text}
      </span>
      {action && <ActionButton action={action} />}
      <DismissButton onClick={() => fire(dismiss())} />
    </>
  );
}

function FailedRow({ error }: { error: string | null }) {
  const action = failureAction(error);
  const text = error || 'Something went wrong';
  return (
    <>
      <span class="amber-dot" />
      <span class="label error-text" title={text}>
        {text}
      </span>
      <ActionButton action={action} />
      <DismissButton onClick={() => fire(dismiss())} />
    </>
  );
}

function CallPrompt({ label }: { label: string }) {
  return (
    <>
      <span class="brand">
        <Mark size={16} />
        <span class="brand-name">Tolva</span>
      </span>
      <span class="label">{label}</span>
      <Divider />
      <button class="pill red" title={`Record this ${label} with Tolva`} onClick={() => fire(callRecord())}>
        Record
      </button>
      <DismissButton onClick={() => fire(callDismiss())} />
    </>
  );
}

function AskingRow({ s }: { s: Snapshot }) {
  const hk = s.hotkey;
  return (
    <>
      <span class="label">Record screen?</span>
      <Divider />
      <button class="pill red" onClick={() => fire(confirmRecording())}>
        Record
        {hk?.enabled && !hk.error && hk.label && <span class="pill-key">{hk.label}</span>}
      </button>
      <DismissButton onClick={() => fire(cancelCountdown())} />
    </>
  );
}

function CountdownRow({ count }: { count: number }) {
  return (
    <>
      <span class="label">Recording your screen in</span>
      <span class="count" key={count}>
        {count}
      </span>
      <Divider />
      <button class="text-btn" onClick={() => fire(cancelCountdown())}>
        Cancel
      </button>
    </>
  );
}

function RecordingRow({ s, notesOpen, toggleNotes, v }: RowProps) {
  const paused = s.paused;
  const now = useNow(!paused);
  const lastRunning = useRef(now);
  if (!paused) lastRunning.current = now;
  const t = paused ? (s.pausedAt ?? lastRunning.current) : now;
  const elapsed = s.startedAt == null ? 0 : t - s.startedAt;
  const left = s.capMs - elapsed;
  const runningOut = !paused && left <= RUNNING_OUT_MS;
  const notes = s.liveNotes?.length ?? 0;
  const noteTip = notesOpen ? 'Hide the transcript and notes' : 'Show the transcript and notes';
  const chevronUp = (notesOpen ? 1 : 0) ^ (v === 'top' ? 1 : 0);
  return (
    <>
      {!paused && <Waves />}
      <span class={runningOut ? 'timer out' : paused ? 'timer dim' : 'timer'}>
        {runningOut ? `${formatDuration(left)} left` : formatDuration(elapsed)}
      </span>
      {paused && <span class="tag">Paused</span>}
      <Divider />
      <button class={notes ? 'notes-btn' : 'notes-btn round'} aria-label={noteTip} title={noteTip} aria-expanded={notesOpen} onClick={toggleNotes}>
        {notes > 0 && <span>{notes === 1 ? '1 note' : `${notes} notes`}</span>}
        {chevronUp ? <ChevronDown size={14} /> : <ChevronUp size={14} />}
      </button>
      {paused ? (
        <button class="round-btn" aria-label="Resume recording" title="Resume recording" onClick={() => fire(resumeRecording())}>
          <PlayIcon size={14} />
        </button>
      ) : (
        <button class="round-btn" aria-label="Pause recording" title="Pause recording" onClick={() => fire(pauseRecording())}>
          <PauseIcon size={14} />
        </button>
      )}
      <StopButton label="Stop recording" onClick={() => fire(stopRecording())} />
      {paused && <DeleteButton />}
    </>
  );
}

function StopButton({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button class="round-btn stop" aria-label={label} title={label} onClick={onClick}>
      <StopIcon size={13} />
    </button>
  );
}

function DeleteButton() {
  const [armed, setArmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  if (!armed) {
    return (
      <button
        class="text-btn"
        aria-label="Delete the recording"
        onClick={() => {
          setArmed(true);
          clearTimeout(timer.current);
          timer.current = setTimeout(() => setArmed(false), DELETE_CONFIRM_MS);
        }}
      >
        Delete
      </button>
    );
  }
  return (
    <button class="pill red" aria-label="Delete the recording for good" onClick={() => fire(discardRecording())}>
      Delete recording
    </button>
  );
}

function NotesDrawer({ s, ticker }: { s: Snapshot; ticker: string }) {
  const notes = [...(s.liveNotes ?? [])].reverse();
  return (
    <div class="notes">
      {ticker ? (
        <div class="ticker">
          <span>{ticker}</span>
        </div>
      ) : (
        <div class="ticker empty">Listening…</div>
      )}
      {notes.length > 0 && (
        <ul class="notes-list">
          {notes.map((n) => (
            <li title={n.title}>
              <span class="note-dot" />
              <span class="note-title">{n.title}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

const SPEAKER_LABELS: Record<string, string> = {
  connecting: 'Connecting',
  listening: 'Listening to you',
  thinking: 'Tolva is thinking',
  speaking: 'Tolva is speaking',
  unavailable: 'Tolva is not available',
  limit: "Tolva has reached this conversation's limit",
};

function SpeakerIndicator({ speaker }: { speaker: string }) {
  let inner;
  if (speaker === 'listening') inner = <Waves />;
  else if (speaker === 'speaking')
    inner = (
      <span class="speak">
        <i class="ring" />
        <i class="ring late" />
        <i class="core" />
      </span>
    );
  else if (speaker === 'thinking')
    inner = (
      <span class="dots">
        <i />
        <i />
        <i />
      </span>
    );
  else if (speaker === 'unavailable' || speaker === 'limit') inner = <span class="amber-dot" />;
  else
    inner = (
      <span class="dots dim">
        <i />
        <i />
        <i />
      </span>
    );
  return (
    <span class="speaker" role="img" aria-label={SPEAKER_LABELS[speaker] ?? 'Connecting'} data-speaker={speaker}>
      {inner}
    </span>
  );
}

function UnfoldButton({ v }: { v: string }) {
  return (
    <button class="round-btn" aria-label="Show the conversation" title="Show the conversation" onClick={() => fire(setChatCollapsed(false))}>
      {v === 'top' ? <ChevronDown size={14} /> : <ChevronUp size={14} />}
    </button>
  );
}

function useTimer(s: Snapshot) {
  const now = useNow(true);
  const elapsed = s.startedAt == null ? 0 : now - s.startedAt;
  const left = s.capMs - elapsed;
  const out = left <= RUNNING_OUT_MS;
  return <span class={out ? 'timer out' : 'timer'}>{out ? `${formatDuration(left)} left` : formatDuration(elapsed)}</span>;
}

function JamRow({ s, hasChat, v }: RowProps) {
  const j = s.jam;
  const timer = useTimer(s);
  const folded = s.placement?.chatCollapsed === true;
  const count = j.attachments?.items?.length ?? 0;
  let status = null;
  if (j.speaker === 'limit') status = <span class="label status">Tolva has reached this conversation's limit</span>;
  else if (j.speaker === 'unavailable') status = <span class="label status">Tolva is unavailable</span>;
  else if (j.speaker === 'connecting') status = <span class="label status shimmer">Connecting</span>;
  const badge = `${count} attached ${count === 1 ? 'file' : 'files'}`;
  return (
    <>
      <SpeakerIndicator speaker={j.speaker} />
      {timer}
      {status}
      <Divider />
      {folded && count > 0 && (
        <button class="badge" aria-label={badge} title={badge} onClick={() => fire(setChatCollapsed(false))}>
          <PaperclipIcon size={12} />
          {count}
        </button>
      )}
      {hasChat && folded && <UnfoldButton v={v} />}
      <StopButton label="Stop the Jam" onClick={() => fire(stopRecording())} />
    </>
  );
}

function MeetingRow({ s, hasChat, v }: RowProps) {
  const m = s.meeting;
  const timer = useTimer(s);
  const folded = s.placement?.chatCollapsed === true;
  const lastMarks = useRef(m.marks);
  const [flashing, setFlashing] = useState(false);
  const flashTimer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => {
    if (m.marks > lastMarks.current) {
      setFlashing(true);
      clearTimeout(flashTimer.current);
      flashTimer.current = setTimeout(() => setFlashing(false), MARKED_FLASH_MS);
    }
    lastMarks.current = m.marks;
  }, [m.marks]);
  useEffect(() => () => clearTimeout(flashTimer.current), []);
  const marked = flashing && m.lastMarkMs != null;
  const markText = marked ? `Marked ${formatDuration(m.lastMarkMs!)}` : 'Mark';
  return (
    <>
      <Waves />
      {timer}
      <Divider />
      <button
        class={marked ? 'text-btn marked' : 'text-btn'}
        title="Mark this moment (Alt+Shift+K)"
        aria-label={marked ? `Marked at ${formatDuration(m.lastMarkMs!)}` : 'Mark this moment'}
        onClick={() => fire(markMoment())}
      >
        {markText}
      </button>
      {hasChat && folded && <UnfoldButton v={v} />}
      <StopButton label="Stop recording the meeting" onClick={() => fire(stopMeeting())} />
    </>
  );
}

function CallEndingRow({ s }: { s: Snapshot }) {
  const now = useNow(true);
  const until = s.meeting.call?.untilMs ?? now;
  const secs = Math.max(0, Math.ceil((until - now) / 1000));
  return (
    <>
      <span class="red-dot" />
      <span class="label">Call ended · stopping in {secs}</span>
      <Divider />
      <button class="text-btn" onClick={() => fire(callKeepRecording())}>
        Keep recording
      </button>
      <StopButton label="Stop recording the meeting" onClick={() => fire(stopMeeting())} />
    </>
  );
}

function DictationPill({ s, compact }: { s: Snapshot; compact: boolean }) {
  const transcribing = s.phase === 'transcribing';
  return (
    <>
      <span class={transcribing ? 'dict-visual transcribing' : 'dict-visual'}>
        <span class="layer waves">
          <Waves />
        </span>
        <span class="layer spin">
          <span class="spinner" />
        </span>
      </span>
      {!compact && <span class={transcribing ? 'label shimmer' : 'label'}>Transcribing…</span>}
    </>
  );
}

function ResizeHandle({ compact, setCompact }: { compact: boolean; setCompact: (on: boolean) => void }) {
  const state = useRef({ compact });
  state.current.compact = compact;
  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    let reference = e.screenX;
    const move = (ev: PointerEvent) => {
      const dx = ev.screenX - reference;
      if (!state.current.compact && dx <= -COMPACT_DRAG) {
        state.current.compact = true;
        setCompact(true);
        reference = ev.screenX;
      } else if (state.current.compact && dx >= COMPACT_DRAG) {
        state.current.compact = false;
        setCompact(false);
        reference = ev.screenX;
      }
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', up);
  };
  return (
    <span
      class="resize-handle"
      data-no-drag
      role="separator"
      aria-label={compact ? 'Drag right to expand dictation pill' : 'Drag left for compact dictation pill'}
      title={compact ? 'Drag right or double-click to expand' : 'Drag left or double-click for compact mode'}
      onPointerDown={onPointerDown}
      onMouseDown={(e) => e.stopPropagation()}
      onDblClick={() => setCompact(!compact)}
    >
      <i />
    </span>
  );
}
