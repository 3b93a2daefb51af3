/*
 * Builds a tiny moss model file from a recipe, loads it through the family's hooks and opens
 * sessions on it. The recipe's words and special tokens determine the vocabulary, and the
 * vocabulary determines the prompt ids and the vocabulary size written as metadata. Metadata and
 * tensor shapes both come from the same sizes in `Dims`, so a change to one side has to be matched
 * on the other. A test writes the file first, then loads it, then makes a session.
 */
#include "model_fixture.h"

#include <cstdio>

#include "arch/moss/model.h"
#include "core/families.h"

namespace tolva::test::moss {

namespace {

const transcribe::Arch &hooks() { return transcribe::moss::arch; }

// The order is the merge rank, and later rules use the results of earlier ones: "hello" goes h e
// to "he", l l to "ll", "he ll" to "hell", and "hell o" to the full word.
const std::vector<std::string> &merges() {
    static const std::vector<std::string> m = {"h e", "l l", "he ll", "hell o"};
    return m;
}

// Turns an id list into a `KvValue` explicitly, so the key table can mix it with numbers and
// strings.
KvValue i32s(std::vector<int32_t> v) { return v; }

// Vocabulary and prompt ids are both derived from the recipe here, so the ids written as metadata
// refer to the token list written next to them.
KvList default_keys(const ModelRecipe &recipe) {
    const Dims &d = recipe.dims;
    const ByteBpeVocab vocab = vocab_of(recipe);
    const PromptIds ids = prompt_ids(recipe);
    // The adaptor's input width is the encoder width times the merge size, the same product that
    // sizes `adaptor.fc1.weight`.
    KvList kv = {
        {"general.architecture", std::string("moss")},
        {"stt.moss.encoder.n_layers", uint32_t(d.enc_layers)},
        {"stt.moss.encoder.d_model", uint32_t(d.d)},
        {"stt.moss.encoder.n_heads", uint32_t(d.enc_heads)},
        {"stt.moss.encoder.ffn_dim", uint32_t(d.enc_ffn)},
        {"stt.moss.encoder.num_mel_bins", uint32_t(d.mels)},
        {"stt.moss.encoder.max_source_positions", uint32_t(d.max_source_positions)},
        {"stt.moss.encoder.activation", std::string("gelu")},
        {"stt.moss.adaptor.input_dim", uint32_t(d.d * d.merge)},
        {"stt.moss.audio_merge_size", uint32_t(d.merge)},
        {"stt.moss.decoder.n_layers", uint32_t(d.dec_layers)},
        {"stt.moss.decoder.hidden_size", uint32_t(d.hidden)},
        {"stt.moss.decoder.intermediate_size", uint32_t(d.intermediate)},
        {"stt.moss.decoder.n_heads", uint32_t(d.heads)},
        {"stt.moss.decoder.n_kv_heads", uint32_t(d.kv_heads)},
        {"stt.moss.decoder.head_dim", uint32_t(d.head_dim)},
        {"stt.moss.decoder.hidden_act", std::string("silu")},
        {"stt.moss.decoder.rms_norm_eps", 1e-6f},
        {"stt.moss.decoder.rope_theta", 1000000.0f},
        {"stt.moss.decoder.max_position_embeddings", uint32_t(d.max_positions)},
        {"stt.moss.decoder.vocab_size", uint32_t(vocab.size())},
        {"stt.moss.audio_token_id", uint32_t(ids.audio)},
        {"stt.moss.audio_tokens_per_second", 12.5f},
        {"stt.moss.time_marker_every_seconds", uint32_t{1}},
        {"stt.moss.enable_time_marker", true},
        {"stt.moss.prompt_prefix_tokens", i32s(ids.prefix)},
        {"stt.moss.prompt_suffix_tokens", i32s(ids.suffix)},
        {"stt.moss.digit_tokens", i32s(ids.digits)},
        {"stt.moss.prompt_instruction", std::string(k_instruction)},
        {"stt.moss.prompt_instruction_head_tokens", i32s(ids.head)},
        {"stt.moss.prompt_instruction_tail_tokens", i32s(ids.tail)},
        {"stt.frontend.type", std::string("mel")},
        {"stt.frontend.num_mels", uint32_t(d.mels)},
        {"stt.frontend.sample_rate", uint32_t{16000}},
        {"stt.frontend.n_fft", uint32_t(d.n_fft)},
        {"stt.frontend.win_length", uint32_t(d.win_length)},
        {"stt.frontend.hop_length", uint32_t(d.hop_length)},
        {"stt.frontend.window", std::string("hann_periodic")},
        {"stt.frontend.normalize", std::string("per_utterance")},
        {"stt.frontend.dither", 0.0f},
        {"stt.frontend.pre_emphasis", 0.0f},
        {"stt.frontend.f_min", 0.0f},
        {"stt.frontend.f_max", 8000.0f},
        {"stt.frontend.pad_mode", std::string("reflect")},
        {"stt.frontend.mel_norm", std::string("slaney")},
        {"stt.frontend.center", true},
        {"stt.frontend.n_samples", uint32_t(d.chunk_samples)},
    };
    // The end tokens are looked up by name, because their ids move when a recipe changes its words
    // or specials.
    const KvList tok = byte_bpe_keys(vocab, vocab.id("<|endoftext|>"), vocab.id("<|im_end|>"));
    kv.insert(kv.end(), tok.begin(), tok.end());
    // Edits come last so that they apply to the tokenizer keys as well as to the table above.
    return edited_keys(std::move(kv), recipe);
}

// The format must hold exactly one `%d`. A name longer than 127 characters would be cut, not
// rejected.
std::string indexed(const char *format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format, i);
    return name;
}

// Shapes list the input width first and the output width second, so fc1 is {d, F} and fc2 is {F,
// d}. Convolutions put the kernel width of 3 in front of these two.
void add_encoder(TensorWriter &t, const Dims &dm) {
    const int64_t d = dm.d, F = dm.enc_ffn;
    t.add("enc.conv.0.weight", {3, dm.mels, d}, 'c', 0.4f);
    t.add("enc.conv.0.bias", {d}, 'f', 0.1f);
    t.add("enc.conv.1.weight", {3, d, d}, 'c', 0.15f);
    t.add("enc.conv.1.bias", {d}, 'f', 0.1f);
    t.add("enc.pos_emb.weight", {d, dm.max_source_positions}, 'f', 0.3f);
    t.add("enc.final_norm.weight", {d}, 'f', 0.2f, 1.0f);
    t.add("enc.final_norm.bias", {d}, 'f', 0.1f);
    for (int i = 0; i < dm.enc_layers; ++i) {
        t.add(indexed("enc.blocks.%d.norm_attn.weight", i), {d}, 'f', 0.2f, 1.0f);
        t.add(indexed("enc.blocks.%d.norm_attn.bias", i), {d}, 'f', 0.1f);
        t.add(indexed("enc.blocks.%d.attn.q.weight", i), {d, d}, 'm', 0.3f);
        t.add(indexed("enc.blocks.%d.attn.q.bias", i), {d}, 'f', 0.1f);
        // The key projection has a weight but no bias, unlike q, v and out.
        t.add(indexed("enc.blocks.%d.attn.k.weight", i), {d, d}, 'm', 0.3f);
        t.add(indexed("enc.blocks.%d.attn.v.weight", i), {d, d}, 'm', 0.3f);
        t.add(indexed("enc.blocks.%d.attn.v.bias", i), {d}, 'f', 0.1f);
        t.add(indexed("enc.blocks.%d.attn.out.weight", i), {d, d}, 'm', 0.3f);
        t.add(indexed("enc.blocks.%d.attn.out.bias", i), {d}, 'f', 0.1f);
        t.add(indexed("enc.blocks.%d.norm_ffn.weight", i), {d}, 'f', 0.2f, 1.0f);
        t.add(indexed("enc.blocks.%d.norm_ffn.bias", i), {d}, 'f', 0.1f);
        t.add(indexed("enc.blocks.%d.ffn.fc1.weight", i), {d, F}, 'm', 0.3f);
        t.add(indexed("enc.blocks.%d.ffn.fc1.bias", i), {F}, 'f', 0.1f);
        t.add(indexed("enc.blocks.%d.ffn.fc2.weight", i), {F, d}, 'm', 0.2f);
        t.add(indexed("enc.blocks.%d.ffn.fc2.bias", i), {d}, 'f', 0.1f);
    }
}

void add_adaptor(TensorWriter &t, const Dims &dm) {
    const int64_t H = dm.hidden;
    // The braces widen `dm.d` before the multiplication, so the product is formed in 64 bits.
    t.add("adaptor.fc1.weight", {int64_t{dm.d} * dm.merge, H}, 'm', 0.3f);
    t.add("adaptor.fc1.bias", {H}, 'f', 0.1f);
    t.add("adaptor.fc2.weight", {H, H}, 'm', 0.3f);
    t.add("adaptor.fc2.bias", {H}, 'f', 0.1f);
    t.add("adaptor.norm_out.weight", {H}, 'f', 0.2f, 1.0f);
    t.add("adaptor.norm_out.bias", {H}, 'f', 0.1f);
}

} // namespace

// `prompt_ids` and `default_keys` look these names up, so a recipe that replaces either list has
// to keep the ones they use.
ModelRecipe::ModelRecipe()
    : words{"user", "assistant"},
      specials{"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>", "<|instruct|>", "<|/instruct|>"} {}

// The vocabulary is rebuilt on each call and depends on nothing but the recipe and the fixed
// merges, so separate callers agree on the ids.
ByteBpeVocab vocab_of(const ModelRecipe &recipe) { return byte_bpe_vocab(merges(), recipe.words, recipe.specials); }

// Special tokens and words are looked up by name, while plain characters use their byte value as
// id. This relies on the vocabulary placing byte b at id b: the newline is 10 and the digit 7 is
// 55.
PromptIds prompt_ids(const ModelRecipe &recipe) {
    const ByteBpeVocab v = vocab_of(recipe);
    PromptIds ids;
    ids.audio = v.id("<|audio|>");
    ids.prefix = {v.id("<|im_start|>"), v.id("user"), int32_t{'\n'}};
    ids.head = {v.id("<|instruct|>")};
    ids.tail = {v.id("<|/instruct|>"), v.id("<|im_start|>"), v.id("assistant")};
    // No merge rule touches the instruction's bytes, so it encodes byte by byte.
    ids.suffix = ids.head;
    // `unsigned char` keeps a byte above 127 from turning into a negative id.
    for (unsigned char c : std::string(k_instruction)) ids.suffix.push_back(c);
    // The finished suffix is head, instruction bytes, tail. It has to equal the separately stored
    // head and tail with the instruction between them.
    ids.suffix.insert(ids.suffix.end(), ids.tail.begin(), ids.tail.end());
    // The position in the list is the digit's value, so `digits[7]` holds 55.
    for (int32_t digit = 0; digit < 10; ++digit) ids.digits.push_back('0' + digit);
    return ids;
}

bool write_model(const std::string &path, const ModelRecipe &recipe, std::map<std::string, TensorValues> *values) {
    // The decoder's vocabulary size comes from the same recipe as the `vocab_size` key, which
    // keeps the tensors and the metadata in step.
    const int64_t V = vocab_of(recipe).size();
    return write_family_model(path, default_keys(recipe), recipe, values, [&](TensorWriter &t) {
        add_encoder(t, recipe.dims);
        add_adaptor(t, recipe.dims);
        // These sizes are positional and share one type, so swapping two of them would still
        // compile. The order is layers, hidden, intermediate, heads, kv heads, head width.
        add_causal_lm_decoder(t, {recipe.dims.dec_layers, recipe.dims.hidden, recipe.dims.intermediate, recipe.dims.heads,
                                   recipe.dims.kv_heads, recipe.dims.head_dim},
                              V);
    });
}

int load_model(const std::string &path, ModelPtr &out, bool header_only) {
    return load_family_model(hooks(), path, out, header_only);
}

SessionPtr new_session(transcribe_model *model, int threads, int32_t kv_type, int32_t n_ctx) {
    // `n_ctx` goes before `kv_type` here, the reverse of this function's own parameters. Both are
    // `int32_t`, so a mix-up would not be caught by the compiler.
    return new_family_session(hooks(), model, threads, n_ctx, kv_type);
}

// Gives other test files access to the hooks, since `hooks()` itself is local to this file.
const transcribe::Arch &family_hooks() { return hooks(); }

} // namespace tolva::test::moss
