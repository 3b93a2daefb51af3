/*
 * Writes a small model file from a recipe and opens it again through the family's hooks. The
 * recipe flows two ways: default_keys turns it into metadata, and write_model turns it into
 * tensors through the callback given to write_family_model. Both sides take the vocabulary from
 * vocab_of and the sizes from the same Dims, which keeps the metadata and the tensor shapes in
 * agreement. load_model and new_session then pass the family's arch to the shared helpers.
 */
#include "model_fixture.h"

#include <cstdio>

#include "arch/canary_qwen/model.h"

namespace tolva::test::canary_qwen {

namespace {

namespace cq = transcribe::canary_qwen;

// The ids of the special pieces are looked up in the vocabulary, not written as numbers, because
// they move whenever a recipe changes the words that come before them.
KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const ByteBpeVocab vocab = vocab_of(recipe);
    KvList kv = {
        {"general.architecture", std::string("canary_qwen")},
        {"stt.canary_qwen.encoder.n_layers", uint32_t(d.enc_layers)},
        {"stt.canary_qwen.encoder.d_model", uint32_t(d.d)},
        {"stt.canary_qwen.encoder.n_heads", uint32_t(d.enc_heads)},
        {"stt.canary_qwen.encoder.d_ff", uint32_t(d.d_ff)},
        {"stt.canary_qwen.encoder.conv_kernel", uint32_t(d.kernel)},
        {"stt.canary_qwen.encoder.subsampling_factor", uint32_t{8}},
        {"stt.canary_qwen.encoder.subsampling_channels", uint32_t(d.channels)},
        {"stt.canary_qwen.encoder.pos_emb_max_len", uint32_t{5000}},
        {"stt.canary_qwen.perception.output_dim", uint32_t(d.hidden)},
        {"stt.canary_qwen.perception.audio_locator_id", int32_t(vocab.id_or_zero("<|audio_locator|>"))},
        {"stt.canary_qwen.decoder.n_layers", uint32_t(d.dec_layers)},
        {"stt.canary_qwen.decoder.hidden_size", uint32_t(d.hidden)},
        {"stt.canary_qwen.decoder.intermediate_size", uint32_t(d.intermediate)},
        {"stt.canary_qwen.decoder.n_heads", uint32_t(d.heads)},
        {"stt.canary_qwen.decoder.n_kv_heads", uint32_t(d.kv_heads)},
        {"stt.canary_qwen.decoder.head_dim", uint32_t(d.head_dim)},
        {"stt.canary_qwen.decoder.max_position_embeddings", uint32_t(d.max_positions)},
        {"stt.canary_qwen.decoder.vocab_size", uint32_t(vocab.size())},
        {"stt.canary_qwen.decoder.rms_norm_eps", 1e-6f},
        {"stt.canary_qwen.decoder.rope_theta", 1000000.0f},
        {"stt.canary_qwen.decoder.tie_word_embeddings", true},
    };
    // The padding mode is added to the shared mel keys here, and the tokenizer keys follow. The
    // recipe's edits come last, so that they apply to the complete list.
    KvList mel = mel_frontend_keys(128);
    mel.push_back({"stt.frontend.pad_mode", std::string("constant")});
    kv.insert(kv.end(), mel.begin(), mel.end());
    const KvList tok = byte_bpe_keys(vocab, vocab.id_or_zero("<|endoftext|>"), vocab.id_or_zero("<|im_end|>"));
    kv.insert(kv.end(), tok.begin(), tok.end());
    return edited_keys(std::move(kv), recipe);
}

// The format must hold exactly one int conversion, as the compiler can't check a format passed at
// run time. "dec.blocks.%d.attn.q.weight" with 1 gives "dec.blocks.1.attn.q.weight". A name over
// 127 characters would be cut short.
std::string indexed(const char *format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format, i);
    return name;
}

void add_decoder(TensorWriter &t, const Dims &dm, int64_t V) {
    // G is the joint width of the key and value heads: 1 * 8 = 8 by default, against H = 16. The q
    // and o matrices are H by H, which fits only while heads * head_dim equals hidden, as in 2 * 8
    // = 16 and, for q8, 2 * 16 = 32.
    const int64_t H = dm.hidden, I = dm.intermediate, hd = dm.head_dim, G = int64_t{dm.kv_heads} * hd;
    // No separate output matrix is added, in line with tie_word_embeddings in the keys. V must
    // equal the vocab_size key.
    t.add("dec.token_embd.weight", {H, V}, 'm', 1.0f);
    t.add("dec.output_norm.weight", {H}, 'f', 0.2f, 1.0f);
    for (int i = 0; i < dm.dec_layers; ++i) {
        t.add(indexed("dec.blocks.%d.norm_attn.weight", i), {H}, 'f', 0.2f, 1.0f);
        t.add(indexed("dec.blocks.%d.norm_ffn.weight", i), {H}, 'f', 0.2f, 1.0f);
        t.add(indexed("dec.blocks.%d.attn.q.weight", i), {H, H}, 'm', 0.3f);
        t.add(indexed("dec.blocks.%d.attn.k.weight", i), {H, G}, 'm', 0.3f);
        t.add(indexed("dec.blocks.%d.attn.v.weight", i), {H, G}, 'm', 0.3f);
        t.add(indexed("dec.blocks.%d.attn.o.weight", i), {H, H}, 'm', 0.3f);
        // These norms have the length of one head, not of the whole projection.
        t.add(indexed("dec.blocks.%d.attn.q_norm.weight", i), {hd}, 'f', 0.2f, 1.0f);
        t.add(indexed("dec.blocks.%d.attn.k_norm.weight", i), {hd}, 'f', 0.2f, 1.0f);
        t.add(indexed("dec.blocks.%d.ffn.gate.weight", i), {H, I}, 'm', 0.3f);
        t.add(indexed("dec.blocks.%d.ffn.up.weight", i), {H, I}, 'm', 0.3f);
        t.add(indexed("dec.blocks.%d.ffn.down.weight", i), {I, H}, 'm', 0.2f);
    }
}

} // namespace

ModelRecipe::ModelRecipe()
    : words{"user", "assistant", "\xC4\xA0" "Transcribe", "\xC4\xA0" "the"},
      specials{"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_locator|>"} {}

ByteBpeVocab vocab_of(const ModelRecipe &recipe) {
    return byte_bpe_vocab(hello_world_merges(), recipe.words, recipe.specials);
}

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    const int64_t V = vocab_of(recipe).size();
    // The recipe is const, so the type changes below go into a copy. They leave the pieces alone,
    // so V still holds.
    ModelRecipe r = recipe;
    // The matrix type is overwritten even if the recipe chose one, while emplace keeps a type the
    // recipe already set for a convolution tensor. The default two layers give 2 * 3 = 6 entries.
    if (r.half_weights) {
        r.matrix_type = GGML_TYPE_BF16;
        for (int i = 0; i < r.dims.enc_layers; ++i) {
            for (const char *f : {"enc.blocks.%d.conv.pointwise1.weight", "enc.blocks.%d.conv.depthwise.weight",
                                  "enc.blocks.%d.conv.pointwise2.weight"}) {
                r.tensor_types.emplace(indexed(f, i), GGML_TYPE_F16);
            }
        }
    }
    const Dims &d = r.dims;
    return write_family_model(path, default_keys(r), r, values, [&](TensorWriter &t) {
        // The encoder's head count is enc_heads; plain heads in Dims belongs to the decoder.
        add_conformer_encoder(t, {.layers = d.enc_layers, .d = d.d, .heads = d.enc_heads, .d_ff = d.d_ff,
                                  .kernel = d.kernel, .channels = d.channels});
        // Bridges the encoder width to the decoder's hidden size, which is also the value of
        // perception.output_dim.
        t.add("enc.proj.weight", {d.d, d.hidden}, 'm', 0.3f);
        t.add("enc.proj.bias", {d.hidden}, 'f', 0.1f);
        add_decoder(t, d, V);
    });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(cq::arch, path, out, header_only);
}

SessionPtr new_session(transcribe_model *model, int threads, int32_t n_ctx, int32_t kv_type) {
    return new_family_session(cq::arch, model, threads, n_ctx, kv_type);
}

} // namespace tolva::test::canary_qwen
