/*
 * Answers page requests from a table of brotli-compressed assets. serve_page turns the request
 * path into a table key and decompresses the asset; for HTML, page_policy then writes nonces into
 * that text and builds the policy naming them. Text and policy must be sent as a pair, because a
 * nonce works only when both carry it. No page text or nonce is kept between requests.
 */
#include "windows/page_serving.h"

#include <brotli/decode.h>
#include <sys/random.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.h"

namespace tolva {

// getrandom may deliver fewer bytes than asked or fail when interrupted. The loop continues behind
// the bytes it has, so a partly filled value is not returned.
std::uint64_t system_nonce() {
    std::uint64_t value = 0;
    auto *bytes = reinterpret_cast<unsigned char *>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
        auto n = getrandom(bytes + got, sizeof value - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    return value;
}

// For example, "onboarding?x=1" becomes "onboarding" and finds "onboarding.html", while "/"
// becomes empty and then "index.html".
std::optional<std::string> resolve_page_path(const PageTable &pages, std::string_view request_path) {
    auto path = std::string(request_path.substr(0, request_path.find_first_of("?#")));
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) path = "index.html";
    for (const auto &candidate : {path, path + ".html", path + "/index.html"})
        if (pages.contains(candidate)) return candidate;
    log_target("tolva_app_lib::window")->debug("[tolva/window] no page at {}; trying index.html", path);
    // An unknown path is answered with the start page, so none is returned only when the table
    // lacks "index.html".
    if (pages.contains("index.html")) return std::string("index.html");
    return std::nullopt;
}

std::optional<std::string> brotli_decompress(std::string_view stream) {
    auto *state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    auto *next_in = reinterpret_cast<const uint8_t *>(stream.data());
    std::size_t available_in = stream.size();
    // This start value only lets the loop begin; the decoder sets the real result.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buffer[65536];
        uint8_t *next_out = buffer;
        std::size_t available_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // available_out is the room left, so only the bytes written are appended: with 60000 left
        // of 65536, that is 5536.
        out.append(reinterpret_cast<char *>(buffer), sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // The whole input was given at once, so a request for more input means a truncated stream.
    // Bytes left over after a complete stream are refused too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

namespace {

using Directive = std::pair<std::string, std::vector<std::string>>;

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
        // Blanks at the end of the text leave an empty range, which must not become a word.
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

// "a x y; b;" gives a with x and y, then b without sources. The empty piece after a last semicolon
// is dropped.
std::vector<Directive> parse_policy(std::string_view text) {
    std::vector<Directive> directives;
    while (!text.empty()) {
        auto end = text.find(';');
        auto words = split_words(text.substr(0, end));
        if (!words.empty()) directives.emplace_back(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    return directives;
}

// A missing directive is added at the end. That may move the vector's elements, so a reference
// from an earlier call must not be used after the next one.
std::vector<std::string> &sources_of(std::vector<Directive> &directives, std::string_view name) {
    for (auto &[directive, sources] : directives)
        if (directive == name) return sources;
    return directives.emplace_back(std::string(name), std::vector<std::string>{}).second;
}

// Replaces each placeholder by its own fresh nonce and returns their sources.
std::vector<std::string> fill_nonces(std::string &text, std::string_view placeholder, const NonceSource &nonce) {
    std::vector<std::string> sources;
    for (auto pos = text.find(placeholder); pos != std::string::npos; pos = text.find(placeholder, pos)) {
        auto value = std::to_string(nonce());
        text.replace(pos, placeholder.size(), value);
        // Continues behind the inserted digits, so the search does not go over them again.
        pos += value.size();
        sources.push_back("'nonce-" + value + "'");
    }
    return sources;
}

} // namespace

std::string page_policy(std::string_view configured, const PageTable &pages, const EmbeddedAsset &page,
                        std::string &page_text, const NonceSource &nonce) {
    auto directives = parse_policy(configured);
    std::vector<std::string> script_hashes;
    // Every page's policy gets the hashes of all JavaScript assets in the table, not just those
    // the page loads.
    for (const auto &[path, asset] : pages)
        if (asset.mime_type == "text/javascript")
            script_hashes.insert(script_hashes.end(), asset.script_hashes.begin(), asset.script_hashes.end());
    // Makes the policy's order independent of the order in which the table is walked.
    std::sort(script_hashes.begin(), script_hashes.end());

    auto &script = sources_of(directives, "script-src");
    for (auto &source : fill_nonces(page_text, kScriptNoncePlaceholder, nonce)) script.push_back(std::move(source));
    script.insert(script.end(), page.script_hashes.begin(), page.script_hashes.end()); // inline scripts
    script.insert(script.end(), script_hashes.begin(), script_hashes.end());
    // From here on script may dangle, so additions to script-src belong above this line.
    auto &style = sources_of(directives, "style-src");
    for (auto &source : fill_nonces(page_text, kStyleNoncePlaceholder, nonce)) style.push_back(std::move(source));

    std::string policy;
    // Joins the parts into text such as "script-src 'self' 'nonce-7'; style-src 'self'", keeping
    // the configured order.
    for (const auto &[name, sources] : directives) {
        if (!policy.empty()) policy += "; ";
        policy += name;
        for (const auto &source : sources) policy += " " + source;
    }
    return policy;
}

PageResponse serve_page(const AppContext &context, std::string_view request_path, const NonceSource &nonce) {
    PageResponse response;
    auto key = resolve_page_path(context.pages, request_path);
    // No key leaves the response with its default values.
    if (!key) return response;
    const auto &asset = context.pages.at(*key);
    auto body = brotli_decompress(asset.bytes);
    if (!body) {
        response.status = 500;
        return response;
    }
    response.status = 200;
    response.content_type = asset.mime_type;
    if (asset.mime_type == "text/html")
        response.content_security_policy =
            page_policy(context.config.content_security_policy, context.pages, asset, *body, nonce);
    // Moved last, since page_policy edits this text in place.
    response.body = std::move(*body);
    return response;
}

} // namespace tolva
