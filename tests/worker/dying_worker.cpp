// A worker whose engine prints to standard output as a library might, then dies in a ggml assertion
// on its first transcription, as a hostile model file can make the real engine do. The test reads its
// reply stream: only reply lines may be there.
#include <cstdio>
#include <iostream>

#include "ggml.h"
#include "protocol.h"
#include "reply_stream.h"

namespace {

class DyingEngine final : public worker::Engine {
public:
    int open(const std::string &) override {
        std::printf("a library's chatter on standard output\n");
        std::cout << "more of it through iostreams" << std::endl;
        session_ = true;
        return 0;
    }
    bool has_session() const override { return session_; }
    void free_session() override { session_ = false; }
    int run(const float *, int, bool, const std::string &) override {
        std::printf("about to fail\n");
        GGML_ABORT("a check on a hostile model failed");
    }
    std::string full_text() override { return ""; }
    std::string status_text(int) override { return "status"; }

private:
    bool session_ = false;
};

} // namespace

int main() {
    worker::FdOStream replies(worker::reply_descriptor());
    std::ios::sync_with_stdio(false);
    DyingEngine engine;
    return worker::serve(std::cin, replies, engine);
}
