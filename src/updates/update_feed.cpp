/*
 * Asks the update feed for a release, downloads its package into a file and hands that file over
 * for installation. The release from check() carries the address, size, signature and version that
 * the later steps rely on. The signature is checked at the end of a download and again before an
 * install. Failures travel back as text, and build_feed_updater refuses an unusable configuration
 * before an updater exists.
 */
#include "updates/update_feed.h"

#include "updates/update_install.h"
#include "updates/update_signature.h"

namespace tolva {

namespace {

class FeedUpdater final : public Updater {
public:
    FeedUpdater(FeedUpdaterSettings settings, MinisignKey key)
        : settings_(std::move(settings)), key_(key), http_(settings_.http) {}

    std::expected<std::optional<UpdateRelease>, std::string> check(std::stop_token stop) override {
        HttpRequest request{"GET", update_endpoint(settings_.config, settings_.current_version),
                            {{"Accept", "application/json"}}, std::nullopt, settings_.request_timeout, stop};
        auto answer = http_.send(request);
        if (!answer) return std::unexpected(answer.error().text());
        // 204 is a success without a release: the caller gets an empty optional, not an error.
        if (answer->status == 204) return std::nullopt;
        if (answer->status != 200)
            return std::unexpected("the update feed answered HTTP " + std::to_string(answer->status));
        std::string error;
        auto release = read_update_manifest(answer->body, kUpdatePlatform, error);
        if (!release) return std::unexpected(error);
        release->current_version = settings_.current_version;
        return release;
    }

    // Streamed into a file in the app's folder, never held in memory; the file goes with any failure.
    std::expected<UpdatePackage, std::string> download(const UpdateRelease &release, std::stop_token stop) override {
        if (!settings_.app_dir) return std::unexpected(std::string("this program is not an installed app"));
        const std::uint64_t ceiling = settings_.max_package_bytes;
        // A stated size over the ceiling is refused before a file is made or a request sent.
        if (release.size && *release.size > ceiling)
            return std::unexpected("the update package is larger than " + std::to_string(ceiling) + " bytes");
        auto package = UpdatePackage::create(*settings_.app_dir);
        if (!package) return std::unexpected(package.error());
        HttpRequest request{"GET", release.url, {{"Accept", "application/octet-stream"}}, std::nullopt,
                            settings_.request_timeout, stop};
        // The stated size, when there is one, is the tighter limit: with 40,000,000 stated, the
        // answer may hold that many bytes and not the whole ceiling.
        request.max_answer_bytes = release.size.value_or(ceiling);
        request.body_sink = [&](std::string_view piece) { return package->append(piece); };
        auto answer = http_.send(request);
        if (!answer) return std::unexpected(answer.error().text());
        if (answer->status < 200 || answer->status > 299)
            return std::unexpected("the package download answered HTTP " + std::to_string(answer->status));
        // The limit on the answer only stops a body that is too long; this catches one that is too
        // short, such as 900 bytes where 1,000 were stated.
        if (release.size && package->size() != *release.size)
            return std::unexpected("the update package is not the size the feed stated");
        if (auto verified = verify(*package, release); !verified) return std::unexpected(verified.error());
        return std::move(*package);
    }

    std::expected<void, std::string> install(const UpdateRelease &release, const UpdatePackage &package) override {
        if (!settings_.app_dir) return std::unexpected(std::string("this program is not an installed app"));
        // Checked again here, so that an install does not depend on where the package came from or
        // on the caller pairing it with the right release.
        if (auto verified = verify(package, release); !verified) return std::unexpected(verified.error());
        return install_package(*settings_.app_dir, package);
    }

private:
    std::expected<void, std::string> verify(const UpdatePackage &package, const UpdateRelease &release) const {
        return verify_package_file(package.fd(), package.size(), release.signature, key_, release.version);
    }

    // Must stay declared before http_: members are initialised in declaration order, and http_ is
    // built from settings_.http.
    FeedUpdaterSettings settings_;
    MinisignKey key_;
    HttpClient http_;
};

} // namespace

std::expected<std::unique_ptr<Updater>, std::string> build_feed_updater(FeedUpdaterSettings settings) {
    if (settings.config.endpoints.empty()) return std::unexpected(std::string("no update feed address"));
    // A third reason to fail besides the address and the key: without this setting no updater is
    // built at all.
    if (!settings.config.require_signed_version)
        return std::unexpected(std::string("updates must be signed for their version"));
    auto key = read_minisign_key(settings.config.pubkey);
    if (!key) return std::unexpected("the update key cannot be read: " + key.error());
    // The settings are moved only now, after the last read of their fields.
    return std::make_unique<FeedUpdater>(std::move(settings), *key);
}

} // namespace tolva
