// One thin call per program command: each builds the argument object and
// returns the bridge's promise.
import { invoke } from './bridge';
import type { MineRow, Snapshot, MicInfo } from './snapshot';

const none = (command: string) => () => invoke<null>(command);

export const getSnapshot = () => invoke<Snapshot>('get_snapshot');
export const listMics = () => invoke<MicInfo[]>('list_mics');
export const selectMic = (name: string | null) => invoke<null>('select_mic', { name });

export const dictationRefresh = none('dictation_refresh');
export const dictationDownloadModel = none('dictation_download_model');
export const dictationCancelDownload = none('dictation_cancel_download');
export const dictationCopy = (index: number) => invoke<boolean>('dictation_copy', { index });
export const dictationClearRecent = none('dictation_clear_recent');
export const dictationAllowTyping = none('dictation_allow_typing');
export const openSettings = (section?: string) =>
  invoke<null>('open_settings', section === undefined ? {} : { section });
export const startDictation = none('start_dictation');
export const stopDictation = none('stop_dictation');
export const settingsTakeSection = () => invoke<string | null>('settings_take_section');
export const settingsUpdate = (patch: Record<string, unknown>) => invoke<null>('settings_update', { patch });
export const settingsDeleteModel = none('settings_delete_model');
export const settingsRedownloadModel = none('settings_redownload_model');
export const inputMonitoringAllow = none('input_monitoring_allow');
export const openKeyboardSettings = none('open_keyboard_settings');
export const aboutCredits = () => invoke<string>('about_credits');
export const checkForUpdates = () => invoke<Record<string, unknown>>('check_for_updates');

export const startMeeting = none('start_meeting');
export const stopMeeting = none('stop_meeting');
export const cancelMeetingStart = none('cancel_meeting_start');
export const callRecord = none('call_record');
export const callDismiss = none('call_dismiss');
export const callKeepRecording = none('call_keep_recording');
export const markMoment = () => invoke<boolean>('mark_moment');
export const meetingsUpdate = (patch: Record<string, unknown>) => invoke<null>('meetings_update', { patch });
export const meetingsReveal = none('meetings_reveal');
export const revealLogs = none('reveal_logs');

export const jamToggle = none('jam_toggle');
export const jamClosePicker = none('jam_close_picker');
export const jamStart = (windowId: number) => invoke<null>('jam_start', { windowId });
export const jamAttachPick = (fromIsland = false) => invoke<null>('jam_attach_pick', { fromIsland });
export const jamAttachRemove = (path: string) => invoke<null>('jam_attach_remove', { path });

export const startRecording = none('start_recording');
export const cancelCountdown = none('cancel_countdown');
export const stopRecording = none('stop_recording');
export const confirmRecording = none('confirm_recording');
export const pauseRecording = none('pause_recording');
export const resumeRecording = none('resume_recording');
export const discardRecording = none('discard_recording');
export const dismiss = none('dismiss');

export const signIn = none('sign_in');
export const signOut = none('sign_out');
export const signOutConfirm = none('sign_out_confirm');
export const signOutCancel = none('sign_out_cancel');
export const openRecording = none('open_recording');
export const recordingsList = () => invoke<MineRow[]>('recordings_list');
export const copyUrl = none('copy_url');
export const openLink = (url: string) => invoke<null>('open_link', { url });

export const resizeIsland = (width: number, height: number) => invoke<null>('resize_island', { width, height });
export const startWindowDrag = none('start_window_drag');
export const setChatCollapsed = (collapsed: boolean) => invoke<null>('set_chat_collapsed', { collapsed });
export const quit = none('quit');
export const openScreenSettings = none('open_screen_settings');
export const requestMic = none('request_mic');
export const requestScreen = none('request_screen');
export const relaunch = none('relaunch');
export const setHotkey = (on: boolean) => invoke<null>('set_hotkey', { on });
export const setOpenAtLogin = (on: boolean) => invoke<null>('set_open_at_login', { on });
export const finishOnboarding = none('finish_onboarding');
export const resizePopover = (height: number) => invoke<null>('resize_popover', { height });
export const popoverMenuOpen = (open: boolean) => invoke<null>('popover_menu_open', { open });

export const captureFrame = (atMs: number, live: boolean, reason: string) =>
  invoke<null>('capture_frame', { atMs, live, reason });
export const postSignal = (kind: string, tMs: number, tEndMs: number, payload: unknown) =>
  invoke<null>('post_signal', { kind, tMs, tEndMs, payload });
export const postPointer = (samples: unknown) => invoke<null>('post_pointer', { samples });
export const detectorFlushed = none('detector_flushed');
