// GGUF file opening and the typed key readers.
#include "core/loader.h"

#include <sys/stat.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ggml.h"
#include "gguf.h"
#include "core/log.h"
#include "core/model.h"

namespace transcribe {

// Each context is freed independently, and only if it was not handed out: the release methods null
// their member, which is what stops a second free here.
Loader::~Loader() {
    if (gguf != nullptr) gguf_free(gguf);
    if (tensor_ctx != nullptr) ggml_free(tensor_ctx);
}

// Clearing the member moves ownership to the caller. A second call, or one before a successful
// read, returns null.
gguf_context *Loader::release_gguf() {
    gguf_context *g = gguf;
    gguf = nullptr;
    return g;
}

ggml_context *Loader::release_tensor_ctx() {
    ggml_context *c = tensor_ctx;
    tensor_ctx = nullptr;
    return c;
}

// Fills the loader in stages: file status, GGUF directory, bounds of the tensor data, then the
// identifying keys and the string metadata. Call it once per Loader, since the context members are
// overwritten without freeing what they held.
int Loader::open(const char *p) {
    if (p == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    path = p;
    struct stat st {};
    // Checking the file first gives a missing file its own status, apart from one that exists but
    // cannot be parsed. The size found here also bounds the tensor data below.
    if (::stat(p, &st) != 0) return TRANSCRIBE_ERR_FILE_NOT_FOUND;

    ggml_context *tctx = nullptr;
    gguf_init_params gp{};
    // With no_alloc set, the reader creates tensor descriptions without loading their data, and
    // hands them back through tctx.
    gp.no_alloc = true;
    gp.ctx = &tctx;
    gguf_context *g = gguf_init_from_file(p, gp);
    if (g == nullptr) {
        // No member owns tctx yet, so the destructor would not free it on this path.
        if (tctx != nullptr) ggml_free(tctx);
        return TRANSCRIBE_ERR_GGUF;
    }
    // From here on the members own both contexts, so the error returns below need no cleanup of
    // their own; the destructor does it.
    gguf = g;
    tensor_ctx = tctx;

    // ggml's reader does not hold the tensor directory against the file's length; a file whose tensor
    // data would run past its end is damaged, and must not size any allocation.
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    // Tensor offsets count from the start of the data section, not from the start of the file.
    const uint64_t data = gguf_get_data_offset(g);
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        const uint64_t off = gguf_get_tensor_offset(g, i);
        const uint64_t size = gguf_get_tensor_size(g, i);
        // The tests run in this order so that no unsigned subtraction can wrap: each one proves
        // the next difference is not negative. Adding offset and size instead could overflow and
        // seem to fit. With a file of 1000 bytes, data at 200, offset 700 and size 150, 700 fits
        // in 800, but 150 exceeds the 100 left, so the file is refused.
        if (data > file_size || off > file_size - data || size > file_size - data - off) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" data runs past the end of the file", p,
                    gguf_get_tensor_name(g, i));
            return TRANSCRIBE_ERR_GGUF;
        }
    }

    if (read_string_kv(g, "general.architecture", architecture) != KV_READ) return TRANSCRIBE_ERR_GGUF;
    // Unlike the architecture, the variant may be absent, which leaves the member as it was; only
    // a value of another type fails.
    if (read_string_kv(g, "stt.variant", variant) == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF;

    const int64_t n = gguf_get_n_kv(g);
    for (int64_t i = 0; i < n; ++i) {
        // String arrays have the array type, so they are skipped here too and need the array
        // reader.
        if (gguf_get_kv_type(g, i) != GGUF_TYPE_STRING) continue;
        const char *key = gguf_get_key(g, i);
        const char *val = gguf_get_val_str(g, i);
        if (key == nullptr || val == nullptr) continue;
        metadata.emplace(key, val); // the first value of a key wins
    }
    return TRANSCRIBE_OK;
}

namespace {

// The key's id when present; -1 for a null context or key, or an absent key.
int64_t key_id(const gguf_context *ctx, const char *key) {
    if (ctx == nullptr || key == nullptr) return -1;
    return gguf_find_key(ctx, key);
}

// Copies raw elements, so T must have exactly the size of one `want` element; the callers pair the
// two. The checks run from key to container type to element type, because the element type may
// only be asked of an array.
template <typename T> KvResult read_array(const gguf_context *ctx, const char *key, gguf_type want, std::vector<T> &out) {
    const int64_t id = key_id(ctx, key);
    if (id < 0) return KV_ABSENT;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != want) return KV_WRONG_TYPE;
    const size_t n = gguf_get_arr_n(ctx, id);
    // An empty array is a valid value: its data is never asked for, and the caller gets KV_READ
    // with an empty list.
    const void *data = n > 0 ? gguf_get_arr_data(ctx, id) : nullptr;
    if (n > 0 && data == nullptr) return KV_WRONG_TYPE;
    // The list is built aside and moved over at the end, so a failed read leaves the caller's list
    // alone.
    std::vector<T> values(n);
    if (n > 0) std::memcpy(values.data(), data, n * sizeof(T));
    out = std::move(values);
    return KV_READ;
}

} // namespace

KvResult read_string_kv(const gguf_context *ctx, const char *key, std::string &out) {
    const int64_t id = key_id(ctx, key);
    if (id < 0) return KV_ABSENT;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return KV_WRONG_TYPE;
    const char *v = gguf_get_val_str(ctx, id);
    if (v == nullptr) return KV_WRONG_TYPE;
    // The value is copied into the caller's string, which stays valid after the GGUF context is
    // freed. An embedded null byte would end the copy.
    out = v;
    return KV_READ;
}

KvResult read_bool_kv(const gguf_context *ctx, const char *key, bool &out) {
    const int64_t id = key_id(ctx, key);
    if (id < 0) return KV_ABSENT;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return KV_WRONG_TYPE;
    out = gguf_get_val_bool(ctx, id);
    return KV_READ;
}

KvResult read_uint32_kv(const gguf_context *ctx, const char *key, uint32_t &out) {
    const int64_t id = key_id(ctx, key);
    if (id < 0) return KV_ABSENT;
    // The stored type must match exactly, with no conversion between integer types: a key written
    // as int32 is the wrong type here even if its value is positive. The other scalar readers are
    // equally strict, except the token id reader.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) return KV_WRONG_TYPE;
    out = gguf_get_val_u32(ctx, id);
    return KV_READ;
}

KvResult read_int32_kv(const gguf_context *ctx, const char *key, int32_t &out) {
    const int64_t id = key_id(ctx, key);
    if (id < 0) return KV_ABSENT;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_INT32) return KV_WRONG_TYPE;
    out = gguf_get_val_i32(ctx, id);
    return KV_READ;
}

KvResult read_float32_kv(const gguf_context *ctx, const char *key, float &out) {
    const int64_t id = key_id(ctx, key);
    if (id < 0) return KV_ABSENT;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT32) return KV_WRONG_TYPE;
    out = gguf_get_val_f32(ctx, id);
    return KV_READ;
}

KvResult read_token_id_kv(const gguf_context *ctx, const char *key, int &out) {
    const int64_t id = key_id(ctx, key);
    if (id < 0) return KV_ABSENT;
    const gguf_type t = gguf_get_kv_type(ctx, id);
    if (t == GGUF_TYPE_INT32) {
        // Negative int32 values pass through unchanged, so a caller that indexes with the id must
        // check its range.
        out = gguf_get_val_i32(ctx, id);
        return KV_READ;
    }
    if (t == GGUF_TYPE_UINT32) {
        const uint32_t v = gguf_get_val_u32(ctx, id);
        // A u32 id that does not fit an int cannot name a token.
        if (v > static_cast<uint32_t>(INT_MAX)) return KV_WRONG_TYPE;
        out = static_cast<int>(v);
        return KV_READ;
    }
    return KV_WRONG_TYPE;
}

KvResult read_string_array_kv(const gguf_context *ctx, const char *key, std::vector<std::string> &out) {
    const int64_t id = key_id(ctx, key);
    if (id < 0) return KV_ABSENT;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING) {
        return KV_WRONG_TYPE;
    }
    const size_t n = gguf_get_arr_n(ctx, id);
    std::vector<std::string> values;
    values.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char *s = gguf_get_arr_str(ctx, id, i);
        // One unreadable element fails the whole array; the strings gathered so far are dropped
        // and `out` keeps its old content.
        if (s == nullptr) return KV_WRONG_TYPE;
        values.emplace_back(s);
    }
    out = std::move(values);
    return KV_READ;
}

KvResult read_int32_array_kv(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    return read_array(ctx, key, GGUF_TYPE_INT32, out);
}

KvResult read_float32_array_kv(const gguf_context *ctx, const char *key, std::vector<float> &out) {
    return read_array(ctx, key, GGUF_TYPE_FLOAT32, out);
}

KvResult read_byte_array_kv(const gguf_context *ctx, const char *key, std::vector<uint8_t> &out) {
    const KvResult r = read_array(ctx, key, GGUF_TYPE_UINT8, out);
    // Only a type mismatch leads to the second attempt, so an absent key stays absent. The bytes
    // are copied without conversion: an int8 of -1 arrives as 255.
    return r == KV_WRONG_TYPE ? read_array(ctx, key, GGUF_TYPE_INT8, out) : r;
}

namespace {

int required_missing(const char *tag, const char *key) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", tag, key);
    return TRANSCRIBE_ERR_GGUF;
}

int optional_wrong(const char *tag, const char *key) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", tag, key);
    return TRANSCRIBE_ERR_GGUF;
}

// Turns the three results of a plain reader into a status: absent gives the default, a match gives
// the value, and a wrong type is an error instead of a silent default. Reading into a local keeps
// `out` unchanged on that error.
template <typename T, typename R> int read_optional(R reader, const gguf_context *ctx, const char *key, const char *tag,
                                                     const T &def, T &out) {
    T value{};
    switch (reader(ctx, key, value)) {
    case KV_ABSENT: out = def; return TRANSCRIBE_OK;
    case KV_READ: out = std::move(value); return TRANSCRIBE_OK;
    default: return optional_wrong(tag, key);
    }
}

} // namespace

namespace {

// The read_kv_or_missing functions use this for a wrong type as well, so the message alone does
// not prove that the key is absent.
int log_missing_kv(const char *tag, const char *key) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing KV %s", tag, key);
    return TRANSCRIBE_ERR_GGUF;
}

} // namespace

int read_kv_or_missing_u32(const gguf_context *ctx, const char *tag, const char *key, int32_t &out) {
    uint32_t v = 0;
    if (read_uint32_kv(ctx, key, v) != KV_READ) return log_missing_kv(tag, key);
    // The bit pattern is kept, so 4294967295 becomes -1. A caller has to check the sign or range
    // before using the value as a size.
    out = static_cast<int32_t>(v);
    return TRANSCRIBE_OK;
}

int read_kv_or_missing_f32(const gguf_context *ctx, const char *tag, const char *key, float &out) {
    return read_float32_kv(ctx, key, out) == KV_READ ? TRANSCRIBE_OK : log_missing_kv(tag, key);
}

int read_kv_or_missing_str(const gguf_context *ctx, const char *tag, const char *key, std::string &out) {
    return read_string_kv(ctx, key, out) == KV_READ ? TRANSCRIBE_OK : log_missing_kv(tag, key);
}

int read_required_u32_kv(const gguf_context *ctx, const char *key, const char *tag, uint32_t &out) {
    // On failure `out` keeps its earlier value, because the plain reader writes only after its
    // type check; the status must be tested before the value is used.
    return read_uint32_kv(ctx, key, out) == KV_READ ? TRANSCRIBE_OK : required_missing(tag, key);
}

int read_required_f32_kv(const gguf_context *ctx, const char *key, const char *tag, float &out) {
    return read_float32_kv(ctx, key, out) == KV_READ ? TRANSCRIBE_OK : required_missing(tag, key);
}

int read_required_string_kv(const gguf_context *ctx, const char *key, const char *tag, std::string &out) {
    return read_string_kv(ctx, key, out) == KV_READ ? TRANSCRIBE_OK : required_missing(tag, key);
}

int read_optional_bool_kv(const gguf_context *ctx, const char *key, const char *tag, bool def, bool &out) {
    return read_optional<bool>(read_bool_kv, ctx, key, tag, def, out);
}

int read_optional_int32_kv(const gguf_context *ctx, const char *key, const char *tag, int32_t def, int32_t &out) {
    return read_optional<int32_t>(read_int32_kv, ctx, key, tag, def, out);
}

int read_optional_string_kv(const gguf_context *ctx, const char *key, const char *tag, const std::string &def,
                            std::string &out) {
    return read_optional<std::string>(read_string_kv, ctx, key, tag, def, out);
}

int read_capability_kv(const gguf_context *ctx, transcribe_capabilities &caps) {
    // The plain readers report a null context as an absent key, so without this test the call
    // would succeed having read nothing.
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    struct Flag {
        const char *key;
        uint8_t *field;
    };
    const Flag flags[] = {
        {"stt.capability.translate", &caps.translate},
        {"stt.capability.lang_detect", &caps.lang_detect},
        {"stt.capability.streaming", &caps.streaming},
    };
    for (const Flag &f : flags) {
        bool v = false;
        const KvResult r = read_bool_kv(ctx, f.key, v);
        if (r == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF;
        // An absent key keeps the value already in `caps`, so defaults set before the call
        // survive. Flags are written one by one: if a later key has the wrong type, the earlier
        // ones stay changed.
        if (r == KV_READ) *f.field = v ? 1 : 0;
    }
    return TRANSCRIBE_OK;
}

int read_languages_kv(const gguf_context *ctx, transcribe_model &model) {
    // As with the capabilities, a null context would otherwise look like a file in which all three
    // keys are absent.
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    std::vector<std::string> list;
    KvResult r = read_string_array_kv(ctx, "general.languages", list);
    if (r == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF;
    if (r == KV_READ) model.set_languages(std::move(list));
    // A moved-from vector is valid but its content is unspecified, so it is emptied before being
    // used again.
    list.clear();
    r = read_string_array_kv(ctx, "stt.translation.target_languages", list);
    if (r == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF;
    // Each list is handed to the model as soon as it is read. A wrong type further down therefore
    // returns an error with the earlier lists already set.
    if (r == KV_READ) model.set_translate_target_languages(std::move(list));
    list.clear();
    r = read_string_array_kv(ctx, "stt.translation.pairs", list);
    if (r == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF;
    if (r == KV_READ) model.set_translation_pairs(std::move(list));
    return TRANSCRIBE_OK;
}


int KeyReader::u32(const char *key, int32_t &out) const {
    uint32_t v = 0;
    if (int st = read_required_u32_kv(ctx, key, tag, v)) return st;
    // The same unchanged conversion as in read_kv_or_missing_u32, but through the required reader,
    // whose message also mentions the wrong type.
    out = static_cast<int32_t>(v);
    return 0;
}

int KeyReader::f32(const char *key, float &out) const { return read_required_f32_kv(ctx, key, tag, out); }

int KeyReader::str(const char *key, std::string &out) const { return read_required_string_kv(ctx, key, tag, out); }

int KeyReader::opt_bool(const char *key, bool def, bool &out) const {
    return read_optional_bool_kv(ctx, key, tag, def, out);
}

int KeyReader::opt_u32(const char *key, int64_t &out) const {
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key, v)) {
    case KV_ABSENT: return 0;
    // The 64-bit target holds the full u32 range, so 4294967295 stays positive here, unlike in
    // u32().
    case KV_READ: out = v; return 0;
    default: return reject_file("%s: \"%s\" has wrong type", tag, key);
    }
}

int KeyReader::token(const char *key, int32_t &out) const {
    int v = 0;
    // A token id is required: an absent key, another type and a u32 too large for an int all end
    // in the same message and status.
    if (read_token_id_kv(ctx, key, v) != KV_READ) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing or malformed token id \"%s\"", tag, key);
        return TRANSCRIBE_ERR_GGUF;
    }
    out = v;
    return 0;
}

int KeyReader::i32s(const char *key, std::vector<int32_t> &out) const {
    // An empty array counts as present and passes, so a caller that needs elements must check the
    // length itself.
    if (read_int32_array_kv(ctx, key, out) != KV_READ) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing or malformed int32 array \"%s\"", tag, key);
        return TRANSCRIBE_ERR_GGUF;
    }
    return 0;
}

int KeyReader::strs(const char *key, std::vector<std::string> &out) const {
    if (read_string_array_kv(ctx, key, out) != KV_READ) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing or malformed string array \"%s\"", tag, key);
        return TRANSCRIBE_ERR_GGUF;
    }
    return 0;
}

GgufOwner::~GgufOwner() {
    // Whoever sets ctx gives up ownership; to keep the context beyond this scope, the field must
    // be nulled first.
    if (ctx != nullptr) gguf_free(ctx);
}

int reject_file(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The finished text goes through "%s" because it may hold names from the file, and a percent
    // sign in them must not be read as a format. Text beyond 1023 characters is cut off.
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", text);
    return TRANSCRIBE_ERR_GGUF;
}

// An empty list gives true. Values of 2^31 and above that turned negative when stored into int32
// fail here along with zero.
bool all_positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v < 1) return false;
    }
    return true;
}

} // namespace transcribe
