// The canary decoder prompts: language tokens, the advertised translation pairs, the five-token
// "canary" prompt, and the "canary2" context prompt that may end with a caller's transcript prefix.
#include <algorithm>
#include <cstring>
#include <string>

#include "arch/canary/model.h"
#include "core/log.h"
#include "core/prompting.h"

namespace transcribe::canary {

namespace {

// SpecialIds has no field for this token, so build_prompt_canary2 looks it up in the vocabulary by
// its text.
constexpr const char *kEmotionUndefined = "<|emo:undefined|>";
constexpr const char *kWordStart = "\xE2\x96\x81";

} // namespace

// The match is exact and case-sensitive, and the first of two equal codes wins. The loop stops at
// the shorter list, so a code without an id counts as unknown and gives -1.
int32_t find_language_id(const CanaryHParams &hp, const char *code) {
    if (code == nullptr) return -1;
    for (size_t i = 0; i < hp.languages.size() && i < hp.language_ids.size(); ++i) {
        if (hp.languages[i] == code) return hp.language_ids[i];
    }
    return -1;
}

// An empty list permits every pair. Otherwise direction matters: "en>de" in the list does not
// admit "de>en".
bool translation_pair_allowed(const CanaryHParams &hp, const char *src, const char *tgt) {
    if (hp.translation_pairs.empty()) return true;
    if (src == nullptr || tgt == nullptr || src[0] == '\0' || tgt[0] == '\0') return false;
    const std::string pair = std::string(src) + ">" + tgt;
    return std::find(hp.translation_pairs.begin(), hp.translation_pairs.end(), pair) != hp.translation_pairs.end();
}

// An empty result means that a required token is missing. The language ids are not checked here;
// choose_task has already turned away negative ones.
std::vector<int32_t> build_prompt_canary(const CanaryHParams &hp, int32_t src_id, int32_t tgt_id, const char *task,
                                         bool pnc) {
    const SpecialIds &s = hp.special;
    if (s.startoftranscript < 0) return {};
    // Differing language ids count as translation even when the task word says otherwise. If the
    // file has no translate token, the transcribe token is used instead.
    const bool translating = (task != nullptr && std::strcmp(task, "translate") == 0) || tgt_id != src_id;
    int32_t task_id = -1;
    if (translating && s.translate >= 0) {
        task_id = s.translate;
    } else if (s.transcribe >= 0) {
        task_id = s.transcribe;
    } else {
        return {};
    }
    const int32_t pnc_id = s.pnc[pnc ? 1 : 0];
    if (pnc_id < 0) return {};
    return {s.startoftranscript, src_id, task_id, tgt_id, pnc_id};
}

// An absent or empty prefix is a success with no tokens. Text that check_plain_text refuses never
// reaches the tokenizer.
int encode_canary2_prefix(const CanaryModel &model, const char *prefix, const char *lang, std::vector<int32_t> &out) {
    out.clear();
    if (prefix == nullptr || prefix[0] == '\0') return TRANSCRIBE_OK;
    const std::string text(prefix);
    if (int st = prompting::check_plain_text(model.vocab, text, "prefix")) return st;
    const CanaryHParams &hp = model.hp;
    if (hp.single_sp) {
        return model.vocab.encode_sentencepiece_bpe(text, out, 0, static_cast<int32_t>(model.vocab.pieces.size()),
                                                    false);
    }
    // The chosen sub-tokenizer may use only its own id range, whose end is exclusive: offset 1000
    // and size 500 give ids 1000 to 1499. An entry with a negative offset is passed over as if the
    // language had no tokenizer.
    for (size_t i = 0; lang != nullptr && i < hp.lang_codes.size(); ++i) {
        if (hp.lang_codes[i] != lang || hp.lang_offsets[i] < 0) continue;
        const int32_t first = hp.lang_offsets[i];
        return model.vocab.encode_sentencepiece_bpe(text, out, first, first + hp.lang_sizes[i], true);
    }
    log_msg(TRANSCRIBE_LOG_ERROR, "canary run: no tokenizer for prefix language '%s'", lang != nullptr ? lang : "");
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
}

// The task word is ignored, since in this format the source and target ids alone express a
// translation. An empty result again signals a missing token.
std::vector<int32_t> build_prompt_canary2(const CanaryModel &model, const CanaryHParams &hp, int32_t src_id,
                                          int32_t tgt_id, const char *, bool pnc, const std::vector<int32_t> &prefix) {
    const SpecialIds &s = hp.special;
    if (s.startofcontext < 0 || s.startoftranscript < 0) return {};
    const int32_t emotion = model.vocab.find(kEmotionUndefined);
    if (emotion < 0) return {};
    std::vector<int32_t> ids;
    if (hp.single_sp) {
        const int32_t word_start = model.vocab.find(kWordStart);
        if (word_start < 0) return {};
        ids.push_back(word_start);
    }
    const int32_t pnc_id = s.pnc[pnc ? 1 : 0];
    for (int32_t id : {pnc_id, s.noitn, s.notimestamp, s.nodiarize}) {
        if (id < 0) return {};
    }
    // These nine tokens are what kCanary2PromptLength counts, so the two must change together. The
    // prefix goes last, so that decoding continues directly from the caller's text.
    ids.insert(ids.end(), {s.startofcontext, s.startoftranscript, emotion, src_id, tgt_id, pnc_id, s.noitn,
                           s.notimestamp, s.nodiarize});
    ids.insert(ids.end(), prefix.begin(), prefix.end());
    return ids;
}

} // namespace transcribe::canary
