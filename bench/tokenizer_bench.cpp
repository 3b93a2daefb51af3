// Byte-level BPE encoding of 100 KB of text with a 50,000-piece vocabulary, and the pre-tokenizer
// alone for comparison. The vocabulary is synthetic but shaped like a trained one: the 256 byte
// characters, then every prefix of a list of made-up words (with and without the leading space
// character) joined by chains of merge rules, so common words encode to one piece after several merges.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "blocks/tokenizer.h"
#include "blocks/unicode.h"

namespace {

constexpr size_t kVocabSize = 50000;
constexpr size_t kTextBytes = 100 * 1024;

class Rng {
public:
    uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    uint32_t below(uint32_t n) { return next() % n; }

private:
    uint32_t state_ = 12345u;
};

std::string make_word(Rng &rng) {
    static const char *const onsets[] = {"b", "c", "d", "f", "g", "h", "l", "m", "n", "p", "r", "s", "t",
                                         "v", "w", "st", "tr", "ch", "sh", "th", "pl", "gr", ""};
    static const char *const vowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "ai", "y"};
    static const char *const codas[] = {"", "n", "r", "s", "t", "l", "nd", "ng", "ck", "st"};
    std::string w;
    const uint32_t syllables = 1 + rng.below(3);
    for (uint32_t s = 0; s < syllables; ++s) {
        w += onsets[rng.below(sizeof onsets / sizeof *onsets)];
        w += vowels[rng.below(sizeof vowels / sizeof *vowels)];
        w += codas[rng.below(sizeof codas / sizeof *codas)];
    }
    if (rng.below(8) == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
}

struct Corpus {
    std::vector<std::string> words; // the vocabulary's words, most frequent first
    transcribe::Tokenizer tokenizer;
    std::string text;
};

// Adds `piece` (already byte-mapped) and the merge rules that build it from left to right.
void add_chain(transcribe::Tokenizer &t, std::unordered_set<std::string> &known, const std::string &piece) {
    std::vector<size_t> cuts; // character boundaries
    for (size_t o = 0; o < piece.size(); o += transcribe::unicode::len_utf8(static_cast<uint8_t>(piece[o]))) {
        cuts.push_back(o);
    }
    for (size_t k = 2; k <= cuts.size() && t.pieces.size() < kVocabSize; ++k) {
        const size_t end = k < cuts.size() ? cuts[k] : piece.size();
        const std::string prefix = piece.substr(0, end);
        if (!known.insert(prefix).second) continue;
        const std::string left = piece.substr(0, cuts[k - 1]);
        const std::string right = piece.substr(cuts[k - 1], end - cuts[k - 1]);
        t.merge_ranks.emplace(left + '\x1F' + right, static_cast<int32_t>(t.merge_ranks.size()));
        t.pieces.push_back(prefix);
    }
}

std::string byte_mapped(const std::string &text) {
    std::string out;
    for (unsigned char c : text) out += transcribe::unicode::byte_to_unicode(c);
    return out;
}

const Corpus &corpus() {
    static const Corpus c = [] {
        Corpus c;
        Rng rng;
        transcribe::Tokenizer &t = c.tokenizer;
        t.model = "gpt2";
        t.pre = "qwen2";
        t.kind = transcribe::Tokenizer::KIND_BYTE_LEVEL_BPE;
        std::unordered_set<std::string> known;
        for (int b = 0; b < 256; ++b) {
            t.pieces.push_back(transcribe::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
            known.insert(t.pieces.back());
        }
        while (t.pieces.size() < kVocabSize) {
            const std::string w = make_word(rng);
            c.words.push_back(w);
            add_chain(t, known, byte_mapped(w));
            add_chain(t, known, byte_mapped(" " + w));
        }
        t.index_pieces();

        // Text: vocabulary words with a Zipf-like bias, some unseen words, numbers and punctuation.
        static const char *const marks[] = {",", ".", "!", "?", ";", " -", "'s", "\n"};
        while (c.text.size() < kTextBytes) {
            const uint32_t r = rng.below(100);
            if (r < 80) {
                const size_t n = c.words.size();
                const size_t i = static_cast<size_t>(rng.below(static_cast<uint32_t>(n))) *
                                 rng.below(static_cast<uint32_t>(n)) / n; // skewed towards the front
                c.text += " " + c.words[i];
            } else if (r < 88) {
                c.text += " " + make_word(rng) + make_word(rng);
            } else if (r < 93) {
                c.text += " " + std::to_string(rng.below(100000));
            } else if (r < 98) {
                c.text += marks[rng.below(sizeof marks / sizeof *marks)];
            } else {
                c.text += " caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x94";
            }
        }
        c.text.resize(kTextBytes);
        // Keep the cut on a character boundary.
        while (!c.text.empty() && (static_cast<uint8_t>(c.text.back()) & 0x80)) c.text.pop_back();
        return c;
    }();
    return c;
}

void BM_EncodeByteLevelBpe(benchmark::State &state) {
    const Corpus &c = corpus();
    std::vector<int32_t> ids;
    for (auto _ : state) {
        if (c.tokenizer.encode(c.text, ids) != 0) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.text.size()));
    state.counters["vocab"] = static_cast<double>(c.tokenizer.pieces.size());
    state.counters["tokens"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_EncodeByteLevelBpe)->Unit(benchmark::kMillisecond);

void BM_PretokenizeQwen2(benchmark::State &state) {
    const Corpus &c = corpus();
    size_t words = 0;
    for (auto _ : state) {
        auto w = transcribe::unicode::pretokenize_qwen2(c.text);
        words = w.size();
        benchmark::DoNotOptimize(w.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.text.size()));
    state.counters["words"] = static_cast<double>(words);
}
BENCHMARK(BM_PretokenizeQwen2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
