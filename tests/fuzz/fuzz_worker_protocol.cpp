// Any bytes on the worker's standard input: the protocol never crashes and always answers in lines.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "protocol.h"

namespace {

class NullEngine final : public worker::Engine {
public:
    int open(const std::string &path) override {
        // The first byte of the path picks the outcome, so the input bytes can reach both an open
        // session and failure status 3. The emptiness test must come first, before `path[0]` is
        // read.
        session_ = !path.empty() && path[0] == 'm';
        return session_ ? 0 : 3;
    }
    bool has_session() const override { return session_; }
    void free_session() override { session_ = false; }
    int run(const float *samples, int n, bool, const std::string &language) override {
        // `volatile` keeps the compiler from dropping the loop, so each of the `n` samples is
        // really read and a count beyond the buffer touches memory a sanitizer watches.
        volatile float sum = 0;
        for (int i = 0; i < n; ++i) sum = sum + samples[i];
        return language.empty() ? 0 : 10;
    }
    // A quote, a newline and a control byte: JSON allows none of them raw inside a string.
    std::string full_text() override { return "t\"\n\x01"; }
    std::string status_text(int status) override { return std::to_string(status); }

private:
    bool session_ = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string_view view(input);
    (void)worker::extract_json_string(view, "cmd");
    (void)worker::extract_sample_count(view);
    (void)worker::json_escape(view);

    std::istringstream in(input);
    std::ostringstream out;
    NullEngine engine;
    const int rc = worker::serve(in, out, engine);
    const std::string replies = out.str();
    if (rc != 0 && rc != 1) __builtin_trap();
    if (!replies.empty() && replies.back() != '\n') __builtin_trap();
    return 0;
}
