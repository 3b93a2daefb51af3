/*
 * Writes a small Moonshine model file for tests and opens it through that family's arch. The
 * recipe's dimensions drive both the key list and the tensor shapes, so the two agree until an
 * edit changes one of them. Writing comes first; the loaded model is then what a session is made
 * from. The vocabulary is a short fixed list of pieces, extended by the recipe's extras.
 */
#include "model_fixture.h"

#include "arch/moonshine/model.h"

namespace tolva::test::moonshine {

namespace {

// Used for the token keys and for the embedding's row count, so extra pieces enlarge both alike.
std::vector<std::string> pieces_of(const Dims &dims) { return pieces_with_extras(base_pieces(), dims.extra_pieces); }

KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const std::vector<std::string> pieces = pieces_of(d);
    // One type for each piece, extras included. The fixed positions rely on base_pieces starting
    // with <unk>, <s> and </s>: the first gets 2, the next two get 3.
    std::vector<int32_t> types(pieces.size(), 1);
    types[0] = 2;
    types[1] = types[2] = 3;
    // The casts matter, because the C++ type of a value decides the type of the key in the file: a
    // bare 16000 would be an int32_t and be written as i32. Dimensions are cast to uint32_t for
    // the same reason.
    KvList kv = {
        {"general.architecture", std::string("moonshine")},
        {"stt.moonshine.encoder.n_layers", uint32_t(d.enc_layers)},
        {"stt.moonshine.encoder.d_model", uint32_t(d.d)},
        {"stt.moonshine.encoder.n_heads", uint32_t(d.enc_heads)},
        {"stt.moonshine.encoder.ffn_dim", uint32_t(d.enc_ffn)},
        {"stt.moonshine.encoder.activation", std::string("gelu")},
        {"stt.moonshine.decoder.n_layers", uint32_t(d.dec_layers)},
        {"stt.moonshine.decoder.d_model", uint32_t(d.d)},
        {"stt.moonshine.decoder.n_heads", uint32_t(d.dec_heads)},
        {"stt.moonshine.decoder.ffn_dim", uint32_t(d.dec_ffn)},
        {"stt.moonshine.decoder.max_position_embeddings", uint32_t(d.max_position)},
        {"stt.moonshine.decoder.vocab_size", uint32_t(pieces.size())},
        {"stt.moonshine.decoder.activation", std::string("silu")},
        {"stt.moonshine.bos_token_id", uint32_t(kStartId)},
        {"stt.moonshine.eos_token_id", uint32_t(kEosId)},
        {"stt.moonshine.pad_token_id", uint32_t(kPadId)},
        {"stt.moonshine.decoder_start_token_id", uint32_t(kStartId)},
        {"stt.moonshine.conv_stem.channels", std::vector<int32_t>{d.d, d.stem_mid, d.d}},
        {"stt.moonshine.conv_stem.kernel_sizes", d.kernels},
        {"stt.moonshine.conv_stem.strides", d.strides},
        {"stt.frontend.type", std::string("raw")},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"tokenizer.ggml.model", std::string("unigram")},
        {"tokenizer.ggml.tokens", pieces},
        {"tokenizer.ggml.token_type", types},
        {"tokenizer.ggml.unknown_token_id", uint32_t(kPadId)},
        {"tokenizer.ggml.bos_token_id", uint32_t(kStartId)},
        {"tokenizer.ggml.eos_token_id", uint32_t(kEosId)},
    };
    return edited_keys(std::move(kv), recipe);
}

void add_tensors(TensorWriter &t, const Dims &d, int64_t vocab) {
    const int64_t E = d.d, M = d.stem_mid;
    const auto &k = d.kernels;
    // A kernel list shorter than three still gives a complete set of tensors: with kernels {7, 3},
    // conv.2 gets width 1, while the kernel_sizes key keeps the two entries. A test can thus write
    // a bad list without reading past its end.
    t.add("enc.conv.0.weight", {k.size() > 0 ? k[0] : 1, 1, E}, 'c', 0.6f);
    t.add("enc.conv.1.weight", {k.size() > 1 ? k[1] : 1, E, M}, 'c', 0.4f);
    t.add("enc.conv.1.bias", {M}, 'f', 0.1f);
    t.add("enc.conv.2.weight", {k.size() > 2 ? k[2] : 1, M, E}, 'c', 0.4f);
    t.add("enc.conv.2.bias", {E}, 'f', 0.1f);
    t.add("enc.conv.norm.weight", {E}, 'f', 0.2f, 1.0f);
    t.add("enc.conv.norm.bias", {E}, 'f', 0.1f);
    t.add("enc.final_norm.weight", {E}, 'f', 0.2f, 1.0f);
    for (int i = 0; i < d.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        t.add(p + "norm_attn.weight", {E}, 'f', 0.2f, 1.0f);
        // Head counts do not enter these shapes; they appear only in the keys, so changing
        // enc_heads leaves the tensors as they are.
        for (const char *m : {"q", "k", "v", "out"}) t.add(p + "attn." + m + ".weight", {E, E}, 'm', 0.5f);
        t.add(p + "norm_ffn.weight", {E}, 'f', 0.2f, 1.0f);
        t.add(p + "ffn.fc1.weight", {E, d.enc_ffn}, 'm', 0.5f);
        t.add(p + "ffn.fc1.bias", {d.enc_ffn}, 'f', 0.1f);
        t.add(p + "ffn.fc2.weight", {d.enc_ffn, E}, 'm', 0.5f);
        t.add(p + "ffn.fc2.bias", {E}, 'f', 0.1f);
    }
    t.add("dec.token_embd.weight", {E, vocab}, 'm', 1.0f);
    t.add("dec.final_norm.weight", {E}, 'f', 0.2f, 1.0f);
    for (int i = 0; i < d.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        for (const char *n : {"norm_self", "norm_cross", "norm_ffn"}) t.add(p + n + ".weight", {E}, 'f', 0.2f, 1.0f);
        for (const char *a : {"self_attn.", "cross_attn."}) {
            for (const char *m : {"q", "k", "v", "out"}) t.add(p + a + m + ".weight", {E, E}, 'm', 0.5f);
        }
        // Twice the width that fc2 reads, as a gated feed-forward needs: dec_ffn 32 gives 64
        // outputs here and 32 inputs there. The encoder's pair has no such doubling.
        t.add(p + "ffn.fc1.weight", {E, 2 * d.dec_ffn}, 'm', 0.5f);
        t.add(p + "ffn.fc1.bias", {2 * d.dec_ffn}, 'f', 0.1f);
        t.add(p + "ffn.fc2.weight", {d.dec_ffn, E}, 'm', 0.5f);
        t.add(p + "ffn.fc2.bias", {E}, 'f', 0.1f);
    }
}

} // namespace

const std::vector<std::string> &base_pieces() {
    // The escaped bytes stand in a literal of their own because a hex escape runs on through every
    // hex digit after it: joined to "cat", the last escape would swallow the c and the a. New
    // pieces belong at the end, since ids are positions and the first three have fixed types.
    static const std::vector<std::string> pieces = {
        "<unk>", "<s>", "</s>", "\xE2\x96\x81" "the", "\xE2\x96\x81" "cat", "\xE2\x96\x81" "sat",
        "\xE2\x96\x81" "on", "\xE2\x96\x81" "a", "mat", "s", ".", ",", "\xE2\x96\x81" "dog", "ran"};
    return pieces;
}

// Searches the base pieces only, so a recipe's extra pieces are not found here.
int32_t piece_id(const std::string &piece) { return index_of_piece(base_pieces(), piece); }

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    // Taken from the pieces and not from the keys: overriding vocab_size changes the key alone and
    // leaves the embedding at its real size, which gives a file whose parts disagree.
    const int64_t vocab = static_cast<int64_t>(pieces_of(recipe.dims).size());
    return write_family_model(path, default_keys(recipe), recipe, values,
                              [&](TensorWriter &t) { add_tensors(t, recipe.dims, vocab); });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::moonshine::arch, path, out, header_only);
}

SessionPtr new_session(transcribe_model *model, int threads, int32_t kv_type) {
    return new_family_session(transcribe::moonshine::arch, model, threads, 0, kv_type);
}

} // namespace tolva::test::moonshine
