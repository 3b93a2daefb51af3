/*
 * Moves standard output to a private descriptor at start-up, then collects reply bytes in memory
 * and writes them there on each flush.
 */
#include "reply_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace worker {

namespace {

int take_reply_descriptor() {
    std::fflush(stdout);
    // Starting at 3 keeps the copy clear of the standard descriptors; close-on-exec keeps it out
    // of programs this one starts.
    const int reply = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (reply < 0) return STDOUT_FILENO;
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(reply);
        return STDOUT_FILENO;
    }
    return reply;
}

// Initialised with a constant, so no later initialiser overwrites what the constructor below
// stores.
int g_reply_fd = STDOUT_FILENO;

// Priority 101 runs before every initialiser without one, in this program and the libraries in it.
__attribute__((constructor(101))) void take_replies_first() { g_reply_fd = take_reply_descriptor(); }

} // namespace

int reply_descriptor() { return g_reply_fd; }

FdStreamBuf::int_type FdStreamBuf::overflow(int_type c) {
    if (!traits_type::eq_int_type(c, traits_type::eof())) pending_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
}

std::streamsize FdStreamBuf::xsputn(const char *s, std::streamsize n) {
    pending_.append(s, static_cast<size_t>(n));
    return n;
}

int FdStreamBuf::sync() {
    size_t done = 0;
    while (done < pending_.size()) {
        const ssize_t w = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // Dropped so that a later flush or the destructor does not send the rest of a broken
            // reply.
            pending_.clear();
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    pending_.clear();
    return 0;
}

} // namespace worker
