// Sums of doubles whose value does not depend on the order of their terms,
// nor on how the terms are split between partial sums.
//
// Every term is first rounded, on its own, to a multiple of a power of two
// 2^e (the grid), chosen from a bound on the terms' magnitudes shared by
// every party: the multiples are 64-bit integers, and they are added as
// 128-bit integers, which is exact and associative. Two partial sums merge by
// integer addition; the total becomes a double by one rounding at the end.
// The grid puts the largest term below 2^kGridBits units, so a term loses at
// most 2^-(kGridBits + 1) of the largest term's magnitude (a double's own
// rounding of that term is 2^-53), and kRunTerms such terms summed in a
// 64-bit integer cannot overflow it: hot loops add runs of that many terms
// in 64 bits before carrying them into the 128-bit totals.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace quarvo {

__extension__ typedef __int128 ExactInt;

constexpr int kGridBits = 51;
constexpr std::size_t kRunTerms = std::size_t{1} << (62 - kGridBits);

// The grid exponent e for terms of magnitude at most max_abs (finite, >= 0):
// every term / 2^e lies within +-2^kGridBits. 0 for max_abs 0.
inline int grid_exponent(double max_abs) {
    if (!(max_abs > 0.0)) return 0;
    return std::ilogb(max_abs) + 1 - kGridBits;
}

// The term v (|v| at most the bound the grid was chosen for) in grid units,
// rounded to the nearest (ties to even).
inline std::int64_t to_grid(double v, double inverse_unit) { return std::llrint(v * inverse_unit); }

// 2^-e and 2^e as doubles (scaling by them is exact for normal results).
inline double grid_inverse_unit(int e) { return std::ldexp(1.0, -e); }
inline double grid_unit(int e) { return std::ldexp(1.0, e); }

// A sum in grid units as a double: one rounding of the exact total.
inline double from_grid(ExactInt total, int e) { return std::ldexp(static_cast<double>(total), e); }

// One histogram slot summed exactly: the row count, the target sum and the
// second sum (the target's square; with row weights, the rows' weights).
struct ExactSlot {
    std::int64_t count = 0;
    std::int64_t pad = 0;
    ExactInt sum = 0;
    ExactInt sumsq = 0;
};

// The same slot over a run of at most kRunTerms rows, in 64 bits.
struct RunSlot {
    std::int64_t count = 0;
    std::int64_t sum = 0;
    std::int64_t sumsq = 0;
};

// Histograms of exact slots, `size` slots each: to += from, and out =
// parent - child (a sibling's histogram, exact in integers).
inline void add_slots(ExactSlot* to, const ExactSlot* from, std::size_t size) {
    for (std::size_t s = 0; s < size; ++s) {
        to[s].count += from[s].count;
        to[s].sum += from[s].sum;
        to[s].sumsq += from[s].sumsq;
    }
}
inline void subtract_slots(const ExactSlot* parent, const ExactSlot* child, ExactSlot* out, std::size_t size) {
    for (std::size_t s = 0; s < size; ++s) {
        out[s].count = parent[s].count - child[s].count;
        out[s].sum = parent[s].sum - child[s].sum;
        out[s].sumsq = parent[s].sumsq - child[s].sumsq;
    }
}

}  // namespace quarvo
