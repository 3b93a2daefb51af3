// Speech in, words out: the small model trained here on generated speech, run through the worker
// program (line protocol, mode "clean", language "auto") on held-out clips spoken by voice variants
// its training never heard. Random-weight fixtures prove the arithmetic; only a trained model shows
// that the whole path turns speech into the right words.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "family_model.h"
#include "protocol.h"
#include "run_model.h"
#include "speech_clips.h"
#include "temp_dir.h"

namespace tolva::test::cohere_v2 {
namespace {

const std::filesystem::path kSmallModelDir = std::filesystem::path(TOLVA_TEST_SOURCE_DIR) / "data/small_model";

struct HeldOutClip {
    std::string file;
    std::string text;
    double lead_s = 0; // silence before the speech
    double tail_s = 0; // silence after it
};

std::vector<HeldOutClip> held_out_clips() {
    std::vector<HeldOutClip> out;
    std::istringstream lines(read_file(kSmallModelDir / "clips.tsv"));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        if (f.size() != 6) throw std::runtime_error("bad clips.tsv line: " + line);
        out.push_back({f[0], f[1], std::stod(f[4]), std::stod(f[5])});
    }
    return out;
}

std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        for (char &c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(w);
    }
    return out;
}

// Substitutions, insertions and deletions that turn the reference into the answer.
size_t word_edits(const std::vector<std::string> &ref, const std::vector<std::string> &hyp) {
    std::vector<size_t> d(hyp.size() + 1);
    for (size_t j = 0; j <= hyp.size(); ++j) d[j] = j;
    for (size_t i = 1; i <= ref.size(); ++i) {
        size_t diag = d[0];
        d[0] = i;
        for (size_t j = 1; j <= hyp.size(); ++j) {
            const size_t up = d[j];
            d[j] = std::min({d[j] + 1, d[j - 1] + 1, diag + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return d[hyp.size()];
}

// One worker process for all clips; the answer to each, in order.
std::vector<std::string> worker_answers(const std::vector<std::vector<float>> &clips) {
    EXPECT_TRUE(std::filesystem::exists(kSmallModelDir / "small.gguf"))
        << "the trained model is exported there by tools/small_model/export.py";
    std::string input = "{\"cmd\":\"load\",\"model\":\"" + (kSmallModelDir / "small.gguf").string() +
                        "\",\"mode\":\"clean\",\"language\":\"auto\"}\n";
    for (const auto &x : clips) input += transcribe_line(x);
    input += "{\"cmd\":\"quit\"}\n";
    const ProcessResult r = run_process(TOLVA_WORKER_PATH, {}, input, kFewThreads, 600);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, worker::reply_ok()) << r.err;
    std::vector<std::string> answers;
    while (std::getline(lines, line) && answers.size() < clips.size()) {
        const auto text = worker::extract_json_string(line, "text");
        EXPECT_TRUE(text.has_value()) << line;
        answers.push_back(text.value_or(""));
    }
    EXPECT_EQ(answers.size(), clips.size()) << r.out << r.err;
    answers.resize(clips.size());
    return answers;
}

TEST(SmallModel, HeldOutVoicesAreTranscribedWithinTheErrorBound) {
    const std::vector<HeldOutClip> clips = held_out_clips();
    ASSERT_GE(clips.size(), 10u);
    std::vector<std::vector<float>> audio;
    for (const auto &c : clips) {
        audio.push_back(read_wav(kSmallModelDir / c.file));
        ASSERT_GT(audio.back().size(), 16000u) << c.file;
    }
    const std::vector<std::string> answers = worker_answers(audio);
    size_t edits = 0, words = 0;
    std::string report;
    for (size_t i = 0; i < clips.size(); ++i) {
        const auto ref = words_of(clips[i].text);
        const size_t e = word_edits(ref, words_of(answers[i]));
        edits += e;
        words += ref.size();
        if (e > 0) report += clips[i].file + ": \"" + clips[i].text + "\" heard as \"" + answers[i] + "\"\n";
    }
    EXPECT_LE(static_cast<double>(edits), 0.10 * static_cast<double>(words))
        << edits << " word errors in " << words << " words\n"
        << report;
}

// Word times from the CTC aligner: in order, and each inside the utterance's speech, give or take
// the room's echo and three encoder frames (80 ms each). A few clips keep the test short.
TEST(SmallModel, WordTimesAreOrderedAndInsideTheSpeech) {
    const std::vector<HeldOutClip> clips = held_out_clips();
    const size_t checked = 4;
    ASSERT_GE(clips.size(), checked);
    CSession s = open_c_session((kSmallModelDir / "small.gguf").string());
    ASSERT_TRUE(s);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    p.transcript_style = TRANSCRIBE_STYLE_CLEAN;
    const double slack_ms = 240.0;
    for (size_t c = 0; c < checked; ++c) {
        const std::vector<float> x = read_wav(kSmallModelDir / clips[c].file);
        ASSERT_EQ(transcribe_run(s.get(), x.data(), static_cast<int>(x.size()), &p), TRANSCRIBE_OK);
        const double speech_from = 1000.0 * clips[c].lead_s - slack_ms;
        const double speech_to = 1000.0 * (static_cast<double>(x.size()) / 16000.0 - clips[c].tail_s) + slack_ms;
        const int n = transcribe_n_words(s.get());
        EXPECT_GT(n, 0) << clips[c].file;
        int64_t last_end = 0;
        for (int i = 0; i < n; ++i) {
            transcribe_word w;
            transcribe_word_init(&w);
            ASSERT_EQ(transcribe_get_word(s.get(), i, &w), TRANSCRIBE_OK);
            SCOPED_TRACE(clips[c].file + " word " + std::to_string(i) + " \"" + (w.text ? w.text : "") + "\"");
            EXPECT_GE(w.t0_ms, last_end);
            EXPECT_LE(w.t0_ms, w.t1_ms);
            EXPECT_GE(static_cast<double>(w.t0_ms), speech_from);
            EXPECT_LE(static_cast<double>(w.t1_ms), speech_to);
            last_end = w.t1_ms;
        }
    }
}

// No speech, no words: digital silence, and a quiet room's faint hiss, each as long as an utterance.
TEST(SmallModel, SilenceGivesNoWords) {
    std::vector<float> hiss(48000);
    std::mt19937 gen(11);
    std::normal_distribution<float> noise(0.0f, 3e-4f);
    for (float &x : hiss) x = noise(gen);
    const std::vector<std::string> answers = worker_answers({std::vector<float>(48000, 0.0f), hiss});
    for (const auto &a : answers) EXPECT_EQ(a, "");
}

} // namespace
} // namespace tolva::test::cohere_v2
