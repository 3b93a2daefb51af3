// Opening a GGUF model file, and the typed readers of its keys that every family uses.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "transcribe.h"

struct gguf_context;
struct ggml_context;
struct transcribe_model;

namespace transcribe {

// The handle a family gets while it loads from GGUF.
struct Loader {
    Loader() = default;
    ~Loader();
    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;

    std::string path;
    std::string architecture; // general.architecture
    std::string variant;      // stt.variant, or empty
    std::map<std::string, std::string> metadata; // every string-typed key, first value wins
    gguf_context *gguf = nullptr;                // owned until release_gguf()
    // One metadata-only tensor per stored tensor (no data), made while reading the file. Owned until
    // release_tensor_ctx(); families that build their own weight context may ignore it.
    ggml_context *tensor_ctx = nullptr;

    // 1 null path, 3 missing file, 4 unreadable or not GGUF, architecture missing or not a string,
    // variant of the wrong type; 0 otherwise.
    int open(const char *path);
    // Hands the GGUF context to the caller, which then frees it with gguf_free.
    gguf_context *release_gguf();
    // Hands the tensor context to the caller, which then frees it with ggml_free.
    ggml_context *release_tensor_ctx();
};

// Frees a GGUF context on every path out of a scope.
struct GgufOwner {
    gguf_context *ctx = nullptr;
    GgufOwner() = default;
    GgufOwner(const GgufOwner &) = delete;
    GgufOwner &operator=(const GgufOwner &) = delete;
    ~GgufOwner();
};

// Result of the plain key readers.
enum KvResult : int {
    KV_ABSENT = 0,
    KV_READ = 1,
    KV_WRONG_TYPE = 2, // out untouched
};

KvResult read_string_kv(const gguf_context *ctx, const char *key, std::string &out);
KvResult read_bool_kv(const gguf_context *ctx, const char *key, bool &out);
KvResult read_uint32_kv(const gguf_context *ctx, const char *key, uint32_t &out);
KvResult read_int32_kv(const gguf_context *ctx, const char *key, int32_t &out);
KvResult read_float32_kv(const gguf_context *ctx, const char *key, float &out);
// Accepts an i32 or a u32 value (a u32 above INT32_MAX is the wrong type).
KvResult read_token_id_kv(const gguf_context *ctx, const char *key, int &out);
// The out list is replaced only on KV_READ. Another element type, an unreadable string element, or an
// array without data that claims elements, give KV_WRONG_TYPE.
KvResult read_string_array_kv(const gguf_context *ctx, const char *key, std::vector<std::string> &out);
KvResult read_int32_array_kv(const gguf_context *ctx, const char *key, std::vector<int32_t> &out);
KvResult read_float32_array_kv(const gguf_context *ctx, const char *key, std::vector<float> &out);
// Accepts a uint8 or an int8 array, taking its bytes as they are.
KvResult read_byte_array_kv(const gguf_context *ctx, const char *key, std::vector<uint8_t> &out);

// 0 when present with the right type; otherwise logs "<tag>: required KV "<key>" missing or wrong type", 4.
int read_required_u32_kv(const gguf_context *ctx, const char *key, const char *tag, uint32_t &out);
int read_required_f32_kv(const gguf_context *ctx, const char *key, const char *tag, float &out);
int read_required_string_kv(const gguf_context *ctx, const char *key, const char *tag, std::string &out);

// Absent or stored with another type: "<tag>: missing KV <key>" and 4. Else 0; u32 values are stored
// into int32 fields unchanged (2^31 and above turn negative and fail their family's checks).
int read_kv_or_missing_u32(const gguf_context *ctx, const char *tag, const char *key, int32_t &out);
int read_kv_or_missing_f32(const gguf_context *ctx, const char *tag, const char *key, float &out);
int read_kv_or_missing_str(const gguf_context *ctx, const char *tag, const char *key, std::string &out);

// Absent: default, 0. Right type: value, 0. Wrong type: logged, 4.
int read_optional_bool_kv(const gguf_context *ctx, const char *key, const char *tag, bool def, bool &out);
int read_optional_int32_kv(const gguf_context *ctx, const char *key, const char *tag, int32_t def, int32_t &out);
int read_optional_string_kv(const gguf_context *ctx, const char *key, const char *tag, const std::string &def,
                            std::string &out);

// Logs the formatted text at error level and answers 4: the one line a malformed file gives.
int reject_file(const char *format, ...) __attribute__((format(printf, 1, 2)));

// True when every value is at least 1.
bool all_positive(std::initializer_list<int32_t> values);

// The required and optional readers above bound to one file and one family tag, each answering 0 or the
// status after its message; u32 values are stored into int32 fields unchanged.
struct KeyReader {
    const gguf_context *ctx;
    const char *tag;

    int u32(const char *key, int32_t &out) const;
    int f32(const char *key, float &out) const;
    int str(const char *key, std::string &out) const;
    int opt_bool(const char *key, bool def, bool &out) const;
    // Absent keeps `out`; a u32 is stored whole; another type is "<tag>: "<key>" has wrong type", 4.
    int opt_u32(const char *key, int64_t &out) const;
    // A token id (i32 or u32); "<tag>: missing or malformed token id "<key>"", 4.
    int token(const char *key, int32_t &out) const;
    // "<tag>: missing or malformed int32 array "<key>"" / "... string array ...", 4.
    int i32s(const char *key, std::vector<int32_t> &out) const;
    int strs(const char *key, std::vector<std::string> &out) const;
};

// stt.capability.translate / lang_detect / streaming into caps: 1 null context, 4 a key not bool, else 0.
int read_capability_kv(const gguf_context *ctx, transcribe_capabilities &caps);
// general.languages, stt.translation.target_languages, stt.translation.pairs into the model:
// 1 null context, 4 at the first key of the wrong type, else 0.
int read_languages_kv(const gguf_context *ctx, transcribe_model &model);

} // namespace transcribe
