// How much memory a piece of work needs at its peak, measured in a child process of its own: the
// child's peak resident set is reset just before the work and read just after it, so nothing the
// test process did before is counted, and the allocator's free memory is handed back first, so that
// none of the work's allocations goes unseen.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace tolva::test {

// The growth of the resident set at its peak while `work` ran, in bytes; none when it could not be
// measured here (no /proc, or a kernel that cannot reset the peak). The work runs in a forked child:
// what it changes does not reach the test process, and it must not rely on the test's other threads.
std::optional<std::uint64_t> peak_memory_growth(const std::function<void()> &work);

} // namespace tolva::test
