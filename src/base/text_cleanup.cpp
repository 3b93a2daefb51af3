/*
 * Turns a raw speech transcript into readable text. postprocess_transcript swaps in fixed
 * corrections, matches custom words by spelling and sound, then has clean_transcript remove
 * fillers, collapse repeated words, drop stray letters from English text and tidy punctuation. The
 * word passes cut the text at white space, split a token into lead, core and trail so that words
 * compare without the marks around them, and join with single spaces. The order matters: repeats
 * are found only once the fillers between them are gone, and punctuation comes last because
 * removals leave loose commas and gaps.
 */
#include "base/text_cleanup.h"

// pcre2.h needs this before it is included; 8 selects the functions that work on bytes, as UTF-8
// text needs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>
#include <mutex>

#include "base/config.h"
#include "base/unicode.h"

namespace tolva {

namespace {

using Words = std::vector<std::string_view>;

bool on_list(const Words &list, std::string_view word) { return std::find(list.begin(), list.end(), word) != list.end(); }

// This list and the next are compared with comparison_form, so entries must be lower case with a
// plain apostrophe.
const Words kEnglishWords = {
    "the",   "and",  "is",    "are",   "was",   "were",  "this",  "that",   "with",  "for",   "have",  "has",
    "had",   "from", "not",   "but",   "can",   "will",  "would", "could",  "should", "what", "when",  "where",
    "which", "who",  "how",   "why",   "you",   "your",  "they",  "their",  "we",    "our",   "i'm",   "don't",
    "it's",  "that's", "we're", "you're", "can't", "won't", "didn't", "isn't", "just", "right", "now", "about",
    "like",  "think", "also", "clean", "doing", "best",  "job",   "chat",   "going", "want",  "need",  "know",
    "get",   "make", "good",  "well",  "here",  "there", "some",  "into",   "out",   "up",    "down",  "all",
    "any",   "one",  "two",   "be",    "been",  "to",    "of",    "in",     "on",    "at",    "by",    "my",
    "me",    "it",   "he",    "she",   "so",    "if",    "or",    "as",     "an",    "i",     "a"};

// Several accented words stand beside a spelling without the accent, such as "não" and "nao", so
// text that lost its accents still counts.
const Words kOtherLanguageWords = {
    "uma",  "não",   "nao",    "que",    "para",  "com",  "por",    "você",   "voce",  "isso",  "está", "esta",
    "são",  "sao",   "muito",  "também", "tambem", "como", "mais",  "aqui",   "gato",  "bonito", "obrigado",
    "então", "entao", "porque", "onde",  "quando", "und", "der",    "die",    "das",   "ich",   "nicht", "ist",
    "mit",  "auf",   "für",    "fur",    "eine",  "ein",  "auch",   "sich",   "werden", "aber", "oder",  "wenn",
    "noch", "kann",  "wir",    "sie",    "haben", "sein", "gehe",   "acht",   "uhr",   "los",   "las",   "pero",
    "más",  "mas",   "muy",    "hola",   "gracias", "buen", "día",  "dia",    "sido",  "donde", "un",    "les",
    "des",  "est",   "pour",   "dans",   "avec",  "pas",  "sur",    "vous",   "nous",  "sont",  "c'est", "très",
    "tres", "être",  "etre"};

// Lower case only, because text_reads_as_english lowers a letter before it looks here. A marker
// decides the answer only when neither word list had a match.
constexpr std::array<char32_t, 11> kMarkerLetters = {U'ß', U'â', U'ã', U'ä', U'ç', U'ê', U'ñ', U'ô', U'õ', U'ö', U'ü'};

// These collapse from two in a row, other words from three; see collapse_repeats.
const Words kRepeatShortList = {"a",    "i",    "an",   "we",   "he",   "it",    "or",   "of",  "to",
                                "am",   "is",   "uh",   "um",   "the",  "you",   "she",  "and", "but",
                                "for",  "are",  "was",  "they", "with", "from",  "this", "were",
                                "been", "just", "these", "those"};

// Real words of one or two letters that drop_fragments keeps even when the next word begins with
// them: "in India" must not lose its "in".
const Words kNeverFragments = {"a",  "i",  "am", "an", "as", "at", "be", "by", "do", "go", "ha", "he", "hi", "if",
                               "in", "is", "it", "me", "my", "no", "of", "oh", "ok", "on", "or", "ox", "so", "to",
                               "uh", "um", "up", "us", "we", "yo"};

// A lone letter before one of these is kept as an operand: "x plus y" keeps its x.
const Words kOperatorWords = {"and", "are", "was", "plus", "minus", "times", "equals", "versus"};

// A lone letter after one of these is kept as a label: "option b works" keeps the b, while "say b
// works" loses it.
const Words kLabelNouns = {"cmd",     "alt",      "key",      "hit",      "var",     "row",      "usb",    "plan",
                           "type",    "part",     "step",     "tier",     "wave",    "axis",     "ctrl",   "item",
                           "team",    "side",     "port",     "hdmi",     "grade",   "class",    "phase",  "point",
                           "shift",   "press",    "param",    "table",    "group",   "level",    "model",  "track",
                           "drive",   "letter",   "option",   "column",   "figure",  "choice",   "series", "version",
                           "section", "vitamin",  "control",  "command",  "channel", "variable", "appendix",
                           "parameter"};

// One list of fillers for the languages that share it; codes are compared with the part of the
// language tag before its first hyphen or underscore.
struct FillerList {
    Words codes;
    Words words;
};

// A language's list must leave out sounds that are real words there. "um" is an article in
// Portuguese and a preposition in German, and "er" is a German pronoun, so adding them to those
// lists would delete real words.
const std::vector<FillerList> kFillerLists = {
    {{"en"}, {"uh", "um", "uhm", "umm", "uhh", "uhhh", "erm", "er", "ah", "hmm", "hm", "mmm", "mm", "mh", "eh", "ehh", "ha"}},
    {{"es"}, {"ehm", "mmm", "hmm", "hm"}},
    {{"pt"}, {"ahm", "hmm", "mmm", "hm"}},
    {{"fr"}, {"euh", "hmm", "hm", "mmm"}},
    {{"de"}, {"äh", "ähm", "hmm", "hm", "mmm"}},
    {{"it", "cs"}, {"ehm", "hmm", "mmm", "hm"}},
    {{"ru", "uk"}, {"хм", "ммм", "hmm", "mmm"}},
    {{"pl", "tr", "vi"}, {"hmm", "mmm", "hm"}},
    {{"ar", "ja", "ko", "zh"}, {"hmm", "mmm"}},
};
// For languages without a list above, and for "auto" text that does not read as English. It has no
// "um" or "er", since either could be a word in an unknown language.
const Words kOtherFillers = {"uh", "uhm", "umm", "uhh", "uhhh", "erm", "ah", "hmm", "hm", "mmm", "mm", "mh", "ehh"};

constexpr std::array<std::string_view, 7> kFusedFillers = {"uhhh", "uhm", "umm", "uhh", "erm", "um", "uh"};

// ---- tokens ----

struct TokenParts {
    // Views into the token that was split, usable only while its text lives.
    std::string_view lead, core, trail;
};

// Cuts at the first and last letter or digit, so marks inside a word stay in the core: "(don't),"
// gives "(", "don't" and "),". A token without any letter or digit becomes all lead, with an empty
// core.
TokenParts split_token(std::string_view token) {
    std::size_t first = std::string_view::npos, end = 0;
    for (std::size_t i = 0; i < token.size();) {
        std::size_t at = i;
        if (is_alphanumeric(next_code_point(token, i))) {
            if (first == std::string_view::npos) first = at;
            end = i;
        }
    }
    if (first == std::string_view::npos) return {token, {}, {}};
    return {token.substr(0, first), token.substr(first, end - first), token.substr(end)};
}

template <class Text> std::string join_tokens(const std::vector<Text> &tokens) {
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i != 0) out += ' ';
        out += tokens[i];
    }
    return out;
}

std::string joined(std::string_view a, std::string_view b, std::string_view c) {
    std::string out;
    out.reserve(a.size() + b.size() + c.size());
    return out.append(a).append(b).append(c);
}

// Empty text passes, which is why custom_word_as_heard tests for an empty core first.
bool all_code_points(std::string_view text, bool (*test)(char32_t)) {
    for (std::size_t i = 0; i < text.size();)
        if (!test(next_code_point(text, i))) return false;
    return true;
}

char32_t first_code_point(std::string_view text) {
    std::size_t i = 0;
    return next_code_point(text, i);
}

// The upper-case mapping of the first character, the rest as written.
std::string capitalize_first(std::string_view text) {
    std::size_t rest = 0;
    next_code_point(text, rest);
    return upper_case(text.substr(0, rest)) + std::string(text.substr(rest));
}

std::string capitalize_token(std::string_view token) {
    auto [lead, core, trail] = split_token(token);
    return joined(lead, capitalize_first(core), trail);
}

// Words compared for detection and repeats read a typographic apostrophe as a plain one.
std::string comparison_form(std::string_view core) {
    std::string lowered = lower_case(core);
    std::string out;
    for (std::size_t i = 0; i < lowered.size();) {
        std::size_t at = i;
        char32_t c = next_code_point(lowered, i);
        if (c == U'\u2019') out += '\'';
        else out.append(lowered, at, i - at);
    }
    return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

// ---- patterns ----

std::string escape_pattern(std::string_view word) {
    // In PCRE2 a backslash before a mark makes it literal even where it has no special meaning, so
    // a longer list does no harm. Letters and digits must stay out of it, as a backslash gives
    // many of them a meaning.
    static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";
    std::string out;
    for (char c : word) {
        if (kMeta.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

struct PunctuationPatterns {
    std::vector<std::pair<TextPattern, std::string_view>> steps;
    TextPattern spaces;
};

const PunctuationPatterns &punctuation_patterns() {
    static std::once_flag once;
    static std::optional<PunctuationPatterns> patterns;
    std::call_once(once, [] {
        // compile gives none for a malformed pattern and the result is dereferenced at once, so
        // each pattern written here must be valid.
        auto built = [](std::string_view p) { return *TextPattern::compile(p); };
        TextPattern spaces = built("\\s{2,}");
        // The steps build on each other. "Well , , yes?, ok" first loses the spaces before its
        // commas ("Well,, yes?, ok"), then the comma run shrinks to one, then the comma after the
        // question mark goes: "Well, yes? ok". Commas and full stops at the start and wide gaps
        // follow.
        patterns.emplace(PunctuationPatterns{{{built("\\s+,"), ","},
                                              {built(",(?:[\\s,]*,)+"), ","},
                                              {built("([.?!])\\s*,"), "$1"},
                                              {built("^(?:[,.]+\\s*)+"), ""},
                                              {spaces, " "}},
                                             spaces});
    });
    return *patterns;
}

// ---- corrections ----

struct CorrectionRule {
    std::vector<std::string> words;
    std::string replacement;
};

// Prepares the table for matching: the spoken side is lower-cased and split into words, the
// written side trimmed.
std::vector<CorrectionRule> correction_rules(const std::vector<Correction> &table) {
    std::vector<CorrectionRule> rules;
    for (const auto &[spoken, written] : table) {
        CorrectionRule rule;
        for (auto token : white_space_tokens(spoken))
            if (auto word = lower_case(token); !word.empty()) rule.words.push_back(std::move(word));
        rule.replacement = trim_white_space(written);
        // builtin_corrections counts on this check: it passes an empty spoken form when the domain
        // cannot be split.
        if (!rule.words.empty() && !rule.replacement.empty()) rules.push_back(std::move(rule));
    }
    // apply_corrections takes the first rule that matches, so longer phrases must come before
    // shorter ones; the stable sort keeps the table's order among equal lengths.
    std::stable_sort(rules.begin(), rules.end(),
                     [](const CorrectionRule &a, const CorrectionRule &b) { return a.words.size() > b.words.size(); });
    return rules;
}

// The parts of each token and its lower-cased core, worked out once per pass.
struct TokenTable {
    // tokens and parts are views into `text`, so the string must outlive the table.
    explicit TokenTable(std::string_view text) : tokens(white_space_tokens(text)) {
        parts.reserve(tokens.size());
        lowered.reserve(tokens.size());
        for (auto token : tokens) {
            parts.push_back(split_token(token));
            lowered.push_back(lower_case(parts.back().core));
        }
    }
    std::vector<std::string_view> tokens;
    std::vector<TokenParts> parts;
    std::vector<std::string> lowered;
};

// Punctuation may stand around the phrase but not inside it: for "anti gravity", the text "(Anti
// gravity)," matches and "anti, gravity" does not.
bool rule_matches(const CorrectionRule &rule, const TokenTable &t, std::size_t x) {
    const std::size_t n = rule.words.size();
    if (x + n > t.tokens.size()) return false;
    for (std::size_t k = 0; k < n; ++k) {
        const auto &p = t.parts[x + k];
        if ((k != 0 && !p.lead.empty()) || (k != n - 1 && !p.trail.empty()) || p.core.empty()) return false;
        if (t.lowered[x + k] != rule.words[k]) return false;
    }
    return true;
}

// A replacement is shouted when the words it replaces were.
bool cores_all_capitals(const TokenTable &t, std::size_t from, std::size_t count) {
    for (std::size_t k = from; k < from + count; ++k) {
        std::string_view core = t.parts[k].core;
        for (std::size_t i = 0; i < core.size();) {
            char32_t c = next_code_point(core, i);
            if (is_letter(c) && !is_uppercase_letter(c)) return false;
        }
    }
    return true;
}

std::string apply_corrections(std::string text, const std::vector<Correction> &table) {
    // Blank text, like text without usable rules, comes back with its white space as it was; once
    // the rules run, gaps become single spaces.
    if (is_blank(text)) return text;
    auto rules = correction_rules(table);
    if (rules.empty()) return text;
    TokenTable t(text);
    std::vector<std::string> out;
    for (std::size_t x = 0; x < t.tokens.size();) {
        auto rule = std::find_if(rules.begin(), rules.end(), [&](const CorrectionRule &r) { return rule_matches(r, t, x); });
        if (rule == rules.end()) {
            out.emplace_back(t.tokens[x++]);
            continue;
        }
        const std::size_t n = rule->words.size();
        std::string replacement = cores_all_capitals(t, x, n) ? upper_case(rule->replacement) : rule->replacement;
        // The marks before the first word and after the last one survive: "(anti gravity),"
        // becomes "(Antigravity),", and "ANTI GRAVITY" becomes "ANTIGRAVITY".
        out.push_back(joined(t.parts[x].lead, replacement, t.parts[x + n - 1].trail));
        // Steps over all the replaced words, so a replacement is not matched again in this pass.
        x += n;
    }
    return join_tokens(out);
}

// ---- custom words ----

// Characters counted into 32 bins: half the summed difference of two such counts never exceeds
// the edit distance, which rules out most pairs before any distance is worked out.
using CharBins = std::array<std::uint8_t, 32>;

CharBins char_bins(const std::u32string &chars) {
    CharBins bins{};
    for (char32_t c : chars)
        if (bins[c % 32] < 255) ++bins[c % 32];
    return bins;
}

std::size_t bins_difference(const CharBins &a, const CharBins &b) {
    // Each SAD adds up the absolute differences of eight bytes into each 64-bit half. The loads
    // are the unaligned kind, as a byte array need not start on a 16-byte boundary.
    __m128i sums = _mm_add_epi64(
        _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a.data())),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.data()))),
        _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a.data() + 16)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.data() + 16))));
    // Adds the two halves. A 16-bit extract is enough for the upper one, which is at most 16 * 255
    // = 4080.
    return static_cast<std::size_t>(_mm_cvtsi128_si64(sums) + _mm_extract_epi16(sums, 4));
}

// `written` is a view into the list given to CustomWords, which must outlive it; `key` is what
// windows of the text are compared with.
struct CustomWord {
    std::string_view written;
    std::string key;
    std::u32string key_chars;
    CharBins bins;
    std::size_t sound = 0;
};

// The custom words with their keys, grouped by key length so that a window only meets words whose
// length can pass; sound codes numbered so they compare as numbers.
struct CustomWords {
    explicit CustomWords(const std::vector<std::string> &list) {
        for (const auto &word : list) {
            std::string key = lower_case(word);
            // A window's words are joined without spaces, so the key must have none either: "Wind
            // Mill" gets the key "windmill", which the tokens "wind mill" and the single token
            // "windmill" both reach.
            std::erase(key, ' ');
            if (key.empty()) continue;
            auto chars = code_points(key);
            const auto bins = char_bins(chars);
            const std::size_t sound = sound_number(soundex_code(key), true);
            // Grouped by length in bytes, the unit best_custom_word uses for the window key. This
            // has to run before the push below, since words.size() is the index the new word will
            // get and `key` is moved away there.
            by_length[key.size()].push_back(words.size());
            words.push_back(CustomWord{word, std::move(key), std::move(chars), bins, sound});
        }
    }
    // 0 for a code no custom word has.
    std::size_t sound_number(const std::string &code, bool add = false) {
        auto found = sounds.find(code);
        if (found != sounds.end()) return found->second;
        // Numbers start at 1, which leaves 0 free to mean that no custom word has the code.
        return add ? sounds.emplace(code, sounds.size() + 1).first->second : 0;
    }

    std::vector<CustomWord> words;
    std::map<std::size_t, std::vector<std::size_t>> by_length;
    std::unordered_map<std::string, std::size_t> sounds;
};

// Edit distance over characters, worked out only within `bound` of the diagonal: any value above
// `bound` comes back as `bound + 1`. The columns are a window key's characters (at most 50).
std::size_t levenshtein_within(const std::u32string &a, const std::u32string &b, std::size_t bound) {
    constexpr std::size_t kColumns = 51;
    const std::size_t over = bound + 1, n = a.size(), m = b.size();
    // The difference in length is a lower limit on the distance, so a larger one needs no table. A
    // `b` too long for the rows is also answered as over the bound.
    if ((n > m ? n - m : m - n) > bound || m >= kColumns) return over;
    std::array<std::size_t, kColumns + 1> rows[2];
    std::size_t *previous = rows[0].data(), *current = rows[1].data();
    for (std::size_t j = 0; j <= m; ++j) previous[j] = std::min(j, over);
    for (std::size_t i = 1; i <= n; ++i) {
        // Row i visits only columns i - bound to i + bound; a cell farther from the diagonal needs
        // more than `bound` insertions or deletions. With bound 2, row 5 covers columns 3 to 7.
        const std::size_t low = i > bound ? i - bound : 1, high = std::min(m, i + bound);
        // Column 0 holds the cost of deleting i characters; any other cell just left of the band
        // counts as over the bound.
        current[low - 1] = low == 1 ? std::min(i, over) : over;
        std::size_t row_min = current[low - 1];
        for (std::size_t j = low; j <= high; ++j) {
            const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution, over});
            row_min = std::min(row_min, current[j]);
        }
        // The next row's band reaches one column farther and reads this cell, which would
        // otherwise still hold a value from two rows back.
        if (high < m) current[high + 1] = over;
        // The smallest value of a row never falls from one row to the next, so the final distance
        // must be over the bound too.
        if (row_min >= over) return over;
        std::swap(previous, current);
    }
    return previous[m];
}

// The lowest score below the threshold, the earliest word on a tie; none when no word scores so low.
const CustomWord *best_custom_word(CustomWords &custom, const std::string &key, double threshold) {
    // Written as a negation so that a NaN threshold is refused along with zero and negative ones.
    if (!(threshold > 0)) return nullptr;
    const std::u32string key_chars = code_points(key);
    const CharBins key_bins = char_bins(key_chars);
    // Looked up without adding, so a code that no custom word has gives 0 and earns no sound
    // bonus.
    const std::size_t key_sound = custom.sound_number(soundex_code(key));
    const CustomWord *taken = nullptr;
    std::size_t taken_index = 0;
    double best = std::numeric_limits<double>::infinity();
    const double b = static_cast<double>(key.size());
    for (const auto &[length, indices] : custom.by_length) {
        const double a = static_cast<double>(length), m = std::max(a, b);
        // The lengths may differ by a quarter of the longer key, or by 2 for short keys: 8 and 6
        // bytes pass, while 12 and 8 do not, as a gap of 4 is over 3.
        if (std::abs(a - b) > std::max(0.25 * m, 2.0)) continue;
        for (std::size_t index : indices) {
            const CustomWord &word = custom.words[index];
            // Words that sound alike keep three tenths of their score: "antigraviti" against
            // "antigravity" is 1 edit in 11, about 0.09, and the shared sound code brings it down
            // to about 0.03.
            const double factor = key_sound != 0 && word.sound == key_sound ? 0.3 : 1.0;
            // Distances above this bound cannot score at or below the best; the exact score decides.
            const std::size_t longest = std::max(word.key_chars.size(), key_chars.size());
            // Turns the score to beat back into a number of edits, with 1 added as room for
            // rounding. For threshold 0.2, a longer key of 10 bytes and an equal sound: 0.2 * 10 /
            // 0.3 is about 6.7, rounded up to 7, plus 1 gives 8.
            const double reach = std::ceil(std::min(threshold, best) * m / factor) + 1;
            // No distance is greater than the longer word's length, so a wider band would be
            // wasted work.
            const std::size_t bound = reach >= static_cast<double>(longest) ? longest : static_cast<std::size_t>(reach);
            // One substitution changes the summed difference by at most 2, so half of it, rounded
            // up, is a lower limit on the edits.
            if ((bins_difference(word.bins, key_bins) + 1) / 2 > bound) continue;
            const std::size_t distance = levenshtein_within(word.key_chars, key_chars, bound);
            if (distance > bound) continue;
            double score = static_cast<double>(distance) / m;
            score *= factor;
            // Words are met by key length and not in list order, so a tie has to compare the index
            // for the earlier word to win.
            if (score < threshold && (score < best || (score == best && index < taken_index))) {
                best = score;
                taken = &word;
                taken_index = index;
            }
        }
    }
    return taken;
}

// Carries the heard word's capitals over to the custom word: all capitals raise the whole word, a
// capital first letter raises only the first letter, and anything else leaves the word as the list
// writes it.
std::string custom_word_as_heard(std::string_view word, std::string_view first_core) {
    if (first_core.empty()) return std::string(word);
    if (all_code_points(first_core, is_uppercase_letter)) return upper_case(word);
    if (is_uppercase_letter(first_code_point(first_core))) {
        std::size_t rest = 0;
        next_code_point(word, rest);
        std::string first = upper_case(word.substr(0, rest));
        // The upper-case form of one letter can be longer than one character, as Unicode maps "ß"
        // to "SS"; only its first character is used.
        std::size_t one = 0;
        next_code_point(first, one);
        return first.substr(0, one) + std::string(word.substr(rest));
    }
    return std::string(word);
}

// Marks may stand only at the outer ends of the window, so "wind, mill" is not read as one word.
bool window_joins(const TokenTable &t, std::size_t from, std::size_t size) {
    for (std::size_t k = from; k < from + size; ++k) {
        if (k != from + size - 1 && !t.parts[k].trail.empty()) return false;
        if (k != from && !t.parts[k].lead.empty()) return false;
    }
    return true;
}

std::string apply_custom_words(std::string text, const std::vector<std::string> &custom_words, double threshold) {
    CustomWords words(custom_words);
    TokenTable t(text);
    std::vector<std::string> out;
    for (std::size_t a = 0; a < t.tokens.size();) {
        bool replaced = false;
        // Tries three tokens, then two, then one, so that a name heard in pieces is joined before
        // its pieces are tried alone. With the custom word "Windmill", "wind mill turns" fails at
        // three because the lengths differ too much, then matches at two and gives "Windmill
        // turns".
        for (std::size_t w = 3; w >= 1 && !replaced; --w) {
            if (a + w > t.tokens.size() || (w > 1 && !window_joins(t, a, w))) continue;
            std::string key;
            for (std::size_t k = a; k < a + w; ++k) key += t.lowered[k];
            // A key has no more characters than bytes, so 50 bytes always fit the 51 columns of
            // levenshtein_within. Raising this limit without the columns would make longer keys
            // never match.
            if (key.empty() || key.size() > 50) continue;
            const CustomWord *word = best_custom_word(words, key, threshold);
            if (!word) continue;
            out.push_back(joined(t.parts[a].lead, custom_word_as_heard(word->written, t.parts[a].core),
                                 t.parts[a + w - 1].trail));
            a += w;
            replaced = true;
        }
        if (!replaced) out.emplace_back(t.tokens[a++]);
    }
    return join_tokens(out);
}

// ---- clean-up ----

std::string_view primary_subtag(std::string_view language) {
    // "pt-BR" gives "pt"; without a separator find_first_of answers npos and the minimum takes the
    // whole tag.
    return language.substr(0, std::min(language.find_first_of("-_"), language.size()));
}

// Only `a` is lowered, so `b` must already be lower case.
bool ascii_iequals(std::string_view a, std::string_view b) { return ascii_lower_case(a) == b; }

bool is_latin_letter(char32_t c) {
    // The range runs from the accented letters of Latin-1 to the end of Latin Extended-B;
    // is_letter leaves out the multiplication and division signs that lie inside it.
    return (c < 0x80 && is_letter(c)) || (c >= 0xC0 && c <= 0x24F && is_letter(c));
}

// Judges by script first, then by common words. Marker letters count last, so one accented name
// does not turn a text with English words into another language.
bool text_reads_as_english(std::string_view text) {
    std::size_t letters = 0, latin = 0;
    bool marker = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = next_code_point(text, i);
        if (!is_letter(c)) continue;
        ++letters;
        if (!is_latin_letter(c)) continue;
        ++latin;
        if (c >= 0xC0 && c <= 0x24F) {
            std::string one;
            append_code_point(one, c);
            std::u32string lowered = code_points(lower_case(one));
            marker = marker || (lowered.size() == 1 && std::find(kMarkerLetters.begin(), kMarkerLetters.end(),
                                                                 lowered[0]) != kMarkerLetters.end());
        }
    }
    // At least eight letters in ten must be Latin, worked out in whole numbers: 7 of 9 gives 70
    // against 72 and fails, 8 of 10 gives 80 against 80 and passes. Text without letters is not
    // English.
    if (letters == 0 || 10 * latin < 8 * letters) return false;
    std::size_t english = 0, other = 0;
    for (auto token : white_space_tokens(text)) {
        std::string word = comparison_form(split_token(token).core);
        if (on_list(kEnglishWords, word)) ++english;
        if (on_list(kOtherLanguageWords, word)) ++other;
    }
    if (other > english) return false;
    // A tie with at least one English word counts as English. With no listed word at all the
    // marker letters decide: "ok computer" reads as English, "schön" does not.
    return english > 0 || !marker;
}

// A tag such as "en-GB" settles it without a look at the text, "auto" leaves it to the text, and
// any other language is taken at its word.
bool is_english(std::string_view language, std::string_view text) {
    std::string_view subtag = primary_subtag(language);
    if (subtag.size() == 2 && ascii_iequals(subtag, "en")) return true;
    if (subtag.size() == 4 && ascii_iequals(subtag, "auto")) return text_reads_as_english(text);
    return false;
}

// Accepts a filler run together with the start of a capitalised word, such as "umThe" or "umI'm".
// The caller passes ASCII cores only, so bytes can be indexed as characters.
bool fused_filler_fits(std::string_view core, std::string_view prefix) {
    if (prefix.size() >= core.size()) return false;
    std::string_view start = core.substr(0, prefix.size());
    // The filler may be written "um" or "Um", but not in full capitals, where the token may be an
    // abbreviation.
    if (ascii_lower_case(start) != prefix || std::all_of(start.begin(), start.end(), is_ascii_upper)) return false;
    const char capital = core[prefix.size()];
    if (!is_ascii_upper(capital)) return false;
    // A single capital after the filler must be "I", the one capital that is commonly a word:
    // "umI" is split, "umB" is not.
    if (prefix.size() + 1 == core.size()) return capital == 'I';
    const char next = core[prefix.size() + 1];
    return is_ascii_lower(next) || next == '\'';
}

std::string split_fused_fillers(std::string_view text) {
    std::vector<std::string> out;
    for (auto token : white_space_tokens(text)) {
        auto [lead, core, trail] = split_token(token);
        std::string rewritten(token);
        if (core.size() >= 3 && std::all_of(core.begin(), core.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            for (auto prefix : kFusedFillers) {
                if (!fused_filler_fits(core, prefix)) continue;
                // The added space gives the filler a word boundary, so that its pattern can remove
                // it later: "umThe" becomes "um The".
                rewritten = joined(lead, core.substr(0, prefix.size()), " ") + joined(core.substr(prefix.size()), trail, "");
                break;
            }
        }
        out.push_back(std::move(rewritten));
    }
    return join_tokens(out);
}

std::vector<TextPattern> filler_patterns(bool english, std::string_view language,
                                         const std::optional<std::vector<std::string>> &filler_words) {
    std::vector<TextPattern> patterns;
    // A given list replaces the built-in one completely, and a word whose pattern does not compile
    // is left out.
    if (filler_words) {
        for (const auto &word : *filler_words)
            if (auto pattern = custom_word_pattern(word)) patterns.push_back(std::move(*pattern));
        return patterns;
    }
    // `english` is also true for "auto" text that reads as English, which has to get the "en" list
    // although its tag names no language.
    std::string_view code = english ? std::string_view("en") : primary_subtag(language);
    const Words *words = &kOtherFillers;
    for (const auto &list : kFillerLists)
        if (on_list(list.codes, code)) words = &list.words;
    for (auto word : *words) {
        // "er" is matched without the case-blind flag, so an all-capital "ER" stays in the text.
        // Each pattern also takes one comma or full stop after the filler, so "Um, yes" does not
        // keep the comma.
        std::string pattern = word == "er" ? std::string("\\b(?:er|Er)\\b[,.]?")
                                           : "(?i)\\b" + escape_pattern(word) + "\\b[,.]?";
        patterns.push_back(*TextPattern::compile(pattern));
    }
    return patterns;
}

// Letters with apostrophes or hyphens only inside, never two marks together.
bool is_clean_word(std::string_view core) {
    bool letter = false, previous_mark = false, first = true;
    for (std::size_t i = 0; i < core.size();) {
        char32_t c = next_code_point(core, i);
        bool mark = c == U'\'' || c == U'\u2019' || c == U'-';
        if (!mark && !is_letter(c)) return false;
        if (mark && (first || previous_mark || i == core.size())) return false;
        letter = letter || !mark;
        previous_mark = mark;
        first = false;
    }
    return letter;
}

// A comma is not in the set, so "no, no, no" still counts as one run.
bool ends_sentence(std::string_view trail) { return trail.find_first_of("!.:;?") != std::string_view::npos; }

std::vector<std::string> collapse_repeats(std::string_view text) {
    auto tokens = white_space_tokens(text);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < tokens.size();) {
        auto [lead, core, trail] = split_token(tokens[i]);
        std::size_t run = 1;
        // Numbers and mixed codes are not clean words, so "5 5 5" stays as it was said.
        if (is_clean_word(core)) {
            std::string key = comparison_form(core);
            // Stops at a mark that ends a sentence, because the same word on both sides of it is
            // not a stammer.
            while (i + run < tokens.size() && !ends_sentence(split_token(tokens[i + run - 1]).trail)) {
                auto next = split_token(tokens[i + run]);
                if (!next.lead.empty() || comparison_form(next.core) != key) break;
                ++run;
            }
            // Two in a row are enough for the short list and for words with an apostrophe: "the
            // the" becomes "the". Other words can be doubled on purpose, so "very very" stays and
            // "very very very" becomes "very".
            const std::size_t threshold =
                key.find('\'') != std::string::npos || on_list(kRepeatShortList, key) ? 2 : 3;
            if (run >= threshold) {
                // Keeps the first word's spelling and the last one's closing marks: "No, no, no!"
                // becomes "No!".
                out.push_back(joined(lead, core, split_token(tokens[i + run - 1]).trail));
                i += run;
                continue;
            }
        }
        out.emplace_back(tokens[i++]);
    }
    return out;
}

bool is_word_like(std::string_view core) {
    return all_code_points(core, [](char32_t c) { return is_letter(c) || c == U'\'' || c == U'\u2019' || c == U'-'; });
}

bool is_operator_word(std::string_view word) { return on_list(kOperatorWords, word); }
bool is_label_noun(std::string_view token) { return on_list(kLabelNouns, ascii_lower_case(split_token(token).core)); }

std::vector<std::string> drop_fragments(std::vector<std::string> tokens) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // The last token has no following word to be judged by, so it is kept.
        if (i + 1 == tokens.size()) {
            kept.push_back(std::move(tokens[i]));
            break;
        }
        auto [lead, core, trail] = split_token(tokens[i]);
        const bool candidate = lead.empty() && trail.empty() && (core.size() == 1 || core.size() == 2) &&
                               std::all_of(core.begin(), core.end(), is_ascii_letter);
        const std::string f = ascii_lower_case(core);
        if (!candidate || on_list(kNeverFragments, f)) {
            kept.push_back(std::move(tokens[i]));
            continue;
        }
        auto next = split_token(tokens[i + 1]);
        const std::string g = ascii_lower_case(next.core);
        // The speaker broke off and began the word again: "wh what" keeps only "what".
        if (next.lead.empty() && f.size() < g.size() && g.starts_with(f)) {
            // The capital of the dropped piece moves to the full word, so "Wh what" becomes "What"
            // and the sentence keeps its start.
            if (is_ascii_upper(core[0]) && !next.core.empty() && is_ascii_lower(next.core[0]))
                tokens[i + 1] = capitalize_token(tokens[i + 1]);
            continue;
        }
        // A lone lower-case letter before an ordinary word of three or more bytes is dropped: "go
        // t home" becomes "go home". The word before it is read from `kept`, so a piece already
        // dropped does not hide a label noun.
        const bool stray = f.size() == 1 && is_ascii_lower(core[0]) && next.lead.empty() && next.core.size() >= 3 &&
                           is_word_like(next.core) && !is_operator_word(g) &&
                           (kept.empty() || !is_label_noun(kept.back()));
        if (!stray) kept.push_back(std::move(tokens[i]));
    }
    return kept;
}

std::string tidy_punctuation(std::string text) {
    const auto &patterns = punctuation_patterns();
    if (!text.empty()) {
        // Repeats until nothing changes, as one pass can uncover work for the next: in " . hi" the
        // leading space hides the full stop from the step tied to the start, and only after the
        // trim does the second pass remove it. The loop ends because a step that changes the text
        // shortens it, which a new step must do as well.
        for (;;) {
            std::string pass = text;
            for (const auto &[pattern, replacement] : patterns.steps) pass = pattern.replace_all(pass, replacement);
            pass = trim_white_space(pass);
            if (pass == text) break;
            text = std::move(pass);
        }
    }
    return trim_white_space(patterns.spaces.replace_all(text, " "));
}

// Cuts the scheme, port and path off the production origin and leaves the bare host name.
std::string service_domain() {
    std::string_view origin = production_origin();
    if (auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
    return std::string(origin.substr(0, std::min(origin.find_first_of(":/"), origin.size())));
}

} // namespace

// ---- TextPattern ----

struct TextPattern::Code {
    // Takes over the compiled pattern and frees it once. Copies of a TextPattern share this object
    // through a shared_ptr; a copied Code would free the same pattern twice.
    explicit Code(pcre2_code *code) : code(code) {}
    ~Code() { pcre2_code_free(code); }
    pcre2_code *code;
};

std::optional<TextPattern> TextPattern::compile(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_UCP makes word boundaries and white space follow Unicode; without it a boundary would
    // not be found beside letters such as those of "äh" or "хм".
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (!code) return std::nullopt;
    return TextPattern(std::make_shared<const Code>(code));
}

std::string TextPattern::replace_all(std::string_view subject, std::string_view replacement) const {
    // The 64 spare bytes let most replacements fit at the first try, including the closing zero
    // that PCRE2 writes.
    std::string out(subject.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = out.size();
        int rc = pcre2_substitute(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                  reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                  reinterpret_cast<PCRE2_UCHAR *>(out.data()), &length);
        if (rc >= 0) {
            // On success the length leaves out the closing zero.
            out.resize(length);
            return out;
        }
        // When the buffer is too small, the overflow flag makes PCRE2 store the size it needs in
        // `length`, and the second attempt uses it. Other errors, such as invalid UTF-8, give the
        // subject back unchanged, which is why clean_transcript repairs the text first.
        if (rc != PCRE2_ERROR_NOMEMORY) break;
        out.resize(length);
    }
    return std::string(subject);
}

std::optional<TextPattern> custom_word_pattern(std::string_view word) {
    // Matches in any letter case, with no exception for "er" as in the built-in list.
    return TextPattern::compile("(?i)\\b" + escape_pattern(word) + "\\b[,.]?");
}

// ---- public passes ----

std::string soundex_code(std::string_view key) {
    std::u32string entries;
    bool first = true;
    for (std::size_t i = 0; i < key.size();) {
        char32_t c = next_code_point(key, i);
        if (first) {
            entries.push_back(c);
            first = false;
            continue;
        }
        // Vowels and other characters count as 0, "h" and "w" as 9. The key must be lower case: a
        // capital after the first character would count as a vowel.
        char32_t digit = U'0';
        switch (c) {
        case U'b': case U'f': case U'p': case U'v': digit = U'1'; break;
        case U'c': case U'g': case U'j': case U'k': case U'q': case U's': case U'x': case U'z': digit = U'2'; break;
        case U'd': case U't': digit = U'3'; break;
        case U'l': digit = U'4'; break;
        case U'm': case U'n': digit = U'5'; break;
        case U'r': digit = U'6'; break;
        case U'h': case U'w': digit = U'9'; break;
        default: break;
        }
        entries.push_back(digit);
    }
    // The order gives the code its meaning. Removing 9 first lets equal digits meet across "h" and
    // "w", and removing 0 last keeps those parted by a vowel. "ashcraft" goes from a2926013 to
    // a226013, then a26013, then a2613. Codes under four characters are filled with zeros and
    // longer ones are not cut, so "antigravity" gives a532613.
    std::erase(entries, U'9');
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    std::erase(entries, U'0');
    std::string code;
    for (char32_t c : entries) append_code_point(code, c);
    while (scalar_count(code) < 4) code += '0';
    return code;
}

std::vector<Correction> builtin_corrections() {
    const std::string domain = service_domain();
    const auto dot = domain.rfind('.');
    std::string two_words, three_words;
    // Without a dot that has text on both sides, both spoken forms stay empty and correction_rules
    // drops their entries.
    if (dot != std::string::npos && dot > 0 && dot + 1 < domain.size()) {
        // Said "name dot app", the recogniser either hears every word or fuses the dot into the name.
        const std::string name = domain.substr(0, dot), suffix = domain.substr(dot + 1);
        two_words = name + "dot " + suffix;
        three_words = name + " dot " + suffix;
    }
    // Matching ignores case, so one lower-case spelling of each phrase is enough.
    return {{"enter gravity", "Antigravity"}, {"anti gravity", "Antigravity"}, {"ante gravity", "Antigravity"},
            {two_words, domain},              {three_words, domain},           {"tolver app", "Tolva app"},
            {"tolva app", "Tolva app"}};
}

std::string postprocess_transcript(std::string_view text, const TextOptions &options) {
    std::string result = replace_invalid_utf8(text);
    // Unset corrections mean the built-in table, while a table that is set but empty turns
    // corrections off.
    result = apply_corrections(std::move(result), options.corrections ? *options.corrections : builtin_corrections());
    if (!options.custom_words.empty()) result = apply_custom_words(std::move(result), options.custom_words, options.fuzzy_threshold);
    return clean_transcript(result, options.language, options.filler_words);
}

std::string clean_transcript(std::string_view input, std::string_view language,
                             const std::optional<std::vector<std::string>> &filler_words) {
    std::string text = replace_invalid_utf8(input);
    // Judged before any word is removed, so the language test sees the whole text.
    const bool english = is_english(language, text);
    // A list that is set but empty means that fillers stay, and then fused ones are not split
    // either; an unset list means the built-in fillers.
    if (!(filler_words && filler_words->empty())) {
        text = split_fused_fillers(text);
        // The gaps left behind need no care here, because collapse_repeats cuts at white space
        // again: "Um, the the cat sat." becomes " the the cat sat." and then "the cat sat.".
        for (const auto &pattern : filler_patterns(english, language, filler_words)) text = pattern.replace_all(text, "");
    }
    std::vector<std::string> tokens = collapse_repeats(text);
    if (english && tokens.size() >= 2) tokens = drop_fragments(std::move(tokens));
    return tidy_punctuation(trim_white_space(join_tokens(tokens)));
}

} // namespace tolva
