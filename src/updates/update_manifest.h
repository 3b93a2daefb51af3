// The update feed's release manifest: {"version", "notes", "pub_date", "platforms": {"<os>-<arch>":
// {"url", "signature"}}}. Kept free of std::expected so that the fuzz build reads it as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolva {

// This program's entry in "platforms".
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// A release the feed offers, with the version the updater compares it against.
struct UpdateRelease {
    std::string version;
    std::string current_version;
    std::string url;
    std::string signature; // base64 of the package's .minisig text
    // The package's size in bytes when the feed states it ("size"); the download takes no more.
    std::optional<std::uint64_t> size;
};

// The release for `platform`, or none with the reason in `error`. Unknown keys are ignored.
std::optional<UpdateRelease> read_update_manifest(std::string_view text, std::string_view platform,
                                                  std::string &error);

} // namespace tolva
