// What the chat-prompted language models look up when they load: the six pieces of the chat layout
// in the vocabulary, and the token embedding that also serves as the tied output head.
#pragma once

#include <cstdint>
#include <string>

#include "blocks/tokenizer.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe::causal_lm {

struct ChatPieces {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t newline = -1; // the byte-level image of "\n"
    int32_t system = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

// Looks up the six pieces in the order of ChatPieces; the first missing one logs
// "<tag>: chat-template piece "<piece>" not in tokenizer" and gives 4.
int find_chat_pieces(const Tokenizer &vocab, const char *tag, ChatPieces &chat);

// The optional "tokenizer.chat_template" text (a key of another type is logged and read as empty: the
// prompt is built from fixed texts), then the six pieces.
int read_chat_layout(const gguf_context *ctx, const Tokenizer &vocab, const char *tag, std::string &chat_template,
                     ChatPieces &chat);

// The tokenizer's size, bos and eos ids; 4 when the size is not the decoder's `vocab_size`
// ("<tag>: tokenizer vocab (%d) != decoder vocab_size (%d)") or there is no eos id.
int read_tokenizer_facts(const Tokenizer &vocab, int32_t vocab_size, const char *tag, int32_t &count, int32_t &bos,
                         int32_t &eos);

// "dec.token_embd.weight", looked up by name and checked by its extents only: [hidden, vocab].
int bind_tied_embedding(ggml_context *ctx, int64_t hidden, int64_t vocab, const char *tag, ggml_tensor *&out);

} // namespace transcribe::causal_lm
