// Legacy whisper.cpp ".bin" files: the parse turned into the same model a GGUF file gives. The header
// numbers come from the file's geometry, the token ids from its vocabulary size, the tensors are
// renamed to the catalogue's names and bound by the same code; the data is always copied.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "arch/whisper/model.h"
#include "core/bin_loader.h"
#include "core/families.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/try.h"

namespace transcribe::whisper {

namespace {

// Loads a model from the legacy format in two stages. load_from_bin_header parses the file, fills
// the hyper-parameters, tokenizer and languages, and declares weight tensors without data;
// load_from_bin_weights then picks the backends, allocates storage, streams the tensor data and
// builds the mel front end. Between them the model itself carries the state: the path, the tensor
// slots and the mel filters. bin_ids is the single source of special token ids, so
// hyper-parameters, vocabulary, languages and suppression list agree.
constexpr const char *kBinTag = "whisper-bin";

// Position is meaning here: the code at index j belongs to token sot + 1 + j. In a multilingual
// file sot is 50258, so "en" is 50259 and "yue", the last, is 50358; reordering or inserting would
// relabel the languages.
constexpr const char *kLanguageCodes[100] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

// Non-speech pieces: symbols and bracketed sound descriptions, for the two vocabularies.
const std::vector<int32_t> kSuppressMultilingual = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,   918,   922,   931,   1350,
    1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,
    10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675,
    22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};
// Matches the multilingual list up to 93 and then departs from it, as the two vocabularies number
// their pieces differently. Control tokens are absent, since synthesize_bin_suppress_tokens
// appends them from the vocabulary size.
const std::vector<int32_t> kSuppressEnglish = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,   930,   1058,  1220,  1267,
    1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,  5299,
    5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791,
    17992, 19203, 19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};

// Token ids that follow from the vocabulary size.
struct BinIds {
    // bin_ids fills this by position and the fields share one type, so a reordering here would
    // compile and silently swap ids.
    int32_t eot, sot, translate, transcribe, start_lm, prev, no_speech, no_timestamps, first_timestamp;
};

// In multilingual vocabularies the tail is counted back from the end: six control ids from
// translate to no_timestamps plus 1501 timestamps make 1507. For 51865, translate is 50358,
// no_timestamps 50363 and first_timestamp 50364, and 50364 + 1500 = 51864 is the final id. One
// more language, 51866, shifts that tail up by one; a size below 51865 takes the fixed English
// ids.
BinIds bin_ids(int32_t n_vocab) {
    const bool english = n_vocab < 51865;
    const int32_t g = english ? 50357 : n_vocab - 1507;
    return BinIds{english ? 50256 : 50257, english ? 50257 : 50258, g, g + 1, g + 2, g + 3, g + 4, g + 5, g + 6};
}

// The encoder depth names the size; an unlisted depth falls back to plain whisper, with .en still
// added for an English-only file.
std::string variant_of(const bin_loader::WhisperBinHParams &h, bool multilingual) {
    std::string v;
    switch (h.n_audio_layer) {
    case 4: v = "whisper-tiny"; break;
    case 6: v = "whisper-base"; break;
    case 12: v = "whisper-small"; break;
    case 24: v = "whisper-medium"; break;
    case 32:
        // The decoder depth is asked first, so a file with 4 text layers is turbo even when it has
        // 128 mel bands.
        v = h.n_text_layer == 4 ? "whisper-large-v3-turbo" : h.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
        break;
    default: v = "whisper";
    }
    return multilingual ? v : v + ".en";
}

// The checks of hparams.cpp are not run on this record, so the constants below have to stay within
// what the graphs and the front end support.
void fill_hparams(const bin_loader::WhisperBinModel &b, WhisperHParams &hp) {
    const bin_loader::WhisperBinHParams &h = b.hparams;
    const BinIds ids = bin_ids(h.n_vocab);
    const bool ml = b.is_multilingual;
    hp.enc_n_layers = h.n_audio_layer;
    hp.enc_d_model = h.n_audio_state;
    hp.enc_n_heads = h.n_audio_head;
    hp.enc_ffn_dim = 4 * h.n_audio_state;
    hp.enc_n_mels = h.n_mels;
    hp.enc_n_positions = h.n_audio_ctx;
    hp.enc_activation = "gelu";
    hp.dec_n_layers = h.n_text_layer;
    hp.dec_d_model = h.n_text_state;
    hp.dec_n_heads = h.n_text_head;
    hp.dec_ffn_dim = 4 * h.n_text_state;
    hp.dec_n_positions = h.n_text_ctx;
    hp.vocab_size = h.n_vocab;
    hp.dec_activation = "gelu";
    hp.tie_word_embeddings = true;
    hp.scale_embedding = false;
    hp.decoder_start_token_id = ids.sot;
    hp.no_timestamps_token_id = ids.no_timestamps;
    hp.sot_token_id = ids.sot;
    // bin_ids yields numbers for these even in an English vocabulary, so the -1 has to be chosen
    // here to mark them unset.
    hp.transcribe_token_id = ml ? ids.transcribe : -1;
    hp.translate_token_id = ml ? ids.translate : -1;
    hp.prev_sot_token_id = ids.prev;
    hp.suppress_tokens = synthesize_bin_suppress_tokens(ml, h.n_vocab);
    hp.begin_suppress_tokens = {220, ids.eot};
    hp.fe_type = "mel";
    hp.fe_num_mels = h.n_mels;
    hp.fe_sample_rate = 16000;
    hp.fe_n_fft = 400;
    hp.fe_win_length = 400;
    hp.fe_hop_length = 160;
    hp.fe_window = "hann_periodic";
    hp.fe_normalize = "whisper_logmel";
    hp.fe_dither = hp.fe_pre_emphasis = hp.fe_f_min = 0.0f;
    hp.fe_f_max = 8000.0f;
    hp.fe_pad_mode = "reflect";
    hp.fe_center = true;
    hp.fe_mel_norm = "slaney";
    // These three agree with the rate and hop above: 30 s at 16000 Hz is 480000 samples, and
    // 480000 / 160 is 3000 frames.
    hp.fe_chunk_length = 30;
    hp.fe_n_samples = 480000;
    hp.fe_nb_max_frames = 3000;
    hp.cap_lang_detect = hp.cap_translate = ml;
    hp.cap_timestamps = true;
}

// The decode-only vocabulary of the file with the special pieces the decoder names.
int fill_tokenizer(const bin_loader::WhisperBinModel &b, Tokenizer &vocab) {
    const BinIds ids = bin_ids(b.hparams.n_vocab);
    Tokenizer::DecodeOnlySpecials specials;
    specials.bos_token_id = specials.eos_token_id = ids.eot;
    std::vector<std::string> pieces = b.vocab;
    TRY(vocab.load_decode_only_raw_bytes(std::move(pieces), specials));
    vocab.add_special_piece("<|endoftext|>", ids.eot);
    vocab.add_special_piece("<|startoftranscript|>", ids.sot);
    vocab.add_special_piece("<|startofprev|>", ids.prev);
    vocab.add_special_piece("<|nospeech|>", ids.no_speech);
    vocab.add_special_piece("<|notimestamps|>", ids.no_timestamps);
    if (b.is_multilingual) {
        vocab.add_special_piece("<|translate|>", ids.translate);
        vocab.add_special_piece("<|transcribe|>", ids.transcribe);
        // Capped at 100 because kLanguageCodes has that many entries, whatever count the file
        // gives.
        for (int32_t j = 0; j < std::min(b.num_languages, 100); ++j)
            vocab.add_special_piece(std::string("<|") + kLanguageCodes[j] + "|>", ids.sot + 1 + j);
    }
    // 1501 pieces, both ends included, run from 0.00 to 30.00 in steps of 0.02: i = 50 is the
    // piece for 1.00 and i = 1500 the one for 30.00.
    for (int32_t i = 0; i <= 1500; ++i) {
        char piece[32];
        std::snprintf(piece, sizeof piece, "<|%.2f|>", i * 0.02);
        vocab.add_special_piece(piece, ids.first_timestamp + i);
    }
    return TRANSCRIBE_OK;
}

void fill_languages(const bin_loader::WhisperBinModel &b, WhisperModel &m) {
    m.languages.clear();
    m.language_token_ids.clear();
    // An English-only model lists its language but has no language token, so language_token_ids
    // stays empty; in the other branch both lists share one index.
    if (!b.is_multilingual) {
        m.languages.push_back("en");
    } else {
        const int32_t sot = bin_ids(b.hparams.n_vocab).sot;
        for (int32_t j = 0; j < std::min(b.num_languages, 100); ++j) {
            m.languages.push_back(kLanguageCodes[j]);
            m.language_token_ids.push_back(sot + 1 + j);
        }
    }
    m.set_languages(m.languages);
}

// The file's tensor names against the catalogue's, in the order they are bound.
std::vector<bin_loader::BinRename> renames(int32_t enc_layers, int32_t dec_layers) {
    struct Static {
        const char *legacy, *canonical;
        bool flatten;
    };
    static constexpr Static kStatic[] = {
        {"encoder.positional_embedding", "enc.pos_emb.weight", false},
        {"encoder.conv1.weight", "enc.conv.0.weight", false},
        {"encoder.conv1.bias", "enc.conv.0.bias", true},
        {"encoder.conv2.weight", "enc.conv.1.weight", false},
        {"encoder.conv2.bias", "enc.conv.1.bias", true},
        {"encoder.ln_post.weight", "enc.final_norm.weight", false},
        {"encoder.ln_post.bias", "enc.final_norm.bias", false},
        {"decoder.positional_embedding", "dec.pos_emb.weight", false},
        {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
        {"decoder.ln.weight", "dec.final_norm.weight", false},
        {"decoder.ln.bias", "dec.final_norm.bias", false},
    };
    // There is no row for a key bias: the key projections have only a weight, in the decoder too.
    // The 15 rows here and the 24 of the decoder table enter the context size in header.
    static constexpr const char *kEncoder[][2] = {
        {"attn_ln.weight", "norm_attn.weight"}, {"attn_ln.bias", "norm_attn.bias"},
        {"attn.query.weight", "attn.q.weight"}, {"attn.query.bias", "attn.q.bias"},
        {"attn.key.weight", "attn.k.weight"},   {"attn.value.weight", "attn.v.weight"},
        {"attn.value.bias", "attn.v.bias"},     {"attn.out.weight", "attn.out.weight"},
        {"attn.out.bias", "attn.out.bias"},     {"mlp_ln.weight", "norm_ffn.weight"},
        {"mlp_ln.bias", "norm_ffn.bias"},       {"mlp.0.weight", "ffn.fc1.weight"},
        {"mlp.0.bias", "ffn.fc1.bias"},         {"mlp.2.weight", "ffn.fc2.weight"},
        {"mlp.2.bias", "ffn.fc2.bias"},
    };
    static constexpr const char *kDecoder[][2] = {
        {"attn_ln.weight", "norm_self.weight"},
        {"attn_ln.bias", "norm_self.bias"},
        {"attn.query.weight", "self_attn.q.weight"},
        {"attn.query.bias", "self_attn.q.bias"},
        {"attn.key.weight", "self_attn.k.weight"},
        {"attn.value.weight", "self_attn.v.weight"},
        {"attn.value.bias", "self_attn.v.bias"},
        {"attn.out.weight", "self_attn.out.weight"},
        {"attn.out.bias", "self_attn.out.bias"},
        {"cross_attn_ln.weight", "norm_cross.weight"},
        {"cross_attn_ln.bias", "norm_cross.bias"},
        {"cross_attn.query.weight", "cross_attn.q.weight"},
        {"cross_attn.query.bias", "cross_attn.q.bias"},
        {"cross_attn.key.weight", "cross_attn.k.weight"},
        {"cross_attn.value.weight", "cross_attn.v.weight"},
        {"cross_attn.value.bias", "cross_attn.v.bias"},
        {"cross_attn.out.weight", "cross_attn.out.weight"},
        {"cross_attn.out.bias", "cross_attn.out.bias"},
        {"mlp_ln.weight", "norm_ffn.weight"},
        {"mlp_ln.bias", "norm_ffn.bias"},
        {"mlp.0.weight", "ffn.fc1.weight"},
        {"mlp.0.bias", "ffn.fc1.bias"},
        {"mlp.2.weight", "ffn.fc2.weight"},
        {"mlp.2.bias", "ffn.fc2.bias"},
    };
    std::vector<bin_loader::BinRename> out;
    for (const Static &s : kStatic) out.push_back({s.legacy, s.canonical, s.flatten});
    // Takes the table by reference to keep its array length for the loop. Layer 3 of the encoder
    // maps encoder.blocks.3.attn.key.weight to enc.blocks.3.attn.k.weight.
    auto layered = [&](const char *legacy_side, const char *canonical_side, auto &table, int32_t layers) {
        for (int32_t i = 0; i < layers; ++i) {
            for (const auto &row : table) {
                const std::string n = std::to_string(i);
                out.push_back({std::string(legacy_side) + ".blocks." + n + "." + row[0],
                               std::string(canonical_side) + ".blocks." + n + "." + row[1], false});
            }
        }
    };
    layered("encoder", "enc", kEncoder, enc_layers);
    layered("decoder", "dec", kDecoder, dec_layers);
    return out;
}

int header(const char *path, WhisperModel &m) {
    bin_loader::WhisperBinModel b;
    TRY(bin_loader::parse_whisper_bin(path, b));
    const bin_loader::WhisperBinHParams &h = b.hparams;
    m.variant = variant_of(h, b.is_multilingual);
    fill_hparams(b, m.hp);
    // The parse accepts any two widths, but the cross attention needs the decoder's to be the encoder's.
    if (m.hp.enc_d_model != m.hp.dec_d_model) {
        return reject_file("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                           m.hp.enc_d_model, m.hp.dec_d_model);
    }
    TRY(fill_tokenizer(b, m.vocab));
    apply_family_invariants(m);
    // Follows apply_family_invariants so that the zeros for an English-only file are not
    // overwritten by anything it sets.
    if (!b.is_multilingual) m.caps.lang_detect = m.caps.translate = 0;
    fill_languages(b, m);

    ggml_init_params ip{};
    // Room for tensor descriptors only, as no_alloc leaves the data out: 24 per decoder layer, 15
    // per encoder layer, and 111 for the 11 unlayered tensors, the 2 front-end tables and a margin
    // of 98. With 4 and 4 layers that is 96 + 60 + 111 = 267.
    ip.mem_size = static_cast<size_t>(24 * h.n_text_layer + 15 * h.n_audio_layer + 111) * ggml_tensor_overhead();
    ip.no_alloc = true;
    m.weight_ctx = ggml_init(ip);
    if (m.weight_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // The rename list does not include the front-end tables, so they are declared by hand; n_fft
    // 400 and 80 mels give a bank of 201 by 80. Both are named before build_whisper_weights binds
    // the context's tensors.
    ggml_tensor *bank = ggml_new_tensor_2d(m.weight_ctx, GGML_TYPE_F32, m.hp.fe_n_fft / 2 + 1, m.hp.fe_num_mels);
    ggml_tensor *window = ggml_new_tensor_1d(m.weight_ctx, GGML_TYPE_F32, m.hp.fe_n_fft);
    if (bank == nullptr || window == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_set_name(bank, "frontend.mel_filterbank");
    ggml_set_name(window, "frontend.window");
    const std::vector<bin_loader::BinRename> names = renames(h.n_audio_layer, h.n_text_layer);
    TRY(bin_loader::bind_bin_tensors(b, m.weight_ctx, kBinTag, m.bin_slots, &names));
    TRY(build_whisper_weights(m.weight_ctx, m.hp, m.w));
    m.path = b.path;
    // Held for load_from_bin_weights, which can only upload the filters once the tensors have
    // storage.
    m.bin_mel_filters = std::move(b.mel_filters);
    return TRANSCRIBE_OK;
}

// A front-end table into its tensor, refused when the sizes differ.
int upload(ggml_tensor *t, const std::vector<float> &values, const char *what) {
    const size_t have = values.size() * sizeof(float), want = ggml_nbytes(t);
    // ggml_backend_tensor_set reads want bytes from the vector, so a shorter one would be read
    // past its end. A bank of 201 by 80 floats wants 64320 bytes.
    if (have != want) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s size mismatch (have %zu bytes, expected %zu)", kBinTag, what, have, want);
        return TRANSCRIBE_ERR_GGUF;
    }
    ggml_backend_tensor_set(t, values.data(), 0, want);
    return TRANSCRIBE_OK;
}

} // namespace

std::vector<int32_t> synthesize_bin_suppress_tokens(bool multilingual, int32_t n_vocab) {
    std::vector<int32_t> out = multilingual ? kSuppressMultilingual : kSuppressEnglish;
    const BinIds ids = bin_ids(n_vocab);
    // For a multilingual vocabulary of 51865 this adds 50258 and 50358 to 50362; eot and
    // no_timestamps are not in the list.
    out.insert(out.end(), {ids.sot, ids.translate, ids.transcribe, ids.start_lm, ids.prev, ids.no_speech});
    return out;
}

// The out pointer is cleared before any work and set only on success, when ownership passes to the
// caller.
int load_from_bin_header(const char *path, transcribe_model **out) {
    if (path == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    auto m = std::make_unique<WhisperModel>();
    m->arch = &arch;
    TRY(header(path, *m));
    *out = m.release();
    return TRANSCRIBE_OK;
}

int load_from_bin_weights(const transcribe_model_load_params *params, transcribe_model *model) {
    // Comparing the arch pointer is what makes the downcast below valid.
    if (params == nullptr || model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<WhisperModel &>(*model);
    TRY(load_common::init_backends(params->backend, params->device, "whisper", m.plan));
    m.backend_name = ggml_backend_name(m.plan.primary);
    m.primary_backend = m.plan.primary;
    // Storage has to exist before the stream writes into it, and the backend plan before either.
    TRY(load_common::allocate_copied_weights(m.weight_ctx, m.plan, kBinTag, m.storage));
    TRY(bin_loader::stream_tensor_data_from_bin(m.path, m.bin_slots, "whisper"));
    // Taken out of the model, so a second call would find no filters and fail the size check in
    // upload.
    std::vector<float> filters = std::move(m.bin_mel_filters);
    const int n = m.hp.fe_n_fft;
    std::vector<float> window(static_cast<size_t>(n));
    // Dividing by n rather than n - 1 gives the periodic Hann window: for n = 400, entry 0 is 0,
    // entry 200 is 1 and entry 399 is about 0.00006 instead of 0.
    for (int i = 0; i < n; ++i)
        window[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / n)));
    TRY(upload(m.w.mel_filterbank, filters, "mel filterbank"));
    TRY(upload(m.w.window, window, "hann window"));
    // Comes after both uploads, as it moves the two vectors away.
    TRY(install_mel_from_buffers(m.hp, std::move(filters), std::move(window), m.mel));
    m.bin_slots.clear();
    return TRANSCRIBE_OK;
}

} // namespace transcribe::whisper
