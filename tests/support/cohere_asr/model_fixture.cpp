/*
 * Writes a small model file for this family and loads it back through the family's hooks. One
 * piece list drives the tokenizer keys and, unless the recipe gives a row count, the vocabulary
 * extent of the tensors. write_model builds the keys with default_keys and lets write_family_model
 * call add_tensors for the weights. Several token ids in the keys are plain numbers, so the order
 * of base_pieces is part of the contract.
 */
#include "model_fixture.h"

#include "arch/cohere_asr/model.h"

namespace tolva::test::cohere_asr {

namespace {

std::vector<std::string> pieces_of(const Dims &dims) { return pieces_with_extras(base_pieces(), dims.extra_pieces); }

KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const std::vector<std::string> pieces = pieces_of(d);
    // The types follow the positions in base_pieces: 0 is "<unk>", 1 to 11 are the special pieces
    // apart from the marker at 2, and 12 is the first word. Adding or removing a special piece
    // means changing the bound 12 as well.
    std::vector<int32_t> types(pieces.size(), 1);
    types[0] = 2;
    for (size_t i = 1; i < 12; ++i) types[i] = 3;
    types[2] = 1; // the word-start marker is an ordinary piece
    // The start and bos ids are both 4, the position of "<|startoftranscript|>", and the unknown
    // id 0 is "<unk>". Moving these pieces means changing the numbers here.
    KvList kv = {
        {"general.architecture", std::string("cohere_asr")},
        {"stt.cohere.encoder.n_layers", uint32_t(d.enc_layers)},
        {"stt.cohere.encoder.d_model", uint32_t(d.d)},
        {"stt.cohere.encoder.n_heads", uint32_t(d.heads)},
        {"stt.cohere.encoder.d_ff", uint32_t(d.d_ff)},
        {"stt.cohere.encoder.conv_kernel", uint32_t(d.kernel)},
        {"stt.cohere.encoder.subsampling_factor", uint32_t{8}},
        {"stt.cohere.encoder.subsampling_channels", uint32_t(d.channels)},
        {"stt.cohere.encoder.pos_emb_max_len", uint32_t{5000}},
        {"stt.cohere.encoder.use_bias", true},
        {"stt.cohere.decoder.n_layers", uint32_t(d.dec_layers)},
        {"stt.cohere.decoder.hidden_size", uint32_t(d.H)},
        {"stt.cohere.decoder.n_heads", uint32_t(d.dec_heads)},
        {"stt.cohere.decoder.inner_size", uint32_t(d.inner)},
        {"stt.cohere.decoder.max_seq_len", uint32_t(d.max_seq_len)},
        {"stt.cohere.decoder.activation", std::string("relu")},
        {"stt.cohere.decoder_start_token_id", uint32_t{4}},
        {"stt.cohere.head.log_softmax", true},
        {"stt.cohere.head.tied_weights", true},
        {"stt.frontend.type", std::string("mel")},
        {"stt.frontend.num_mels", uint32_t{128}},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t{512}},
        {"stt.frontend.win_length", uint32_t{400}},
        {"stt.frontend.hop_length", uint32_t{160}},
        {"stt.frontend.window", std::string("hann")},
        {"stt.frontend.normalize", std::string("per_feature")},
        {"stt.frontend.dither", 1e-5f},
        {"stt.frontend.pre_emphasis", 0.97f},
        {"stt.frontend.f_min", 0.0f},
        {"stt.frontend.f_max", 8000.0f},
        {"stt.frontend.pad_mode", std::string("constant")},
        {"tokenizer.ggml.model", std::string("unigram")},
        {"tokenizer.ggml.tokens", pieces},
        {"tokenizer.ggml.token_type", types},
        {"tokenizer.ggml.unknown_token_id", uint32_t{0}},
        {"tokenizer.ggml.bos_token_id", uint32_t{4}},
        {"tokenizer.ggml.eos_token_id", uint32_t(kEosId)},
    };
    return edited_keys(std::move(kv), recipe);
}

void add_tensors(TensorWriter &t, const Dims &d, int64_t vocab) {
    const int64_t E = d.d, H = d.H, I = d.inner;
    // These values are positional: layers, width, heads, feed-forward size, kernel, channels. Most
    // are plain ints, so a swapped pair would still compile.
    add_conformer_encoder(t, {d.enc_layers, d.d, d.heads, d.d_ff, d.kernel, d.channels});
    t.add("enc_dec_proj.weight", {E, H}, 'm');
    t.add("enc_dec_proj.bias", {H}, 'f', 0.1f);
    // The embedding also serves as the output matrix, in line with head.tied_weights, so the head
    // adds only a bias, with one value for each embedding row.
    t.add("dec.embed.token.weight", {H, vocab}, 'm', 1.0f);
    // One column of length H per position, so the second extent must match the max_seq_len key.
    t.add("dec.embed.pos_enc", {H, d.max_seq_len}, 'f', 0.5f);
    t.add("dec.embed.norm.weight", {H}, 'f', 0.2f, 1.0f);
    t.add("dec.embed.norm.bias", {H}, 'f', 0.1f);
    add_decoder_layers(t, {"dec.blocks", {"norm_self", "norm_cross", "norm_ff"}, "out", "ff.dense_in", "ff.dense_out"},
                       d.dec_layers, H, I);
    t.add("dec.final_norm.weight", {H}, 'f', 0.2f, 1.0f);
    t.add("dec.final_norm.bias", {H}, 'f', 0.1f);
    t.add("head.bias", {vocab}, 'f', 0.5f);
}

} // namespace

const std::vector<std::string> &base_pieces() {
    // The literals are split after the marker's bytes because a hex escape takes every hex digit
    // that follows: joined to "cat", the last escape would swallow "ca". The list is built once,
    // so the returned reference stays valid.
    static const std::vector<std::string> pieces = {
        "<unk>", "<|endoftext|>", "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>",
        "<|emo:undefined|>", "<|en|>", "<|de|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>",
        "\xE2\x96\x81" "the", "\xE2\x96\x81" "cat", "\xE2\x96\x81" "sat", "\xE2\x96\x81" "on", "\xE2\x96\x81" "a",
        "mat", "s", ".", ",", "\xE2\x96\x81" "dog", "ran", "\xE2\x96\x81" "far"};
    return pieces;
}

// Searches the fixture's own pieces only, not the extra ones a recipe asks for.
int32_t piece_id(const std::string &piece) { return index_of_piece(base_pieces(), piece); }

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    const int rows = recipe.dims.embedding_rows;
    // A positive embedding_rows sets the tensor extent apart from the token list. The 24 base
    // pieces with embedding_rows = 30 give 30 embedding rows and 30 head biases, while the keys
    // still list 24 tokens. Zero or less uses the length of the list, extra pieces included.
    const int64_t vocab = rows > 0 ? rows : static_cast<int64_t>(pieces_of(recipe.dims).size());
    return write_family_model(path, default_keys(recipe), recipe, values,
                              [&](TensorWriter &t) { add_tensors(t, recipe.dims, vocab); });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::cohere::arch, path, out, header_only);
}

SessionPtr new_session(transcribe_model *model, int threads, int32_t n_ctx, int32_t kv_type) {
    return new_family_session(transcribe::cohere::arch, model, threads, n_ctx, kv_type);
}

} // namespace tolva::test::cohere_asr
