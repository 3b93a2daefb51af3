// Any bytes as a model file: GGUF and legacy whisper files go through the real loader (with the
// test-only family, so keys, tensors, weight placement and a run are reached too; a language-
// identification or diarization model runs its own entry, turn and VAD models step through their tables) and the
// legacy parser. A malformed file gives a status, never a crash.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/bin_loader.h"
#include "core/model.h"
#include "core/session.h"
#include "test_family.h"
#include "transcribe.h"

namespace {

const std::string &scratch_path() {
    static const std::string path = "/tmp/fuzz_model_loader." + std::to_string(::getpid()) + ".bin";
    return path;
}

bool write_file(const uint8_t *data, size_t size) {
    FILE *f = std::fopen(scratch_path().c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// A model that serves language identification runs once on the shortest clip it accepts.
void run_langid(transcribe_model *model, uint8_t mode) {
    transcribe_langid_session_params lp;
    transcribe_langid_session_params_init(&lp);
    lp.n_threads = 1;
    transcribe_langid_session *langid = nullptr;
    if (transcribe_langid_session_init(model, &lp, &langid) != TRANSCRIBE_OK) return;
    std::vector<float> audio(8000, (mode & 8) ? 0.5f : -0.5f);
    transcribe_langid_run(langid, audio.data(), static_cast<int>(audio.size()), nullptr);
    transcribe_langid_session_free(langid);
}

// A diarization model runs a fifth of a second whole, then streams it in two pieces and flushes.
void run_diarize(transcribe_model *model, uint8_t mode) {
    transcribe_diarize_session_params dp;
    transcribe_diarize_session_params_init(&dp);
    dp.n_threads = 1;
    transcribe_diarize_session *s = nullptr;
    if (transcribe_diarize_session_init(model, &dp, &s) != TRANSCRIBE_OK) return;
    std::vector<float> audio(3200, (mode & 8) ? 0.5f : -0.5f);
    transcribe_diarize_run(s, audio.data(), static_cast<int>(audio.size()), nullptr);
    if (transcribe_diarize_stream_begin(s, nullptr) == TRANSCRIBE_OK) {
        transcribe_diarize_stream_feed(s, audio.data(), 1000);
        transcribe_diarize_stream_feed(s, audio.data() + 1000, 2200);
        transcribe_diarize_stream_flush(s);
    }
    transcribe_diarize_session_free(s);
}

// A turn model that scores whole clips scores one, as a host would through its table.
void score_turn_clip(transcribe_model *model, uint8_t mode) {
    const transcribe::TurnOps *ops = model->arch != nullptr ? model->arch->turn_ops : nullptr;
    const transcribe::TurnInfo *info = ops != nullptr && ops->info != nullptr ? ops->info(model) : nullptr;
    if ((model->roles & TRANSCRIBE_ROLE_TURN) == 0 || info == nullptr || info->step_samples != 0 ||
        info->max_audio_samples <= 0 || ops->new_session == nullptr || ops->score_clip == nullptr)
        return;
    transcribe_turn_session *s = ops->new_session();
    s->model = model;
    s->n_threads = 1;
    std::vector<float> clip(static_cast<size_t>(std::min(info->max_audio_samples, 3200)), (mode & 8) ? 0.5f : -0.5f);
    float p_end = 0.0f;
    ops->score_clip(s, clip.data(), static_cast<int64_t>(clip.size()), &p_end);
    delete s;
}

// Stops a run after a few of its own checks: a made-up language model decodes to its budget, and a
// few hundred steps per input would leave no time for the inputs themselves. Loading, the encoder,
// the prompt and the first steps still run.
bool enough_steps(void *user_data) { return ++*static_cast<int *>(user_data) > 16; }

// A transcription model runs once on a fifth of a second.
void transcribe_once(transcribe_model *model, uint8_t mode) {
    // One thread: the graphs of a made-up model are tiny, and the fuzz targets run side by side, so
    // helper threads would spend each input waiting on one another.
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session *session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) {
        transcribe_session_free(session);
        return;
    }
    int checks = 0;
    transcribe_set_abort_callback(session, enough_steps, &checks);
    std::vector<float> audio(3200, (mode & 8) ? 0.5f : -0.5f);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    // A model that tells speakers apart while it transcribes decodes each speaker.
    if (transcribe_model_supports(model, TRANSCRIBE_FEATURE_DIARIZATION)) rp.diarize = 2;
    transcribe_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
    (void)transcribe_full_text(session);
    transcribe_session_free(session);
}

// A streaming VAD and turn model steps two frames through each table, then one batched turn step.
void step_streams(transcribe_model *model, uint8_t mode) {
    const transcribe::VadOps *vad = model->arch != nullptr ? model->arch->vad_ops : nullptr;
    const transcribe::TurnOps *turn = model->arch != nullptr ? model->arch->turn_ops : nullptr;
    const transcribe::TurnInfo *info = turn != nullptr && turn->info != nullptr ? turn->info(model) : nullptr;
    if (info != nullptr && info->step_samples > 0 && info->step_samples <= 16000 && turn->new_session != nullptr &&
        turn->step != nullptr && turn->step_batch != nullptr) {
        std::vector<float> pcm(static_cast<size_t>(info->step_samples) * 2, (mode & 8) ? 0.5f : -0.5f);
        transcribe_turn_session *s = turn->new_session();
        s->model = model;
        s->n_threads = 1;
        float out[2] = {0.0f, 0.0f}, speech[2] = {0.0f, 0.0f};
        turn->step(s, pcm.data(), 2, out, speech);
        const float *frames[1] = {pcm.data()};
        turn->step_batch(&s, 1, 1, frames, out, nullptr);
        delete s;
        if ((model->roles & TRANSCRIBE_ROLE_VAD) != 0 && vad != nullptr && vad->new_session != nullptr &&
            vad->score != nullptr) {
            transcribe_vad_session *v = vad->new_session();
            v->model = model;
            v->n_threads = 1;
            vad->score(v, pcm.data(), 2, out);
            delete v;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    transcribe_log_set(nullptr, nullptr);
    tolva::test::register_test_family();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the load parameters; the rest is the file.
    const uint8_t mode = data[0];
    if (!write_file(data + 1, size - 1)) return 0;

    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = (mode & 1) ? TRANSCRIBE_BACKEND_CPU : TRANSCRIBE_BACKEND_AUTO;
    p.no_mmap = (mode >> 1) & 1;
    p.metadata_only = (mode >> 2) & 1;
    // Loaded once; each role the model serves is then reached through its own entry.
    transcribe_model *model = nullptr;
    if (transcribe_model_load_file(scratch_path().c_str(), &p, &model) == TRANSCRIBE_OK) {
        transcribe_once(model, mode);
        run_langid(model, mode);
        run_diarize(model, mode);
        score_turn_clip(model, mode);
        step_streams(model, mode);
        transcribe_model_free(model);
    }

    transcribe::bin_loader::WhisperBinModel bin;
    transcribe::bin_loader::parse_whisper_bin(scratch_path().c_str(), bin);
    return 0;
}
