// CTC label text: transcript words with their CTC labels, the text normalisation that matches the
// CTC alphabet (NFKC, full case folding, punctuation removed), and the CJK script test.
#include <algorithm>

#include "arch/cohere_v2/text_processor.h"
#include "blocks/unicode.h"
#include "blocks/unicode_text.h"

namespace transcribe::cohere_v2 {

namespace {

// Transcript text is never refused: a malformed byte is U+FFFD.
std::vector<uint32_t> code_points(const std::string &text) {
    return unicode::cpts_from_utf8(text, unicode::Utf8Errors::Replace);
}

bool is_no_space_language(const std::string &language) { return language == "ja" || language == "zh"; }

bool is_ascii_alnum(uint32_t cp) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

bool is_cjk_letter(uint32_t cp) {
    static const uint32_t kRanges[][2] = {
        {0x4E00, 0x9FFF},   {0x3400, 0x4DBF}, {0x20000, 0x2A6DF}, {0x2A700, 0x2CEAF}, {0xF900, 0xFAFF},
        {0x2F800, 0x2FA1F}, {0x3040, 0x30FF}, {0x31F0, 0x31FF},   {0xFF66, 0xFF9F},
    };
    for (const auto &r : kRanges) {
        if (cp >= r[0] && cp <= r[1]) return true;
    }
    return false;
}

} // namespace

std::string normalize_ctc_text(const std::string &text, bool by_language, const std::string &language) {
    const bool no_space = !by_language || is_no_space_language(language);
    const std::vector<uint32_t> cps = unicode::nfkc_cps(code_points(text));
    std::vector<uint32_t> out;
    out.reserve(cps.size());
    bool last_space = false;
    const size_t n = cps.size();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t c = cps[i];
        if (unicode::is_py_space(c)) {
            if (no_space) continue;
            if (!out.empty() && !last_space) {
                out.push_back(' ');
                last_space = true;
            }
            continue;
        }
        last_space = false;
        if (is_ascii_alnum(c)) {
            unicode::casefold_append(out, c);
            continue;
        }
        if (c < 0x20 || c == 0x7F) continue;
        switch (unicode::major_class(c)) {
        case 'C':
            break;
        case 'P':
        case 'S':
            if ((c == 0x2E || c == 0x66B) &&
                (no_space ||
                 (i > 0 && i + 1 < n && unicode::is_py_digit(cps[i - 1]) && unicode::is_py_digit(cps[i + 1])))) {
                out.push_back('.');
            }
            break;
        default: // L, M, N, Z
            unicode::casefold_append(out, c);
            break;
        }
    }
    std::string result = unicode::py_strip(unicode::utf8_from_cpts(out));
    if (no_space) result.erase(std::remove(result.begin(), result.end(), ' '), result.end());
    return result;
}

bool is_chinese_or_japanese_script(const std::string &text) {
    int64_t letters = 0, cjk = 0;
    for (uint32_t cp : code_points(text)) {
        bool letter;
        if (cp < 0x80) {
            letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
        } else {
            letter = unicode::major_class(cp) == 'L';
        }
        if (!letter) continue;
        ++letters;
        if (is_cjk_letter(cp)) ++cjk;
    }
    return letters > 0 && letters < 2 * cjk;
}

void TextProcessor::map_to_ctc_labels(const std::string &text, const std::string &language,
                                      std::vector<CtcWord> &words, bool &outside_vocabulary) const {
    words.clear();
    outside_vocabulary = false;
    const std::vector<int32_t> ids = encode(text);
    const bool no_space = is_no_space_language(language);
    std::vector<std::vector<int32_t>> groups;
    for (int32_t id : ids) {
        if (no_space || groups.empty() || token(id).compare(0, 3, kWordStartUtf8) == 0) groups.emplace_back();
        groups.back().push_back(id);
    }
    for (const auto &group : groups) {
        CtcWord word;
        word.word_text = tokens_to_string(group.data(), group.size());
        const std::string normalized = normalize_ctc_text(word.word_text, true, language);
        if (!normalized.empty()) {
            for (int32_t id : encode(normalized)) {
                const int32_t label = id >= 0 && id < n_tokens() ? ctc_token_to_label[static_cast<size_t>(id)] : -1;
                if (label >= 0) {
                    word.label_ids.push_back(label);
                } else if (label == -2) {
                    outside_vocabulary = true;
                }
            }
        }
        words.push_back(std::move(word));
    }
}

} // namespace transcribe::cohere_v2
