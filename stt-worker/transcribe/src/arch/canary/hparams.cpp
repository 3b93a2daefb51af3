// Reading and checking the canary hyper-parameters: sizes, the sub-tokenizer table, the special-token
// ids, the languages that have a token, the translation pairs and the front end.
#include <algorithm>
#include <cstdint>
#include <string>

#include "arch/canary/model.h"
#include "core/loader.h"
#include "blocks/encdec_hparams.h"
#include "core/log.h"

namespace transcribe::canary {

namespace {

// Evaluates the expression once and returns any nonzero status from the enclosing function, so the
// first failure ends the read. The do/while shell makes it one statement, which lets it stand as
// the unbraced body of a loop, as in check_ids_in_vocabulary.
#define TRY(expr)                         \
    do {                                  \
        if (int st_ = (expr)) return st_; \
    } while (0)

// Stops at the first key that fails, leaving the fields before it already written. The flags carry
// a default for a file that lacks them. Nothing is judged here: signs, divisibility and accepted
// names are left to validate.
int read_sizes(const KeyReader &r, CanaryHParams &hp) {
    TRY(r.u32("stt.canary.encoder.n_layers", hp.enc_n_layers));
    TRY(r.u32("stt.canary.encoder.d_model", hp.enc_d_model));
    TRY(r.u32("stt.canary.encoder.n_heads", hp.enc_n_heads));
    TRY(r.u32("stt.canary.encoder.d_ff", hp.enc_d_ff));
    TRY(r.u32("stt.canary.encoder.conv_kernel", hp.enc_conv_kernel));
    TRY(r.u32("stt.canary.encoder.subsampling_factor", hp.subsampling_factor));
    TRY(r.u32("stt.canary.encoder.subsampling_channels", hp.subsampling_channels));
    TRY(r.u32("stt.canary.encoder.pos_emb_max_len", hp.pos_emb_max_len));
    TRY(r.opt_bool("stt.canary.encoder.use_bias", false, hp.use_bias));
    TRY(r.u32("stt.canary.decoder.n_layers", hp.dec_n_layers));
    TRY(r.u32("stt.canary.decoder.d_model", hp.dec_d_model));
    TRY(r.u32("stt.canary.decoder.n_heads", hp.dec_n_heads));
    TRY(r.u32("stt.canary.decoder.d_ff", hp.dec_d_ff));
    TRY(r.u32("stt.canary.decoder.max_position", hp.max_position));
    TRY(r.u32("stt.canary.decoder.vocab_size", hp.vocab_size));
    TRY(r.str("stt.canary.decoder.activation", hp.dec_activation));
    TRY(r.opt_bool("stt.canary.decoder.pre_ln", true, hp.pre_ln));
    TRY(r.opt_bool("stt.canary.decoder.learn_positional_encodings", false, hp.learn_positional_encodings));
    TRY(r.opt_bool("stt.canary.decoder.encoder_decoder_proj", false, hp.encoder_decoder_proj));
    TRY(r.str("stt.canary.tokenizer.prompt_format", hp.prompt_format));
    // Must be set before read_sub_tokenizers runs, since that function branches on it.
    TRY(r.opt_bool("stt.canary.tokenizer.single_sp", false, hp.single_sp));
    return TRANSCRIBE_OK;
}

// An inconsistent table is no error: the model then has no sub-tokenizers.
void read_sub_tokenizers(const gguf_context *ctx, CanaryHParams &hp) {
    // Emptied first, so that each early return below leaves no table at all, even when hp held one
    // from an earlier read.
    hp.lang_codes.clear();
    hp.lang_offsets.clear();
    hp.lang_sizes.clear();
    if (hp.single_sp) return;
    // Read into locals and moved over only at the end: hp gets all three arrays or none. They are
    // parallel, and check_ids_in_vocabulary indexes the offsets and sizes by the position of the
    // code without testing their lengths again.
    std::vector<std::string> codes;
    std::vector<int32_t> offsets, sizes;
    if (read_string_array_kv(ctx, "stt.canary.tokenizer.lang_codes", codes) != KV_READ) return;
    // Three codes with three offsets but only two sizes drop the whole table silently. Ranges are
    // not looked at here; a table of matching lengths whose ids fall outside the vocabulary
    // rejects the file later.
    if (read_int32_array_kv(ctx, "stt.canary.tokenizer.lang_offsets", offsets) != KV_READ ||
        read_int32_array_kv(ctx, "stt.canary.tokenizer.lang_sizes", sizes) != KV_READ ||
        offsets.size() != codes.size() || sizes.size() != offsets.size()) {
        return;
    }
    hp.lang_codes = std::move(codes);
    hp.lang_offsets = std::move(offsets);
    hp.lang_sizes = std::move(sizes);
}

// Reads one token id. A missing key is an error only when the id is required, while a key of the
// wrong type rejects the file even when the id is optional.
int read_special(const gguf_context *ctx, const char *key, bool required, int32_t &out) {
    int value = -1;
    switch (read_token_id_kv(ctx, key, value)) {
    case KV_READ: out = value; return TRANSCRIBE_OK;
    case KV_ABSENT:
        // -1 marks a token the model does not have. It later passes check_id, which refuses only
        // ids at or above the vocabulary size.
        out = -1;
        if (required) return reject_file("%s: required special-token KV missing: %s", kTag, key);
        return TRANSCRIBE_OK;
    case KV_WRONG_TYPE:
        if (required) return reject_file("%s: special-token KV %s has wrong type", kTag, key);
        return reject_file("%s: optional special-token KV %s has wrong type", kTag, key);
    }
    // Every case above returns, so this is reached only if the reader gives a result outside the
    // three listed.
    return TRANSCRIBE_ERR_GGUF;
}

// The first three ids are required; a model may lack any of the rest, and those then hold -1.
int read_specials(const gguf_context *ctx, SpecialIds &s) {
    TRY(read_special(ctx, "stt.canary.special.startoftranscript_id", true, s.startoftranscript));
    TRY(read_special(ctx, "stt.canary.special.endoftext_id", true, s.endoftext));
    TRY(read_special(ctx, "stt.canary.special.pad_id", true, s.pad));
    TRY(read_special(ctx, "stt.canary.special.startofcontext_id", false, s.startofcontext));
    TRY(read_special(ctx, "stt.canary.special.nospeech_id", false, s.nospeech));
    // The pnc array is indexed by the flag's value: slot 1 holds the id for on, slot 0 the id for
    // off.
    TRY(read_special(ctx, "stt.canary.special.pnc_id", false, s.pnc[1]));
    TRY(read_special(ctx, "stt.canary.special.nopnc_id", false, s.pnc[0]));
    TRY(read_special(ctx, "stt.canary.special.itn_id", false, s.itn));
    TRY(read_special(ctx, "stt.canary.special.noitn_id", false, s.noitn));
    TRY(read_special(ctx, "stt.canary.special.timestamp_id", false, s.timestamp));
    TRY(read_special(ctx, "stt.canary.special.notimestamp_id", false, s.notimestamp));
    TRY(read_special(ctx, "stt.canary.special.diarize_id", false, s.diarize));
    TRY(read_special(ctx, "stt.canary.special.nodiarize_id", false, s.nodiarize));
    TRY(read_special(ctx, "stt.canary.special.spkchange_id", false, s.spkchange));
    TRY(read_special(ctx, "stt.canary.special.audioseparator_id", false, s.audioseparator));
    TRY(read_special(ctx, "stt.canary.special.transcribe_id", false, s.transcribe));
    TRY(read_special(ctx, "stt.canary.special.translate_id", false, s.translate));
    return TRANSCRIBE_OK;
}

// For "en" this gives "stt.canary.special.lang.en_id". The reader and the vocabulary check both
// build the key here, so an error names the very key that was read.
std::string language_key(const std::string &code) { return "stt.canary.special.lang." + code + "_id"; }

// Merges two lists of codes, keeping the first occurrence of each, then keeps those with a token.
// With [en, de] and [de, fr] the candidates are en, de, fr; if fr has no token key, the languages
// are en, de.
int read_languages(const gguf_context *ctx, CanaryHParams &hp) {
    std::vector<std::string> candidates, listed;
    // The codes are read from the file again instead of from hp.lang_codes, which is empty when
    // single_sp is set or the table was inconsistent. The languages therefore do not depend on the
    // sub-tokenizers.
    for (const char *key : {"stt.canary.tokenizer.lang_codes", "general.languages"}) {
        // After the first round this may hold strings that were moved from, so it is emptied
        // before reuse.
        listed.clear();
        // A list that is absent or of another type is skipped, not treated as an error. With
        // neither list the model ends up with no languages.
        if (read_string_array_kv(ctx, key, listed) != KV_READ) continue;
        for (std::string &code : listed) {
            if (std::find(candidates.begin(), candidates.end(), code) == candidates.end()) {
                candidates.push_back(std::move(code));
            }
        }
    }
    hp.languages.clear();
    hp.language_ids.clear();
    for (const std::string &code : candidates) {
        const std::string key = language_key(code);
        int id = -1;
        switch (read_token_id_kv(ctx, key.c_str(), id)) {
        case KV_READ:
            // The code and its id are pushed together, so the two arrays keep the same length and
            // order.
            hp.languages.push_back(code);
            hp.language_ids.push_back(id);
            break;
        case KV_ABSENT: break;
        case KV_WRONG_TYPE: return reject_file("%s: %s wrong type", kTag, key.c_str());
        }
    }
    return TRANSCRIBE_OK;
}

int read_pairs(const gguf_context *ctx, CanaryHParams &hp) {
    hp.translation_pairs.clear();
    // An absent key is accepted and leaves the list empty; only a wrong type rejects the file.
    if (read_string_array_kv(ctx, "stt.translation.pairs", hp.translation_pairs) == KV_WRONG_TYPE) {
        return reject_file("%s: stt.translation.pairs wrong type", kTag);
    }
    return TRANSCRIBE_OK;
}

int read_frontend(const KeyReader &r, CanaryHParams &hp) {
    TRY(encdec::read_frontend_keys(r, hp));
    return TRANSCRIBE_OK;
}

// Refuses values the implementation does not support. The order matters: the positive checks come
// before the remainders, because a head count of zero would make the modulo divide by zero.
int validate(const CanaryHParams &hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_d_ff, hp.enc_conv_kernel,
                       hp.subsampling_factor, hp.subsampling_channels})) {
        return reject_file("canary: encoder hparams must be positive");
    }
    // Each head takes an equal share of the width: 1024 over 8 heads leaves no remainder, while
    // 1024 over 6 leaves 4 and is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return reject_file("canary: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                           hp.enc_n_heads);
    }
    if (!all_positive({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_d_ff, hp.max_position,
                       hp.vocab_size})) {
        return reject_file("canary: decoder hparams must be positive");
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        return reject_file("canary: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                           hp.dec_n_heads);
    }
    // "silu" and "swish" are two names for the same function, so both are accepted.
    if (hp.dec_activation != "relu" && hp.dec_activation != "silu" && hp.dec_activation != "swish") {
        return reject_file("canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                           hp.dec_activation.c_str());
    }
    if (hp.frontend_type != "mel") {
        return reject_file("canary: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    }
    if (hp.window != "hann") {
        return reject_file("canary: unsupported frontend window \"%s\" (only \"hann\")", hp.window.c_str());
    }
    if (hp.normalize != "per_feature") {
        return reject_file("canary: unsupported frontend normalize \"%s\"", hp.normalize.c_str());
    }
    // Subtracting 1 flips the lowest set bit and those below it, so a single set bit leaves
    // nothing in common: 512 & 511 is 0, but 400 & 399 is 384 and is refused.
    if ((hp.n_fft & (hp.n_fft - 1)) != 0) {
        return reject_file("canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    }
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
        return reject_file("canary: unsupported frontend pad_mode \"%s\"", hp.pad_mode.c_str());
    }
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2") {
        return reject_file("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                           hp.prompt_format.c_str());
    }
    // Without the projection the encoder output goes into the decoder's cross input as it is.
    if (!hp.encoder_decoder_proj && hp.enc_d_model != hp.dec_d_model) {
        return reject_file("canary: encoder d_model (%d) differs from decoder d_model (%d) and "
                           "stt.canary.decoder.encoder_decoder_proj is off",
                           hp.enc_d_model, hp.dec_d_model);
    }
    return TRANSCRIBE_OK;
}

// Tests the upper bound only, so the -1 of an absent token passes. With 1000 tokens, id 999 is
// accepted and 1000 refused.
int check_id(const char *key, int32_t id, int32_t vocab) {
    if (id >= vocab) {
        return reject_file("canary: %s (%d) is outside the vocabulary of %d tokens", key, id, vocab);
    }
    return TRANSCRIBE_OK;
}

// Ids that reach the embedding gather or the tokenizer's id range must name a token.
int check_ids_in_vocabulary(const CanaryHParams &hp) {
    const int32_t V = hp.vocab_size;
    const SpecialIds &s = hp.special;
    // Each id is paired with its key so that the error can name the offending entry. A new special
    // token needs a line here as well as in read_specials, or its id goes unchecked.
    const std::pair<const char *, int32_t> specials[] = {
        {"stt.canary.special.startoftranscript_id", s.startoftranscript},
        {"stt.canary.special.startofcontext_id", s.startofcontext},
        {"stt.canary.special.endoftext_id", s.endoftext},
        {"stt.canary.special.pad_id", s.pad},
        {"stt.canary.special.nospeech_id", s.nospeech},
        {"stt.canary.special.pnc_id", s.pnc[1]},
        {"stt.canary.special.nopnc_id", s.pnc[0]},
        {"stt.canary.special.itn_id", s.itn},
        {"stt.canary.special.noitn_id", s.noitn},
        {"stt.canary.special.timestamp_id", s.timestamp},
        {"stt.canary.special.notimestamp_id", s.notimestamp},
        {"stt.canary.special.diarize_id", s.diarize},
        {"stt.canary.special.nodiarize_id", s.nodiarize},
        {"stt.canary.special.spkchange_id", s.spkchange},
        {"stt.canary.special.audioseparator_id", s.audioseparator},
        {"stt.canary.special.transcribe_id", s.transcribe},
        {"stt.canary.special.translate_id", s.translate},
    };
    for (const auto &[key, id] : specials) TRY(check_id(key, id, V));
    for (size_t i = 0; i < hp.languages.size(); ++i) {
        TRY(check_id(language_key(hp.languages[i]).c_str(), hp.language_ids[i], V));
    }
    for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
        // Widened to 64 bits because the sum of two large 32-bit values could overflow and slip
        // past the test. The range is half-open: with 1000 tokens, offset 900 and size 100 fit
        // exactly, and size 101 is refused.
        const int64_t first = hp.lang_offsets[i], size = hp.lang_sizes[i];
        if (first < 0 || size < 0 || first + size > V) {
            return reject_file("canary: stt.canary.tokenizer.lang_offsets/lang_sizes give '%s' the ids [%lld, %lld), "
                               "outside the vocabulary of %d tokens",
                               hp.lang_codes[i].c_str(), static_cast<long long>(first),
                               static_cast<long long>(first + size), V);
        }
    }
    return TRANSCRIBE_OK;
}

} // namespace

// Fills hp in a fixed order: the sizes come first because the sub-tokenizers need single_sp, and
// validate comes before the id checks so that vocab_size is known to be positive. On failure hp
// may be partly filled, so use it only after TRANSCRIBE_OK. A null context returns before hp is
// touched.
int read_canary_hparams(const gguf_context *ctx, CanaryHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const KeyReader r{ctx, kTag};
    TRY(read_sizes(r, hp));
    read_sub_tokenizers(ctx, hp);
    TRY(read_specials(ctx, hp.special));
    TRY(read_languages(ctx, hp));
    TRY(read_pairs(ctx, hp));
    TRY(read_frontend(r, hp));
    TRY(validate(hp));
    return check_ids_in_vocabulary(hp);
}

uint64_t canary_max_audio_ms(const CanaryHParams &hp) { return encdec::max_audio_ms(hp); }

// A session can lower the decoder's context but not raise it. With max_position 1024, a request
// for 512 gives 512, while 0, a negative value or 4096 gives 1024.
int32_t decoder_context(int32_t session_n_ctx, const CanaryHParams &hp) {
    // The fallback matters only for hyper-parameters that have not passed validate, which demands
    // a positive max_position.
    const int32_t max_position = hp.max_position > 0 ? hp.max_position : 1024;
    return session_n_ctx >= 1 && session_n_ctx < max_position ? session_n_ctx : max_position;
}

} // namespace transcribe::canary
