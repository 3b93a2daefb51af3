// Clean-up of recognised text: corrections, custom words, fillers, stutters, fragments and
// punctuation, each with the cases that tell a right pass from a nearly right one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "base/text_cleanup.h"

namespace tolva {
namespace {

// One input and the exact output expected for it; the sound code table further down uses it too.
struct Case {
    std::string in;
    std::string out;
};

// Naming the language skips the guess from the text, so the English-only steps run even on inputs
// of a word or two. Corrections and fillers stay unset, which means the built-in lists apply.
TextOptions english() {
    TextOptions o;
    o.language = "en";
    return o;
}

// The default "auto" leaves the language to be judged from the text. Tests pass a code such as
// "xx" or "de" when English-only steps must not touch the result.
TextOptions with_words(std::vector<std::string> words, std::string language = "auto") {
    TextOptions o;
    o.language = std::move(language);
    o.custom_words = std::move(words);
    return o;
}

void expect_cleaned(const std::vector<Case> &cases, const TextOptions &options) {
    for (const auto &c : cases) EXPECT_EQ(postprocess_transcript(c.in, options), c.out) << "input: " << c.in;
}

TEST(TranscriptCleanup, EnglishExamples) {
    // Many rows come in near pairs. A filler stuck to a capitalised word is cut off ("UmSo"), but
    // capitals throughout are left alone ("UMSo", "ER"). "the the" shrinks at two, "very very"
    // stays and shrinks only at three, and a full stop between repeats keeps both. "Th the"
    // becomes "The": the fragment goes but its capital is passed on. No-break and ideographic
    // spaces collapse to one plain space.
    expect_cleaned({{"", ""},
                    {" \t\n ", ""},
                    {"Anti gravity!", "Antigravity!"},
                    {"ANTI GRAVITY", "ANTIGRAVITY"},
                    {"anti, gravity", "anti, gravity"},
                    {"enter gravity and ante gravity", "Antigravity and Antigravity"},
                    {"um, so we go", "so we go"},
                    {"UmSo", "So"},
                    {"UMSo", "UMSo"},
                    {"er", ""},
                    {"Er", ""},
                    {"ER", "ER"},
                    {"UhI think", "I think"},
                    {"ErmThe end", "The end"},
                    {"UhhOkay", "Okay"},
                    {"the the cat", "the cat"},
                    {"very very good", "very very good"},
                    {"very very very good", "very good"},
                    {"is is", "is"},
                    {"is. is", "is. is"},
                    {"The the", "The"},
                    {"it’s it’s fine", "it’s fine"},
                    {"I w want", "I want"},
                    {"Th the", "The"},
                    {"to the s store", "to the store"},
                    {"we need a k table", "we need a table"},
                    {"plan b works", "plan b works"},
                    {"x plus y", "x plus y"},
                    {"plan B works", "plan B works"},
                    {", , hello ,, world", "hello, world"},
                    {"Yes. , no", "Yes. no"},
                    {"I don’t know", "I don’t know"},
                    {"so  \t we\n\ngo", "so we go"},
                    {"so\u00A0\u00A0we\u3000go", "so we go"}},
                   english());
}

TEST(TranscriptCleanup, CustomWordsMatchRunsOfOneToThreeTokens) {
    // "— open ai" loses its blank because the dash is a token without letters: the three-token run
    // has the key "openai", and the dash is put directly before the word. "open" is 2 edits from
    // "openai", 2/6 = 0.33; both have the sound code o150, so the score falls to 0.1, under the
    // 0.18 limit that plain_custom_pass spells out.
    expect_cleaned({{"open ai", "OpenAI"},
                    {"Open AI,", "OpenAI,"},
                    {"OPENAI", "OPENAI"},
                    {"openai", "OpenAI"},
                    {"use open ai now", "use OpenAI now"},
                    {"— open ai", "—OpenAI"},
                    // Sounding alike lets a single shorter token match too.
                    {"open", "OpenAI"}},
                   with_words({"OpenAI"}));
    // A comma ends a run: neither half is near enough alone.
    EXPECT_EQ(postprocess_transcript("kuber, netes", with_words({"Kubernetes"})), "kuber, netes");
    // Joined, the two tokens give the key "kubernetes" at distance 0. Each half is five letters
    // short of it, more than the length test allows.
    EXPECT_EQ(postprocess_transcript("kuber netes", with_words({"Kubernetes"})), "Kubernetes");
}

TEST(TranscriptCleanup, CustomWordTieGoesToTheEarlierWord) {
    // Both words have the key "openai" and score 0, so list order alone decides; the swapped list
    // below gives the other spelling.
    EXPECT_EQ(postprocess_transcript("open ai", with_words({"OpenAI", "OpenAi"})), "OpenAI");
    EXPECT_EQ(postprocess_transcript("open ai", with_words({"OpenAi", "OpenAI"})), "OpenAi");
}

TEST(TranscriptCleanup, CustomWordCaseFollowsTheFirstWordHeard) {
    // Capitals heard are carried over to the listed word: a first capital gives a first capital,
    // capitals throughout give capitals throughout. The reverse does not happen; "openai" above
    // still becomes "OpenAI".
    expect_cleaned({{"kubernetes", "kubernetes"}, {"Kubernetes", "Kubernetes"}, {"KUBERNETES", "KUBERNETES"}},
                   with_words({"kubernetes"}));
    // The full upper-case mapping: ß becomes SS.
    EXPECT_EQ(postprocess_transcript("STRAẞE", with_words({"Straße"})), "STRASSE");
}

TEST(TranscriptCleanup, EqualScoresOfDifferentLengthsGoToTheEarlierWord) {
    // Both score 0.15 against "baaaaaaa": 5 edits in 10 bytes and 4 in 8, sounding alike.
    TextOptions options = with_words({"beeeeeaaaa", "beeeeaaa"}, "xx");
    EXPECT_EQ(postprocess_transcript("baaaaaaa", options), "beeeeeaaaa");
    // The same two words the other way round. The result changes with the order, so neither the
    // shorter word nor the smaller edit count breaks the tie.
    options.custom_words = {"beeeeaaa", "beeeeeaaaa"};
    EXPECT_EQ(postprocess_transcript("baaaaaaa", options), "beeeeaaa");
}

TEST(TranscriptCleanup, LengthSkipComesBeforeTheDistance) {
    // "b" and a's sound alike, so only the length test keeps a long word from a shorter run:
    // 20 against 14 bytes differs by more than a quarter; 20 against 15 does not.
    const std::string word = "b" + std::string(19, 'a');
    const std::string fourteen = "b" + std::string(13, 'a'), fifteen = "b" + std::string(14, 'a');
    // 20 - 14 = 6 is more than a quarter of 20, which is 5, so the word is never scored. If it
    // were, 6/20 times 0.3 for the like sound would be 0.09 and it would match. With 15 bytes the
    // difference is exactly 5, which still passes.
    EXPECT_EQ(postprocess_transcript(fourteen, with_words({word})), fourteen);
    EXPECT_EQ(postprocess_transcript(fifteen, with_words({word})), word);
    // A five-letter word never reaches a one-letter token.
    EXPECT_EQ(postprocess_transcript("x y z", with_words({"xylos"}, "de")), "x y z");
}

TEST(TranscriptCleanup, WindowKeysAreAtMostFiftyBytes) {
    const std::string fifty(50, 'x'), fifty_one(51, 'x');
    // The listed word differs in case alone, so capitals in the output show that the window was
    // tried. With 51 bytes the same pair stays apart although the distance is 0.
    EXPECT_EQ(postprocess_transcript(fifty, with_words({std::string(50, 'X')})), std::string(50, 'X'));
    EXPECT_EQ(postprocess_transcript(fifty_one, with_words({std::string(51, 'X')})), fifty_one);
    // Two-byte characters count twice: 25 of them fill the window.
    std::string umlauts, umlauts_more;
    for (int i = 0; i < 25; ++i) umlauts += "ö";
    umlauts_more = umlauts + "ö";
    // substr(2) cuts off the first two-byte "ö" whole, and the "Ö" in its place makes a
    // replacement visible. 25 letters are 50 bytes and match; 26 are 52 and do not.
    EXPECT_EQ(postprocess_transcript(umlauts, with_words({"Ö" + umlauts.substr(2)})), "Ö" + umlauts.substr(2));
    EXPECT_EQ(postprocess_transcript(umlauts_more, with_words({"Ö" + umlauts_more.substr(2)})), umlauts_more);
}

TEST(TranscriptCleanup, CustomWordSpacesAreIgnoredInTheKey) {
    // Three tokens joined give "visualstudiocode", the same key the listed word has without its
    // blanks. A listed word of blanks alone has an empty key and is passed over.
    EXPECT_EQ(postprocess_transcript("visual studio code", with_words({"Visual Studio Code"})), "Visual Studio Code");
    EXPECT_EQ(postprocess_transcript("visualstudio", with_words({"   "})), "visualstudio");
}

TEST(TranscriptCleanup, EnglishDecisionForAuto) {
    // The language is left at its default here. The closest pair is "que para the k table", with
    // two other words to one English one, which keeps its "k", and "que the we k table", with one
    // to two, which loses it.
    TextOptions automatic;
    // Not English: German words, marker letters without English words, more other words than
    // English ones, or mostly non-Latin letters; then neither "um" is a filler nor "k" a stray.
    expect_cleaned({{"ich gehe um acht uhr k los", "ich gehe um acht uhr k los"},
                    {"grüße k table", "grüße k table"},
                    {"que para the k table", "que para the k table"},
                    {"это um k тест table", "это um k тест table"},
                    {"", ""}},
                   automatic);
    // English: English words win, or no marker letter is seen, or an English word carries U+2019.
    expect_cleaned({{"we need a k table um", "we need a table"},
                    {"xyzzy k table", "xyzzy table"},
                    {"que the we k table", "que the we table"},
                    {"grüße don’t k table", "grüße don’t table"}},
                   automatic);
}

TEST(TranscriptCleanup, LanguageSubtagsAndFillerLists) {
    auto clean = [](const std::string &text, const std::string &language) {
        // nullopt asks for the language's own filler list; an empty list, as in the next test,
        // means no fillers at all.
        return clean_transcript(text, language, std::nullopt);
    };
    EXPECT_EQ(clean("we need a k table um", "EN"), "we need a table");
    // The part before "-" or "_" decides, and for English its case does not matter.
    EXPECT_EQ(clean("we need a k table um", "en_GB"), "we need a table");
    EXPECT_EQ(clean("äh so hmm", "de"), "so");
    EXPECT_EQ(clean("äh so hmm", "de-AT"), "so");
    // The table lookup is exact: "DE" gets the list for any other code, which has "hmm" but no "äh".
    EXPECT_EQ(clean("äh so hmm k table", "DE"), "äh so k table");
    EXPECT_EQ(clean("хм да ммм", "ru"), "да");
    EXPECT_EQ(clean("euh oui", "fr"), "oui");
    // An unknown code gets a general list that has "erm" but not "er", since "er" is a real word
    // in some languages.
    EXPECT_EQ(clean("erm er yes", "xx"), "er yes");
}

TEST(TranscriptCleanup, FillerOverride) {
    // The empty list also switches off cutting a filler from a joined word, so "UmSo" stays whole.
    EXPECT_EQ(clean_transcript("um, so UmSo", "en", std::vector<std::string>{}), "um, so UmSo");
    // A given list replaces the built-in one: "um" stays even in English, and "so," goes together
    // with its comma.
    EXPECT_EQ(clean_transcript("um so, like it", "en", std::vector<std::string>{"so", "like"}), "um it");
    // Pattern characters in a word are taken literally.
    EXPECT_EQ(clean_transcript("a.b ab c", "fr", std::vector<std::string>{"a.b"}), "ab c");
}

TEST(TranscriptCleanup, CorrectionOverrideAndRuleOrder) {
    TextOptions none = english();
    // An engaged but empty list turns the built-in corrections off, whereas an unset one would
    // apply them.
    none.corrections.emplace();
    EXPECT_EQ(postprocess_transcript("anti gravity", none), "anti gravity");

    TextOptions own = english();
    // "alpha beta" is listed first, yet the longer phrase must win, or the text would end as "AB
    // gamma". The last two entries have a blank phrase and a blank replacement; both are ignored,
    // so "why" is not deleted. The built-in "anti gravity" rule is gone as well.
    own.corrections = std::vector<Correction>{{"alpha beta", "AB"}, {"alpha beta gamma", "ABC"}, {"  ", "x"}, {"why", " "}};
    EXPECT_EQ(postprocess_transcript("alpha beta gamma", own), "ABC");
    EXPECT_EQ(postprocess_transcript("(alpha beta)", own), "(AB)");
    EXPECT_EQ(postprocess_transcript("why anti gravity", own), "why anti gravity");
}

TEST(TranscriptCleanup, BuiltInCorrectionsNameTheServiceDomain) {
    // Taken from the configured origin, so the expected text follows a change of domain.
    std::string host(production_origin().substr(production_origin().find("://") + 3));
    const auto dot = host.rfind('.');
    // Stops here without a dot: npos + 1 wraps to 0, and the suffix would become the whole host.
    ASSERT_NE(dot, std::string::npos);
    const std::string name = host.substr(0, dot), suffix = host.substr(dot + 1);
    // The spoken "dot" is recognised both apart from the name and run together with it. A name
    // heard in capitals throughout is left as it is.
    expect_cleaned({{name + " dot " + suffix, host},
                    {name + "dot " + suffix + ".", host + "."},
                    {"the tolver app", "the Tolva app"},
                    {"TOLVA APP", "TOLVA APP"},
                    {"tolva app", "Tolva app"}},
                   english());
}

// ---- the plain custom-word rule, for ASCII text: every word in list order, the whole distance ----

struct Parts {
    // A token cut into the marks before its first letter or digit, the stretch up to its last one,
    // and the marks after. Joined together they give the token back.
    std::string lead, core, trail;
};

// "(x-ray)," gives "(", "x-ray" and "),": marks inside stay in the core. A token of marks alone is
// all lead, so it can open a run but not continue one.
Parts ascii_parts(const std::string &token) {
    // The cast matters because std::isalnum is undefined for the negative values a plain char can
    // have.
    auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    auto first = std::find_if(token.begin(), token.end(), alnum);
    if (first == token.end()) return {token, "", ""};
    // base() of the reverse iterator points one past the last letter or digit, which is the end of
    // the core.
    auto last = std::find_if(token.rbegin(), token.rend(), alnum).base();
    return {std::string(token.begin(), first), std::string(first, last), std::string(last, token.end())};
}

std::string ascii_lower(std::string s) {
    for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Edit distance by the full table, where d[i][j] is the cost of turning the first i bytes of a
// into the first j of b. It has no early exit, so it can serve as the measure for a faster search.
// "open" to "openai" is 2.
std::size_t full_distance(const std::string &a, const std::string &b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j)
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
    return d[a.size()][b.size()];
}

// Goes from left to right, tries runs of three, two and then one token at each place, and takes
// the best-scoring listed word for the first width that has one. A matched run is used up, so
// replacements never overlap; an unmatched token is copied as it stands.
std::string plain_custom_pass(const std::string &text, const std::vector<std::string> &words) {
    std::vector<std::string> tokens;
    for (std::size_t at = 0; at < text.size();) {
        // The last token has no blank after it; min turns npos into the text's end. Repeated
        // blanks give empty pieces, which are skipped.
        auto end = std::min(text.find(' ', at), text.size());
        if (end > at) tokens.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::string> out;
    for (std::size_t a = 0; a < tokens.size();) {
        bool replaced = false;
        // Widest first, so "open ai" is taken as a pair before "open" alone can match. The check w
        // >= 1 ends the loop at 0, before the unsigned counter could wrap.
        for (std::size_t w = 3; w >= 1 && !replaced; --w) {
            if (a + w > tokens.size()) continue;
            std::string key;
            bool joins = true;
            for (std::size_t k = a; k < a + w; ++k) {
                auto p = ascii_parts(tokens[k]);
                // Marks are allowed at the outer ends of a run but not between its tokens, which
                // is why "kuber, netes" is no run.
                if ((k + 1 < a + w && !p.trail.empty()) || (k > a && !p.lead.empty())) joins = false;
                key += ascii_lower(p.core);
            }
            if (!joins || key.empty() || key.size() > 50) continue;
            const std::string *taken = nullptr;
            double best = 1e300;
            for (const auto &word : words) {
                std::string word_key = ascii_lower(word);
                std::erase(word_key, ' ');
                if (word_key.empty()) continue;
                // Held as double so that x - y can go negative; with std::size_t it would wrap to
                // a huge length difference.
                const double x = word_key.size(), y = key.size(), m = std::max(x, y);
                // Up to a quarter of the longer key or two bytes, whichever is more, so short
                // words still have some room.
                if (std::abs(x - y) > std::max(0.25 * m, 2.0)) continue;
                double score = full_distance(word_key, key) / m;
                // Sounding alike raises the edits allowed from under 18 percent of the longer key
                // to under 60 percent, as 0.18 / 0.3 = 0.6.
                if (soundex_code(word_key) == soundex_code(key)) score *= 0.3;
                // The strict comparison keeps the earlier word on equal scores.
                if (score < 0.18 && score < best) {
                    best = score;
                    taken = &word;
                }
            }
            if (!taken) continue;
            auto first = ascii_parts(tokens[a]), last = ascii_parts(tokens[a + w - 1]);
            std::string word = *taken;
            // The core is empty when a run opens with a token of marks. all_of would be true for
            // it and put the whole word in capitals, so the listed spelling is kept instead.
            if (!first.core.empty()) {
                // A single capital letter counts as capitals throughout. A core with a digit or
                // inner mark fails this test and falls through to the first-letter rule.
                if (std::all_of(first.core.begin(), first.core.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
                    for (auto &c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                else if (first.core[0] >= 'A' && first.core[0] <= 'Z')
                    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
            }
            // Outer marks survive: "(open ai)," would come out as "(OpenAI),".
            out.push_back(first.lead + word + last.trail);
            a += w;
            replaced = true;
        }
        if (!replaced) out.push_back(tokens[a++]);
    }
    std::string joined;
    for (const auto &t : out) joined += (joined.empty() ? "" : " ") + t;
    return joined;
}

// Compares the real search with plain_custom_pass on 300 generated texts, so a shortcut in the
// search that changes a choice shows up as a difference.
TEST(TranscriptCleanup, CustomWordSearchChoosesAsThePlainRule) {
    static const char *const kStems[] = {"open", "ai", "kuber", "netes", "tolva", "grafana", "post", "gres", "sql",
                                         "type", "script", "react", "rust", "go", "lang", "the", "a", "node",
                                         "js", "Open", "AI", "POST", "Kube", "ctl", "x", "data", "dog"};
    static const char *const kMarks[] = {"", "", "", "", ",", ".", "(", ")", "-", "!"};
    // A fixed start value repeats the same cases from run to run, so a failing round can be
    // reproduced.
    std::uint32_t state = 7;
    auto next = [&state](std::uint32_t n) {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after a short cycle, so they are shifted out
        // before the remainder is taken. n must not be 0.
        return (state >> 8) % n;
    };
    auto stem = [&] {
        std::string s = kStems[next(std::size(kStems))];
        // About one stem in four gets a letter overwritten, giving near misses on the text side
        // too.
        if (next(4) == 0) s[next(static_cast<std::uint32_t>(s.size()))] = static_cast<char>('a' + next(26));
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        // Words near the text's own: a few vowels changed, added or dropped keep the sound code.
        auto near = [&](std::string word) {
            // Up to four edits. The word can be erased down to nothing, and next(0) would then
            // divide by zero, hence the check for empty.
            for (auto edits = next(5); edits > 0 && !word.empty(); --edits) {
                const auto at = next(static_cast<std::uint32_t>(word.size()));
                const char vowel = "aeiouy"[next(6)];
                switch (next(3)) {
                case 0: word[at] = vowel; break;
                case 1: word.insert(word.begin() + at, vowel); break;
                default: word.erase(word.begin() + at); break;
                }
            }
            return word;
        };
        std::vector<std::string> words;
        // Between 0 and 11 words, so an empty list is covered as well.
        for (auto n = next(12); n > 0; --n) {
            std::string word = stem();
            for (auto parts = next(3); parts > 0; --parts) word += (next(2) ? " " : "") + stem();
            words.push_back(near(word));
        }
        std::string text;
        for (auto n = 1 + next(20); n > 0; --n)
            text += (text.empty() ? "" : " ") + std::string(kMarks[next(std::size(kMarks))]) + stem() +
                    kMarks[next(std::size(kMarks))];
        TextOptions options;
        // With a language that is not English and with empty filler and correction lists, the
        // custom words are the one step that needs imitating.
        options.language = "xx";
        options.custom_words = words;
        options.filler_words.emplace();
        options.corrections.emplace();
        // The plain result still goes through clean_transcript, because stutters and punctuation
        // are tidied on the other side too, and both must have had the same treatment.
        const std::string plain = clean_transcript(plain_custom_pass(text, words), "xx", std::vector<std::string>{});
        ASSERT_EQ(postprocess_transcript(text, options), plain) << "text: " << text << " (round " << round << ")";
    }
}

TEST(SoundexCode, KeepsTheWholeCode) {
    // The code is padded with zeros to four places but not cut there: "abcdlmr" keeps all six
    // digits, so long words must agree to the end to count as alike. Equal neighbouring digits
    // merge, as for the "ll" in "mueller", but the first letter's own digit does not absorb the
    // next, so "bbb" is b100. A leading digit is dropped and leaves no letter in front: "1bcd" is
    // 1230.
    const std::vector<Case> cases = {
        {"", "0000"},          {"robert", "r163"},     {"openai", "o150"},
        {"bbb", "b100"},       {"9ab", "1000"},        {"1bcd", "1230"},
        {"abcdlmr", "a123456"}, {"ahw", "a000"},       {"mueller", "m460"},
        {"müller", "m460"},    {"0a", "0000"},         {"x-ray", "x600"},
    };
    for (const auto &c : cases) EXPECT_EQ(soundex_code(c.in), c.out) << c.in;
}

TEST(TranscriptCleanup, InvalidUtf8IsReplaced) {
    // Each bad byte becomes its own U+FFFD, written EF BF BD in UTF-8, so two bytes give two
    // marks.
    EXPECT_EQ(postprocess_transcript("ok \xff\xfe go", english()), "ok \xEF\xBF\xBD\xEF\xBF\xBD go");
}

TEST(TranscriptCleanup, SameResultsFromManyThreads) {
    const TextOptions options = with_words({"OpenAI"}, "en");
    // Sized before the threads start: each thread holds a reference to its own element, and
    // growing the vector would move them.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (auto &result : results)
        threads.emplace_back([&result, &options] { result = postprocess_transcript(", , um open ai ,, now", options); });
    // Joining first makes the results visible to this thread, and destroying a thread that is
    // still joinable would end the program.
    for (auto &t : threads) t.join();
    // The leading commas and "um" go, "open ai" becomes the listed word, and ",," shrinks to one
    // comma set against it.
    for (const auto &result : results) EXPECT_EQ(result, "OpenAI, now");
}

} // namespace
} // namespace tolva
