import type { ComponentChildren } from 'preact';
import {
  aboutCredits,
  checkForUpdates,
  dictationAllowTyping,
  dictationCancelDownload,
  dictationDownloadModel,
  dictationRefresh,
  fnKeyActionText,
  fnKeyHint,
  inputMonitoringAllow,
  listen,
  listMics,
  Mark,
  meetingsReveal,
  meetingsUpdate,
  openKeyboardSettings,
  openLink,
  relaunch,
  noSoundServer,
  requestMic,
  revealLogs,
  selectMic,
  setHotkey,
  settingsDeleteModel,
  settingsRedownloadModel,
  settingsTakeSection,
  settingsUpdate,
  shellCall,
  trimOrigin,
  useEffect,
  useRef,
  useSnapshot,
  useState,
  type Snapshot,
} from '../runtime';
import { Callout, Group, Keys, Menu, Pill, Row, Segmented, Slider, Switch } from './controls';
import {
  chordStep,
  failureText,
  keepDaysLabel,
  keepLabel,
  KEY_OPTIONS,
  languageOptions,
  mapSection,
  micOptions,
  modelSize,
  modelStatus,
  notWritableVersion,
  progressFill,
  readyVersion,
  SECTIONS,
  shortcutSwitchLabel,
  tabShown,
  updateAnswerText,
  type SectionId,
  type SettingsView,
  type UpdateAnswer,
} from './logic';

// Build settings: the product's web address and its maker, shown in the footer.
declare const __TOLVA_WEB_ADDRESS__: string;
declare const __TOLVA_MAKER__: string;

const ignore = () => {};
const fire = (p: Promise<unknown>) => p.catch(ignore);
const NOT_SAVED = "That didn't save.";
const NOT_DONE = "That didn't work.";
const POLL_MS = 1000;

type Patch = Record<string, unknown>;

interface Saver {
  save: (patch: Patch) => Promise<boolean>;
  failure: string | null;
  retry: () => void;
}

/** One section's save routine: remembers the last patch so that "Try again" can resend it. */
function useSaver(send: (patch: Patch) => Promise<unknown>): Saver {
  const [failure, setFailure] = useState<string | null>(null);
  const last = useRef<Patch | null>(null);
  const save = (patch: Patch) => {
    last.current = patch;
    return send(patch).then(
      () => {
        setFailure(null);
        return true;
      },
      (e) => {
        setFailure(failureText(e, NOT_SAVED));
        return false;
      },
    );
  };
  return { save, failure, retry: () => void (last.current && save(last.current)) };
}

function SaveFailure({ saver }: { saver: Saver }) {
  if (!saver.failure) return null;
  return (
    <Callout text={saver.failure}>
      <Pill onClick={saver.retry}>Try again</Pill>
    </Callout>
  );
}

function dragWindow(e: MouseEvent) {
  if (e.button !== 0) return;
  if ((e.target as Element | null)?.closest('button, a, input, select, textarea, [data-no-drag]')) return;
  fire(shellCall('window_start_dragging'));
}

function initialSection(): SectionId {
  return mapSection(new URLSearchParams(window.location.search).get('section')) ?? 'general';
}

const insideShell = () => !!window.webkit?.messageHandlers?.tolvaShell;

export function Settings() {
  const s = useSnapshot();
  const [section, setSection] = useState<SectionId>(initialSection);
  const [answer, setAnswer] = useState<UpdateAnswer | null>(null);
  const [credits, setCredits] = useState<string | null>(null);

  useEffect(() => {
    fire(listMics());
    const refresh = () => {
      if (document.visibilityState === 'visible') fire(dictationRefresh());
    };
    refresh();
    const poll = setInterval(refresh, POLL_MS);
    const choose = (name: unknown) => {
      const mapped = mapSection(name);
      if (mapped) setSection(mapped);
    };
    settingsTakeSection().then(choose, ignore);
    const off = listen<string>('settings:section', choose);
    let frame = 0;
    if (insideShell()) {
      // Two frames, so that the first paint is done before the window appears.
      frame = requestAnimationFrame(() => {
        frame = requestAnimationFrame(() => {
          fire(shellCall('window_show'));
          fire(shellCall('window_set_focus'));
        });
      });
    }
    return () => {
      clearInterval(poll);
      cancelAnimationFrame(frame);
      off.then((f) => f());
    };
  }, []);

  const view = s?.settings as unknown as SettingsView | undefined;
  const meetingsOn = view?.meetingsEnabled === true;
  useEffect(() => {
    if (s && !meetingsOn && section === 'meetings') setSection('general');
  }, [s, meetingsOn, section]);

  if (!s || !view) return <div class="settings" />;
  const shown = (id: SectionId) => tabShown(id, s.dictation.available, view.meetingsEnabled);

  let body: ComponentChildren = null;
  if (shown(section)) {
    if (section === 'general') body = <General s={s} />;
    else if (section === 'shortcuts') body = <Shortcuts s={s} v={view} />;
    else if (section === 'dictation') body = <Models s={s} v={view} />;
    else if (section === 'meetings') body = <Meetings s={s} />;
    else if (section === 'experimental') body = <Experimental v={view} />;
    else body = <About s={s} v={view} answer={answer} setAnswer={setAnswer} credits={credits} setCredits={setCredits} />;
  }

  return (
    <div class="settings">
      <div class="columns">
        <nav class="nav" aria-label="Settings sections" onMouseDown={dragWindow}>
          <div class="brand">
            <Mark size={16} />
            <span>Tolva</span>
          </div>
          {SECTIONS.filter((t) => shown(t.id)).map((t) => (
            <button
              type="button"
              class={t.id === section ? 'tab selected' : 'tab'}
              aria-current={t.id === section ? 'page' : undefined}
              onClick={() => setSection(t.id)}
            >
              {t.label}
            </button>
          ))}
        </nav>
        <main class="body" key={section} data-section={section}>
          {body}
        </main>
      </div>
      <footer class="footer">
        <span>Tolva {view.version}</span>
        <span aria-hidden="true">·</span>
        <button type="button" class="link" onClick={() => fire(openLink(__TOLVA_WEB_ADDRESS__))}>
          {__TOLVA_WEB_ADDRESS__.replace(/^https?:\/\//, '')}
        </button>
        <span aria-hidden="true">·</span>
        <span>{__TOLVA_MAKER__}</span>
      </footer>
    </div>
  );
}

function Header({ title, lead }: { title: string; lead?: string }) {
  return (
    <>
      <header class="section-header" onMouseDown={dragWindow}>
        <h1>{title}</h1>
      </header>
      {lead && <p class="lead">{lead}</p>}
    </>
  );
}

// ---- General ----

function General({ s }: { s: Snapshot }) {
  const options = micOptions(s.mics ?? [], s.mic);
  return (
    <div class="enter">
      <Header title="General" />
      <Row label="Microphone">
        <Menu
          label="Microphone"
          value={s.mic ?? ''}
          options={options.map((o) => [o.value, o.label])}
          onChange={(v) => fire(selectMic(v === '' ? null : v))}
        />
      </Row>
      {s.micPermission !== 'granted' && (
        <Callout text={s.micPermission === 'unavailable' ? noSoundServer : 'Microphone access is off.'}>
          <Pill onClick={() => fire(requestMic())}>Allow microphone</Pill>
        </Callout>
      )}
      <Group title="Diagnostics" />
      <Row label="Logs">
        <Pill onClick={() => fire(revealLogs())}>Open logs folder</Pill>
      </Row>
    </div>
  );
}

// ---- Shortcuts ----

function useChordCapture(onChord: (chord: string) => void) {
  const [capturing, setCapturing] = useState(false);
  const latest = useRef(onChord);
  latest.current = onChord;
  useEffect(() => {
    if (!capturing) return;
    // Capture phase on the window: the press never reaches the focused control.
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      const step = chordStep(e);
      if (step.kind === 'ignore') return;
      setCapturing(false);
      if (step.kind === 'chord') latest.current(step.chord);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [capturing]);
  return { capturing, setCapturing };
}

const USE_ALT_SPACE = 'Use Alt+Space instead';

function Shortcuts({ s, v }: { s: Snapshot; v: SettingsView }) {
  const saver = useSaver(settingsUpdate);
  const d = s.dictation;
  const { capturing, setCapturing } = useChordCapture((chord) => void saver.save({ key: 'chord', chord }));
  const meetingOn = s.meeting?.enabled === true;
  const jamOn = s.jam?.enabled === true;
  const fnKey = v.key === 'fn' || v.key === 'right-option';
  const needsIm = d.available && fnKey && d.needsInputMonitoring;
  const fnSentence = d.available && v.key === 'fn' ? fnKeyActionText(d.fnKeyAction) : null;

  const chooseKey = (key: string) => {
    if (key === 'chord') {
      if (v.chord) void saver.save({ key: 'chord' });
      setCapturing(true);
      return;
    }
    setCapturing(false);
    void saver.save({ key });
  };
  const useAltSpace = () => {
    setCapturing(false);
    void saver.save({ key: 'option-space' });
  };

  return (
    <div class="enter">
      <Header title="Shortcuts" />
      {d.available ? (
        <Row label="Dictate">
          <span class="quiet">{v.mode === 'hold' ? 'Hold' : 'Press'}</span>
          <Keys keys={[d.label]} />
        </Row>
      ) : (
        <Callout tone="note" text="Dictation needs a computer with tolva-stt-worker beside Tolva. Screen recording still works on this computer." />
      )}
      {d.available && (
        <>
          <Row label="Dictation key" indent>
            <Menu label="Dictation key" value={capturing ? 'chord' : v.key} options={KEY_OPTIONS} onChange={chooseKey} />
            {(v.key === 'chord' || capturing) && (
              <button type="button" class={capturing ? 'pill chord capturing' : 'pill chord'} onClick={() => setCapturing(!capturing)}>
                {capturing ? 'Type it now (Esc to stop)' : v.chordLabel || 'Set…'}
              </button>
            )}
          </Row>
          <Row label="Behaviour" indent>
            <Segmented
              label="Hold or toggle"
              value={v.mode}
              options={[
                ['hold', 'Hold to talk'],
                ['toggle', 'Press to toggle'],
              ]}
              onChange={(mode) => void saver.save({ mode })}
            />
          </Row>
        </>
      )}
      {d.available && v.mode === 'hold' && d.handsFree && (
        <Row label="Dictate hands-free">
          <span class="quiet">Hold</span>
          <Keys keys={[d.label, 'Space']} />
        </Row>
      )}
      <Row label={shortcutSwitchLabel(meetingOn, jamOn)}>
        <Switch label={shortcutSwitchLabel(meetingOn, jamOn)} on={s.hotkey.enabled} onChange={(on) => fire(setHotkey(on))} />
      </Row>
      <Row label="Record" indent>
        <Keys keys={[v.recordLabel]} />
      </Row>
      {meetingOn && (
        <Row label="Meeting" indent>
          <Keys keys={d.keyChords ? [d.label, 'M'] : [s.meeting.label]} />
        </Row>
      )}
      {jamOn && (
        <Row label="Window Chat" indent>
          <Keys keys={[s.jam.label]} />
        </Row>
      )}
      {s.hotkey.enabled && s.hotkey.error && (
        <Callout text={s.hotkey.error}>
          <Pill onClick={() => fire(setHotkey(true))}>Try again</Pill>
        </Callout>
      )}
      <SaveFailure saver={saver} />
      {needsIm && (
        // Raw key events are the X server's to offer: no settings panel turns them on, so the button looks again.
        <Callout text={`Tolva can't hear ${d.label} until the X server offers XInput 2.2.`}>
          <Pill onClick={() => fire(inputMonitoringAllow())}>
            {d.inputMonitoringAsked ? 'Check for XInput 2.2 again' : 'Check for XInput 2.2'}
          </Pill>
        </Callout>
      )}
      {d.available && d.shortcutError && !needsIm && (
        <Callout text={d.shortcutError}>
          {v.key === 'option-space' ? (
            <Pill onClick={() => setCapturing(true)}>Choose another key</Pill>
          ) : (
            <Pill onClick={useAltSpace}>{USE_ALT_SPACE}</Pill>
          )}
        </Callout>
      )}
      {fnSentence && (
        <Callout text={`${fnSentence} ${fnKeyHint}`}>
          <Pill onClick={() => fire(openKeyboardSettings())}>Open the system Keyboard Settings</Pill>
          <Pill onClick={useAltSpace}>{USE_ALT_SPACE}</Pill>
        </Callout>
      )}
      {d.available && v.mode === 'hold' && fnKey && !needsIm && !d.accessibility && (
        <Callout
          text={
            meetingOn
              ? `Dictate hands-free (${d.label} with Space) and ${d.label} with M for meetings need Tolva to type into other apps.`
              : `Dictate hands-free (${d.label} with Space) needs Tolva to type into other apps.`
          }
        >
          <Pill onClick={() => fire(dictationAllowTyping())}>Allow typing (XTEST)</Pill>
        </Callout>
      )}
    </div>
  );
}

// ---- Models ----

type ModelAction = { kind: 'engine'; patch: Patch } | { kind: 'download' } | { kind: 'redownload' } | { kind: 'delete' };

function runModelAction(a: ModelAction): Promise<unknown> {
  if (a.kind === 'engine') return settingsUpdate(a.patch);
  if (a.kind === 'download') return dictationDownloadModel();
  if (a.kind === 'redownload') return settingsRedownloadModel();
  return settingsDeleteModel();
}

function ModelCard({ s, v }: { s: Snapshot; v: SettingsView }) {
  const d = s.dictation;
  const [failure, setFailure] = useState<string | null>(null);
  const [armed, setArmed] = useState<'redownload' | 'delete' | null>(null);
  const remembered = useRef<ModelAction | null>(null);
  const run = (a: ModelAction) => {
    setArmed(null);
    remembered.current = a;
    runModelAction(a).then(
      () => setFailure(null),
      (e) => setFailure(failureText(e, NOT_DONE)),
    );
  };
  const status = modelStatus(d.model);
  const kind = d.model.kind;
  const percent = kind === 'downloading' ? (d.model as { percent: number | null }).percent : null;
  const twoStep = (which: 'redownload' | 'delete', idle: string, asking: string) => (
    <button
      type="button"
      class={armed === which ? 'pill armed' : 'pill'}
      onClick={() => (armed === which ? run({ kind: which }) : setArmed(which))}
      onMouseLeave={() => armed === which && setArmed(null)}
      onBlur={() => armed === which && setArmed(null)}
    >
      {armed === which ? asking : idle}
    </button>
  );
  return (
    <>
      {v.cohereAvailable && v.engine !== 'cohere_nano' && (
        <Row label="Engine">
          <Segmented
            label="Speech engine"
            value={v.engine}
            options={[
              ['cohere_nano', 'Cohere 2 Nano'],
              ['parakeet_v3', 'Parakeet V3'],
            ]}
            onChange={(engine) => run({ kind: 'engine', patch: { engine } })}
          />
        </Row>
      )}
      <div class="card">
        <Row label="Model">{v.engine === 'cohere_nano' ? 'Cohere 2 Nano' : 'Parakeet V3'}</Row>
        <Row label="Status">
          <span class={`status ${status.tone}`}>
            {status.tone === 'ready' && <span class="dot" />}
            {status.text}
          </span>
        </Row>
        <Row label="Size">{modelSize(d.model, v.modelBytes, d.modelMb)}</Row>
        <Row label="Location">
          <span class="path" title={v.modelPath}>
            {v.modelPath}
          </span>
        </Row>
        {kind === 'downloading' && (
          <div class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.floor(percent ?? 0)}>
            <div class="progress-fill" style={{ width: `${progressFill(percent)}%` }} />
          </div>
        )}
        <div class="card-actions">
          {kind === 'downloading' && <Pill onClick={() => fire(dictationCancelDownload())}>Cancel download</Pill>}
          {kind !== 'ready' && kind !== 'downloading' && kind !== 'installing' && (
            <Pill kind="primary" onClick={() => run({ kind: 'download' })}>
              {kind === 'failed' ? `Try again (${d.modelMb} MB)` : `Download (${d.modelMb} MB)`}
            </Pill>
          )}
          {kind === 'ready' && (
            <>
              {twoStep('redownload', 'Download again', 'Delete and download again?')}
              {twoStep('delete', 'Delete model', 'Really delete?')}
            </>
          )}
        </div>
      </div>
      {failure && (
        <Callout text={failure}>
          <Pill onClick={() => remembered.current && run(remembered.current)}>Try again</Pill>
        </Callout>
      )}
    </>
  );
}

function CustomWords({ words, saver }: { words: string[]; saver: Saver }) {
  const [text, setText] = useState('');
  const field = useRef<HTMLInputElement>(null);
  const word = text.trim();
  const add = () => {
    if (!word) return;
    saver.save({ customWords: [...words, word] }).then((ok) => {
      if (ok) setText('');
      field.current?.focus();
    });
  };
  return (
    <div class="words">
      <div class="words-add">
        <input
          ref={field}
          type="text"
          class="field"
          maxLength={80}
          placeholder="Kubernetes"
          aria-label="Add a custom word"
          value={text}
          onInput={(e) => setText(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              add();
            }
          }}
        />
        <Pill onClick={add} disabled={!word}>
          Add
        </Pill>
      </div>
      {words.length > 0 && (
        <div class="chips">
          {words.map((w) => (
            <span class="chip">
              <span class="chip-label">{w}</span>
              <button
                type="button"
                class="chip-x"
                aria-label={`Remove ${w}`}
                onClick={() => void saver.save({ customWords: words.filter((x) => x !== w) })}
              >
                ×
              </button>
            </span>
          ))}
        </div>
      )}
    </div>
  );
}

function Models({ s, v }: { s: Snapshot; v: SettingsView }) {
  const saver = useSaver(settingsUpdate);
  return (
    <div class="enter">
      <Header
        title="Models"
        lead="Local speech models run 100% on your computer — your dictation audio and text never leave your computer. Optional Smart Polish is the only feature that sends transcribed text (never audio) to Tolva's cloud if turned on."
      />
      <Group title="Speech model" />
      <ModelCard s={s} v={v} />
      <Group title="Dictation" />
      <Row label="Main language">
        <Menu label="Main language" value={v.language} options={languageOptions(v.language)} onChange={(language) => void saver.save({ language })} />
      </Row>
      <Row label="Custom words">
        <CustomWords words={v.customWords ?? []} saver={saver} />
      </Row>
      <Row label="After dictating">
        <Segmented
          label="After dictating"
          value={v.paste}
          options={[
            ['paste', 'Paste into the app'],
            ['copy', 'Copy to clipboard'],
          ]}
          onChange={(paste) => void saver.save({ paste })}
        />
      </Row>
      <Row label="Sounds">
        <Switch label="Sounds" on={v.sounds} onChange={(sounds) => void saver.save({ sounds })} />
      </Row>
      <Row
        label={
          <>
            <div>Smart Polish (Beta)</div>
            <div class="hint">Sends transcribed text (never audio) to Tolva’s cloud model to clean up punctuation and wording. Nothing is stored.</div>
          </>
        }
      >
        <Switch label="Smart Polish (Beta)" on={v.smartPolish} onChange={(smartPolish) => void saver.save({ smartPolish })} />
      </Row>
      {v.smartPolish && s.account === null && (
        <Callout tone="note" text="Smart Polish works once you sign in. Until then dictation stays on this computer." />
      )}
      <Row label="Recent transcriptions to keep">
        <Slider label="Recent transcriptions to keep" stored={v.keep} max={50} show={keepLabel} onSend={(keep) => void saver.save({ keep })} />
      </Row>
      <SaveFailure saver={saver} />
    </div>
  );
}

// ---- Meetings ----

// The live transcript's offer of the speech model; a refusal (no build downloads one: it says where
// the files go) shows under it.
function LiveTextModel() {
  const [failure, setFailure] = useState<string | null>(null);
  const download = () =>
    dictationDownloadModel().then(
      () => setFailure(null),
      (e) => setFailure(failureText(e, NOT_DONE)),
    );
  return (
    <>
      <Callout text="The live transcript needs the speech model.">
        <Pill onClick={download}>Download the speech model</Pill>
      </Callout>
      {failure && <Callout text={failure} />}
    </>
  );
}

function Meetings({ s }: { s: Snapshot }) {
  const saver = useSaver(meetingsUpdate);
  const m = s.meeting;
  return (
    <div class="enter">
      <Header title="Meetings" />
      <Row label="Meetings (Beta)">
        <Switch label="Meetings (Beta)" on={m.enabled} onChange={(enabled) => void saver.save({ enabled })} />
      </Row>
      {m.enabled ? (
        <>
          <Row label="Ask to record calls">
            <Switch label="Ask to record calls" on={m.askCalls} onChange={(askCalls) => void saver.save({ askCalls })} />
          </Row>
          <Row label="Show live transcript while recording">
            <Switch label="Show live transcript while recording" on={m.liveText} onChange={(liveText) => void saver.save({ liveText })} />
          </Row>
          {m.liveText && s.dictation.model.kind !== 'ready' && <LiveTextModel />}
          <Row label="Delete recordings from this computer after">
            <Slider
              label="Days before a meeting's recording is deleted from this computer"
              stored={m.keepDays}
              max={30}
              show={keepDaysLabel}
              onSend={(keepDays) => void saver.save({ keepDays })}
            />
          </Row>
        </>
      ) : (
        <Callout tone="note" text="Meetings is off by default. Turn it on to record calls and enable call detection." />
      )}
      <Row label="Recordings">
        <Pill onClick={() => fire(meetingsReveal())}>Show in the file manager</Pill>
      </Row>
      <SaveFailure saver={saver} />
    </div>
  );
}

// ---- Experimental ----

function Experimental({ v }: { v: SettingsView }) {
  const saver = useSaver(settingsUpdate);
  return (
    <div class="enter">
      <Header title="Experimental" lead="Optional features still in testing. Enabling one adds its menu item, shortcut, and settings." />
      <Row label="Meeting recordings">
        <Switch label="Meeting recordings" on={v.meetingsEnabled} onChange={(meetingsEnabled) => void saver.save({ meetingsEnabled })} />
      </Row>
      <Row label="Window Chat (Jam)">
        <Switch label="Window Chat (Jam)" on={v.jamEnabled} onChange={(jamEnabled) => void saver.save({ jamEnabled })} />
      </Row>
      <SaveFailure saver={saver} />
    </div>
  );
}

// ---- About ----

interface AboutProps {
  s: Snapshot;
  v: SettingsView;
  answer: UpdateAnswer | null;
  setAnswer: (a: UpdateAnswer | null) => void;
  credits: string | null;
  setCredits: (c: string) => void;
}

const NO_CREDITS = 'Credits are listed in THIRD_PARTY.md.';

function About({ s, v, answer, setAnswer, credits, setCredits }: AboutProps) {
  const [checking, setChecking] = useState(false);
  useEffect(() => {
    if (credits !== null) return;
    aboutCredits().then(
      (text) => setCredits(typeof text === 'string' && text ? text : NO_CREDITS),
      () => setCredits(NO_CREDITS),
    );
  }, []);
  const check = () => {
    if (checking) return;
    setAnswer(null);
    setChecking(true);
    checkForUpdates().then(
      (a) => {
        setChecking(false);
        setAnswer(a && typeof a === 'object' ? (a as unknown as UpdateAnswer) : { kind: 'error', message: "Couldn't check right now" });
      },
      () => {
        setChecking(false);
        setAnswer({ kind: 'error', message: "Couldn't check right now" });
      },
    );
  };
  const ready = readyVersion(s.update, answer);
  const notWritable = notWritableVersion(ready, s.pendingUpdateNotWritable, answer);
  const origin = trimOrigin(s.server ?? '');
  const answerText = !checking && !ready ? updateAnswerText(answer) : null;
  return (
    <div class="enter">
      <div class="about-head" onMouseDown={dragWindow}>
        <div class="tile">
          <Mark size={30} />
        </div>
        <div>
          <h1>Tolva</h1>
          <div class="quiet">Version {v.version}</div>
        </div>
      </div>
      <div class="update" aria-live="polite">
        {ready ? (
          <button type="button" class="pill ready" onClick={() => fire(relaunch())}>
            <span class="dot" />
            Restart to update to v{ready}
          </button>
        ) : (
          <button type="button" class="pill" disabled={checking} onClick={check}>
            {checking ? (
              <>
                <span class="spinner small" />
                Checking…
              </>
            ) : (
              'Check for updates'
            )}
          </button>
        )}
        {notWritable && (
          <div class="amber">
            v{notWritable} is available — re-download from{' '}
            <button type="button" class="link" onClick={() => fire(openLink(`${origin}/download`))}>
              {`${origin.replace(/^https?:\/\//, '')}/download`}
            </button>
          </div>
        )}
        {!notWritable && answerText && <div class="quiet">{answerText}</div>}
      </div>
      {v.modelAttribution && <p class="quiet">{v.modelAttribution}.</p>}
      <Group title="Credits and licences" />
      <pre class="credits" tabIndex={0} aria-label="Credits and licences">
        {credits ?? 'Loading…'}
      </pre>
    </div>
  );
}
