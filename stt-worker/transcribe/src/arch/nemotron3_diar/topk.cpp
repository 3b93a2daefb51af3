// The k-best selection of the speaker-cache compression. Many scores tie (disabled frames at −inf,
// padding slots at +inf, equal probabilities), and which tied entry is kept changes the cache, so
// the walk below is fixed step by step: a heap selection when k is small against n, else an
// introselect around position k − 1.
#include <algorithm>
#include <cmath>
#include <utility>

#include "arch/nemotron3_diar/stream.h"

namespace transcribe::nemotron3_diar {

namespace {

struct Pair {
    double value;
    int64_t index;
};

// NaN first, then larger values; equal values (and two NaNs) are equivalent, whatever their index.
bool before(const Pair &a, const Pair &b) {
    return (std::isnan(a.value) && !std::isnan(b.value)) || a.value > b.value;
}

// The top of the heap is the pair that comes last among the heap's pairs.
void sift_down(Pair *a, int64_t h, int64_t s) {
    if (h < 2 || (h - 2) / 2 < s) return;
    int64_t c = 2 * s + 1;
    if (c + 1 < h && before(a[c], a[c + 1])) ++c;
    if (before(a[c], a[s])) return;
    const Pair held = a[s];
    do {
        a[s] = a[c];
        s = c;
        if ((h - 2) / 2 < c) break;
        c = 2 * c + 1;
        if (c + 1 < h && before(a[c], a[c + 1])) ++c;
    } while (!before(a[c], held));
    a[s] = held;
}

void heap_select(Pair *a, int64_t n, int64_t k) {
    for (int64_t s = (k - 2) / 2; s >= 0; --s) sift_down(a, k, s);
    for (int64_t p = k; p < n; ++p) {
        // An equivalent later pair never replaces the top.
        if (before(a[p], a[0])) {
            std::swap(a[p], a[0]);
            sift_down(a, k, 0);
        }
    }
    std::sort_heap(a, a + k, before);
}

int sort3(Pair *a, int64_t x, int64_t y, int64_t z) {
    if (!before(a[y], a[x])) {
        if (!before(a[z], a[y])) return 0;
        std::swap(a[y], a[z]);
        if (before(a[y], a[x])) {
            std::swap(a[x], a[y]);
            return 2;
        }
        return 1;
    }
    if (before(a[z], a[y])) {
        std::swap(a[x], a[z]);
        return 1;
    }
    std::swap(a[x], a[y]);
    if (before(a[z], a[y])) {
        std::swap(a[y], a[z]);
        return 2;
    }
    return 1;
}

void selection_sort(Pair *a, int64_t first, int64_t last) {
    for (int64_t p = first; p < last - 1; ++p) {
        int64_t best = p;
        for (int64_t q = p + 1; q < last; ++q) {
            if (before(a[q], a[best])) best = q;
        }
        if (best != p) std::swap(a[p], a[best]);
    }
}

// True when no pair of [from, to) comes before its predecessor (from − 1 included as the first
// predecessor).
bool already_ordered(const Pair *a, int64_t from, int64_t to) {
    for (int64_t j = from + 1; j < to; ++j) {
        if (before(a[j], a[j - 1])) return false;
    }
    return true;
}

void introselect(Pair *a, int64_t first, int64_t nth, int64_t last) {
    while (true) {
        if (nth == last) return;
        const int64_t len = last - first;
        if (len <= 1) return;
        if (len == 2) {
            if (before(a[last - 1], a[first])) std::swap(a[first], a[last - 1]);
            return;
        }
        if (len == 3) {
            sort3(a, first, first + 1, last - 1);
            return;
        }
        if (len <= 7) {
            selection_sort(a, first, last);
            return;
        }
        int64_t m = first + len / 2;
        int64_t j = last - 1;
        int swaps = sort3(a, first, m, last - 1);
        int64_t i = first;
        bool restarted = false;
        if (!before(a[i], a[m])) {
            // The first pair is equivalent to the pivot: look for a guard below it from the right.
            while (true) {
                if (i == --j) {
                    // Nothing comes after the pivot: split into pairs equivalent to the first and
                    // pairs after it.
                    i = first + 1;
                    j = last - 1;
                    if (!before(a[first], a[j])) {
                        while (true) {
                            if (i == j) return; // the whole range is equivalent
                            if (before(a[first], a[i])) {
                                std::swap(a[i], a[j]);
                                ++swaps;
                                ++i;
                                break;
                            }
                            ++i;
                        }
                    }
                    if (i == j) return;
                    while (true) {
                        while (!before(a[first], a[i])) ++i;
                        while (before(a[first], a[--j])) {
                        }
                        if (i >= j) break;
                        std::swap(a[i], a[j]);
                        ++swaps;
                        ++i;
                    }
                    if (nth < i) return;
                    first = i;
                    restarted = true;
                    break;
                }
                if (before(a[j], a[m])) {
                    std::swap(a[i], a[j]);
                    ++swaps;
                    break;
                }
            }
        }
        if (restarted) continue;
        ++i;
        if (i < j) {
            while (true) {
                while (before(a[i], a[m])) ++i;
                while (!before(a[--j], a[m])) {
                }
                if (i >= j) break;
                std::swap(a[i], a[j]);
                ++swaps;
                if (m == i) m = j;
                ++i;
            }
        }
        if (i != m && before(a[m], a[i])) {
            std::swap(a[i], a[m]);
            ++swaps;
        }
        if (nth == i) return;
        if (swaps == 0) {
            if (nth < i ? already_ordered(a, first, i) : already_ordered(a, i, last)) return;
        }
        if (nth < i) {
            last = i;
        } else {
            first = i + 1;
        }
    }
}

} // namespace

std::vector<int64_t> aten_topk_indices(const std::vector<double> &values, int64_t k) {
    const int64_t n = static_cast<int64_t>(values.size());
    k = std::clamp<int64_t>(k, 0, n);
    std::vector<int64_t> out;
    if (k == 0) return out;
    std::vector<Pair> pairs(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) pairs[size_t(i)] = {values[size_t(i)], i};
    if (n >= 64 * k) {
        heap_select(pairs.data(), n, k);
    } else {
        introselect(pairs.data(), 0, k - 1, n);
    }
    out.reserve(static_cast<size_t>(k));
    for (int64_t i = 0; i < k; ++i) out.push_back(pairs[size_t(i)].index);
    return out;
}

void boost_topk_scores(std::vector<float> &scores, int64_t n_frames, int n_speakers, int n_boost, float scale) {
    if (n_boost < 1 || n_frames <= 0) return;
    const float x = scale * 0.6931472f;
    const int64_t k = std::min<int64_t>(n_frames, n_boost);
    std::vector<double> column(static_cast<size_t>(n_frames));
    for (int s = 0; s < n_speakers; ++s) {
        for (int64_t f = 0; f < n_frames; ++f) column[size_t(f)] = scores[size_t(f * n_speakers + s)];
        for (int64_t f : aten_topk_indices(column, k)) scores[size_t(f * n_speakers + s)] += x; // −inf stays −inf
    }
}

} // namespace transcribe::nemotron3_diar
