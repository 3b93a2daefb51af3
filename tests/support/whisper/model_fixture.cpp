/*
 * Writes a small whisper model file, loads it through the family's hooks and makes sessions on it.
 * The list of token pieces is the common source: a piece's index is its id, and the special ids,
 * the vocabulary size in the header and the embedding's extent are derived from it. Unlike the
 * weights, the front end's window and filterbank are shaped so that they can process audio. Tests
 * may adjust the recipe before writing, for instance to make the decoder's choice predictable
 * whatever the audio.
 */
#include "model_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "arch/whisper/model.h"
#include "core/loader.h"

namespace tolva::test::whisper {

namespace {

// Used for the general.languages key and for the language pieces of the full vocabulary.
// small_pieces spells the same codes out by hand, so a new language has to be added there too.
constexpr const char *kLanguages[] = {"en", "de", "fr"};

// The multilingual layout: 50,257 text pieces (the 256 byte pieces first), the end of text, the start
// of transcript, 99 language pieces, six task and control pieces, then 1,501 timestamps.
std::vector<std::string> full_pieces() {
    // Position is id, so the counts must hold exactly. The end of text lands on 50257, the start
    // of transcript on 50258, "en" on 50259, "<|translate|>" on 50358, "<|notimestamps|>" on 50363
    // and "<|0.00|>" on 50364, for 51865 pieces in total.
    std::vector<std::string> p;
    p.reserve(51865);
    for (int b = 0; b < 256; ++b) p.push_back("<0x" + std::to_string(b) + ">");
    while (p.size() < 50257) p.push_back("w" + std::to_string(p.size()));
    p.push_back("<|endoftext|>");
    p.push_back("<|startoftranscript|>");
    // The named languages take the first three of the 99 slots; numbered fillers take the rest, so
    // the task pieces still start at 50358.
    for (const char *code : kLanguages) p.push_back(std::string("<|") + code + "|>");
    while (p.size() < 50358) p.push_back("<|l" + std::to_string(p.size()) + "|>");
    for (const char *s : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                          "<|notimestamps|>"}) {
        p.push_back(s);
    }
    for (int i = 0; i <= 1500; ++i) {
        char t[24];
        // Steps of 0.02 s, 50 to the second, built in integers to avoid rounding: i = 75 gives 1
        // and 25 * 2, so "<|1.50|>", and i = 1500 gives "<|30.00|>".
        std::snprintf(t, sizeof(t), "<|%d.%02d|>", i / 50, i % 50 * 2);
        p.push_back(t);
    }
    return p;
}

// The same order of special pieces as the full layout, without the fillers: 13 words, the end of
// text at 13, "<|notimestamps|>" at 23 and three timestamps from 24, which makes 27 pieces.
std::vector<std::string> small_pieces() {
    std::vector<std::string> p = {"a", "b", "c", "d", "e", "f", "g", "h", "the", "cat", "sat", "on", "mat"};
    for (const char *s : {"<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|fr|>", "<|translate|>",
                          "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>",
                          "<|0.00|>", "<|0.02|>", "<|0.04|>"}) {
        p.push_back(s);
    }
    return p;
}

// Gives the first match, or -1 when the piece is absent. default_keys casts ids to uint32_t, which
// would turn -1 into 4294967295, so a piece looked up in special_ids must be in both vocabularies.
int32_t find(const std::vector<std::string> &p, const std::string &piece) {
    for (size_t i = 0; i < p.size(); ++i)
        if (p[i] == piece) return static_cast<int32_t>(i);
    return -1;
}

KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const SpecialIds ids = special_ids(d);
    KvList kv = {
        {"general.architecture", std::string("whisper")},
        {"general.languages", std::vector<std::string>(std::begin(kLanguages), std::end(kLanguages))},
        {"stt.whisper.encoder.n_layers", uint32_t(d.enc_layers)},
        {"stt.whisper.encoder.d_model", uint32_t(d.d)},
        {"stt.whisper.encoder.n_heads", uint32_t(d.heads)},
        {"stt.whisper.encoder.ffn_dim", uint32_t(d.ffn)},
        {"stt.whisper.encoder.num_mel_bins", uint32_t(d.mels)},
        {"stt.whisper.encoder.max_source_positions", uint32_t(d.positions)},
        {"stt.whisper.encoder.activation", std::string("gelu")},
        {"stt.whisper.decoder.n_layers", uint32_t(d.dec_layers)},
        {"stt.whisper.decoder.d_model", uint32_t(d.d)},
        {"stt.whisper.decoder.n_heads", uint32_t(d.dec_heads)},
        {"stt.whisper.decoder.ffn_dim", uint32_t(d.dec_ffn)},
        {"stt.whisper.decoder.max_target_positions", uint32_t(d.dec_positions)},
        {"stt.whisper.decoder.vocab_size", uint32_t(ids.vocab)},
        {"stt.whisper.decoder.activation", std::string("gelu")},
        {"stt.whisper.decoder_start_token_id", uint32_t(ids.sot)},
        {"stt.whisper.no_timestamps_token_id", uint32_t(ids.no_timestamps)},
        {"stt.whisper.transcribe_token_id", uint32_t(ids.transcribe)},
        {"stt.whisper.translate_token_id", uint32_t(ids.translate)},
        {"stt.whisper.prev_sot_token_id", uint32_t(ids.prev)},
        {"stt.frontend.type", std::string("mel")},
        {"stt.frontend.num_mels", uint32_t(d.mels)},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t(d.n_fft)},
        {"stt.frontend.win_length", uint32_t(d.n_fft)},
        {"stt.frontend.hop_length", uint32_t{160}},
        {"stt.frontend.window", std::string("hann_periodic")},
        {"stt.frontend.normalize", std::string("whisper_logmel")},
        {"tokenizer.ggml.model", std::string("gpt2")},
        {"tokenizer.ggml.tokens", pieces_of(d)},
        {"tokenizer.ggml.eos_token_id", uint32_t(ids.eot)},
    };
    return edited_keys(std::move(kv), recipe);
}

void add_tensors(TensorWriter &t, const Dims &d, int64_t vocab) {
    char name[128];
    // `name` is overwritten by the next call, so a copy is returned. The layer number fills the %d
    // inside the prefix, and the parts appended to it must not contain a percent sign.
    auto fmt = [&](const std::string &f, int i) {
        std::snprintf(name, sizeof(name), f.c_str(), i);
        return std::string(name);
    };
    // A real FFT of N samples has N / 2 + 1 distinct bins, for example 201 for N = 400.
    const int64_t E = d.d, M = d.mels, N = d.n_fft, bins = N / 2 + 1;
    // A periodic Hann window and a non-negative filterbank: a front end that makes sense.
    std::vector<float> window(static_cast<size_t>(N)), bank = seeded_values(7, static_cast<size_t>(bins * M));
    // Dividing by N and not N - 1 makes the window periodic, as the stt.frontend.window key says:
    // it is 0 at i = 0 and reaches 1 at N / 2.
    for (int64_t i = 0; i < N; ++i) window[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / N));
    for (float &b : bank) b = std::fabs(b) * 0.02f;
    t.add_values("frontend.mel_filterbank", {bins, M}, GGML_TYPE_F32, bank);
    t.add_values("frontend.window", {N}, GGML_TYPE_F32, window);
    t.add("enc.conv.0.weight", {3, M, E}, 'c', 0.2f);
    t.add("enc.conv.0.bias", {E}, 'f', 0.1f);
    t.add("enc.conv.1.weight", {3, E, E}, 'c', 0.2f);
    t.add("enc.conv.1.bias", {E}, 'f', 0.1f);
    t.add("enc.pos_emb.weight", {E, d.positions}, 'f', 0.5f);
    for (int i = 0; i < d.enc_layers; ++i) {
        const std::string p = "enc.blocks.%d.";
        for (const char *n : {"norm_attn", "norm_ffn"}) {
            t.add(fmt(p + n + ".weight", i), {E}, 'f', 0.2f, 1.0f);
            t.add(fmt(p + n + ".bias", i), {E}, 'f', 0.1f);
        }
        for (const char *n : {"q", "k", "v", "out"}) {
            t.add(fmt(p + "attn." + n + ".weight", i), {E, E}, 'm', 0.5f);
            // Key projections have no bias here or in the decoder below.
            if (std::string(n) != "k") t.add(fmt(p + "attn." + n + ".bias", i), {E}, 'f', 0.2f);
        }
        t.add(fmt(p + "ffn.fc1.weight", i), {E, d.ffn}, 'm', 0.5f);
        t.add(fmt(p + "ffn.fc1.bias", i), {d.ffn}, 'f', 0.1f);
        t.add(fmt(p + "ffn.fc2.weight", i), {d.ffn, E}, 'm', 0.5f);
        t.add(fmt(p + "ffn.fc2.bias", i), {E}, 'f', 0.1f);
    }
    t.add("enc.final_norm.weight", {E}, 'f', 0.2f, 1.0f);
    t.add("enc.final_norm.bias", {E}, 'f', 0.1f);
    // No separate output matrix is written; make_decoder_confident relies on this one to set the
    // scores of tokens.
    t.add("dec.token_embd.weight", {E, vocab}, 'm', 1.0f);
    t.add("dec.pos_emb.weight", {E, d.dec_positions}, 'f', 0.5f);
    for (int i = 0; i < d.dec_layers; ++i) {
        const std::string p = "dec.blocks.%d.";
        for (const char *n : {"norm_self", "norm_cross", "norm_ffn"}) {
            t.add(fmt(p + n + ".weight", i), {E}, 'f', 0.2f, 1.0f);
            t.add(fmt(p + n + ".bias", i), {E}, 'f', 0.1f);
        }
        // Cross-attention has the same square shapes as self-attention because encoder and decoder
        // share the width E.
        for (const char *a : {"self_attn", "cross_attn"}) {
            for (const char *n : {"q", "k", "v", "out"}) {
                t.add(fmt(p + a + "." + n + ".weight", i), {E, E}, 'm', 0.5f);
                if (std::string(n) != "k") t.add(fmt(p + a + "." + n + ".bias", i), {E}, 'f', 0.2f);
            }
        }
        t.add(fmt(p + "ffn.fc1.weight", i), {E, d.dec_ffn}, 'm', 0.5f);
        t.add(fmt(p + "ffn.fc1.bias", i), {d.dec_ffn}, 'f', 0.1f);
        t.add(fmt(p + "ffn.fc2.weight", i), {d.dec_ffn, E}, 'm', 0.5f);
        t.add(fmt(p + "ffn.fc2.bias", i), {E}, 'f', 0.1f);
    }
    t.add("dec.final_norm.weight", {E}, 'f', 0.2f, 1.0f);
    t.add("dec.final_norm.bias", {E}, 'f', 0.1f);
}

} // namespace

std::vector<std::string> pieces_of(const Dims &dims) { return dims.full_vocab ? full_pieces() : small_pieces(); }

// The values are positional and must follow the field order of SpecialIds. The last one is the
// vocabulary size, not an id.
SpecialIds special_ids(const Dims &dims) {
    const std::vector<std::string> p = pieces_of(dims);
    return SpecialIds{find(p, "<|endoftext|>"),  find(p, "<|startoftranscript|>"), find(p, "<|en|>"),
                      find(p, "<|translate|>"),  find(p, "<|transcribe|>"),         find(p, "<|startofprev|>"),
                      find(p, "<|notimestamps|>"), static_cast<int32_t>(p.size())};
}

// Fixes the decoder's scores whatever the audio. With a zero weight and a bias of 1 in the first
// place, the final norm outputs (1, 0, 0, ...), so a token's score is the first value of its
// embedding: 20 for the end of text, 15 for `word`, 0 for the others. Set `dims` before calling,
// since width and ids are captured by value; an earlier edit_values is replaced.
void make_decoder_confident(ModelRecipe &recipe, int32_t word) {
    const int64_t E = recipe.dims.d;
    const int32_t eot = special_ids(recipe.dims).eot;
    recipe.edit_values = [=](const std::string &name, std::vector<float> &v) {
        if (name == "dec.final_norm.weight") std::fill(v.begin(), v.end(), 0.0f);
        if (name == "dec.final_norm.bias") {
            std::fill(v.begin(), v.end(), 0.0f);
            v[0] = 1.0f;
        }
        if (name == "dec.token_embd.weight") {
            // The embedding holds E values per token in a row, so t * E is the first value of
            // token t. This clearing has to come before the two scores are set.
            for (size_t t = 0; t * E < v.size(); ++t) v[t * E] = 0.0f;
            // The end of text leads by 5, so `word` comes out on top once the end of text is ruled
            // out.
            v[static_cast<size_t>(eot) * E] = 20.0f;
            v[static_cast<size_t>(word) * E] = 15.0f;
        }
    };
}

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    GgufFixture g;
    for (const auto &[key, value] : default_keys(recipe)) put_key(g, key, value);
    TensorWriter writer(g, recipe, values);
    add_tensors(writer, recipe.dims, special_ids(recipe.dims).vocab);
    // Runs after the keys and tensors are in place and before the file is written, so what it adds
    // still reaches the file.
    if (recipe.extra) recipe.extra(g);
    return g.write(path);
}

void ModelDeleter::operator()(transcribe_model *m) const { delete m; }
void SessionDeleter::operator()(transcribe_session *s) const { delete s; }

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    namespace wh = transcribe::whisper;
    transcribe::Loader loader;
    if (int st = loader.open(path.c_str())) return st;
    transcribe_model_load_params params{};
    params.struct_size = sizeof(params);
    transcribe_model *raw = nullptr;
    int st = wh::arch.load_header(loader, &params, &raw);
    // Ownership is taken before the status is checked, so a model left behind by a failed header
    // load is still freed.
    out.reset(raw);
    if (st != 0 || header_only) return st;
    // Reads through the loader that parsed the header, which is why both stages share one
    // function.
    return wh::arch.load_weights(loader, &params, out.get());
}

SessionPtr new_session(transcribe_model *model, int threads, int32_t kv_type) {
    transcribe_session_params sp{};
    sp.struct_size = sizeof(sp);
    sp.n_threads = threads;
    sp.kv_type = kv_type;
    transcribe_session *s = nullptr;
    // A failed start gives an empty pointer, so callers must check it before use.
    if (transcribe::whisper::arch.init_context(model, &sp, &s) != 0) return nullptr;
    return SessionPtr(s);
}

} // namespace tolva::test::whisper
