// What the abort callback leaves of a stream's feeds: the audio they brought is kept, and the work
// they did not finish is owed. A feed records where its audio ends; the family's `process` (end)
// does what one feed ending there does, from wherever the stream stands, and does nothing more when
// that work is already done. The next feed or finalize first pays what is owed, oldest end first,
// each as its own feed would have, so a stream that was stopped and went on computes, step for step,
// what it computes when nothing stops it.
#pragma once

#include <cstdint>
#include <deque>

namespace transcribe {

class PendingFeeds {
public:
    void clear() { ends_.clear(); }

    // Owes the work of a feed whose audio ends at `end` (in the family's own count of samples).
    void add(int64_t end) { ends_.push_back(end); }

    // Runs `process` (end) → status for every owed end in order; an end is paid once it succeeded.
    // The first failure is returned with that end and the later ones still owed.
    template <class Process> int pay(Process &&process) {
        while (!ends_.empty()) {
            if (int st = process(ends_.front())) return st;
            ends_.pop_front();
        }
        return 0;
    }

private:
    std::deque<int64_t> ends_;
};

} // namespace transcribe
