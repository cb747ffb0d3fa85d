// Per-feature bin histograms of a node's rows: the input of the split search.
#pragma once

#include <cstdint>
#include <vector>

#include "common.hpp"

namespace vorrel {

// One histogram slot: sums of the target and its square, and the row count,
// over the node's rows whose code is the slot's index. The two sums sit side
// by side so that one row adds (t, t * t) to both with a single two-lane
// addition (each lane the same scalar addition, in the same order); the slot
// is padded to 32 bytes so that no slot straddles a cache line.
struct alignas(16) HistSlot {
    double sum = 0.0;
    double sumsq = 0.0;
    int count = 0;
};

// Histograms of one node, reused from node to node of a build so that the
// hot loop allocates nothing. Every sum is accumulated in the node's row
// order.
struct NodeHistograms {
    int slots_per_feature = 0;
    std::vector<HistSlot> slots;  // feature-major: position j's slots, then j + 1's
    double total_sum = 0.0;       // S over the node's rows, in row order
    double total_sumsq = 0.0;     // Q over the node's rows, in row order

    const HistSlot* feature(std::size_t j) const { return slots.data() + j * static_cast<std::size_t>(slots_per_feature); }
};

// Slots per feature for a bin budget: codes 0 .. n_bins, so n_bins + 1 (at
// most 256). A code above the last slot (outside the contract) is counted in
// the last slot rather than written past the histogram.
int histogram_slots(int n_bins);

// Fills `out` for `rows` (ascending) over the n_features columns of `codes`
// in one pass over the rows, on the calling thread: each slot's sums and the
// totals are accumulated in row order.
void fill_histograms(const std::vector<int>& rows, const BinMatrix& codes, const VectorXd& target, int n_bins,
                     NodeHistograms& out);

}  // namespace vorrel
