// Clean-up of one five-minute dictation (about 750 words) with no custom words and with the most a
// user can keep (500), on one thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/text_cleanup.h"

namespace {

// A fixed pseudo-random sequence, so every run cleans the same text.
struct Sequence {
    // The fixed start value makes each new Sequence replay the same numbers, so two objects
    // created in different functions yield identical draws.
    std::uint32_t state = 12345;
    std::uint32_t next() {
        // Unsigned arithmetic wraps modulo 2^32, which is the modulus this generator needs.
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after few steps (the lowest one just
        // alternates), so they are dropped before callers take a remainder; 24 bits are left.
        return state >> 8;
    }
};

std::string five_minute_dictation() {
    // Draws are independent, so an entry listed more than once is only picked more often;
    // neighbours in the table need not be neighbours in the text.
    static const char *const kWords[] = {
        "so",      "we",      "need",   "to",      "ship",    "the",     "release", "before", "friday",
        "and",     "I",       "think",  "that",    "open",    "ai",      "model",   "could",  "help",
        "with",    "um",      "uh,",    "the",     "the",     "report",  "is",      "almost", "done.",
        "Kubernetes", "cluster", "needs", "a",     "k",       "restart", "tomorrow", "morning,", "right?",
        "anti",    "gravity", "meeting", "notes", "are",     "in",      "the",      "shared",  "folder",
    };
    Sequence random;
    std::string text;
    for (int i = 0; i < 750; ++i) {
        if (i) text += ' ';
        text += kWords[random.next() % std::size(kWords)];
    }
    return text;
}

std::vector<std::string> custom_words(std::size_t count) {
    Sequence random;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < count; ++i) {
        std::string word;
        // 4 to 12 letters, as the remainder is 0 to 8.
        const std::size_t length = 4 + random.next() % 9;
        for (std::size_t j = 0; j < length; ++j) word += static_cast<char>('a' + random.next() % 26);
        // The arithmetic turns 'a'..'z' into 'A'..'Z'; the word is never empty here, so index 0
        // exists.
        word[0] = static_cast<char>(word[0] - 'a' + 'A');
        words.push_back(word);
    }
    return words;
}

void BM_CleanDictation(benchmark::State &state) {
    // Text and options are built before the loop, so only the clean-up itself is timed.
    const std::string text = five_minute_dictation();
    tolva::TextOptions options;
    options.language = "auto";
    options.custom_words = custom_words(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tolva::postprocess_transcript(text, options));
    state.SetLabel(std::to_string(options.custom_words.size()) + " custom words");
}
BENCHMARK(BM_CleanDictation)->Arg(0)->Arg(500)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
