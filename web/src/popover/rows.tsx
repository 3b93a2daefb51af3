import {
  cancelCountdown,
  cancelMeetingStart,
  dictationAllowTyping,
  dictationCancelDownload,
  formatDuration,
  groupAttachments,
  hostOf,
  inputMonitoringAllow,
  jamAttachPick,
  jamAttachRemove,
  jamClosePicker,
  jamStart,
  jamToggle,
  openScreenSettings,
  openSettings,
  popoverMenuOpen,
  requestMic,
  startDictation,
  startMeeting,
  startRecording,
  stopDictation,
  stopMeeting,
  stopRecording,
  useNow,
  useState,
  wordCount,
  CrossIcon,
  PaperclipIcon,
  PeopleIcon,
  ScreenIcon,
  SparkIcon,
  WaveIcon,
  type Snapshot,
} from '../runtime';
import { Waves } from '../waves';
import { ActionRow } from './ActionRow';
import { recordingElapsed, type KeyHint } from './logic';

export const CONTEXT_NOTE =
  'File contents stay in memory and are forgotten on stop; only discussed insights & filenames are saved.';
const ignore = () => {};
const fire = (p: Promise<unknown>) => p.catch(ignore);
const Spinner = () => <span class="spinner" />;

export function DictationRow({ s }: { s: Snapshot }) {
  const d = s.dictation;
  const toggle = d.mode === 'toggle';
  const hint: KeyHint = {
    pre: toggle ? 'Press' : 'Hold',
    key: d.label,
    tone: d.shortcutError || d.needsInputMonitoring ? 'taken' : undefined,
  };
  const icon = <WaveIcon />;
  const common = { row: 'dictation', icon };
  if (s.phase === 'dictating') {
    return (
      <ActionRow
        {...common}
        label="Listening…"
        tone="live"
        extra={<Waves />}
        hint={{ pre: toggle ? 'Press' : 'Release', key: d.label }}
        ariaLabel="Stop dictating"
        onClick={() => fire(stopDictation())}
      />
    );
  }
  if (s.phase === 'transcribing') return <ActionRow {...common} icon={<Spinner />} label="Transcribing…" tone="busy" />;
  if (d.needsInputMonitoring) {
    return (
      <ActionRow
        {...common}
        label={d.inputMonitoringAsked ? 'Check for XInput 2.2 again' : `Allow Tolva to hear ${d.label}`}
        tone="warn"
        title={d.shortcutError}
        onClick={() => fire(inputMonitoringAllow())}
      />
    );
  }
  const model = d.model ?? { kind: 'missing' };
  if (model.kind === 'downloading') {
    const percent = Math.floor(Number(model.percent) || 0);
    const cancel = (e: Event) => {
      e.stopPropagation();
      e.preventDefault();
      fire(dictationCancelDownload());
    };
    return (
      <ActionRow
        {...common}
        icon={<Spinner />}
        label={`Getting the speech model ${percent}%`}
        hint={hint}
        extra={
          <span
            class="a-inline"
            role="button"
            tabIndex={0}
            onClick={cancel}
            onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && cancel(e)}
          >
            Cancel
          </span>
        }
        onClick={() => fire(openSettings('dictation'))}
      />
    );
  }
  if (model.kind === 'installing' || d.taktModel === 'copying') {
    return <ActionRow {...common} icon={<Spinner />} label="Getting the speech model ready…" tone="busy" />;
  }
  if (model.kind === 'missing' || model.kind === 'failed') {
    return (
      <ActionRow
        {...common}
        label="Set up dictation"
        tone="warn"
        title={model.kind === 'failed' ? model.message : undefined}
        onClick={() => fire(openSettings('dictation'))}
      />
    );
  }
  if (!d.accessibility && d.accessibilityAsked) {
    return <ActionRow {...common} label="Allow Tolva to type for you" tone="warn" onClick={() => fire(dictationAllowTyping())} />;
  }
  if (d.shortcutError) {
    return (
      <ActionRow
        {...common}
        label="Set up the dictation key"
        tone="warn"
        title={d.shortcutError}
        onClick={() => fire(openSettings('shortcuts'))}
      />
    );
  }
  return <ActionRow {...common} label="Dictate" hint={hint} onClick={() => fire(startDictation())} />;
}

export function RecordRow({ s }: { s: Snapshot }) {
  const running = s.phase === 'recording' && !s.paused;
  const now = useNow(running);
  const hk = s.hotkey;
  const hint: KeyHint | null = hk?.label ? { key: hk.label, tone: hk.enabled && hk.error ? 'taken' : undefined } : null;
  const common = { row: 'record', icon: <ScreenIcon /> };
  switch (s.phase) {
    case 'countdown':
      return (
        <ActionRow
          {...common}
          icon={<span class="count-dot">{s.countdown ?? ''}</span>}
          label={`Recording your screen in ${s.countdown ?? ''}`.trim()}
          hint={{ pre: 'Cancel', key: 'Esc' }}
          ariaLabel="Cancel the recording"
          onClick={() => fire(cancelCountdown())}
        />
      );
    case 'starting':
      return <ActionRow {...common} icon={<Spinner />} label="Getting ready to record…" tone="busy" />;
    case 'recording':
      return (
        <ActionRow
          {...common}
          label={s.paused ? 'Paused · Stop' : 'Stop recording'}
          tone="live"
          clock={formatDuration(recordingElapsed(s, now))}
          onClick={() => fire(stopRecording())}
        />
      );
    case 'finishing':
      return <ActionRow {...common} icon={<Spinner />} label="Saving the recording…" tone="busy" />;
  }
  if (!s.screenPermission) {
    return <ActionRow {...common} label="Allow screen recording" tone="warn" onClick={() => fire(openScreenSettings())} />;
  }
  if (s.micPermission !== 'granted') {
    return <ActionRow {...common} label="Allow microphone" tone="warn" onClick={() => fire(requestMic())} />;
  }
  const title =
    hk?.enabled && hk.error ? `${hk.error} (Settings > Shortcuts: switch the keys off and on to try again)` : undefined;
  return (
    <ActionRow {...common} label="Record your screen & voice" hint={hint} title={title} onClick={() => fire(startRecording())} />
  );
}

export function MeetingRow({ s }: { s: Snapshot }) {
  const m = s.meeting;
  const live = s.phase === 'meetingRecording';
  const now = useNow(live);
  const hint: KeyHint = {
    key: s.dictation?.keyChords ? `${s.dictation.label} M` : m.label,
    tone: m.shortcutError ? 'taken' : undefined,
  };
  const common = { row: 'meeting', icon: <PeopleIcon /> };
  if (live) {
    return (
      <>
        <ActionRow
          {...common}
          label="Stop recording"
          tone="live"
          clock={s.startedAt == null ? '0:00' : formatDuration(now - s.startedAt)}
          hint={hint}
          onClick={() => fire(stopMeeting())}
        />
        {m.status ? (
          <div class="a-note amber">{m.status}</div>
        ) : m.offline ? (
          <div class="a-note">Recording on this computer. It uploads when the server is reachable</div>
        ) : null}
      </>
    );
  }
  if (s.phase === 'meetingStarting') {
    return (
      <>
        <ActionRow
          {...common}
          icon={<Spinner />}
          label="Getting ready to record…"
          extra={<span class="a-extra">Cancel</span>}
          ariaLabel="Cancel"
          onClick={() => fire(cancelMeetingStart())}
        />
        {m.status && <div class="a-note amber">{m.status}</div>}
      </>
    );
  }
  if (s.phase === 'meetingFinishing') {
    return <ActionRow {...common} icon={<Spinner />} label="Saving the meeting…" tone="busy" />;
  }
  if (m.supported === false) {
    return (
      <ActionRow
        {...common}
        label={m.status ?? 'Meetings unavailable on this server'}
        tone={m.status ? 'warn' : 'quiet'}
        title={`Meetings are not enabled on ${hostOf(s.server)}`}
      />
    );
  }
  if (m.status) {
    return (
      <ActionRow {...common} label={m.status} tone="warn" title="Try recording the meeting again" onClick={() => fire(startMeeting())} />
    );
  }
  return <ActionRow {...common} label="Record meeting" hint={hint} title={m.shortcutError} onClick={() => fire(startMeeting())} />;
}

export function JamRow({ s }: { s: Snapshot }) {
  const j = s.jam;
  const live = j.active && s.phase === 'recording';
  const now = useNow(live);
  const hint: KeyHint = { key: j.label, tone: j.shortcutError ? 'taken' : undefined };
  const common = { row: 'jam', icon: <SparkIcon /> };
  if (live) {
    return (
      <ActionRow
        {...common}
        label="Stop sharing"
        tone="live"
        clock={s.startedAt == null ? '0:00' : formatDuration(now - s.startedAt)}
        hint={hint}
        title={j.window}
        onClick={() => fire(jamToggle())}
      />
    );
  }
  if (j.active && s.phase === 'starting') return <ActionRow {...common} icon={<Spinner />} label="Getting ready to share…" tone="busy" />;
  if (j.active && s.phase === 'finishing') return <ActionRow {...common} icon={<Spinner />} label="Saving…" tone="busy" />;
  if (j.status) return <ActionRow {...common} label={j.status} tone="warn" onClick={() => fire(jamToggle())} />;
  return (
    <>
      <ActionRow {...common} label="Share screen with AI agent" hint={hint} title={j.shortcutError} onClick={() => fire(jamToggle())} />
      {j.picker && <WindowPicker s={s} />}
    </>
  );
}

function WindowPicker({ s }: { s: Snapshot }) {
  const picker = s.jam.picker!;
  const att = s.jam.attachments;
  const [picking, setPicking] = useState(false);
  const items = att?.items ?? [];
  const pick = async () => {
    if (picking) return;
    setPicking(true);
    await popoverMenuOpen(true).catch(ignore);
    try {
      await jamAttachPick(false);
    } catch {
      // The outcome shows through the state.
    } finally {
      await popoverMenuOpen(false).catch(ignore);
      setPicking(false);
    }
  };
  let body;
  if (picker.loading) {
    body = (
      <div class="wp-status">
        <span class="spinner" /> Looking for windows…
      </div>
    );
  } else if (picker.error) {
    body = <div class="wp-status">{picker.error}</div>;
  } else if (picker.windows.length === 0) {
    body = <div class="wp-status">No windows to share. Open the one you want to talk about.</div>;
  } else {
    body = (
      <div class="wp-list" aria-label="Windows">
        {picker.windows.map((w) => (
          <button
            class="wp-window"
            title={w.title ? `${w.app}: ${w.title}` : w.app}
            onClick={() => fire(jamStart(w.id))}
          >
            <span class="wp-app">{w.app || w.title}</span>
            {w.app && w.title && <span class="wp-title">{w.title}</span>}
          </button>
        ))}
      </div>
    );
  }
  const busy = picking || !!att?.uploading;
  return (
    <div class="wp">
      <div class="wp-head">
        <span class="wp-caption">Choose a window</span>
        <button class="wp-back" onClick={() => fire(jamClosePicker())}>
          Back
        </button>
      </div>
      {body}
      <div class="wp-foot">
        <button class="wp-add" disabled={busy} onClick={pick}>
          {busy ? <span class="spinner small" /> : <PaperclipIcon size={14} />} Add context…
        </button>
        {items.length > 0 && att && (
          <>
            <div class="wp-words">{wordCount(att.totalWords)}</div>
            <div class="chips" aria-label="Attached context">
              {groupAttachments(items).map((g) => (
                <span class="chip" title={`${g.label} · ${g.words.toLocaleString()} words`}>
                  <span class="chip-label">{g.label}</span>
                  <button
                    class="chip-x"
                    aria-label={`Remove ${g.label}`}
                    title={`Remove ${g.label}`}
                    onClick={() => fire(jamAttachRemove(g.key))}
                  >
                    <CrossIcon size={10} />
                  </button>
                </span>
              ))}
            </div>
            {att.skippedCount > 0 && att.skippedReason && <div class="wp-note">{att.skippedReason}</div>}
            <div class="wp-note">{CONTEXT_NOTE}</div>
          </>
        )}
      </div>
    </div>
  );
}

