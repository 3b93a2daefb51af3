// Clean-up of recognised text before it is shown, kept or typed: known mis-hearings corrected, the
// user's own words matched fuzzily, then fillers, stutters, stray word fragments and punctuation
// debris removed. Pure and stateless; callable from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva {

struct Correction {
    std::string spoken;
    std::string written;
};

struct TextOptions {
    // "auto" asks for detection.
    std::string language = "auto";
    std::vector<std::string> custom_words;
    // Absent: the language's own list. Present and empty: no filler removal.
    std::optional<std::vector<std::string>> filler_words;
    // Absent: the built-in table.
    std::optional<std::vector<Correction>> corrections;
    // A custom word is taken only with a score strictly below this.
    double fuzzy_threshold = 0.18;
};

// The corrections, the custom words, then `clean_transcript`.
std::string postprocess_transcript(std::string_view text, const TextOptions &options);
std::string clean_transcript(std::string_view text, std::string_view language,
                             const std::optional<std::vector<std::string>> &filler_words);

// Spoken forms the recogniser writes wrongly, with their written forms, in the order they are tried
// among rules of equal length. The service's domain comes from the production origin.
std::vector<Correction> builtin_corrections();

// A compiled regular expression (UTF-8, Unicode classes and word boundaries).
class TextPattern {
public:
    static std::optional<TextPattern> compile(std::string_view pattern);
    // Every non-overlapping match, leftmost first, replaced ("$1" names the first group).
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

private:
    struct Code;
    explicit TextPattern(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    std::shared_ptr<const Code> code_;
};

// "(?i)\b" + the word with its pattern characters escaped + "\b[,.]?"; none when it does not compile.
std::optional<TextPattern> custom_word_pattern(std::string_view word);

// The sound code custom words are compared with (kept whole, never cut to four).
std::string soundex_code(std::string_view key);

} // namespace tolva
