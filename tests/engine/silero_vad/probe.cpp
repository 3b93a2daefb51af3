// The silero_vad scorer as a program, for the checks that compare it with the float64 reference and
// with onnxruntime (check_numerics.py beside it):
//
//   silero_vad_probe fixture DIR               writes small.gguf and standard.gguf (random weights)
//   silero_vad_probe score MODEL AUDIO OUT [CALL_FRAMES]
//       scores the float32 samples of AUDIO in calls of CALL_FRAMES frames (all at once by default),
//       then resets the session, which writes the stage dumps when TRANSCRIBE_DUMP_DIR is set, and
//       writes one float32 probability per frame to OUT.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "silero_vad_fixture.h"
#include "transcribe.h"
#include "transcribe_vad.hpp"

namespace {

int fixture(const std::string &dir) {
    using tolva::test::SileroShape;
    const bool ok = tolva::test::write_silero_gguf(dir + "/small.gguf", SileroShape::small(), 21) &&
                    tolva::test::write_silero_gguf(dir + "/standard.gguf", SileroShape::standard(), 22);
    return ok ? 0 : 1;
}

int score(const std::string &model_path, const std::string &audio_path, const std::string &out_path,
          int64_t call_frames) {
    std::ifstream in(audio_path, std::ios::binary | std::ios::ate);
    if (!in) return 2;
    std::vector<float> audio(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(audio.data()), static_cast<std::streamsize>(audio.size() * sizeof(float)));

    transcribe_model *model = nullptr;
    if (int st = transcribe::vad::load_model(model_path.c_str(), nullptr, &model)) {
        std::cerr << "load: status " << st << "\n";
        return 3;
    }
    transcribe_vad_session *session = nullptr;
    int st = transcribe::vad::session_new(model, 2, &session);
    const int64_t F = transcribe::vad::frame_samples(model);
    const int64_t frames = static_cast<int64_t>(audio.size()) / F;
    std::vector<float> probs(static_cast<size_t>(frames));
    for (int64_t done = 0; st == 0 && done < frames;) {
        const int64_t n = std::min(call_frames > 0 ? call_frames : frames, frames - done);
        st = transcribe::vad::score(session, audio.data() + done * F, n, probs.data() + done);
        done += n;
    }
    transcribe::vad::reset(session);
    transcribe::vad::session_free(session);
    transcribe_model_free(model);
    if (st != 0) {
        std::cerr << "score: status " << st << "\n";
        return 4;
    }
    std::ofstream out(out_path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(probs.data()), static_cast<std::streamsize>(probs.size() * sizeof(float)));
    return out ? 0 : 5;
}

} // namespace

int main(int argc, char **argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "fixture" && argc == 3) return fixture(argv[2]);
    if (command == "score" && (argc == 5 || argc == 6)) {
        return score(argv[2], argv[3], argv[4], argc == 6 ? std::atoll(argv[5]) : 0);
    }
    std::cerr << "usage: silero_vad_probe fixture DIR | score MODEL AUDIO OUT [CALL_FRAMES]\n";
    return 1;
}
