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

// Holds every scalar number of the file: a float must be finite; a key named "...eps" must lie in
// (0, 1]; a key in `limits` inside its range; any other integer key of the family's namespace inside
// [.., kKeyCeiling]. The shared front-end keys ("stt.frontend.") have their table here too. 0, or 4
// after "<tag>: key \"<key>\" = <value> is outside [<lo>, <hi>]" (or "... is not a finite number").
int check_key_limits(const gguf_context *ctx, const char *tag, std::span<const KeyLimit> limits);

} // namespace transcribe
