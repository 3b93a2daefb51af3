// The reply stream: a private copy of standard output, so that nothing but protocol replies reaches it.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace worker {

// The descriptor replies are written to. Standard output was taken for them before any other
// initialiser of the program ran (the engine's and ggml's included), and descriptor 1 now points at
// standard error, so that whatever ggml or a library prints (a backtrace on a fatal path, a stray
// printf) lands there. Descriptor 1 itself when the descriptors could not be arranged.
int reply_descriptor();

// An output stream over a descriptor; a flush writes everything buffered, retrying short writes.
class FdStreamBuf final : public std::streambuf {
public:
    explicit FdStreamBuf(int fd) : fd_(fd) {}
    ~FdStreamBuf() override { sync(); }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char *s, std::streamsize n) override;
    int sync() override;

private:
    int fd_;
    std::string pending_;
};

class FdOStream final : public std::ostream {
public:
    explicit FdOStream(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }

private:
    FdStreamBuf buf_;
};

} // namespace worker
