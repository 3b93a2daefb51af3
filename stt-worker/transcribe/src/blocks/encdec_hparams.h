// Hyper-parameter helpers of the conformer encoder-decoder families (cohere_asr, canary): their
// records name the front-end and encoder fields alike, so one reader and one conversion serve both.
#pragma once

#include <cstdint>

#include "blocks/encdec_run.h"
#include "blocks/mel_frontend.h"
#include "core/loader.h"

namespace transcribe::encdec {

// The required "stt.frontend." keys in their order.
template <typename HP> int read_frontend_required(const KeyReader &r, HP &hp) {
    const std::pair<const char *, int32_t *> sizes[] = {
        {"stt.frontend.num_mels", &hp.num_mels},     {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},           {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length}};
    if (int st = r.str("stt.frontend.type", hp.frontend_type)) return st;
    for (const auto &[key, field] : sizes) {
        if (int st = r.u32(key, *field)) return st;
    }
    if (int st = r.str("stt.frontend.window", hp.window)) return st;
    if (int st = r.str("stt.frontend.normalize", hp.normalize)) return st;
    const std::pair<const char *, float *> floats[] = {{"stt.frontend.dither", &hp.dither},
                                                       {"stt.frontend.pre_emphasis", &hp.pre_emphasis},
                                                       {"stt.frontend.f_min", &hp.f_min},
                                                       {"stt.frontend.f_max", &hp.f_max}};
    for (const auto &[key, field] : floats) {
        if (int st = r.f32(key, *field)) return st;
    }
    return TRANSCRIBE_OK;
}

// The same, then pad_mode, optional ("reflect").
template <typename HP> int read_frontend_keys(const KeyReader &r, HP &hp) {
    if (int st = read_frontend_required(r, hp)) return st;
    return read_optional_string_kv(r.ctx, "stt.frontend.pad_mode", r.tag, "reflect", hp.pad_mode);
}

// The mel front end of these encoders: the file's sizes, a symmetric Hann window, per-feature
// normalisation.
template <typename HP> MelConfig mel_config(const HP &hp) { return per_feature_mel_config(hp, hp.num_mels); }

// The longest audio the positional table covers, in milliseconds; 0 (no limit) when a size is unknown.
template <typename HP> uint64_t max_audio_ms(const HP &hp) {
    if (hp.pos_emb_max_len < 1 || hp.subsampling_factor < 1 || hp.hop_length < 1 || hp.sample_rate < 1) return 0;
    return uint64_t(hp.pos_emb_max_len) * uint64_t(hp.subsampling_factor) * uint64_t(hp.hop_length) * 1000u /
           uint64_t(hp.sample_rate);
}

// The run's view of a loaded model of such a family.
template <typename M> NetModel net_model(const M &m, const NetShape &shape, bool drop_padding_frame) {
    NetModel n;
    n.w = &m.w;
    n.shape = shape;
    n.plan = &m.plan;
    n.mel = m.mel.get();
    n.backend_name = m.backend_name.c_str();
    n.pos_emb_max_len = m.hp.pos_emb_max_len;
    n.max_audio_ms = m.caps.max_audio_ms;
    n.ms_per_ctx_position = m.ms_per_ctx_position;
    n.eos_id = m.hp.eos_id;
    n.dec_layers = m.hp.dec_n_layers;
    n.drop_padding_frame = drop_padding_frame;
    return n;
}

} // namespace transcribe::encdec
