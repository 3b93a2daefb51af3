// Reading the whisper hyper-parameters: every required key missing or mistyped, mistyped optional
// keys, each model and front-end check with its exact message, and the special ids that must fall
// inside the vocabulary.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "arch/whisper/hparams.h"
#include "gguf.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "transcribe.h"

namespace tolva::test::whisper {
namespace {

namespace wh = transcribe::whisper;

using Setter = std::function<void(GgufFixture &)>;

// An ordered key list that the cases edit before it is written.
struct Keys {
    // The entries are written in this order. set() keeps each key to one entry, so an edit to a
    // key that is already present leaves its place in the file unchanged.
    std::vector<std::pair<std::string, Setter>> entries;

    // Replaces the setter of a key already in the list, and otherwise appends. Without the search,
    // overriding a value from sound_keys() would leave two entries and write the key twice. The
    // key given here only identifies the entry: the setter itself names the key it writes, so the
    // two names must agree.
    Keys &set(const std::string &key, Setter setter) {
        for (auto &e : entries) {
            if (e.first == key) {
                e.second = std::move(setter);
                return *this;
            }
        }
        entries.emplace_back(key, std::move(setter));
        return *this;
    }
    // The typed helpers capture key and value by copy, because the setter runs later, inside
    // read(), when the caller's arguments are gone. Each returns the list so that calls can be
    // chained.
    Keys &u32(const std::string &key, uint32_t v) {
        return set(key, [key, v](GgufFixture &f) { f.u32(key, v); });
    }
    Keys &i32(const std::string &key, int32_t v) {
        return set(key, [key, v](GgufFixture &f) { f.i32(key, v); });
    }
    Keys &f32(const std::string &key, float v) {
        return set(key, [key, v](GgufFixture &f) { f.f32(key, v); });
    }
    Keys &str(const std::string &key, const std::string &v) {
        return set(key, [key, v](GgufFixture &f) { f.str(key, v); });
    }
    Keys &boolean(const std::string &key, bool v) {
        return set(key, [key, v](GgufFixture &f) { f.boolean(key, v); });
    }
    // Dropping a key that is not in the list changes nothing, so a misspelt name here would leave
    // the file sound.
    Keys &drop(const std::string &key) {
        std::erase_if(entries, [&](const auto &e) { return e.first == key; });
        return *this;
    }
};

// Builds the smallest key list the reader accepts: the required keys and no optional ones. The
// values agree with each other, which lets a case break one rule at a time: 64 divides by 4 heads,
// both widths are 64, both mel counts are 80, the window length equals n_fft at 400, and both
// token ids lie below 51865.
Keys sound_keys() {
    Keys k;
    k.u32("stt.whisper.encoder.n_layers", 2)
        .u32("stt.whisper.encoder.d_model", 64)
        .u32("stt.whisper.encoder.n_heads", 4)
        .u32("stt.whisper.encoder.ffn_dim", 256)
        .u32("stt.whisper.encoder.num_mel_bins", 80)
        .u32("stt.whisper.encoder.max_source_positions", 1500)
        .str("stt.whisper.encoder.activation", "gelu")
        .u32("stt.whisper.decoder.n_layers", 2)
        .u32("stt.whisper.decoder.d_model", 64)
        .u32("stt.whisper.decoder.n_heads", 4)
        .u32("stt.whisper.decoder.ffn_dim", 256)
        .u32("stt.whisper.decoder.max_target_positions", 448)
        .u32("stt.whisper.decoder.vocab_size", 51865)
        .str("stt.whisper.decoder.activation", "gelu")
        .u32("stt.whisper.decoder_start_token_id", 50258)
        .u32("stt.whisper.no_timestamps_token_id", 50363)
        .str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", 80)
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", 400)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", 160)
        .str("stt.frontend.window", "hann")
        .str("stt.frontend.normalize", "whisper_logmel");
    return k;
}

// The outcome of one pass through the reader: its return value, the record it filled and the error
// texts it logged.
struct Read {
    // Stays -1 when the file could not be written or opened, so a test that expects 0 cannot pass
    // without the reader having run.
    int status = -1;
    wh::WhisperHParams hp;
    // Error-level messages only, in the order they were logged; the tests compare the first one.
    std::vector<std::string> errors;
};

// Writes the keys to a temporary file, opens it as GGUF and hands the context to the reader under
// test. The directory object lives until the function returns, so the file exists for the whole
// read.
Read read(const Keys &keys) {
    GgufFixture f;
    for (const auto &e : keys.entries) e.second(f);
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    Read out;
    if (!f.write(path)) return out;
    // The first field is no_alloc and the second the ggml context to fill. With true and null,
    // only the metadata is parsed, which is what the reader needs.
    gguf_init_params params{true, nullptr};
    gguf_context *ctx = gguf_init_from_file(path.c_str(), params);
    if (ctx == nullptr) return out;
    // Declared only now, next to the call under test, so that the list is about the reader and not
    // about writing or opening the file.
    LogCapture log;
    out.status = wh::read_whisper_hparams(ctx, out.hp);
    for (const auto &[level, text] : log.messages()) {
        if (level == TRANSCRIBE_LOG_ERROR) out.errors.push_back(text);
    }
    // Both early returns come before a context exists, so this is the one place that has to free
    // it.
    gguf_free(ctx);
    return out;
}

TEST(WhisperHParams, SoundFileReadsWithDefaults) {
    const Read r = read(sound_keys());
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.hp.enc_n_positions, 1500);
    EXPECT_EQ(r.hp.vocab_size, 51865);
    // An absent start-of-transcript id takes the decoder start id; absent task ids stay unset.
    EXPECT_EQ(r.hp.sot_token_id, 50258);
    // The reader raises no error for these missing ids, in contrast to decoder_start_token_id and
    // no_timestamps_token_id, which are required.
    EXPECT_EQ(r.hp.transcribe_token_id, -1);
    EXPECT_EQ(r.hp.translate_token_id, -1);
    EXPECT_EQ(r.hp.prev_sot_token_id, -1);
    EXPECT_TRUE(r.hp.suppress_tokens.empty());
    // The flag keys are absent too, and each falls to the one value the model checks accept: tied
    // embeddings, and no embedding scale.
    EXPECT_TRUE(r.hp.tie_word_embeddings);
    EXPECT_FALSE(r.hp.scale_embedding);
    EXPECT_EQ(r.hp.fe_dither, 0.0f);
    // The key list has no f_max. The expected value is half of the 16000 Hz sample rate, while a
    // fresh record holds 0, so the reader has to fill it in.
    EXPECT_EQ(r.hp.fe_f_max, 8000.0f);
    EXPECT_EQ(r.hp.fe_pad_mode, "reflect");
    EXPECT_EQ(r.hp.fe_mel_norm, "slaney");
    EXPECT_TRUE(r.hp.fe_center);
    // Zero stands for an absent sample or frame count; neither is an error.
    EXPECT_EQ(r.hp.fe_n_samples, 0);
    EXPECT_EQ(r.hp.fe_nb_max_frames, 0);
    EXPECT_FALSE(r.hp.cap_lang_detect);
}

// Checks the record before any file is read. This separates the defaults of the members from
// values the reader works out, such as f_max, which is 0 here and 8000 after reading a sound file.
TEST(WhisperHParams, FreshRecordHasUnsetIdsAndTrueFlags) {
    const wh::WhisperHParams hp;
    for (int32_t id : {hp.decoder_start_token_id, hp.no_timestamps_token_id, hp.sot_token_id, hp.transcribe_token_id,
                       hp.translate_token_id, hp.prev_sot_token_id}) {
        EXPECT_EQ(id, -1);
    }
    EXPECT_TRUE(hp.tie_word_embeddings);
    EXPECT_TRUE(hp.fe_center);
    // Must differ from the 8000 expected after a read, or the two sources of the value could not
    // be told apart.
    EXPECT_EQ(hp.fe_f_max, 0.0f);
}

TEST(WhisperHParams, OptionalKeysAreRead) {
    Keys k = sound_keys();
    // 50257 differs from the decoder start id 50258 on purpose: if the reader ignored this key and
    // used its fallback, the check below would see 50258.
    k.u32("stt.whisper.sot_token_id", 50257)
        .u32("stt.whisper.transcribe_token_id", 50359)
        .u32("stt.whisper.translate_token_id", 50358)
        .u32("stt.whisper.prev_sot_token_id", 50361)
        .set("stt.whisper.suppress_tokens",
             [](GgufFixture &f) {
                 // 99999 lies beyond the vocabulary of 51865. A special id with that value would
                 // be refused, but a list entry must come through unchanged.
                 f.i32s("stt.whisper.suppress_tokens", {1, 2, 99999});
             })
        .set("stt.whisper.begin_suppress_tokens",
             [](GgufFixture &f) {
                 // The key is written by a raw setter because Keys has no helper for arrays, so
                 // its name appears once for the list and once for the file.
                 f.i32s("stt.whisper.begin_suppress_tokens", {220, 50257});
             })
        .str("stt.frontend.window", "hann_periodic")
        .f32("stt.frontend.f_max", 7600.0f)
        .f32("stt.frontend.dither", 0.0f)
        .u32("stt.frontend.n_samples", 320000)
        .u32("stt.frontend.nb_max_frames", 2000)
        .boolean("stt.capability.lang_detect", true)
        .boolean("stt.capability.timestamps", true);
    const Read r = read(k);
    // Prints the first logged error on failure. The test for an empty list is needed because
    // front() on an empty vector is undefined.
    ASSERT_EQ(r.status, 0) << (r.errors.empty() ? "" : r.errors.front());
    EXPECT_EQ(r.hp.sot_token_id, 50257);
    EXPECT_EQ(r.hp.transcribe_token_id, 50359);
    EXPECT_EQ(r.hp.translate_token_id, 50358);
    EXPECT_EQ(r.hp.prev_sot_token_id, 50361);
    // Suppress-list ids outside the vocabulary are kept: the decoder ignores them.
    EXPECT_EQ(r.hp.suppress_tokens, (std::vector<int32_t>{1, 2, 99999}));
    EXPECT_EQ(r.hp.begin_suppress_tokens, (std::vector<int32_t>{220, 50257}));
    EXPECT_EQ(r.hp.fe_f_max, 7600.0f);
    // The counts here differ from the 0 of an absent key, so a reader that skipped them would be
    // noticed.
    EXPECT_EQ(r.hp.fe_n_samples, 320000);
    EXPECT_EQ(r.hp.fe_nb_max_frames, 2000);
    EXPECT_TRUE(r.hp.cap_lang_detect);
    // The translate capability was left out while its two neighbours were set, which shows that
    // each flag is read from its own key.
    EXPECT_FALSE(r.hp.cap_translate);
    EXPECT_TRUE(r.hp.cap_timestamps);
}

// Holds the same 24 keys as sound_keys(), and the two must change together. A key listed here but
// absent there would make drop() do nothing, and the missing-key half of the test would then read
// a sound file and fail.
const char *const kRequiredKeys[] = {
    "stt.whisper.encoder.n_layers",     "stt.whisper.encoder.d_model",
    "stt.whisper.encoder.n_heads",      "stt.whisper.encoder.ffn_dim",
    "stt.whisper.encoder.num_mel_bins", "stt.whisper.encoder.max_source_positions",
    "stt.whisper.encoder.activation",   "stt.whisper.decoder.n_layers",
    "stt.whisper.decoder.d_model",      "stt.whisper.decoder.n_heads",
    "stt.whisper.decoder.ffn_dim",      "stt.whisper.decoder.max_target_positions",
    "stt.whisper.decoder.vocab_size",   "stt.whisper.decoder.activation",
    "stt.whisper.decoder_start_token_id", "stt.whisper.no_timestamps_token_id",
    "stt.frontend.type",                "stt.frontend.num_mels",
    "stt.frontend.sample_rate",         "stt.frontend.n_fft",
    "stt.frontend.win_length",          "stt.frontend.hop_length",
    "stt.frontend.window",              "stt.frontend.normalize",
};

// Tells the test which wrong type to write. The suffix covers the activation keys of both encoder
// and decoder. A numeric key wrongly matched here would be given a valid UINT32, so the mistyped
// file would no longer be mistyped.
bool is_string_key(const std::string &key) {
    return key.ends_with("activation") || key == "stt.frontend.type" || key == "stt.frontend.window" ||
           key == "stt.frontend.normalize";
}

TEST(WhisperHParams, EveryRequiredKeyMissingOrMistypedIsRefused) {
    for (const char *key : kRequiredKeys) {
        // One text serves both faults, so the message does not tell a missing key from a mistyped
        // one.
        const std::string expected = std::string("whisper: required KV \"") + key + "\" missing or wrong type";
        Keys missing = sound_keys();
        missing.drop(key);
        Keys mistyped = sound_keys();
        // A string where a number is due, and an INT32 where UINT32 is due.
        if (is_string_key(key)) {
            // A number under a key that should hold a string.
            mistyped.u32(key, 1);
        } else {
            // The value 1 is positive and would be plausible as a UINT32, so the signed type is
            // what has to cause the refusal.
            mistyped.i32(key, 1);
        }
        // Pointers avoid copying the two lists into the array; both outlive the loop.
        for (const Keys *k : {&missing, &mistyped}) {
            const Read r = read(*k);
            EXPECT_EQ(r.status, TRANSCRIBE_ERR_GGUF) << key;
            // Ends the test when nothing was logged, because the next line takes the front of the
            // list.
            ASSERT_FALSE(r.errors.empty()) << key;
            EXPECT_EQ(r.errors.front(), expected);
        }
    }
}

// One fault: a label for failure output, the edit that puts it into a sound key list, and the
// whole message expected in return.
struct Case {
    const char *name;
    std::function<void(Keys &)> edit;
    // Compared for equality, not as a fragment, so a change of wording or punctuation in the
    // reader must be repeated here.
    std::string message;
};

TEST(WhisperHParams, EveryMalformedValueGivesItsMessage) {
    // Values are chosen to get past the checks before the one meant. A decoder width of 128 still
    // divides by 4 heads, so the comparison with the encoder's 64 is what fails. An id of 51865
    // equals the vocabulary size and is the lowest one refused; 51864 would pass. 4000000000 is
    // above 2147483647, the largest int32, so it must not wrap into a negative or small id.
    const std::vector<Case> cases = {
        {"mistyped optional id", [](Keys &k) { k.i32("stt.whisper.sot_token_id", 5); },
         "whisper: KV stt.whisper.sot_token_id has wrong type"},
        {"mistyped task id", [](Keys &k) { k.str("stt.whisper.translate_token_id", "x"); },
         "whisper: KV stt.whisper.translate_token_id has wrong type"},
        {"mistyped float", [](Keys &k) { k.u32("stt.frontend.f_min", 0); },
         "whisper: KV stt.frontend.f_min has wrong type"},
        {"mistyped frame count", [](Keys &k) { k.i32("stt.frontend.nb_max_frames", 3000); },
         "whisper: KV stt.frontend.nb_max_frames has wrong type"},
        {"uint32 suppress list",
         [](Keys &k) {
             // The raw setter writes the right key with unsigned elements, so the type of the
             // elements is at fault and not the array itself.
             k.set("stt.whisper.suppress_tokens", [](GgufFixture &f) {
                 f.u32s("stt.whisper.suppress_tokens", {1, 2});
             });
         },
         "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
        {"scalar begin-suppress list", [](Keys &k) { k.i32("stt.whisper.begin_suppress_tokens", 220); },
         "whisper: KV stt.whisper.begin_suppress_tokens has wrong type (expected int32 array)"},
        {"mistyped flag", [](Keys &k) { k.u32("stt.whisper.decoder.tie_word_embeddings", 1); },
         "whisper: optional KV \"stt.whisper.decoder.tie_word_embeddings\" has wrong type"},
        {"mistyped pad mode", [](Keys &k) { k.u32("stt.frontend.pad_mode", 1); },
         "whisper: optional KV \"stt.frontend.pad_mode\" has wrong type"},
        {"mistyped capability", [](Keys &k) { k.str("stt.capability.lang_detect", "yes"); },
         "whisper: optional KV \"stt.capability.lang_detect\" has wrong type"},
        // Model checks, in order.
        {"zero encoder layers", [](Keys &k) { k.u32("stt.whisper.encoder.n_layers", 0); },
         "whisper: encoder hparams must be positive"},
        {"zero encoder positions", [](Keys &k) { k.u32("stt.whisper.encoder.max_source_positions", 0); },
         "whisper: encoder hparams must be positive"},
        {"encoder heads", [](Keys &k) { k.u32("stt.whisper.encoder.n_heads", 5); },
         "whisper: encoder d_model (64) not divisible by n_heads (5)"},
        {"zero vocabulary", [](Keys &k) { k.u32("stt.whisper.decoder.vocab_size", 0); },
         "whisper: decoder hparams must be positive"},
        {"decoder heads", [](Keys &k) { k.u32("stt.whisper.decoder.n_heads", 3); },
         "whisper: decoder d_model (64) not divisible by n_heads (3)"},
        {"widths differ", [](Keys &k) { k.u32("stt.whisper.decoder.d_model", 128); },
         "whisper: encoder d_model (64) != decoder d_model (128); cross-attention would mismatch"},
        {"activation", [](Keys &k) { k.str("stt.whisper.decoder.activation", "relu"); },
         "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
        {"untied head", [](Keys &k) { k.boolean("stt.whisper.decoder.tie_word_embeddings", false); },
         "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in "
         "the catalog)"},
        {"embedding scale", [](Keys &k) { k.boolean("stt.whisper.decoder.scale_embedding", true); },
         "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
         "sqrt(d_model) embed scale)"},
        {"mel count", [](Keys &k) { k.u32("stt.frontend.num_mels", 128); },
         "whisper: frontend num_mels (128) != encoder num_mel_bins (80)"},
        // Front-end checks, in order.
        {"zero hop", [](Keys &k) { k.u32("stt.frontend.hop_length", 0); },
         "whisper: frontend dimensions must be positive"},
        {"short window before type",
         [](Keys &k) { k.u32("stt.frontend.win_length", 320).str("stt.frontend.type", "fbank"); },
         "whisper: frontend win_length (320) != n_fft (400); only full-length window is supported"},
        {"type", [](Keys &k) { k.str("stt.frontend.type", "fbank"); },
         "whisper: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"hamming", [](Keys &k) { k.str("stt.frontend.window", "hamming"); },
         "whisper: unsupported frontend window \"hamming\" (only \"hann\"/\"hann_periodic\" is supported)"},
        {"normalize", [](Keys &k) { k.str("stt.frontend.normalize", "per_feature"); },
         "whisper: unsupported frontend normalize \"per_feature\" (only \"whisper_logmel\" is supported)"},
        {"mel norm", [](Keys &k) { k.str("stt.frontend.mel_norm", "htk"); },
         "whisper: unsupported frontend mel_norm \"htk\" (only \"slaney\" is supported)"},
        {"pad mode", [](Keys &k) { k.str("stt.frontend.pad_mode", "constant"); },
         "whisper: unsupported frontend pad_mode \"constant\" (only \"reflect\" is supported)"},
        {"not centred", [](Keys &k) { k.boolean("stt.frontend.center", false); },
         "whisper: non-centered STFT is not supported"},
        {"dither", [](Keys &k) { k.f32("stt.frontend.dither", 0.1f); },
         "whisper: stt.frontend.dither=0.1 is not supported (frontend is deterministic; expected 0.0)"},
        // Special ids feed the embedding gather, so each must lie inside the vocabulary.
        {"decoder start at vocab size", [](Keys &k) { k.u32("stt.whisper.decoder_start_token_id", 51865); },
         "whisper: stt.whisper.decoder_start_token_id (51865) is not below stt.whisper.decoder.vocab_size (51865)"},
        {"no-timestamps at vocab size", [](Keys &k) { k.u32("stt.whisper.no_timestamps_token_id", 51865); },
         "whisper: stt.whisper.no_timestamps_token_id (51865) is not below stt.whisper.decoder.vocab_size (51865)"},
        // An id past the signed range reads as unset.
        {"decoder start past int32", [](Keys &k) { k.u32("stt.whisper.decoder_start_token_id", 4000000000u); },
         "whisper: decoder_start_token_id / no_timestamps_token_id must be set"},
        {"sot beyond", [](Keys &k) { k.u32("stt.whisper.sot_token_id", 60000); },
         "whisper: stt.whisper.sot_token_id (60000) is not below stt.whisper.decoder.vocab_size (51865)"},
        {"transcribe beyond", [](Keys &k) { k.u32("stt.whisper.transcribe_token_id", 51865); },
         "whisper: stt.whisper.transcribe_token_id (51865) is not below stt.whisper.decoder.vocab_size (51865)"},
        {"translate beyond", [](Keys &k) { k.u32("stt.whisper.translate_token_id", 70000); },
         "whisper: stt.whisper.translate_token_id (70000) is not below stt.whisper.decoder.vocab_size (51865)"},
        {"previous text beyond", [](Keys &k) { k.u32("stt.whisper.prev_sot_token_id", 51866); },
         "whisper: stt.whisper.prev_sot_token_id (51866) is not below stt.whisper.decoder.vocab_size (51865)"},
    };
    for (const Case &c : cases) {
        // Starts from a fresh sound list each time, so no fault carries over into the next case.
        Keys k = sound_keys();
        c.edit(k);
        const Read r = read(k);
        EXPECT_EQ(r.status, TRANSCRIBE_ERR_GGUF) << c.name;
        ASSERT_FALSE(r.errors.empty()) << c.name;
        EXPECT_EQ(r.errors.front(), c.message) << c.name;
        // Exactly one error means that the reader stops at the first failed check. The case with
        // both a short window and a wrong type depends on this: only the window message may
        // appear, which also fixes the order of the two checks.
        EXPECT_EQ(r.errors.size(), 1u) << c.name;
    }
}

} // namespace
} // namespace tolva::test::whisper
