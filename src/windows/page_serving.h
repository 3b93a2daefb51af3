// Serving the embedded pages: every request of a window for the program's own page origin is
// answered from the page table, decompressed per request; HTML pages carry the content security
// policy with the scripts' hashes and a fresh nonce for each nonce placeholder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.h"
#include "platform/shell.h"

namespace tolva {

// Written into a page where it wants a nonce for an inline script or style element.
inline constexpr std::string_view kScriptNoncePlaceholder = "__TOLVA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__TOLVA_STYLE_NONCE__";

using platform::PageResponse;

// A fresh nonce: the decimal text of 64 random bits from the system's entropy source.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t system_nonce();

// The key of the table that answers a request path (query and fragment dropped, one trailing "/"
// dropped; then the path, the path + ".html", the path + "/index.html", "index.html"); none when
// every step misses.
std::optional<std::string> resolve_page_path(const PageTable &pages, std::string_view request_path);

// The whole brotli stream, decompressed; none when it is not one.
std::optional<std::string> brotli_decompress(std::string_view stream);

// The policy of one HTML page: `configured` with the table's script hashes (sorted) and the page's
// inline hashes added to script-src, and each nonce placeholder of `page_text` replaced by a fresh
// nonce whose source goes into script-src or style-src.
std::string page_policy(std::string_view configured, const PageTable &pages, const EmbeddedAsset &page,
                        std::string &page_text, const NonceSource &nonce = system_nonce);

// The answer to one request of the page origin (the path part of the URL, with any query).
PageResponse serve_page(const AppContext &context, std::string_view request_path,
                        const NonceSource &nonce = system_nonce);

} // namespace tolva
