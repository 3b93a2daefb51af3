// The family table: searched in this order by the exact value of general.architecture.
#include "core/families.h"

#include <cstring>
#include <mutex>

namespace transcribe {

// Built on the first call, under the language's thread-safe initialisation of local statics. It
// stores addresses alone, so it does not depend on the families' descriptors having been
// initialised yet.
const std::vector<const Arch *> &family_table() {
    static const std::vector<const Arch *> table = {
        &parakeet::arch,       &cohere::arch,         &canary::arch,      &qwen3_asr::arch,
        &voxtral::arch,        &voxtral_realtime::arch, &canary_qwen::arch, &whisper::arch,
        &moonshine::arch,      &moonshine_streaming::arch, &sensevoice::arch, &funasr_nano::arch,
        &gigaam::arch,         &granite::arch,        &granite_nar::arch, &medasr::arch,
        &moss::arch,           &sortformer::arch,     &granite5_ctc::arch, &ecapa_tdnn::arch,
        &silero_vad::arch,     &smart_turn::arch,     &sava::arch,        &nemotron3_diar::arch,
        &cohere_v2::arch,
    };
    return table;
}

namespace {

std::mutex &test_arch_mutex() {
    static std::mutex m;
    return m;
}

// This takes no lock itself: a caller must hold test_arch_mutex for as long as it uses the list.
std::vector<const Arch *> &test_archs() {
    static std::vector<const Arch *> v;
    return v;
}

bool same_name(const Arch *a, const char *name) { return a->name != nullptr && std::strcmp(a->name, name) == 0; }

} // namespace

// A repeated name replaces the earlier entry, as find_arch would stop at the first match. The
// pointer is kept, so the descriptor must outlive later lookups.
void register_test_arch(const Arch *arch) {
    if (arch == nullptr || arch->name == nullptr) return;
    std::lock_guard<std::mutex> lock(test_arch_mutex());
    for (const Arch *&a : test_archs()) {
        if (same_name(a, arch->name)) {
            a = arch;
            return;
        }
    }
    test_archs().push_back(arch);
}

// Built-in families win over a test arch of the same name. The lock covers the test list alone,
// because the table is const.
const Arch *find_arch(const char *name) {
    if (name == nullptr) return nullptr;
    for (const Arch *a : family_table()) {
        if (same_name(a, name)) return a;
    }
    std::lock_guard<std::mutex> lock(test_arch_mutex());
    for (const Arch *a : test_archs()) {
        if (same_name(a, name)) return a;
    }
    return nullptr;
}

} // namespace transcribe
