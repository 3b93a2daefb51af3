// Model files mapped under a read lease, detached into private memory when someone begins to change
// them (see MappedFile in weights.h).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/weights.h"

namespace transcribe {

namespace {

std::string with_errno(const char *what, int err) {
    std::string s = what;
    const char *txt = err != 0 ? std::strerror(err) : nullptr;
    if (txt != nullptr && *txt != '\0') {
        s += ": ";
        s += txt;
    }
    return s;
}

void set_error(std::string *error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// The kernel tells a lease holder with this signal (its default for leases).
constexpr int kLeaseSignal = SIGIO;

// Leased mappings, read by the signal handler: a fixed table, each slot owned through its state.
enum SlotState : int { kFree, kClaimed, kLeased, kDetaching, kDetached };
struct Slot {
    std::atomic<int> state{kFree};
    int fd = -1;
    void *base = nullptr;
    size_t length = 0;
};
constexpr int kSlots = 64;
Slot g_slots[kSlots];
struct sigaction g_previous {};

// Copies the mapping into private memory at the same addresses, then gives up the lease so that the
// waiting writer goes on. Without memory for the copy the lease is kept: the writer then waits for the
// kernel's lease-break time, which is the most that can be done.
void detach(Slot &s) {
    void *copy = ::mmap(nullptr, s.length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) {
        s.state.store(kLeased, std::memory_order_release);
        return;
    }
    std::memcpy(copy, s.base, s.length);
    ::mprotect(copy, s.length, PROT_READ);
    if (::mremap(copy, s.length, s.length, MREMAP_MAYMOVE | MREMAP_FIXED, s.base) == MAP_FAILED) {
        ::munmap(copy, s.length);
        s.state.store(kLeased, std::memory_order_release);
        return;
    }
    ::fcntl(s.fd, F_SETLEASE, F_UNLCK);
    ::close(s.fd);
    s.fd = -1;
    s.state.store(kDetached, std::memory_order_release);
}

// Signals can merge, so every leased slot is checked: a lease being broken no longer reads as F_RDLCK.
// Safe to run on several threads at once: each slot is taken by one of them.
void detach_broken_leases() {
    for (Slot &s : g_slots) {
        int expected = kLeased;
        if (!s.state.compare_exchange_strong(expected, kDetaching, std::memory_order_acq_rel)) continue;
        if (::fcntl(s.fd, F_GETLEASE) == F_RDLCK) {
            s.state.store(kLeased, std::memory_order_release);
            continue;
        }
        detach(s);
    }
}

void on_lease_signal(int sig, siginfo_t *info, void *context) {
    const int saved_errno = errno;
    detach_broken_leases();
    errno = saved_errno;
    // Someone else's use of the signal keeps working.
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(sig, info, context);
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
        g_previous.sa_handler(sig);
    }
}

bool install_handler() {
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_lease_signal;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        installed = ::sigaction(kLeaseSignal, &sa, &g_previous) == 0;
    });
    return installed;
}

int claim_slot() {
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) return i;
    }
    return -1;
}

// Takes the slot back from the handler, waiting out a copy in progress. Returns the state it had.
int release_slot(Slot &s) {
    for (;;) {
        int state = s.state.load(std::memory_order_acquire);
        if (state == kDetaching) {
            sched_yield();
            continue;
        }
        if (s.state.compare_exchange_weak(state, kClaimed, std::memory_order_acq_rel)) return state;
    }
}

} // namespace

bool MappedFile::supported() { return true; }

bool MappedFile::open(const std::string &path, std::string *error) {
    reset();
    // Never blocks, whatever the path names; anything but a regular file is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        set_error(error, with_errno("open failed", errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        set_error(error, with_errno("fstat failed", errno));
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
        set_error(error, "not a non-empty regular file");
        ::close(fd);
        return false;
    }
    const int slot = install_handler() ? claim_slot() : -1;
    if (slot < 0) {
        set_error(error, "no lease can be held on the file");
        ::close(fd);
        return false;
    }
    Slot &s = g_slots[slot];
    auto give_up = [&](std::string text) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        ::close(fd);
        s.state.store(kFree, std::memory_order_release);
        set_error(error, std::move(text));
        return false;
    };
    // The lease signal must come to this process; the size is read again under the lease, so it is the
    // size no one can change without our knowing.
    if (::fcntl(fd, F_SETSIG, kLeaseSignal) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0)
        return give_up(with_errno("cannot hold a read lease on the file", errno));
    if (::fstat(fd, &st) != 0) return give_up(with_errno("fstat failed", errno));
    if (st.st_size <= 0) return give_up("not a non-empty regular file");
    const size_t len = static_cast<size_t>(st.st_size);
    void *p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return give_up(with_errno("mmap failed", errno));
    // Read the whole file ahead, in ranges of at most 1 GiB.
    constexpr off_t kChunk = off_t{1} << 30;
    for (off_t off = 0; off < st.st_size; off += kChunk) {
        const off_t n = std::min<off_t>(kChunk, st.st_size - off);
        ::posix_fadvise(fd, off, n, POSIX_FADV_WILLNEED);
    }
    ::madvise(p, len, MADV_WILLNEED);
    s.fd = fd;
    s.base = p;
    s.length = len;
    base_ = p;
    length_ = len;
    slot_ = slot;
    // A writer that came while the slot was not yet marked leased had its signal pass it by: look now.
    s.state.store(kLeased, std::memory_order_release);
    detach_broken_leases();
    return true;
}

bool MappedFile::detached() const {
    return slot_ >= 0 && g_slots[slot_].state.load(std::memory_order_acquire) == kDetached;
}

void MappedFile::reset() {
    if (slot_ >= 0) {
        Slot &s = g_slots[slot_];
        release_slot(s);
        if (s.fd >= 0) {
            ::fcntl(s.fd, F_SETLEASE, F_UNLCK);
            ::close(s.fd);
        }
        s.fd = -1;
        s.base = nullptr;
        s.length = 0;
        s.state.store(kFree, std::memory_order_release);
        slot_ = -1;
    }
    if (base_ != nullptr) ::munmap(base_, length_);
    base_ = nullptr;
    length_ = 0;
}

} // namespace transcribe
