/*
 * Converts text to token ids and back for byte-level BPE, raw-byte and SentencePiece-style
 * vocabularies. Loading fills the piece list, its reverse index and the merge ranks, and picks the
 * kind that later steers encoding and decoding. Both byte encoders split text into words, run one
 * shared merge loop that differs only in how a pair is ranked, and look the surviving symbols up
 * in the reverse index. Piece vocabularies have an encoder of their own, which can be confined to
 * a range of ids. A tokenizer can also be filled from a bare piece list, mainly for decoding.
 */
#include "blocks/tokenizer.h"

#include <algorithm>
#include <queue>
#include <stdexcept>

#include "core/loader.h"
#include "core/log.h"
#include "transcribe.h"
#include "blocks/unicode.h"

namespace transcribe {

namespace {

// Lives as long as the program, so token() can return a reference to it for an id out of range.
const std::string kEmpty;
const std::string kSentencePieceSpace = "\xE2\x96\x81"; // U+2581

// One symbol of a word being merged; symbols stay contiguous in the word.
struct Symbol {
    // Points into the word's own storage, so the word must stay alive and unchanged while its
    // symbols are in use.
    const char *text;
    size_t len; // 0: merged away
    // The links are indices into the symbol vector, with -1 at either end of the word.
    int32_t prev;
    int32_t next;
};

// A candidate merge as it stood when queued. Entries are not withdrawn when a neighbour changes,
// so the text and size are kept to recognise stale ones when they are popped.
struct Bigram {
    int32_t left;
    int32_t right;
    std::string_view text; // both symbols' text when queued
    int32_t rank;
    size_t size;
};

// std::priority_queue puts its largest element on top, so the reversed comparison yields the
// lowest rank first and, among equal ranks, the leftmost pair.
struct BigramGreater {
    bool operator()(const Bigram &a, const Bigram &b) const {
        return a.rank > b.rank || (a.rank == b.rank && a.left > b.left);
    }
};

using BigramQueue = std::priority_queue<Bigram, std::vector<Bigram>, BigramGreater>;

// The merge loop shared by byte-level and raw-byte BPE: `rank_of` gives a pair's rank or -1.
// A priority queue whose storage survives between words.
class ReusableQueue : public BigramQueue {
public:
    // Reaches the protected container of std::priority_queue; clearing the vector keeps its
    // capacity, which spares an allocation per word.
    void clear() { c.clear(); }
};

// Merges the best-ranked adjacent pair until none is left. Take l, o, w with ranks 3 for (l, o), 7
// for (o, w) and 5 for (lo, w): l and o merge first, which queues (lo, w); that merges next into
// "low", and the old (o, w) entry is dropped because its left symbol has length 0.
template <typename RankOf> void merge_symbols(std::vector<Symbol> &symbols, ReusableQueue &queue, RankOf &&rank_of) {
    queue.clear();
    auto try_add = [&](int32_t left, int32_t right) {
        if (left < 0 || right < 0) return;
        const Symbol &l = symbols[left];
        const Symbol &r = symbols[right];
        // Neighbouring symbols touch in the word, so one view covers both without copying.
        const std::string_view text(l.text, l.len + r.len);
        const int32_t rank = rank_of(std::string_view(l.text, l.len), std::string_view(r.text, r.len));
        if (rank < 0) return;
        queue.push(Bigram{left, right, text, rank, text.size()});
    };
    for (int32_t i = 1; i < static_cast<int32_t>(symbols.size()); ++i) try_add(i - 1, i);

    while (!queue.empty()) {
        const Bigram b = queue.top();
        queue.pop();
        Symbol &l = symbols[b.left];
        Symbol &r = symbols[b.right];
        // Skips entries overtaken by earlier merges: a side was swallowed, a side has grown since,
        // or the two are no longer neighbours.
        if (l.len == 0 || r.len == 0 || l.len + r.len != b.size || l.next != b.right) continue;
        if (std::string_view(l.text, l.len + r.len) != b.text) continue;
        // The left symbol grows in place and the right one stays in the vector with length 0.
        // Nothing is erased, so the indices held by queued entries and the references l and r
        // remain valid.
        l.len += r.len;
        r.len = 0;
        l.next = r.next;
        if (r.next >= 0) symbols[r.next].prev = b.left;
        // Only the pairs on either side of the grown symbol are new; the others are already
        // queued.
        try_add(l.prev, b.left);
        try_add(b.left, l.next);
    }
}

// One symbol per UTF-8 character (or per byte), linked left to right.
void split_symbols(const std::string &word, bool per_byte, std::vector<Symbol> &symbols) {
    symbols.clear();
    size_t offset = 0;
    while (offset < word.size()) {
        size_t len = per_byte ? 1 : unicode::len_utf8(static_cast<uint8_t>(word[offset]));
        // A character cut off at the end of the word would otherwise reach past its last byte.
        len = std::min(len, word.size() - offset);
        const int32_t index = static_cast<int32_t>(symbols.size());
        symbols.push_back(Symbol{word.data() + offset, len, index - 1, -1});
        if (index > 0) symbols[index - 1].next = index;
        offset += len;
    }
}

using Pretokenizer = std::vector<std::string> (*)(const std::string &);

// Unknown names fall back with a warning instead of failing. The choice is made anew for each text
// encoded, so the warning repeats as well. An empty name selects qwen2 silently.
Pretokenizer byte_level_pretokenizer(const std::string &pre) {
    if (pre == "gpt2") return unicode::pretokenize_gpt2;
    if (pre == "granite") return unicode::pretokenize_granite;
    if (pre == "tekken") return unicode::pretokenize_tekken;
    if (!pre.empty() && pre != "qwen2") {
        log_msg(TRANSCRIBE_LOG_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                pre.c_str());
    }
    return unicode::pretokenize_qwen2;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for characters that passed is_hex. Setting bit 0x20 folds upper case to lower, so 'A'
// (0x41) becomes 'a' and gives 10.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Piece-vocabulary clean-up before splitting into characters.
std::string normalise_for_pieces(const std::string &text) {
    // Ordered as U+FB00 to U+FB04, because the code point's offset is the index: U+FB03 picks
    // entry 3, "ffi".
    static const char *const ligatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
    std::string out;
    out.reserve(text.size());
    size_t offset = 0;
    while (offset < text.size()) {
        const size_t start = offset;
        uint32_t cpt = 0;
        try {
            cpt = unicode::cpt_from_utf8(text, offset);
        } catch (const std::invalid_argument &) {
            out.push_back(text[start]); // malformed bytes pass through unchanged
            // Set from the start of the character, so the loop moves on by exactly one byte
            // wherever the failed decode left the offset.
            offset = start + 1;
            continue;
        }
        if (cpt == 0x00A0 || cpt == 0x3000 || cpt == '\t' || cpt == '\n' || cpt == '\r') {
            out.push_back(' ');
        } else if (cpt == 0x2026) {
            out += "...";
        } else if (cpt >= 0xFF01 && cpt <= 0xFF5E) {
            // Full-width forms lie 0xFEE0 above their ASCII counterparts: U+FF21 becomes 0x41,
            // 'A'.
            out.push_back(static_cast<char>(cpt - 0xFEE0));
        } else if (cpt >= 0xFB00 && cpt <= 0xFB04) {
            out += ligatures[cpt - 0xFB00];
        } else {
            out.append(text, start, offset - start);
        }
    }
    return out;
}

// Also drops leading and trailing spaces, so "  a  b " becomes "a b" and a text of spaces alone
// becomes empty. Only ' ' counts, which is why tabs and line breaks have to be normalised first.
std::string collapse_space_runs(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

} // namespace

// --- loading ----------------------------------------------------------------------------

int Tokenizer::load(const gguf_context *ctx) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;

    if (read_string_kv(ctx, "tokenizer.ggml.model", model) != KV_READ) return TRANSCRIBE_ERR_GGUF;
    if (model == "gpt2") {
        kind = KIND_BYTE_LEVEL_BPE;
    } else if (model == "char") {
        kind = KIND_RAW_BYTES;
    } else if (model == "unigram" || model == "bpe") {
        kind = KIND_PIECES;
    } else {
        // An unsupported model type gets its own status, apart from the one for missing or
        // malformed metadata.
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }

    switch (read_string_kv(ctx, "tokenizer.ggml.pre", pre)) {
    case KV_ABSENT: pre = "qwen2"; break;
    case KV_READ: break;
    default: return TRANSCRIBE_ERR_GGUF;
    }

    std::vector<std::string> list;
    if (read_string_array_kv(ctx, "tokenizer.ggml.tokens", list) != KV_READ || list.empty()) return TRANSCRIBE_ERR_GGUF;
    pieces = std::move(list);
    // Registered special pieces belong to the previous vocabulary, so they must be added again
    // after each load.
    special_ids.clear();
    index_pieces();

    switch (read_float32_array_kv(ctx, "tokenizer.ggml.scores", scores)) {
    case KV_ABSENT: scores.clear(); break;
    case KV_READ:
        // Scores and token types are indexed by token id, so a list of another length cannot be
        // matched to the pieces.
        if (scores.size() != pieces.size()) return TRANSCRIBE_ERR_GGUF;
        break;
    default: return TRANSCRIBE_ERR_GGUF;
    }

    switch (read_int32_array_kv(ctx, "tokenizer.ggml.token_type", token_types)) {
    case KV_ABSENT: token_types.clear(); break;
    case KV_READ:
        if (token_types.size() != pieces.size()) return TRANSCRIBE_ERR_GGUF;
        break;
    default: return TRANSCRIBE_ERR_GGUF;
    }

    merge_ranks.clear();
    std::vector<std::string> merges;
    const KvResult merges_read = read_string_array_kv(ctx, "tokenizer.ggml.merges", merges);
    // Missing merges do not fail the load: such a vocabulary can still decode, and the byte-level
    // encoder reports the lack when called.
    if (merges_read == KV_WRONG_TYPE) return TRANSCRIBE_ERR_GGUF;
    merge_ranks.reserve(merges.size());
    for (size_t i = 0; i < merges.size(); ++i) {
        const std::string &rule = merges[i];
        // A rule that begins with a space keeps it on its left piece.
        const size_t space = rule.empty() ? std::string::npos : rule.find(' ', 1);
        if (space == std::string::npos) {
            log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", i, rule.c_str());
            return TRANSCRIBE_ERR_GGUF;
        }
        // The search for the separator starts at index 1, so the rule " a b" splits into " a" and
        // "b".
        std::string key = rule.substr(0, space);
        // The separator keeps pairs with the same joined text apart, such as ("a", "bc") and
        // ("ab", "c"). The byte-level encoder must build its lookup key in the same way.
        key.push_back('\x1F');
        key.append(rule, space + 1, std::string::npos);
        // A rule's position is its rank, so earlier rules win. emplace ignores a repeated rule,
        // which therefore keeps its first, better rank.
        merge_ranks.emplace(std::move(key), static_cast<int32_t>(i));
    }

    const struct {
        const char *key;
        int32_t *out;
    } specials[] = {
        {"tokenizer.ggml.unknown_token_id", &unknown_token_id},
        {"tokenizer.ggml.bos_token_id", &bos_token_id},
        {"tokenizer.ggml.eos_token_id", &eos_token_id},
        {"tokenizer.ggml.blank_token_id", &blank_token_id},
    };
    for (const auto &s : specials) {
        int value = -1;
        switch (read_token_id_kv(ctx, s.key, value)) {
        // An optional id that is absent leaves its field as it was.
        case KV_ABSENT: break;
        case KV_READ: *s.out = value; break;
        default: return TRANSCRIBE_ERR_GGUF;
        }
    }
    return TRANSCRIBE_OK;
}

// --- encoding ---------------------------------------------------------------------------

int Tokenizer::encode(const std::string &text, std::vector<int32_t> &out) const {
    out.clear();
    if (kind == KIND_RAW_BYTES) return encode_raw_bytes(text, out);
    // Piece vocabularies also arrive here and are turned away as not implemented; they need
    // encode_sentencepiece_bpe.
    return encode_byte_level(text, out);
}

int Tokenizer::encode_byte_level(const std::string &text, std::vector<int32_t> &out) const {
    // Checks the model name and not the kind, so a byte-level vocabulary loaded for decoding only,
    // whose name is cleared, is refused as well.
    if (model != "gpt2") return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    if (merge_ranks.empty()) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
        return TRANSCRIBE_ERR_GGUF;
    }
    if (text.empty()) return TRANSCRIBE_OK;

    std::string key; // reused "left\x1Fright" buffer
    auto rank_of = [&](std::string_view left, std::string_view right) -> int32_t {
        key.assign(left);
        key.push_back('\x1F');
        key.append(right);
        auto it = merge_ranks.find(std::string_view(key));
        return it == merge_ranks.end() ? -1 : it->second;
    };

    std::vector<Symbol> symbols;
    ReusableQueue queue;
    // The symbols point into the current word, so its ids are written out before the loop moves to
    // the next word. The symbol vector and queue are reused only for their storage.
    for (const std::string &word : byte_level_pretokenizer(pre)(text)) {
        split_symbols(word, false, symbols);
        merge_symbols(symbols, queue, rank_of);
        // Merging always extends the left symbol, so symbol 0 survives in any word that is not
        // empty and the chain can start there.
        for (int32_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[i].next) {
            const std::string_view piece(symbols[i].text, symbols[i].len);
            auto it = piece_ids.find(piece);
            if (it != piece_ids.end()) {
                out.push_back(it->second);
                continue;
            }
            // A merged piece may be missing from the vocabulary even though its merge rule exists,
            // so it is split back into characters. If one of those is missing too, the call fails,
            // with the ids of earlier pieces still in the output.
            size_t offset = 0;
            while (offset < piece.size()) {
                const size_t len = std::min(unicode::len_utf8(static_cast<uint8_t>(piece[offset])), piece.size() - offset);
                const std::string_view ch = piece.substr(offset, len);
                auto c = piece_ids.find(ch);
                if (c == piece_ids.end()) {
                    const std::string shown(ch);
                    log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                            shown.c_str());
                    return TRANSCRIBE_ERR_GGUF;
                }
                out.push_back(c->second);
                offset += len;
            }
        }
    }
    return TRANSCRIBE_OK;
}

int Tokenizer::encode_raw_bytes(const std::string &text, std::vector<int32_t> &out) const {
    if (pieces.empty()) return TRANSCRIBE_ERR_GGUF;
    if (text.empty()) return TRANSCRIBE_OK;
    if (!pre.empty() && pre != "gpt2") {
        log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                pre.c_str());
        return TRANSCRIBE_ERR_INVALID_ARG;
    }

    std::string joined;
    // No merge list is needed: a pair may merge if its joined text is a piece, and the id of that
    // piece is the rank. With "ab" as 300 and "bc" as 260, "abc" first becomes a, bc.
    auto rank_of = [&](std::string_view left, std::string_view right) -> int32_t {
        joined.assign(left);
        joined.append(right);
        auto it = piece_ids.find(std::string_view(joined));
        return it == piece_ids.end() ? -1 : it->second; // lower ids merge first
    };

    std::vector<Symbol> symbols;
    ReusableQueue queue;
    for (const std::string &word : unicode::pretokenize_gpt2_raw_bytes(text)) {
        split_symbols(word, true, symbols);
        merge_symbols(symbols, queue, rank_of);
        for (int32_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[i].next) {
            const std::string_view piece(symbols[i].text, symbols[i].len);
            auto it = piece_ids.find(piece);
            if (it != piece_ids.end()) {
                out.push_back(it->second);
                continue;
            }
            // Every merge required its joined text to be a piece, so what arrives here is a single
            // unmerged byte that the vocabulary lacks, and the call fails.
            for (char byte : piece) {
                auto b = piece_ids.find(std::string_view(&byte, 1));
                if (b == piece_ids.end()) {
                    // The cast through uint8_t prevents sign extension where char is signed: 0xE2
                    // would otherwise print as FFFFFFE2.
                    log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                            static_cast<unsigned>(static_cast<uint8_t>(byte)));
                    return TRANSCRIBE_ERR_GGUF;
                }
                out.push_back(b->second);
            }
        }
    }
    return TRANSCRIBE_OK;
}

// Encodes with the pieces whose ids lie in [first_id, end_id); a negative bound leaves that side
// open. The ids written are those of the whole vocabulary, not offsets into the range.
int Tokenizer::encode_sentencepiece_bpe(const std::string &text, std::vector<int32_t> &out, int32_t first_id,
                                        int32_t end_id, bool collapse_spaces) const {
    out.clear();
    if (model != "unigram" && model != "bpe") return TRANSCRIBE_ERR_NOT_IMPLEMENTED;

    // Collapsing comes second because normalising creates spaces of its own, from tabs and line
    // breaks among others.
    std::string normal = normalise_for_pieces(text);
    if (collapse_spaces) normal = collapse_space_runs(normal);
    if (normal.empty()) return TRANSCRIBE_OK;

    // The text is encoded as if a space preceded it, so its first word matches pieces that carry
    // the space marker. "a b" starts as four symbols: marker, a, marker, b.
    std::vector<std::string> symbols{kSentencePieceSpace};
    for (size_t offset = 0; offset < normal.size();) {
        const size_t len = std::min(unicode::len_utf8(static_cast<uint8_t>(normal[offset])), normal.size() - offset);
        if (len == 1 && normal[offset] == ' ') {
            symbols.push_back(kSentencePieceSpace);
        } else {
            symbols.push_back(normal.substr(offset, len));
        }
        offset += len;
    }

    // The piece map of the id range, built per call: this path serves short texts.
    const int32_t n_pieces = static_cast<int32_t>(pieces.size());
    const int32_t first = first_id < 0 ? 0 : first_id;
    const int32_t end = (end_id < 0 || end_id > n_pieces) ? n_pieces : end_id;
    std::unordered_map<std::string_view, int32_t> range;
    int32_t range_unknown = -1;
    for (int32_t id = first; id < end; ++id) {
        const std::string &piece = pieces[id];
        // Unknown and control pieces stay out of the map, so text that happens to spell one is not
        // turned into its id. The first unknown piece in the range stands for whatever cannot be
        // matched.
        if (has_token_type(id, TYPE_UNKNOWN) || piece == "<unk>") {
            if (range_unknown < 0) range_unknown = id;
            continue;
        }
        if (has_token_type(id, TYPE_CONTROL) || piece.empty()) continue;
        // The keys are views into the piece list, which does not change during the call. For
        // duplicate pieces the lowest id is kept.
        range.emplace(piece, id);
    }
    const int32_t unknown = range_unknown >= 0 ? range_unknown : unknown_token_id;
    // The file's unknown id is used only when it names a piece.
    if (unknown < 0 || unknown >= n_pieces) return TRANSCRIBE_ERR_GGUF;

    std::string joined;
    // Each pass rescans all neighbours and merges one pair, so the list shrinks by one until no
    // joined pair is a piece. With marker, a, b and the pieces marker-a as 40 and "ab" as 25, "ab"
    // is formed first.
    while (symbols.size() >= 2) {
        size_t best = symbols.size();
        int32_t best_id = 0;
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            joined = symbols[i];
            joined += symbols[i + 1];
            auto it = range.find(std::string_view(joined));
            // The strict comparison keeps the leftmost pair when the same piece could form in
            // several places. An index equal to the list size means that nothing was found yet.
            if (it != range.end() && (best == symbols.size() || it->second < best_id)) {
                best = i;
                best_id = it->second;
            }
        }
        if (best == symbols.size()) break;
        symbols[best] += symbols[best + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }

    bool previous_unknown = false;
    for (const std::string &s : symbols) {
        auto it = range.find(std::string_view(s));
        if (it != range.end()) {
            out.push_back(it->second);
            previous_unknown = false;
        } else if (!previous_unknown) {
            out.push_back(unknown);
            previous_unknown = true;
        }
    }
    return TRANSCRIBE_OK;
}

// --- decoding and queries -----------------------------------------------------------------

std::string Tokenizer::decode(const int32_t *ids, int64_t n) const {
    std::string out;
    if (ids == nullptr || n <= 0) return out;
    const int64_t n_pieces = static_cast<int64_t>(pieces.size());
    for (int64_t i = 0; i < n; ++i) {
        const int32_t id = ids[i];
        // Ids outside the vocabulary are skipped without an error, so the result may cover fewer
        // tokens than were passed.
        if (id < 0 || id >= n_pieces) continue;
        const std::string &piece = pieces[id];
        if (kind == KIND_RAW_BYTES) {
            out += piece;
        } else if (kind == KIND_BYTE_LEVEL_BPE) {
            size_t offset = 0;
            while (offset < piece.size()) {
                const size_t len =
                    std::min(unicode::len_utf8(static_cast<uint8_t>(piece[offset])), piece.size() - offset);
                const std::string ch = piece.substr(offset, len);
                const int byte = unicode::unicode_to_byte(ch);
                // Characters of the byte alphabet turn back into the bytes they stand for, such as
                // U+0120 into a space; others are copied as they are. A character split over
                // several tokens becomes whole again once their bytes are joined.
                if (byte >= 0) {
                    out.push_back(static_cast<char>(byte));
                } else {
                    out += ch;
                }
                offset += len;
            }
        } else {
            // Byte pieces are written as raw bytes: "<0xE2>" gives 14 * 16 + 2 = 226.
            if (piece.size() == 6 && piece.compare(0, 3, "<0x") == 0 && is_hex(piece[3]) && is_hex(piece[4]) &&
                piece[5] == '>') {
                out.push_back(static_cast<char>(hex_value(piece[3]) * 16 + hex_value(piece[4])));
                continue;
            }
            // Every space marker becomes a space, including the one at the start of a text, so the
            // result can begin with a space that the caller has to remove if unwanted.
            for (size_t j = 0; j < piece.size();) {
                if (piece.compare(j, kSentencePieceSpace.size(), kSentencePieceSpace) == 0) {
                    out.push_back(' ');
                    j += kSentencePieceSpace.size();
                } else {
                    out.push_back(piece[j++]);
                }
            }
        }
    }
    return out;
}

const std::string &Tokenizer::token(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= pieces.size()) return kEmpty;
    return pieces[id];
}

bool Tokenizer::has_token_type(int32_t id, int32_t type) const {
    // Without type metadata the list is empty, and the answer is false for every id.
    if (id < 0 || static_cast<size_t>(id) >= token_types.size()) return false;
    return token_types[id] == type;
}

bool Tokenizer::is_strippable_special(int32_t id) const {
    if (is_unknown(id) || is_control(id)) return true;
    // The sign test keeps a negative id from matching an unknown id that is unset and negative.
    if (id >= 0 && id == unknown_token_id) return true;
    return token(id) == "<unk>";
}

// Ordinary pieces take precedence over registered special ones with the same text; -1 means
// neither has it.
int32_t Tokenizer::find(std::string_view piece) const {
    auto it = piece_ids.find(piece);
    if (it != piece_ids.end()) return it->second;
    auto s = special_ids.find(piece);
    if (s != special_ids.end()) return s->second;
    return -1;
}

// Affects find() alone: the encoders search only the ordinary pieces. A second call with the same
// text replaces the id.
void Tokenizer::add_special_piece(const std::string &piece, int32_t id) { special_ids[piece] = id; }

// Covers only what encode() can serve, so it is false for piece vocabularies although
// encode_sentencepiece_bpe handles them.
bool Tokenizer::has_encoder() const {
    return (model == "gpt2" && !merge_ranks.empty()) || (kind == KIND_RAW_BYTES && !pieces.empty());
}

// Has to run after every change of the piece list. emplace keeps the first entry, so a duplicated
// piece maps to its lowest id.
void Tokenizer::index_pieces() {
    piece_ids.clear();
    piece_ids.reserve(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) piece_ids.emplace(pieces[i], static_cast<int32_t>(i));
}

int Tokenizer::load_decode_only(std::vector<std::string> list, const DecodeOnlySpecials &specials, int32_t new_kind) {
    // Tested before anything is touched, so a rejected empty list leaves the tokenizer as it was.
    if (list.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    pieces = std::move(list);
    index_pieces();
    kind = new_kind;
    // The cleared model name is what makes the byte-level and SentencePiece encoders refuse this
    // vocabulary.
    model.clear();
    pre.clear();
    scores.clear();
    token_types.clear();
    merge_ranks.clear();
    special_ids.clear();
    unknown_token_id = specials.unknown_token_id;
    bos_token_id = specials.bos_token_id;
    eos_token_id = specials.eos_token_id;
    blank_token_id = specials.blank_token_id;
    return TRANSCRIBE_OK;
}

int Tokenizer::load_decode_only_gpt2(std::vector<std::string> list, const DecodeOnlySpecials &specials) {
    return load_decode_only(std::move(list), specials, KIND_BYTE_LEVEL_BPE);
}

// Raw-byte encoding needs only the pieces and accepts an empty pretokenizer name, so encode()
// still works after this load.
int Tokenizer::load_decode_only_raw_bytes(std::vector<std::string> list, const DecodeOnlySpecials &specials) {
    return load_decode_only(std::move(list), specials, KIND_RAW_BYTES);
}

} // namespace transcribe
