/*
 * Writes small funasr_nano model files for tests and loads them through that family's hooks. A
 * recipe supplies sizes and a vocabulary; default_keys turns them into metadata, and the add_
 * functions write the tensors for the encoder, the adaptor and the decoder. Keys and tensors take
 * their sizes from the same Dims and the same vocab_of, which is what keeps a default file
 * consistent. Changing a size in one place only yields a file whose metadata and shapes disagree.
 */
#include "model_fixture.h"

#include <cstdio>

#include "arch/funasr_nano/model.h"

namespace tolva::test::funasr_nano {

namespace {

// Order matters, as later merges use the results of earlier ones: "h e" and "l l" make "he" and
// "ll", "he ll" makes "hell", and "hell o" makes "hello". The other five build "world" with its
// leading marker in the same way.
const std::vector<std::string> &merges() {
    static const std::vector<std::string> m = {"h e", "l l", "he ll", "hell o", "\xC4\xA0 w", "o r", "\xC4\xA0w or",
                                               "\xC4\xA0wor l", "\xC4\xA0worl d"};
    return m;
}

// A missing piece answers 0 instead of failing, so a recipe that edits a special piece out of the
// vocabulary still gets a file written. With duplicates the first id wins.
int32_t id_or_zero(const ByteBpeVocab &vocab, const std::string &piece) {
    for (int32_t i = 0; i < vocab.size(); ++i) {
        if (vocab.tokens[static_cast<size_t>(i)] == piece) return i;
    }
    return 0;
}

// Describes the sizes the tensors are written with; the layer counts here are the loop bounds of
// the add_ functions below.
KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const ByteBpeVocab vocab = vocab_of(recipe);
    const std::string p = "stt.funasr_nano.";
    KvList kv = {
        {"general.architecture", std::string("funasr_nano")},
        {p + "encoder.n_blocks", uint32_t(d.n_blocks)},
        {p + "encoder.tp_blocks", uint32_t(d.tp_blocks)},
        {p + "encoder.d_model", uint32_t(d.d_model)},
        {p + "encoder.d_input", uint32_t(d.d_input())},
        {p + "encoder.n_heads", uint32_t(d.enc_heads)},
        {p + "encoder.d_ff", uint32_t(d.d_ff)},
        {p + "encoder.kernel_size", uint32_t(d.kernel)},
        {p + "encoder.sanm_shift", uint32_t{0}},
        {p + "encoder.attention_type", std::string("sanm")},
        {p + "encoder.normalize_before", true},
        {p + "adaptor.n_blocks", uint32_t(d.adaptor_blocks)},
        {p + "adaptor.encoder_dim", uint32_t(d.d_model)},
        {p + "adaptor.llm_dim", uint32_t(d.hidden)},
        {p + "adaptor.pre_ffn_dim", uint32_t(d.pre_ffn)},
        {p + "adaptor.block_ffn_dim", uint32_t(d.block_ffn)},
        {p + "adaptor.n_heads", uint32_t(d.adaptor_heads)},
        {p + "adaptor.d_head", uint32_t(d.adaptor_d_head)},
        {p + "adaptor.layer_norm_eps", 1e-5f},
        {p + "adaptor.activation", std::string("relu")},
        {p + "adaptor.downsample_rate", uint32_t{1}},
        {p + "adaptor.use_low_frame_rate", true},
        {p + "decoder.n_layers", uint32_t(d.dec_layers)},
        {p + "decoder.hidden_size", uint32_t(d.hidden)},
        {p + "decoder.intermediate_size", uint32_t(d.intermediate)},
        {p + "decoder.n_heads", uint32_t(d.heads)},
        {p + "decoder.n_kv_heads", uint32_t(d.kv_heads)},
        {p + "decoder.head_dim", uint32_t(d.head_dim)},
        {p + "decoder.vocab_size", uint32_t(vocab.size())},
        {p + "decoder.max_position_embeddings", uint32_t(d.max_positions)},
        {p + "decoder.rms_norm_eps", 1e-6f},
        {p + "decoder.rope_theta", 1000000.0f},
        {p + "decoder.tie_word_embeddings", true},
        {p + "decoder.activation", std::string("silu")},
        {"stt.frontend.type", std::string("kaldi_fbank_lfr")},
        {"stt.frontend.num_mels", uint32_t(d.mels)},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t{512}},
        {"stt.frontend.win_length", uint32_t(d.win_length)},
        {"stt.frontend.hop_length", uint32_t(d.hop_length)},
        {"stt.frontend.window", std::string("hamming")},
        {"stt.frontend.normalize", std::string("none")},
        {"stt.frontend.fbank_style", std::string("kaldi_htk")},
        {"stt.frontend.dither", 0.0f},
        {"stt.frontend.upscale_samples", true},
        {"stt.frontend.snip_edges", true},
        {"stt.frontend.lfr_m", uint32_t(d.lfr_m)},
        {"stt.frontend.lfr_n", uint32_t(d.lfr_n)},
        {"stt.frontend.apply_cmvn", false},
        {"tokenizer.chat_template", std::string("{% for message in messages %}{{ message.content }}{% endfor %}")},
    };
    const KvList tok = byte_bpe_keys(vocab, id_or_zero(vocab, "<|endoftext|>"), id_or_zero(vocab, "<|im_end|>"));
    kv.insert(kv.end(), tok.begin(), tok.end());
    // The recipe's edits come last, so they act on the complete list. They change what the
    // metadata says but not the sizes write_model passes to the tensor functions, so a test can
    // make the two disagree.
    return edited_keys(std::move(kv), recipe);
}

// `format` must hold exactly one %d. A name longer than 127 characters would be cut.
std::string indexed(const char *format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format, i);
    return name;
}

// `in` differs from d_model only in the encoder's first block, so just the first norm and the
// input side of qkv use it; everything after works at d_model.
void add_sanm_block(TensorWriter &t, const std::string &prefix, int64_t in, const Dims &dm) {
    const int64_t d = dm.d_model, F = dm.d_ff;
    t.add(prefix + ".norm_attn.weight", {in}, 'f', 0.2f, 1.0f);
    t.add(prefix + ".norm_attn.bias", {in}, 'f', 0.1f);
    // Query, key and value share one matrix, hence three times the width: a d_model of 8 gives 24
    // outputs.
    t.add(prefix + ".attn.qkv.weight", {in, 3 * d}, 'm', 0.3f);
    t.add(prefix + ".attn.qkv.bias", {3 * d}, 'f', 0.1f);
    t.add(prefix + ".attn.out.weight", {d, d}, 'm', 0.3f);
    t.add(prefix + ".attn.out.bias", {d}, 'f', 0.1f);
    // One kernel per channel, as the middle dimension of 1 shows, and no bias.
    t.add(prefix + ".attn.fsmn.weight", {dm.kernel, 1, d}, 'c', 0.3f);
    t.add(prefix + ".norm_ffn.weight", {d}, 'f', 0.2f, 1.0f);
    t.add(prefix + ".norm_ffn.bias", {d}, 'f', 0.1f);
    t.add(prefix + ".ffn.fc1.weight", {d, F}, 'm', 0.3f);
    t.add(prefix + ".ffn.fc1.bias", {F}, 'f', 0.1f);
    t.add(prefix + ".ffn.fc2.weight", {F, d}, 'm', 0.2f);
    t.add(prefix + ".ffn.fc2.bias", {d}, 'f', 0.1f);
}

// The first block has its own name because it alone takes the front end's width, and it counts
// towards n_blocks.
void add_encoder(TensorWriter &t, const Dims &dm) {
    const int64_t d = dm.d_model;
    add_sanm_block(t, "enc.encoders0.0", dm.d_input(), dm);
    // One fewer than n_blocks, as the first is already written: 3 blocks give encoders0.0,
    // encoders.0 and encoders.1.
    for (int i = 0; i + 1 < dm.n_blocks; ++i) add_sanm_block(t, indexed("enc.encoders.%d", i), d, dm);
    t.add("enc.after_norm.weight", {d}, 'f', 0.2f, 1.0f);
    t.add("enc.after_norm.bias", {d}, 'f', 0.1f);
    for (int i = 0; i < dm.tp_blocks; ++i) add_sanm_block(t, indexed("enc.tp_encoders.%d", i), d, dm);
    t.add("enc.tp_norm.weight", {d}, 'f', 0.2f, 1.0f);
    t.add("enc.tp_norm.bias", {d}, 'f', 0.1f);
}

// Two linear layers take the encoder's width to pre_ffn and then to the decoder's hidden size, at
// which the blocks then work.
void add_adaptor(TensorWriter &t, const Dims &dm) {
    const int64_t E = dm.d_model, pre = dm.pre_ffn, D = dm.hidden, F = dm.block_ffn;
    t.add("adaptor.linear1.weight", {E, pre}, 'm', 0.3f);
    t.add("adaptor.linear1.bias", {pre}, 'f', 0.1f);
    t.add("adaptor.linear2.weight", {pre, D}, 'm', 0.3f);
    t.add("adaptor.linear2.bias", {D}, 'f', 0.1f);
    for (int i = 0; i < dm.adaptor_blocks; ++i) {
        const std::string b = indexed("adaptor.blocks.%d", i);
        t.add(b + ".norm_attn.weight", {D}, 'f', 0.2f, 1.0f);
        t.add(b + ".norm_attn.bias", {D}, 'f', 0.1f);
        // All four matrices are square at the hidden size; adaptor_heads and adaptor_d_head reach
        // only the keys and do not change these shapes.
        for (const char *m : {"q", "k", "v", "out"}) {
            t.add(b + ".attn." + m + ".weight", {D, D}, 'm', 0.3f);
            t.add(b + ".attn." + m + ".bias", {D}, 'f', 0.1f);
        }
        t.add(b + ".norm_ffn.weight", {D}, 'f', 0.2f, 1.0f);
        t.add(b + ".norm_ffn.bias", {D}, 'f', 0.1f);
        t.add(b + ".ffn.fc1.weight", {D, F}, 'm', 0.3f);
        t.add(b + ".ffn.fc1.bias", {F}, 'f', 0.1f);
        t.add(b + ".ffn.fc2.weight", {F, D}, 'm', 0.2f);
        t.add(b + ".ffn.fc2.bias", {D}, 'f', 0.1f);
    }
}

// `V` must be the vocabulary size given in the keys, since it sets the number of embedding rows.
void add_decoder(TensorWriter &t, const Dims &dm, int64_t V) {
    const int64_t H = dm.hidden, I = dm.intermediate, hd = dm.head_dim;
    // Attention widths come from the head counts, not from the hidden size. With 4 heads, 2
    // key/value heads and a head_dim of 8, queries are 32 wide and keys and values 16; the output
    // matrix maps 32 back to the hidden size.
    const int64_t Q = int64_t{dm.heads} * hd, K = int64_t{dm.kv_heads} * hd;
    t.add("dec.token_embd.weight", {H, V}, 'm', 1.0f);
    for (int i = 0; i < dm.dec_layers; ++i) {
        const std::string l = indexed("dec.layers.%d", i);
        t.add(l + ".norm_attn.weight", {H}, 'f', 0.2f, 1.0f);
        t.add(l + ".norm_ffn.weight", {H}, 'f', 0.2f, 1.0f);
        t.add(l + ".attn.q.weight", {H, Q}, 'm', 0.3f);
        t.add(l + ".attn.k.weight", {H, K}, 'm', 0.3f);
        t.add(l + ".attn.v.weight", {H, K}, 'm', 0.3f);
        t.add(l + ".attn.o.weight", {Q, H}, 'm', 0.3f);
        // Sized for a single head, so the same weights serve each head.
        t.add(l + ".attn.q_norm.weight", {hd}, 'f', 0.2f, 1.0f);
        t.add(l + ".attn.k_norm.weight", {hd}, 'f', 0.2f, 1.0f);
        t.add(l + ".ffn.gate.weight", {H, I}, 'm', 0.3f);
        t.add(l + ".ffn.up.weight", {H, I}, 'm', 0.3f);
        t.add(l + ".ffn.down.weight", {I, H}, 'm', 0.2f);
    }
    t.add("dec.output_norm.weight", {H}, 'f', 0.2f, 1.0f);
}

} // namespace

ModelRecipe::ModelRecipe()
    : words{"system", "user", "assistant"}, specials{"<|endoftext|>", "<|im_start|>", "<|im_end|>"} {}

// The vocabulary is rebuilt on each call, and writing one model calls this twice, for the keys and
// for the embedding size. edit_vocab must therefore make the same change each time.
ByteBpeVocab vocab_of(const ModelRecipe &recipe) {
    ByteBpeVocab v = byte_bpe_vocab(merges(), recipe.words, recipe.specials);
    if (recipe.edit_vocab) recipe.edit_vocab(v);
    return v;
}

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    const int64_t V = vocab_of(recipe).size();
    return write_family_model(path, default_keys(recipe), recipe, values, [&](TensorWriter &t) {
        add_encoder(t, recipe.dims);
        add_adaptor(t, recipe.dims);
        add_decoder(t, recipe.dims, V);
    });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(transcribe::funasr_nano::arch, path, out, header_only);
}

// The last two arguments are swapped on the way to new_family_session, which takes n_ctx before
// kv_type. Both are int32_t, so the compiler would not notice a mix-up.
SessionPtr new_session(transcribe_model *model, int threads, int32_t kv_type, int32_t n_ctx) {
    return new_family_session(transcribe::funasr_nano::arch, model, threads, n_ctx, kv_type);
}

} // namespace tolva::test::funasr_nano
