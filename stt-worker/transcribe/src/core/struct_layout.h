// The binary layout of every caller-owned struct is part of the interface: callers built against
// other versions of the header rely on these sizes and offsets.
#pragma once

#include <cstddef>

#include "transcribe.h"

namespace transcribe::layout {

// Smallest struct_size each entry point accepts.
inline constexpr size_t kMinModelLoadParams = 24;
// Ends after kv_type (offset 12), before n_ctx. These minimums mark the last field a caller must
// have, so several are smaller than the sizeof asserted below; raising one would shut out callers
// accepted today.
inline constexpr size_t kMinSessionParams = 16;
// The end of n_ctx, 16 + 4. A size between 16 and 19 is accepted but holds no complete n_ctx.
inline constexpr size_t kSessionParamsNCtx = 20; // n_ctx is read only when struct_size reaches this
// Ends after n_speculative, 64 + 4. The vocabulary, prompt, prefix and transcript_style fields lie
// beyond it, so a caller may lack them.
inline constexpr size_t kMinRunParams = 68;
// Ends right after the one-byte streaming flag at offset 30, hence the odd figure; max_audio_ms
// and the translation targets lie beyond it.
inline constexpr size_t kMinCapabilities = 31;
inline constexpr size_t kMinTimings = 24;
inline constexpr size_t kMinSessionLimits = 32;
// Ends after the text pointer, 40 + 8, so a caller's segment may lack the speaker field at 48.
inline constexpr size_t kMinSegment = 48;
inline constexpr size_t kMinWord = 48;
inline constexpr size_t kMinToken = 48;
inline constexpr size_t kMinSpeakerSegment = 32;
// Covers ext only. The two policy fields start at 16 and keep their defaults for such a caller.
inline constexpr size_t kMinStreamParams = 16;
// Ends before committed_grew at 40, so stream_step can copy the first 40 bytes for any accepted
// caller and tests the size again for each of the two flags.
inline constexpr size_t kMinStreamUpdate = 40;
inline constexpr size_t kMinStreamText = 64;
// Ends after the backend pointer, 24 + 8; the device id, memory figures and type lie beyond it.
inline constexpr size_t kMinDeviceInfo = 32;
// The end of allowed_backends, 16 + 4. The struct's size is 24, but its tail padding is not
// demanded.
inline constexpr size_t kMinBackendInitParams = 20;
// Covers sample_rate and max_speakers; the streaming flag at 16 lies beyond it.
inline constexpr size_t kMinDiarizeInfo = 16;
// The end of n_threads, 8 + 4, again without the padding up to 16.
inline constexpr size_t kMinDiarizeSessionParams = 12;
inline constexpr size_t kMinDiarizeParams = 16;
inline constexpr size_t kMinDiarizeResult = 20;
inline constexpr size_t kMinLangidInfo = 24;
inline constexpr size_t kMinLangidSessionParams = 12;
// The end of n_allowed, 16 + 4, where the full struct takes 24.
inline constexpr size_t kMinLangidParams = 20;
inline constexpr size_t kMinLangidResult = 16;
inline constexpr size_t kMinLangidCandidate = 40;
inline constexpr size_t kMinExtHeader = 16;
// From here on the minimum equals the full struct size, so no field of these structs is optional.
inline constexpr size_t kMinWhisperRunExt = 80;
inline constexpr size_t kMinWhisperChunkTrace = 48;
inline constexpr size_t kMinMoonshineStreamingStreamExt = 24;
inline constexpr size_t kMinVoxtralRealtimeStreamExt = 24;
inline constexpr size_t kMinParakeetStreamExt = 24;
inline constexpr size_t kMinParakeetBufferedStreamExt = 32;

// Checked while compiling, so a changed layout stops the build. The alignment of 8 also rounds
// each size up to a multiple of 8, which is where tail padding comes from.
#define TRANSCRIBE_LAYOUT(T, size) static_assert(sizeof(T) == (size) && alignof(T) == 8, #T " size")
// Catches what the size check cannot: two fields of equal width that trade places leave sizeof
// unchanged but would make an existing caller's values land in the wrong field.
#define TRANSCRIBE_AT(T, field, off) static_assert(offsetof(T, field) == (off), #T "." #field " offset")

// The extension structs below keep kind at this same offset 8 and place their own fields from 16
// on, so the kind of an extension can be read before its full type is known.
TRANSCRIBE_LAYOUT(transcribe_ext_header, 16);
TRANSCRIBE_AT(transcribe_ext_header, kind, 8);

// The two flags at 24 and 25 lie past the minimum of 24, so a caller may lack both. The rest of
// the struct up to 32 is padding.
TRANSCRIBE_LAYOUT(transcribe_model_load_params, 32);
TRANSCRIBE_AT(transcribe_model_load_params, backend, 8);
TRANSCRIBE_AT(transcribe_model_load_params, device, 16);
TRANSCRIBE_AT(transcribe_model_load_params, no_mmap, 24);
TRANSCRIBE_AT(transcribe_model_load_params, metadata_only, 25);

TRANSCRIBE_LAYOUT(transcribe_session_params, 24);
TRANSCRIBE_AT(transcribe_session_params, n_threads, 8);
TRANSCRIBE_AT(transcribe_session_params, kv_type, 12);
TRANSCRIBE_AT(transcribe_session_params, n_ctx, 16);

// The 8-byte fields sit on multiples of 8, which leaves gaps, for instance between n_speculative
// (ends at 68) and vocabulary at 72. A field added at the end keeps every offset here; one
// inserted earlier would shift those after it.
TRANSCRIBE_LAYOUT(transcribe_run_params, 112);
TRANSCRIBE_AT(transcribe_run_params, task, 8);
TRANSCRIBE_AT(transcribe_run_params, timestamps, 12);
TRANSCRIBE_AT(transcribe_run_params, pnc, 16);
TRANSCRIBE_AT(transcribe_run_params, itn, 20);
TRANSCRIBE_AT(transcribe_run_params, diarize, 24);
TRANSCRIBE_AT(transcribe_run_params, language, 32);
TRANSCRIBE_AT(transcribe_run_params, target_language, 40);
TRANSCRIBE_AT(transcribe_run_params, keep_special_tokens, 48);
TRANSCRIBE_AT(transcribe_run_params, ext, 56);
TRANSCRIBE_AT(transcribe_run_params, n_speculative, 64);
TRANSCRIBE_AT(transcribe_run_params, vocabulary, 72);
TRANSCRIBE_AT(transcribe_run_params, n_vocabulary, 80);
TRANSCRIBE_AT(transcribe_run_params, prompt, 88);
TRANSCRIBE_AT(transcribe_run_params, prefix, 96);
TRANSCRIBE_AT(transcribe_run_params, transcript_style, 104);

// The three flags at 28, 29 and 30 take one byte each, and byte 31 is padding before max_audio_ms.
TRANSCRIBE_LAYOUT(transcribe_capabilities, 56);
TRANSCRIBE_AT(transcribe_capabilities, sample_rate, 8);
TRANSCRIBE_AT(transcribe_capabilities, n_languages, 12);
TRANSCRIBE_AT(transcribe_capabilities, languages, 16);
TRANSCRIBE_AT(transcribe_capabilities, timestamps, 24);
TRANSCRIBE_AT(transcribe_capabilities, lang_detect, 28);
TRANSCRIBE_AT(transcribe_capabilities, translate, 29);
TRANSCRIBE_AT(transcribe_capabilities, streaming, 30);
TRANSCRIBE_AT(transcribe_capabilities, max_audio_ms, 32);
TRANSCRIBE_AT(transcribe_capabilities, n_translate_targets, 40);
TRANSCRIBE_AT(transcribe_capabilities, translate_targets, 48);

// Four 4-byte figures follow the 8-byte struct_size without a gap: 8 + 4 * 4 = 24.
TRANSCRIBE_LAYOUT(transcribe_timings, 24);
TRANSCRIBE_AT(transcribe_timings, load_ms, 8);
TRANSCRIBE_AT(transcribe_timings, mel_ms, 12);
TRANSCRIBE_AT(transcribe_timings, encode_ms, 16);
TRANSCRIBE_AT(transcribe_timings, decode_ms, 20);

TRANSCRIBE_LAYOUT(transcribe_session_limits, 32);
TRANSCRIBE_AT(transcribe_session_limits, n_ctx, 8);
TRANSCRIBE_AT(transcribe_session_limits, max_audio_ms, 16);
TRANSCRIBE_AT(transcribe_session_limits, kv_bytes, 24);

// The speaker field comes last, after the text pointer, so a 48-byte segment shares every other
// offset with the full one.
TRANSCRIBE_LAYOUT(transcribe_segment, 56);
TRANSCRIBE_AT(transcribe_segment, t0_ms, 8);
TRANSCRIBE_AT(transcribe_segment, t1_ms, 16);
TRANSCRIBE_AT(transcribe_segment, first_word, 24);
TRANSCRIBE_AT(transcribe_segment, n_words, 28);
TRANSCRIBE_AT(transcribe_segment, first_token, 32);
TRANSCRIBE_AT(transcribe_segment, n_tokens, 36);
TRANSCRIBE_AT(transcribe_segment, text, 40);
TRANSCRIBE_AT(transcribe_segment, speaker, 48);

// n_tokens ends at 36, and four bytes of padding bring the text pointer to 40.
TRANSCRIBE_LAYOUT(transcribe_word, 48);
TRANSCRIBE_AT(transcribe_word, t0_ms, 8);
TRANSCRIBE_AT(transcribe_word, t1_ms, 16);
TRANSCRIBE_AT(transcribe_word, segment, 24);
TRANSCRIBE_AT(transcribe_word, first_token, 28);
TRANSCRIBE_AT(transcribe_word, n_tokens, 32);
TRANSCRIBE_AT(transcribe_word, text, 40);

// The same size as a word but another order of fields, so the two cannot stand in for each other.
TRANSCRIBE_LAYOUT(transcribe_token, 48);
TRANSCRIBE_AT(transcribe_token, id, 8);
TRANSCRIBE_AT(transcribe_token, p, 12);
TRANSCRIBE_AT(transcribe_token, t0_ms, 16);
TRANSCRIBE_AT(transcribe_token, t1_ms, 24);
TRANSCRIBE_AT(transcribe_token, segment, 32);
TRANSCRIBE_AT(transcribe_token, word, 36);
TRANSCRIBE_AT(transcribe_token, text, 40);

TRANSCRIBE_LAYOUT(transcribe_speaker_segment, 32);
TRANSCRIBE_AT(transcribe_speaker_segment, t0_ms, 8);
TRANSCRIBE_AT(transcribe_speaker_segment, t1_ms, 16);
TRANSCRIBE_AT(transcribe_speaker_segment, speaker, 24);
TRANSCRIBE_AT(transcribe_speaker_segment, confidence, 28);

TRANSCRIBE_LAYOUT(transcribe_stream_params, 24);
TRANSCRIBE_AT(transcribe_stream_params, ext, 8);
TRANSCRIBE_AT(transcribe_stream_params, commit_policy, 16);
TRANSCRIBE_AT(transcribe_stream_params, agreement_window, 20);

// The flags at 8 and 9 are followed by two bytes of padding before revision. stream_step compares
// struct_size with the plain numbers 40 and 41, so moving either of the last two flags means
// changing those tests as well.
TRANSCRIBE_LAYOUT(transcribe_stream_update, 48);
TRANSCRIBE_AT(transcribe_stream_update, changed, 8);
TRANSCRIBE_AT(transcribe_stream_update, final, 9);
TRANSCRIBE_AT(transcribe_stream_update, revision, 12);
TRANSCRIBE_AT(transcribe_stream_update, audio_ms, 16);
TRANSCRIBE_AT(transcribe_stream_update, committed_ms, 24);
TRANSCRIBE_AT(transcribe_stream_update, pending_ms, 32);
TRANSCRIBE_AT(transcribe_stream_update, committed_grew, 40);
TRANSCRIBE_AT(transcribe_stream_update, tentative_changed, 41);

// Each pointer is followed by its length in bytes. The minimum equals the full size of 64, so
// transcribe_stream_get_text can fill every field for any accepted caller.
TRANSCRIBE_LAYOUT(transcribe_stream_text, 64);
TRANSCRIBE_AT(transcribe_stream_text, text, 8);
TRANSCRIBE_AT(transcribe_stream_text, text_len, 16);
TRANSCRIBE_AT(transcribe_stream_text, committed, 24);
TRANSCRIBE_AT(transcribe_stream_text, committed_len, 32);
TRANSCRIBE_AT(transcribe_stream_text, tentative, 40);
TRANSCRIBE_AT(transcribe_stream_text, tentative_len, 48);
TRANSCRIBE_AT(transcribe_stream_text, stable_len, 56);

// The reserved field at 64 fills the last 8 bytes, so the struct's size already counts it.
TRANSCRIBE_LAYOUT(transcribe_device_info, 72);
TRANSCRIBE_AT(transcribe_device_info, name, 8);
TRANSCRIBE_AT(transcribe_device_info, description, 16);
TRANSCRIBE_AT(transcribe_device_info, backend, 24);
TRANSCRIBE_AT(transcribe_device_info, device_id, 32);
TRANSCRIBE_AT(transcribe_device_info, memory_total, 40);
TRANSCRIBE_AT(transcribe_device_info, memory_free, 48);
TRANSCRIBE_AT(transcribe_device_info, type, 56);
TRANSCRIBE_AT(transcribe_device_info, reserved, 64);

// allowed_backends ends at 20, and padding takes the struct to 24; a caller that gives either size
// is accepted.
TRANSCRIBE_LAYOUT(transcribe_backend_init_params, 24);
TRANSCRIBE_AT(transcribe_backend_init_params, backend_dir, 8);
TRANSCRIBE_AT(transcribe_backend_init_params, allowed_backends, 16);

TRANSCRIBE_LAYOUT(transcribe_diarize_info, 24);
TRANSCRIBE_AT(transcribe_diarize_info, sample_rate, 8);
TRANSCRIBE_AT(transcribe_diarize_info, max_speakers, 12);
TRANSCRIBE_AT(transcribe_diarize_info, streaming, 16);
TRANSCRIBE_LAYOUT(transcribe_diarize_session_params, 16);
TRANSCRIBE_AT(transcribe_diarize_session_params, n_threads, 8);
TRANSCRIBE_LAYOUT(transcribe_diarize_params, 16);
TRANSCRIBE_AT(transcribe_diarize_params, ext, 8);
// duration_ms and n_segments end at 20; the last four bytes are padding that the minimum leaves
// out.
TRANSCRIBE_LAYOUT(transcribe_diarize_result, 24);
TRANSCRIBE_AT(transcribe_diarize_result, duration_ms, 8);
TRANSCRIBE_AT(transcribe_diarize_result, n_segments, 16);

TRANSCRIBE_LAYOUT(transcribe_langid_info, 24);
TRANSCRIBE_AT(transcribe_langid_info, sample_rate, 8);
TRANSCRIBE_AT(transcribe_langid_info, n_labels, 12);
TRANSCRIBE_AT(transcribe_langid_info, min_audio_ms, 16);
TRANSCRIBE_AT(transcribe_langid_info, max_audio_ms, 20);
TRANSCRIBE_LAYOUT(transcribe_langid_session_params, 16);
TRANSCRIBE_AT(transcribe_langid_session_params, n_threads, 8);
// n_allowed follows the pointer to its list, and the struct ends in four bytes of padding.
TRANSCRIBE_LAYOUT(transcribe_langid_params, 24);
TRANSCRIBE_AT(transcribe_langid_params, allowed, 8);
TRANSCRIBE_AT(transcribe_langid_params, n_allowed, 16);
TRANSCRIBE_LAYOUT(transcribe_langid_result, 16);
TRANSCRIBE_AT(transcribe_langid_result, n_candidates, 8);
TRANSCRIBE_AT(transcribe_langid_result, allowed_mass, 12);
// Three pointers from 8 to 31, then p and logit with four bytes each: 32 + 4 + 4 = 40, without
// padding.
TRANSCRIBE_LAYOUT(transcribe_langid_candidate, 40);
TRANSCRIBE_AT(transcribe_langid_candidate, label, 8);
TRANSCRIBE_AT(transcribe_langid_candidate, code, 16);
TRANSCRIBE_AT(transcribe_langid_candidate, name, 24);
TRANSCRIBE_AT(transcribe_langid_candidate, p, 32);
TRANSCRIBE_AT(transcribe_langid_candidate, logit, 36);

// n_prompt_tokens ends at 36 and the next field starts at 40. From there ten fields stand four
// bytes apart, which gives 40 + 10 * 4 = 80.
TRANSCRIBE_LAYOUT(transcribe_whisper_run_ext, 80);
TRANSCRIBE_AT(transcribe_whisper_run_ext, kind, 8);
TRANSCRIBE_AT(transcribe_whisper_run_ext, initial_prompt, 16);
TRANSCRIBE_AT(transcribe_whisper_run_ext, prompt_tokens, 24);
TRANSCRIBE_AT(transcribe_whisper_run_ext, n_prompt_tokens, 32);
TRANSCRIBE_AT(transcribe_whisper_run_ext, prompt_condition, 40);
TRANSCRIBE_AT(transcribe_whisper_run_ext, condition_on_prev_tokens, 44);
TRANSCRIBE_AT(transcribe_whisper_run_ext, max_prompt_tokens, 48);
TRANSCRIBE_AT(transcribe_whisper_run_ext, temperature, 52);
TRANSCRIBE_AT(transcribe_whisper_run_ext, temperature_increment, 56);
TRANSCRIBE_AT(transcribe_whisper_run_ext, compression_ratio_threshold, 60);
TRANSCRIBE_AT(transcribe_whisper_run_ext, logprob_threshold, 64);
TRANSCRIBE_AT(transcribe_whisper_run_ext, no_speech_threshold, 68);
TRANSCRIBE_AT(transcribe_whisper_run_ext, seed, 72);
TRANSCRIBE_AT(transcribe_whisper_run_ext, max_initial_timestamp, 76);
// The six fields from 24 on stand four bytes apart, 24 + 6 * 4 = 48, so the struct has no tail
// padding.
TRANSCRIBE_LAYOUT(transcribe_whisper_chunk_trace, 48);
TRANSCRIBE_AT(transcribe_whisper_chunk_trace, start_ms, 8);
TRANSCRIBE_AT(transcribe_whisper_chunk_trace, end_ms, 16);
TRANSCRIBE_AT(transcribe_whisper_chunk_trace, temperature, 24);
TRANSCRIBE_AT(transcribe_whisper_chunk_trace, compression_ratio, 28);
TRANSCRIBE_AT(transcribe_whisper_chunk_trace, avg_logprob, 32);
TRANSCRIBE_AT(transcribe_whisper_chunk_trace, no_speech_prob, 36);
TRANSCRIBE_AT(transcribe_whisper_chunk_trace, skipped, 40);
TRANSCRIBE_AT(transcribe_whisper_chunk_trace, temperature_index, 44);
// One field after the 16-byte header part ends at 20 and is padded to 24. The struct has the same
// size as the next two, so the size alone does not tell them apart; kind does.
TRANSCRIBE_LAYOUT(transcribe_moonshine_streaming_stream_ext, 24);
TRANSCRIBE_AT(transcribe_moonshine_streaming_stream_ext, kind, 8);
TRANSCRIBE_AT(transcribe_moonshine_streaming_stream_ext, decode_interval_ms, 16);
TRANSCRIBE_LAYOUT(transcribe_voxtral_realtime_stream_ext, 24);
TRANSCRIBE_AT(transcribe_voxtral_realtime_stream_ext, kind, 8);
TRANSCRIBE_AT(transcribe_voxtral_realtime_stream_ext, num_delay_tokens, 16);
TRANSCRIBE_AT(transcribe_voxtral_realtime_stream_ext, process_interval_ms, 20);
TRANSCRIBE_LAYOUT(transcribe_parakeet_stream_ext, 24);
TRANSCRIBE_AT(transcribe_parakeet_stream_ext, kind, 8);
TRANSCRIBE_AT(transcribe_parakeet_stream_ext, att_context_right, 16);
// Three fields at 16, 20 and 24 end at 28 and are padded to 32, which is also the minimum
// accepted.
TRANSCRIBE_LAYOUT(transcribe_parakeet_buffered_stream_ext, 32);
TRANSCRIBE_AT(transcribe_parakeet_buffered_stream_ext, kind, 8);
TRANSCRIBE_AT(transcribe_parakeet_buffered_stream_ext, left_ms, 16);
TRANSCRIBE_AT(transcribe_parakeet_buffered_stream_ext, chunk_ms, 20);
TRANSCRIBE_AT(transcribe_parakeet_buffered_stream_ext, right_ms, 24);

#undef TRANSCRIBE_LAYOUT
#undef TRANSCRIBE_AT

} // namespace transcribe::layout
