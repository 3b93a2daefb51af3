// The UI state record as the program sends it. Pages look keys up by name and
// never edit it.

export type Phase =
  | 'idle' | 'asking' | 'countdown' | 'starting' | 'recording' | 'finishing' | 'failed'
  | 'dictating' | 'transcribing' | 'meetingStarting' | 'meetingRecording' | 'meetingFinishing';

export interface MicInfo { name: string; isDefault: boolean }
export interface Turn { id: number; side: string; text: string; sources: string[] }
export interface Attachment { id: string; path: string; words: number; bytes: number; sourceRoot: string }
export interface Attachments {
  items: Attachment[];
  totalWords: number;
  skippedCount: number;
  skippedReason: string | null;
  uploading: boolean;
}
export interface PickerWindow { id: number; app: string; title: string }
export interface RecentDictation { text: string; atMs: number; durationMs: number }
export type ModelState =
  | { kind: 'missing' }
  | { kind: 'downloading'; percent: number | null }
  | { kind: 'installing' }
  | { kind: 'ready' }
  | { kind: 'failed'; message: string };

export interface DictationView {
  available: boolean;
  unavailableReason: string | null;
  label: string;
  shortcutError: string | null;
  model: ModelState;
  modelMb: number;
  accessibility: boolean;
  accessibilityAsked: boolean;
  recent: RecentDictation[];
  mode: string;
  liveText: string;
  taktModel: string;
  needsInputMonitoring: boolean;
  inputMonitoringAsked: boolean;
  fnKeyAction: string;
  handsFree: boolean;
  keyChords: boolean;
}

export interface CallPrompt { kind: string; label: string; untilMs: number }

export interface MeetingView {
  enabled: boolean;
  label: string;
  shortcutError: string | null;
  supported: boolean | null;
  status: string | null;
  offline: boolean;
  owed: number;
  audio: boolean;
  systemAudio: string;
  live: string;
  me: string;
  them: string;
  turns: Turn[];
  pending: string;
  keepDays: number;
  liveText: boolean;
  folder: string;
  askCalls: boolean;
  call: CallPrompt | null;
  marks: number;
  lastMarkMs: number | null;
}

export interface JamView {
  enabled: boolean;
  label: string;
  shortcutError: string | null;
  supported: boolean | null;
  status: string | null;
  picker: { loading: boolean; windows: PickerWindow[]; error: string | null } | null;
  active: boolean;
  window: string | null;
  speaker: string;
  line: string;
  lineRole: string;
  chip: string | null;
  headphones: boolean;
  turns: Turn[];
  attachments: Attachments | null;
}

export interface Snapshot {
  phase: Phase;
  countdown: number | null;
  startedAt: number | null;
  paused: boolean;
  pausedAt: number | null;
  capMs: number;
  recordingId: string | null;
  url: string | null;
  copied: boolean;
  liveNotes: { id: string; title: string }[];
  error: string | null;
  account: { email: string; name: string | null } | null;
  accountsEnabled: boolean | null;
  signingIn: boolean;
  server: string;
  mics: MicInfo[];
  mic: string | null;
  screenPermission: boolean;
  micPermission: string;
  screenRequested: boolean;
  relaunchDue: boolean;
  canRelaunch: boolean;
  permissionApp: string | null;
  openAtLogin: boolean;
  request: { id: string; brief: string } | null;
  notice: string | null;
  hotkey: { enabled: boolean; label: string; error: string | null };
  update: { version: string } | null;
  pendingUpdateNotWritable: string | null;
  dictation: DictationView;
  settings: Record<string, unknown>;
  meeting: MeetingView;
  jam: JamView;
  onboarding: { rows: { id: string; required: boolean }[] };
  signOut: { confirm: boolean; working: boolean; note: string | null };
  placement: { island: string; chatCollapsed: boolean };
}

/** One recording of the service's list, as `recordings_list` answers it. */
export interface MineRow {
  id: string;
  state: string;
  createdAt: number | null;
  stoppedAt: number | null;
  durationMs: number | null;
  title: string | null;
  capture: string | null;
  meeting: number | null;
  jam: number | null;
}
