// The text vocabulary shared by every model family: ids to UTF-8 text and text to ids for
// piece (SentencePiece-style), byte-level BPE and raw-byte vocabularies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct gguf_context;

namespace transcribe {

// Lets the maps be searched with a string_view without building a string. Not noexcept on purpose:
// libstdc++ then stores each key's hash, so bucket walks compare hashes instead of rehashing keys.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PieceMap = std::unordered_map<std::string, int32_t, StringHash, std::equal_to<>>;

class Tokenizer {
public:
    enum Kind : int32_t { KIND_PIECES = 0, KIND_BYTE_LEVEL_BPE = 1, KIND_RAW_BYTES = 2 };
    enum TokenType : int32_t { TYPE_UNKNOWN = 2, TYPE_CONTROL = 3 };

    struct DecodeOnlySpecials {
        int32_t unknown_token_id = -1;
        int32_t bos_token_id = -1;
        int32_t eos_token_id = -1;
        int32_t blank_token_id = -1;
    };

    std::string model; // tokenizer.ggml.model; empty for decode-only vocabularies
    std::string pre;   // pre-tokenizer name; empty for decode-only vocabularies
    int32_t kind = KIND_PIECES;
    std::vector<std::string> pieces; // index = token id
    std::vector<float> scores;       // stored, never used by encoding
    std::vector<int32_t> token_types;
    PieceMap piece_ids;   // first id wins for duplicated pieces
    PieceMap special_ids; // registered after loading (legacy vocabularies)
    PieceMap merge_ranks; // "left\x1Fright" -> position in the merge list
    int32_t unknown_token_id = -1;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t blank_token_id = -1;

    // Fills the tokenizer from the tokenizer.ggml.* keys of a GGUF header; a transcribe_status.
    int load(const gguf_context *ctx);

    // Byte-level BPE and raw-byte vocabularies. Malformed UTF-8 throws std::invalid_argument.
    int encode(const std::string &text, std::vector<int32_t> &out) const;

    // Piece vocabularies, restricted to the ids first_id .. end_id - 1.
    int encode_sentencepiece_bpe(const std::string &text, std::vector<int32_t> &out, int32_t first_id,
                                 int32_t end_id, bool collapse_spaces) const;

    std::string decode(const int32_t *ids, int64_t n) const;

    const std::string &token(int32_t id) const;
    bool has_token_type(int32_t id, int32_t type) const;
    bool is_unknown(int32_t id) const { return has_token_type(id, TYPE_UNKNOWN); }
    bool is_control(int32_t id) const { return has_token_type(id, TYPE_CONTROL); }
    bool is_strippable_special(int32_t id) const;
    int32_t find(std::string_view piece) const;
    void add_special_piece(const std::string &piece, int32_t id);
    bool has_encoder() const;

    // Decode-only vocabularies of legacy model files.
    int load_decode_only_gpt2(std::vector<std::string> pieces, const DecodeOnlySpecials &specials);
    int load_decode_only_raw_bytes(std::vector<std::string> pieces, const DecodeOnlySpecials &specials);

    // Rebuilds piece_ids from pieces (first id wins).
    void index_pieces();

private:
    int load_decode_only(std::vector<std::string> pieces, const DecodeOnlySpecials &specials, int32_t kind);
    int encode_byte_level(const std::string &text, std::vector<int32_t> &out) const;
    int encode_raw_bytes(const std::string &text, std::vector<int32_t> &out) const;
};

} // namespace transcribe
