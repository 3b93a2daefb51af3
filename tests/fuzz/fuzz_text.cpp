// Any bytes as text: the UTF-8 codec either decodes or throws its invalid-argument error, the
// pre-tokenizers cover the whole text, and every encoder ends with a status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocks/tokenizer.h"
#include "blocks/unicode.h"

namespace u = transcribe::unicode;
using transcribe::Tokenizer;

namespace {

// Aborts rather than throws, so the invalid_argument handlers below cannot swallow a failed check.
void check(bool ok) {
    if (!ok) std::abort();
}

// Undoes the byte-level alphabet, in which each code point stands for one byte, so the words can
// be compared with the original text. A code point outside that alphabet fails the check, as does
// an empty word.
std::string unmap(const std::vector<std::string> &words) {
    std::string out;
    for (const auto &w : words) {
        check(!w.empty());
        size_t offset = 0;
        while (offset < w.size()) {
            const size_t start = offset;
            u::cpt_from_utf8(w, offset);
            const int b = u::unicode_to_byte(w.substr(start, offset - start));
            check(b >= 0);
            out.push_back(static_cast<char>(b));
        }
    }
    return out;
}

// Built on first use and shared by later inputs. All 256 byte pieces come first, so any text can
// be spelled without a merge.
const Tokenizer &byte_level() {
    static const Tokenizer t = [] {
        Tokenizer v;
        v.model = "gpt2";
        v.pre = "qwen2";
        v.kind = Tokenizer::KIND_BYTE_LEVEL_BPE;
        for (int b = 0; b < 256; ++b) v.pieces.push_back(u::byte_to_unicode(static_cast<uint8_t>(b)));
        // The list order is the merge rank, and later merges build on earlier ones: " the" goes
        // from t+h to th+e and then to the space mark with "the".
        const char *merges[][2] = {{"t", "h"}, {"th", "e"}, {"\xC4\xA0", "the"}, {"e", "r"}, {"i", "n"}};
        for (int i = 0; i < 5; ++i) {
            v.merge_ranks.emplace(std::string(merges[i][0]) + '\x1F' + merges[i][1], i);
            // Each merge result also needs a piece of its own, or the merged symbol would have no
            // id.
            v.pieces.push_back(std::string(merges[i][0]) + merges[i][1]);
        }
        v.index_pieces();
        return v;
    }();
    return t;
}

// Here pieces hold the bytes themselves, not their mapped characters.
const Tokenizer &raw_bytes() {
    static const Tokenizer t = [] {
        Tokenizer v;
        std::vector<std::string> pieces = {"th", "the", " the", "er", "in"};
        // The count-and-character constructor keeps byte 0 as a one-byte piece; a C string would
        // make it empty.
        for (int b = 0; b < 256; ++b) pieces.push_back(std::string(1, static_cast<char>(b)));
        v.load_decode_only_raw_bytes(pieces, {});
        return v;
    }();
    return t;
}

const Tokenizer &pieces() {
    static const Tokenizer t = [] {
        Tokenizer v;
        v.model = "unigram";
        v.pieces = {"<unk>", "\xE2\x96\x81", "\xE2\x96\x81t", "h", "e", "t", "\xE2\x96\x81th", "<0x41>"};
        // Runs parallel to pieces, one type per entry, so both lists must change together.
        v.token_types = {2, 1, 1, 1, 1, 1, 1, 6};
        v.index_pieces();
        return v;
    }();
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);

    // The codec's verdict is the reference: the later blocks must throw for exactly the texts it
    // refused.
    bool valid = true;
    try {
        // Whatever decodes is a scalar value that encodes back to the same bytes.
        std::string again;
        for (uint32_t c : u::cpts_from_utf8(text)) {
            (void)u::flags_from_cpt(c);
            // Surrogates and values above 0x10FFFF are not scalar values.
            check(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));
            again += u::cpt_to_utf8(c);
        }
        check(again == text);
    } catch (const std::invalid_argument &) {
        valid = false;
    }
    (void)u::unicode_to_byte(text);

    try {
        check(unmap(u::pretokenize_qwen2(text)) == text);
        check(unmap(u::pretokenize_granite(text)) == text);
        check(unmap(u::pretokenize_tekken(text)) == text);
        check(unmap(u::pretokenize_gpt2(text)) == text);
        std::string joined;
        for (const auto &w : u::pretokenize_gpt2_raw_bytes(text)) joined += w;
        check(joined == text);
        // Reached only if nothing threw, so ill-formed text that slipped through every
        // pre-tokenizer fails here.
        check(valid);
    } catch (const std::invalid_argument &) {
        check(!valid);
    }

    std::vector<int32_t> ids;
    try {
        check(byte_level().encode(text, ids) == 0);
        // ids is reused, so each decode has to follow its own encode.
        check(byte_level().decode(ids.data(), static_cast<int64_t>(ids.size())) == text);
        check(raw_bytes().encode(text, ids) == 0);
        check(raw_bytes().decode(ids.data(), static_cast<int64_t>(ids.size())) == text);
        check(valid);
    } catch (const std::invalid_argument &) {
        check(!valid);
    }
    // Runs for ill-formed text too, and outside any try, so it must report success without
    // throwing. This small vocabulary cannot spell most texts, so the decoded result is not
    // compared. The parity of the size varies the last flag.
    const int st = pieces().encode_sentencepiece_bpe(text, ids, 0, -1, size % 2 == 0);
    check(st == 0);
    (void)pieces().decode(ids.data(), static_cast<int64_t>(ids.size()));
    return 0;
}
