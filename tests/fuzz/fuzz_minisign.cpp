// Any bytes as the configured key, as a package's signature and as the feed's manifest: the readers
// never crash, no made-up signature passes for a key the fuzzer cannot know, and a manifest that
// reads gives back exactly what it said.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updates/minisign.h"
#include "updates/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string error;
    if (auto key = tolva::read_minisign_key_text(input, error)) {
        if (!error.empty()) __builtin_trap();
    } else if (error.empty()) {
        __builtin_trap();
    }

    // A fixed key whose secret half nobody has: every signature must be refused with a reason.
    tolva::MinisignKey key;
    for (std::size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<std::uint8_t>(0x5A ^ i);
    const std::size_t cut = size / 2;
    if (tolva::package_signature_failure(input.substr(0, cut), input.substr(cut), key, "1.0.0").empty()) __builtin_trap();

    error.clear();
    if (auto release = tolva::read_update_manifest(input, tolva::kUpdatePlatform, error)) {
        // What was read is what the manifest said: written back alone, it reads the same.
        nlohmann::json alone = {{"version", release->version},
                                {"platforms", {{std::string(tolva::kUpdatePlatform),
                                                {{"url", release->url}, {"signature", release->signature}}}}}};
        std::string again_error;
        auto again = tolva::read_update_manifest(alone.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                                 tolva::kUpdatePlatform, again_error);
        if (!again || again->version != release->version || again->url != release->url ||
            again->signature != release->signature)
            __builtin_trap();
    } else if (error.empty()) {
        __builtin_trap();
    }
    return 0;
}
