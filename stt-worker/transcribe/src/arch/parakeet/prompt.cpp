// The language prompt: which dictionary locale a run language selects, the extra language names a
// prompted model accepts, and the one-hot rows the conditioner reads.
#include <algorithm>
#include <cstring>
#include <set>

#include "arch/parakeet/model.h"

namespace transcribe::parakeet {

int32_t resolve_prompt_id(const ParakeetHParams &hp, const char *language) {
    if (!hp.has_prompt) return -1;
    if (language != nullptr && language[0] != '\0') {
        for (size_t i = 0; i < hp.prompt_locales.size(); ++i) {
            if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
        }
        return -1;
    }
    if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
    return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
}

// A locale that selects the same prompt as a declared language (or as the automatic prompt) is an
// accepted run language too.
std::vector<std::string> prompt_language_aliases(const ParakeetHParams &hp, const transcribe_capabilities &caps) {
    std::vector<std::string> out;
    if (!hp.has_prompt) return out;
    std::set<std::string> names;
    std::set<int32_t> ids;
    for (int32_t i = 0; caps.languages != nullptr && i < caps.n_languages; ++i) {
        const char *name = caps.languages[i];
        if (name == nullptr) continue;
        names.insert(name);
        const int32_t id = resolve_prompt_id(hp, name);
        if (id >= 0) ids.insert(id);
    }
    if (hp.prompt_auto_id >= 0) ids.insert(hp.prompt_auto_id);
    for (size_t i = 0; i < hp.prompt_locales.size(); ++i) {
        if (ids.count(hp.prompt_indices[i]) != 0 && names.count(hp.prompt_locales[i]) == 0) {
            out.push_back(hp.prompt_locales[i]);
        }
    }
    return out;
}

bool fill_prompt_one_hot(std::vector<float> &out, int32_t num_prompts, int32_t frames, int32_t batch,
                         const std::vector<int32_t> &ids) {
    const int64_t P = std::max(num_prompts, 0), T = std::max(frames, 0), B = std::max(batch, 0);
    out.assign(static_cast<size_t>(B * T * P), 0.0f);
    if (ids.empty()) return false;
    for (int64_t b = 0; b < B; ++b) {
        const int32_t id = static_cast<size_t>(b) < ids.size() ? ids[static_cast<size_t>(b)] : ids[0];
        if (id < 0 || id >= num_prompts) return false;
        for (int64_t t = 0; t < T; ++t) out[static_cast<size_t>((b * T + t) * P + id)] = 1.0f;
    }
    return true;
}

} // namespace transcribe::parakeet
