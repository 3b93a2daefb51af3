// The bounds every number of a model file's key table is held to once the family has read and checked it.
#pragma once

#include <span>

struct gguf_context;

namespace transcribe {

// One numeric key's sane range, inclusive: far wider than any real model file needs, narrow enough that
// the graphs, the front end and the memory a value sizes stay within what a run can hold. A key that
// is not `bounded` takes any value here.
struct KeyLimit {
    const char *key;
    double lo = 0;
    double hi = 0;
    bool bounded = true;
};

// A key the family reads and uses for nothing.
constexpr KeyLimit unused_key(const char *key) { return {key, 0, 0, false}; }
// A key the family's own checks hold wholly, every value they let through being safe.
constexpr KeyLimit checked_by_family(const char *key) { return {key, 0, 0, false}; }

// Integer keys of a family's own namespace ("stt.", "tokenizer.") that its table does not name stay at
// or below this: no size, count or id of a speech model comes near it.
inline constexpr double kKeyCeiling = double(1 << 24);

// Holds every scalar number of the file, in this order: a key in `limits` (or, for "stt.frontend."
// keys, in the shared front-end table) inside its range, or any value when it is not bounded; else a
// float must be finite; a key named "...eps" above 0; a layer or block count ("...n_layers",
// "...n_blocks") at most 1024; a "tokenizer.ggml.*_token_id" inside the file's token list; any other
// integer key of the family's namespace inside [-kKeyCeiling, kKeyCeiling]. Runs after the family's
// own checks, whose messages come first, and before any weight is placed. 0, or 4 after
// "<tag>: key \"<key>\" = <value> is outside [<lo>, <hi>]" (or "... is not a finite number", "... is not
// above 0").
int check_key_limits(const gguf_context *ctx, const char *tag, std::span<const KeyLimit> limits);

} // namespace transcribe
