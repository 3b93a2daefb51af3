// The bounds every number of a model file's key table is held to before a family reads it.
#pragma once

#include <span>

struct gguf_context;

namespace transcribe {

// One numeric key's sane range, inclusive: far wider than any real model file needs, narrow enough that
// the graphs, the front end and the memory a value sizes stay within what a run can hold.
struct KeyLimit {
    const char *key;
    double lo;
    double hi;
};

// Integer keys of a family's own namespace ("stt.", "tokenizer.") that its table does not name stay at
// or below this: no size, count or id of a speech model comes near it.
inline constexpr double kKeyCeiling = double(1 << 24);

// Holds every scalar number of the file, in this order: a float must be finite; a key in `limits` (or,
// for "stt.frontend." keys, in the shared front-end table) inside its range; else a key named
// "...eps" inside (0, 1]; a layer or block count ("...n_layers", "...n_blocks") at most 1024; a
// "tokenizer.ggml.*_token_id" inside the file's token list; any other integer key of the family's
// namespace inside [-kKeyCeiling, kKeyCeiling]. 0, or 4 after "<tag>: key \"<key>\" = <value> is
// outside [<lo>, <hi>]" (or "... is not a finite number").
int check_key_limits(const gguf_context *ctx, const char *tag, std::span<const KeyLimit> limits);

} // namespace transcribe
