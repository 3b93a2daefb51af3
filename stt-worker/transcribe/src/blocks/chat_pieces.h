// What the chat-prompted language models look up when they load: the six pieces of the chat layout
// in the vocabulary, and the token embedding that also serves as the tied output head.
#pragma once

#include <cstdint>

#include "blocks/tokenizer.h"
#include "ggml.h"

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

// "dec.token_embd.weight", looked up by name and checked by its extents only: [hidden, vocab].
int bind_tied_embedding(ggml_context *ctx, int64_t hidden, int64_t vocab, const char *tag, ggml_tensor *&out);

} // namespace transcribe::causal_lm
