/*
 * Resolves what a chat-prompted model needs from its tokenizer and weights, refusing the file
 * through reject_file at the first mismatch. read_chat_layout reads the template text and then
 * relies on find_chat_pieces, while the tokenizer and embedding checks stand alone.
 */
#include "blocks/chat_pieces.h"

#include "core/loader.h"
#include "transcribe.h"

namespace transcribe::causal_lm {

int find_chat_pieces(const Tokenizer &vocab, const char *tag, ChatPieces &chat) {
    const struct {
        const char *piece;
        int32_t *id;
    } wanted[] = {{"<|im_start|>", &chat.im_start}, {"<|im_end|>", &chat.im_end}, {"\xC4\x8A", &chat.newline},
                  {"system", &chat.system},         {"user", &chat.user},         {"assistant", &chat.assistant}};
    for (const auto &p : wanted) {
        *p.id = vocab.find(p.piece);
        // The id is stored before this test, so after a refusal the missing piece's field is
        // negative and the later fields are untouched.
        if (*p.id < 0) return reject_file("%s: chat-template piece \"%s\" not in tokenizer", tag, p.piece);
    }
    return TRANSCRIBE_OK;
}

int read_chat_layout(const gguf_context *ctx, const Tokenizer &vocab, const char *tag, std::string &chat_template,
                     ChatPieces &chat) {
    // Cleared first so that text from an earlier load cannot remain; the read's result is dropped
    // because the template is optional.
    chat_template.clear();
    (void)read_optional_string_kv(ctx, "tokenizer.chat_template", tag, "", chat_template);
    return find_chat_pieces(vocab, tag, chat);
}

int read_tokenizer_facts(const Tokenizer &vocab, int32_t vocab_size, const char *tag, int32_t &count, int32_t &bos,
                         int32_t &eos) {
    // All three outputs are set before the checks, and bos is handed over unchecked.
    count = static_cast<int32_t>(vocab.pieces.size());
    bos = vocab.bos_token_id;
    eos = vocab.eos_token_id;
    if (count != vocab_size) {
        return reject_file("%s: tokenizer vocab (%d) != decoder vocab_size (%d)", tag, count, vocab_size);
    }
    if (eos < 0) return reject_file("%s: GGUF tokenizer has no eos_token_id", tag);
    return TRANSCRIBE_OK;
}

int bind_tied_embedding(ggml_context *ctx, int64_t hidden, int64_t vocab, const char *tag, ggml_tensor *&out) {
    out = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (out == nullptr) return reject_file("%s: missing tensor \"dec.token_embd.weight\"", tag);
    // `out` is already bound here, so the return code, not a non-null pointer, tells success.
    if (out->ne[0] != hidden) {
        return reject_file("%s: dec.token_embd.weight ne[0]=%lld, expected %lld", tag,
                           static_cast<long long>(out->ne[0]), static_cast<long long>(hidden));
    }
    if (out->ne[1] != vocab) {
        return reject_file("%s: dec.token_embd.weight ne[1]=%lld, expected %lld", tag,
                           static_cast<long long>(out->ne[1]), static_cast<long long>(vocab));
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::causal_lm
