/*
 * Turns the text of the update feed's answer into an UpdateRelease for one platform. The text is
 * read against a shape naming the members used here, then checked from the outside in: the object,
 * its version, the platforms, the platform's entry and that entry's members. The first check that
 * fails puts its reason in `error` and ends the reading without a release.
 */
#include "updates/update_manifest.h"

#include <nlohmann/json.hpp>

#include "base/json_shape.h"

namespace tolva {

namespace {

// Null for an absent key and for a value that is not a string, so callers need one test. The
// pointer leads into `object` and must not outlive it.
const nlohmann::json *text_member(const nlohmann::json &object, const char *key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &*it : nullptr;
}

} // namespace

std::optional<UpdateRelease> read_update_manifest(std::string_view text, std::string_view platform,
                                                  std::string &error) {
    const JsonShape package = JsonShape::object(
        {{"url", JsonShape::value()}, {"signature", JsonShape::value()}, {"size", JsonShape::value()}});
    const JsonShape shape = JsonShape::object(
        {{"version", JsonShape::value()}, {"platforms", JsonShape::object({{std::string(platform), package}})}});
    // A failed reading becomes a JSON null, which the object test below refuses together with
    // arrays and bare values.
    auto manifest = read_json_shape(text, shape, RepeatedKeys::LastCounts).value_or(nlohmann::json());
    if (!manifest.is_object()) {
        error = "the update feed's answer is not a JSON object";
        return std::nullopt;
    }
    const auto *version = text_member(manifest, "version");
    if (!version) {
        error = "the update feed's answer has no version";
        return std::nullopt;
    }
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) {
        error = "the update feed's answer has no platforms";
        return std::nullopt;
    }
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object()) {
        error = "the update feed offers no package for " + std::string(platform);
        return std::nullopt;
    }
    const auto *url = text_member(*entry, "url");
    const auto *signature = text_member(*entry, "signature");
    if (!url || !signature) {
        error = "the update feed's package for " + std::string(platform) + " has no url or signature";
        return std::nullopt;
    }
    // The empty second member is current_version, which the feed does not supply. It has to be
    // filled in before compare_release, which refuses a version it cannot parse.
    UpdateRelease release{version->get<std::string>(), "", url->get<std::string>(), signature->get<std::string>()};
    // An absent size leaves the member unset, but a present one must be a non-negative integer:
    // 1048576 passes, while -1, 1.5 or a string fails the whole entry.
    if (auto size = entry->find("size"); size != entry->end()) {
        if (!size->is_number_unsigned()) {
            error = "the update feed's package for " + std::string(platform) + " has an unusable size";
            return std::nullopt;
        }
        release.size = size->get<std::uint64_t>();
    }
    return release;
}

} // namespace tolva
