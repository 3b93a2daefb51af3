import {
  dictationDownloadModel,
  groupAttachments,
  jamAttachPick,
  jamAttachRemove,
  setChatCollapsed,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  wordCount,
  ChevronDown,
  ChevronUp,
  CrossIcon,
  PaperclipIcon,
  type Turn,
} from '../runtime';
import type { ChatViewRecord } from './logic';

const ignore = () => {};
const fire = (p: Promise<unknown>) => p.catch(ignore);

export const CONTEXT_NOTE =
  'File contents stay in memory and are forgotten on stop; only discussed insights & filenames are saved.';

const BOTTOM_SLACK = 32;
const SMOOTH_MS = 450;
const SMOOTH_CHECK_MS = 20;
const SMOOTH_ALLOWED_AFTER_MS = 300;

const turnKey = (t: Turn) => `${t.side}:${t.id}`;

/** The conversation in the island's drawer: a Jam with the assistant, or a meeting's live text. */
export function ChatView({ chat, below }: { chat: ChatViewRecord; below: boolean }) {
  const [trayOpen, setTrayOpen] = useState(false);
  const items = chat.attachments?.items ?? [];
  useEffect(() => {
    if (items.length === 0 && trayOpen) setTrayOpen(false);
  }, [items.length, trayOpen]);

  const bar = <ChatBar chat={chat} below={below} trayOpen={trayOpen} toggleTray={() => setTrayOpen(!trayOpen)} />;
  const tray = chat.kind === 'jam' && trayOpen && items.length > 0 ? <ContextTray chat={chat} /> : null;
  const note = chat.note ? <div class="cv-note">{chat.note}</div> : null;
  const list = <MessageList chat={chat} />;
  return (
    <div class={below ? 'cv below' : 'cv'}>
      {below ? (
        <>
          {note}
          {list}
          {tray}
          {bar}
        </>
      ) : (
        <>
          {bar}
          {tray}
          {note}
          {list}
        </>
      )}
    </div>
  );
}

function ChatBar({ chat, below, trayOpen, toggleTray }: { chat: ChatViewRecord; below: boolean; trayOpen: boolean; toggleTray: () => void }) {
  const att = chat.attachments;
  const items = att?.items ?? [];
  const uploading = !!att?.uploading;
  let context = null;
  if (chat.kind === 'jam') {
    if (items.length === 0) {
      context = (
        <button
          class="cv-context"
          data-no-drag
          disabled={uploading}
          title="Attach files or folders to this Jam"
          onClick={() => fire(jamAttachPick(true))}
        >
          {uploading && <span class="spinner tiny" />}+ Context
        </button>
      );
    } else {
      const files = items.length === 1 ? '1 file' : `${items.length} files`;
      const tip = `${files} · ${(att?.totalWords ?? 0).toLocaleString()} words`;
      context = (
        <button class={trayOpen ? 'cv-context on' : 'cv-context'} data-no-drag title={tip} aria-expanded={trayOpen} onClick={toggleTray}>
          {uploading ? <span class="spinner tiny" /> : <PaperclipIcon size={12} />}
          {files}
        </button>
      );
    }
  }
  return (
    <div class="cv-bar">
      {context}
      <span class="cv-spacer" />
      <button
        class="cv-fold"
        aria-label="Hide the conversation"
        title="Hide the conversation"
        onClick={() => fire(setChatCollapsed(true))}
      >
        {below ? <ChevronUp size={14} /> : <ChevronDown size={14} />}
      </button>
    </div>
  );
}

function ContextTray({ chat }: { chat: ChatViewRecord }) {
  const att = chat.attachments!;
  return (
    <div class="cv-tray" data-no-drag>
      <div class="chips" aria-label="Attached context">
        {groupAttachments(att.items).map((g) => (
          <span class="chip" title={`${g.label} · ${g.words.toLocaleString()} words`}>
            <span class="chip-label">{g.label}</span>
            <button class="chip-x" aria-label={`Remove ${g.label}`} title={`Remove ${g.label}`} onClick={() => fire(jamAttachRemove(g.key))}>
              <CrossIcon size={10} />
            </button>
          </span>
        ))}
        <button class="chip add" disabled={att.uploading} onClick={() => fire(jamAttachPick(true))}>
          + Add…
        </button>
      </div>
      <div class="cv-words">
        {wordCount(att.totalWords)}
        {att.skippedCount > 0 && att.skippedReason ? ` · ${att.skippedReason}` : ''}
      </div>
      <div class="cv-tray-note">{CONTEXT_NOTE}</div>
    </div>
  );
}

// Live text without the speech model: the offer, and under it the answer of a refused download
// (no build downloads one: it says where the model's files go).
function ModelOffer() {
  const [refusal, setRefusal] = useState<string | null>(null);
  const download = () =>
    dictationDownloadModel().then(
      () => setRefusal(null),
      (e) => setRefusal(typeof e === 'string' ? e : null),
    );
  return (
    <div class="cv-empty">
      Live text needs the speech model{' '}
      <button class="cv-download" onClick={download}>
        Download
      </button>
      {refusal && <div class="cv-refusal">{refusal}</div>}
    </div>
  );
}

function MessageList({ chat }: { chat: ChatViewRecord }) {
  const listRef = useRef<HTMLDivElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  const smoothUntil = useRef(0);
  const builtAt = useRef(performance.now());
  const seen = useRef<Set<string> | null>(null);
  const [showNew, setShowNew] = useState(false);
  if (!seen.current) seen.current = new Set(chat.turns.map(turnKey));

  const jump = () => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  };
  const smoothAllowed = () =>
    performance.now() - builtAt.current >= SMOOTH_ALLOWED_AFTER_MS &&
    document.visibilityState === 'visible' &&
    !window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  const toBottom = (smooth: boolean) => {
    const el = listRef.current;
    if (!el) return;
    if (smooth && smoothAllowed()) {
      smoothUntil.current = performance.now() + SMOOTH_MS;
      el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
      setTimeout(() => atBottom.current && jump(), SMOOTH_MS + SMOOTH_CHECK_MS);
    } else {
      jump();
    }
  };

  const last = chat.turns[chat.turns.length - 1];
  const shape = `${chat.turns.length}|${last ? turnKey(last) : ''}|${chat.typing.join(',')}`;
  const firstShape = useRef(true);
  useLayoutEffect(() => {
    if (firstShape.current) {
      firstShape.current = false;
      jump();
      return;
    }
    if (atBottom.current) toBottom(true);
    else setShowNew(true);
  }, [shape]);

  useLayoutEffect(() => {
    if (atBottom.current) jump();
  }, [last?.text]);

  useEffect(() => {
    const list = listRef.current;
    const content = contentRef.current;
    if (!list || !content) return;
    const follow = () => {
      if (atBottom.current && performance.now() >= smoothUntil.current) jump();
    };
    const observer = new ResizeObserver(follow);
    observer.observe(list);
    observer.observe(content);
    list.addEventListener('transitionend', follow);
    return () => {
      observer.disconnect();
      list.removeEventListener('transitionend', follow);
    };
  }, []);

  const onScroll = () => {
    const el = listRef.current!;
    const bottom = el.scrollHeight - el.scrollTop - el.clientHeight < BOTTOM_SLACK;
    if (!bottom && performance.now() < smoothUntil.current) return;
    atBottom.current = bottom;
    if (bottom) setShowNew(false);
  };
  const endSmooth = () => {
    smoothUntil.current = 0;
  };

  // Turns seen once never slide in again.
  const fresh = new Set<string>();
  for (const t of chat.turns) if (!seen.current.has(turnKey(t))) fresh.add(turnKey(t));
  useEffect(() => {
    for (const k of fresh) seen.current!.add(k);
  });

  let content;
  if (chat.needsModel) {
    content = <ModelOffer />;
  } else if (chat.turns.length === 0 && chat.typing.length === 0) {
    content = <div class="cv-empty">{chat.empty}</div>;
  } else {
    content = (
      <>
        {chat.turns.map((t, i) => {
          const caption = chat.labels && (i === 0 || chat.turns[i - 1].side !== t.side);
          return <Bubble key={turnKey(t)} turn={t} caption={caption ? (t.side === 'mine' ? chat.mineLabel : chat.theirsLabel) : null} fresh={fresh.has(turnKey(t))} />;
        })}
        {chat.typing.map((side) => (
          <div class={`cv-turn ${side === 'mine' ? 'mine' : 'theirs'}`}>
            <div class="cv-bubble typing" aria-label={side === 'mine' ? 'Transcribing' : 'Typing'}>
              <i />
              <i />
              <i />
            </div>
          </div>
        ))}
      </>
    );
  }

  return (
    <div class="cv-list-wrap">
      <div class="cv-list" ref={listRef} data-no-drag onScroll={onScroll} onWheel={endSmooth} onPointerDown={endSmooth}>
        <div class="cv-content" ref={contentRef}>
          {content}
        </div>
      </div>
      {showNew && (
        <button
          class="cv-new"
          aria-label="Show new messages"
          title="New messages"
          onClick={() => {
            atBottom.current = true;
            setShowNew(false);
            toBottom(true);
          }}
        >
          <ChevronDown size={12} /> New messages
        </button>
      )}
    </div>
  );
}

function Bubble({ turn, caption, fresh }: { turn: Turn; caption: string | null; fresh: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const text = useRef<HTMLDivElement>(null);
  // The box follows the text's height smoothly as a live line grows.
  useLayoutEffect(() => {
    const b = box.current;
    const t = text.current;
    if (!b || !t) return;
    const fit = () => {
      b.style.height = `${t.offsetHeight}px`;
    };
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(t);
    return () => observer.disconnect();
  }, []);
  const side = turn.side === 'mine' ? 'mine' : 'theirs';
  return (
    <div class={fresh ? `cv-turn ${side} fresh` : `cv-turn ${side}`}>
      {caption && <div class="cv-caption">{caption}</div>}
      <div class="cv-bubble">
        <div class="cv-box" ref={box}>
          <div class="cv-text" ref={text}>
            {turn.text}
          </div>
        </div>
      </div>
      {turn.sources?.length > 0 && (
        <div class="cv-sources">
          {turn.sources.map((src) => (
            <span class="cv-source">{src}</span>
          ))}
        </div>
      )}
    </div>
  );
}
