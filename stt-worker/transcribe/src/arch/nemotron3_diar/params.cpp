// Stream parameters: the model file's values, five named presets, the caller's extension record and
// the environment override, in that order.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "arch/nemotron3_diar/stream.h"
#include "core/log.h"

namespace transcribe::nemotron3_diar {

namespace {

// The five lengths a preset may change. k_presets fills the rows by position, so reordering these
// fields would silently give each number another meaning.
struct PresetRow {
    const char *name;
    int32_t spkcache_len, fifo_len, chunk_len, chunk_right_context, spkcache_update_period;
};

// Rows 1 to 4 answer the enumeration's values; "small" is reached by name only.
constexpr PresetRow k_presets[] = {
    {"very_high_latency", 264, 40, 340, 40, 300},
    {"low_latency", 264, 264, 9, 4, 222},
    {"very_low_latency", 264, 264, 6, 2, 222},
    {"ultra_low_latency", 264, 264, 3, 1, 222},
    {"small", 24, 10, 20, 2, 20},
};

// Overwrites five fields only; left context, silence frames, thresholds, boosts and max_index keep
// the file's values. Every row sets the same five, so of two rows applied in turn the later one
// wins entirely.
void apply_row(StreamParams &p, const PresetRow &r) {
    p.spkcache_len = r.spkcache_len;
    p.fifo_len = r.fifo_len;
    p.chunk_len = r.chunk_len;
    p.chunk_right_context = r.chunk_right_context;
    p.spkcache_update_period = r.spkcache_update_period;
}

// These checks pin the caller-visible layout: a changed size, preset offset or kind value stops
// the build instead of misreading a caller's record.
static_assert(sizeof(transcribe_nemotron3_diar_diarize_ext) == 24);
static_assert(offsetof(transcribe_nemotron3_diar_diarize_ext, preset) == 16);
static_assert(TRANSCRIBE_NEMOTRON3_DIAR_DIARIZE_EXT_KIND == k_ext_kind);

} // namespace

// The unsigned cast lets one comparison refuse both ends: -1 becomes 4294967295, above 4. Zero
// passes and selects no row.
bool preset_is_valid(int preset) { return static_cast<unsigned>(preset) <= 4u; }

int diarize_run_validate(const transcribe_diarize_params *params) {
    const void *ext = params != nullptr ? params->ext : nullptr;
    // A nonzero status goes back unchanged, so the copy below runs only after the check has
    // accepted the record.
    if (int st = transcribe_ext_check(ext, k_ext_kind, sizeof(transcribe_nemotron3_diar_diarize_ext))) return st;
    transcribe_nemotron3_diar_diarize_ext e{};
    std::memcpy(&e, ext, sizeof e);
    return preset_is_valid(e.preset) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_INVALID_ARG;
}

// Matching is exact and case-sensitive. A null or unknown name leaves params as they were, without
// reporting it.
void apply_named_preset(StreamParams &params, const char *name) {
    if (name == nullptr) return;
    for (const PresetRow &r : k_presets) {
        if (std::strcmp(r.name, name) == 0) {
            apply_row(params, r);
            return;
        }
    }
}

namespace {

StreamParams file_stream_params(const Nemotron3DiarHParams &hp) {
    StreamParams p;
    p.chunk_len = hp.chunk_len;
    // Left context is fixed at zero and is not taken from hp.
    p.chunk_left_context = 0;
    p.chunk_right_context = hp.chunk_right_context;
    p.fifo_len = hp.fifo_len;
    p.spkcache_len = hp.spkcache_len;
    p.spkcache_update_period = hp.spkcache_update_period;
    p.spkcache_sil_frames_per_spk = hp.spkcache_sil_frames_per_spk;
    p.pred_score_threshold = hp.pred_score_threshold;
    p.scores_boost_latest = hp.scores_boost_latest;
    p.strong_boost_rate = hp.strong_boost_rate;
    p.weak_boost_rate = hp.weak_boost_rate;
    p.min_pos_scores_rate = hp.min_pos_scores_rate;
    p.max_index = hp.max_index;
    return p;
}

} // namespace

StreamParams resolve_stream_params(const Nemotron3DiarHParams &hp, int preset) {
    StreamParams p = file_stream_params(hp);
    // Preset n takes row n - 1: 3 gives very_low_latency, with chunk_len 6 and right context 2.
    // Other values keep the file's lengths.
    if (preset >= 1 && preset <= 4) apply_row(p, k_presets[preset - 1]);
    const char *name = std::getenv("TRANSCRIBE_NEMOTRON3_DIAR_PRESET");
    // Applied last, so a known name overrides the caller's preset, and only this path reaches
    // "small". An empty variable counts as unset.
    if (name != nullptr && *name != '\0') apply_named_preset(p, name);
    return p;
}

std::vector<StreamParams> stream_param_choices(const Nemotron3DiarHParams &hp) {
    std::vector<StreamParams> out(1, file_stream_params(hp));
    for (const PresetRow &r : k_presets) {
        // The first entry stays the file's set, so each row is laid over it and not over the
        // preceding row.
        out.push_back(out.front());
        apply_row(out.back(), r);
    }
    return out;
}

int check_stream_params(const StreamParams &p) {
    // Lengths from a model file go into sizes and counts: a negative one would address outside.
    if (p.chunk_len < 1 || p.chunk_left_context < 0 || p.chunk_right_context < 0 || p.fifo_len < 0 ||
        p.spkcache_len < 0 || p.spkcache_update_period < 0 || p.spkcache_sil_frames_per_spk < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "nemotron3_diar: stream parameters refused (chunk_len=%d left=%d right=%d fifo_len=%d spkcache_len=%d "
                "update_period=%d sil_frames=%d)",
                p.chunk_len, p.chunk_left_context, p.chunk_right_context, p.fifo_len, p.spkcache_len,
                p.spkcache_update_period, p.spkcache_sil_frames_per_spk);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::nemotron3_diar

extern "C" void transcribe_nemotron3_diar_diarize_ext_init(transcribe_nemotron3_diar_diarize_ext *p) {
    if (p == nullptr) return;
    // Zeroing from byte 8 clears preset at offset 16. struct_size and kind are written afterwards
    // so that it cannot wipe them.
    std::memset(reinterpret_cast<unsigned char *>(p) + 8, 0, sizeof *p - 8);
    p->struct_size = sizeof *p;
    p->kind = TRANSCRIBE_NEMOTRON3_DIAR_DIARIZE_EXT_KIND;
}
