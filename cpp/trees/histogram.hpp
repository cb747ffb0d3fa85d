// Per-feature bin histograms of a node's rows: the input of the split search.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "common.hpp"
#include "trees/binner.hpp"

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
    std::vector<HistSlot> slots;       // position j's slots, then j + 1's
    std::vector<std::size_t> offsets;  // position j's slots start at offsets[j]; offsets[n] is the total
    std::vector<std::uint8_t> last_slot;  // position j's last slot index
    double total_sum = 0.0;            // S over the node's rows, in row order
    double total_sumsq = 0.0;          // Q over the node's rows, in row order
    double total_abs = 0.0;            // sum of |t| over the node's rows (bounds the rounding of the sums)

    const HistSlot* feature(std::size_t j) const { return slots.data() + offsets[j]; }
    int slot_count(std::size_t j) const { return static_cast<int>(offsets[j + 1] - offsets[j]); }
};

// Slots for a bin budget: codes 0 .. n_bins, so n_bins + 1 (at most 256).
int histogram_slots(int n_bins);

// Slots of each histogram column (column j codes feature features[j]):
// enough for every code the column can hold and every boundary its split
// edges name (max of its code edge count and split edge count), at most
// histogram_slots(bins.n_bins). Columns with few values get few slots, so
// the histograms of a node stay small; slots past a column's count would
// only ever hold zeros.
std::vector<int> histogram_layout(const Binner& bins, const std::vector<int>& features);

// Ascending rows lie far apart (a deep node's) when their span passes
// kSparseRowSpan times their count: about a cache line or more between
// consecutive rows' codes and values. Passes over such rows ask for each
// row's data ahead of its use; dense rows are left to the hardware, which
// streams them.
constexpr std::size_t kSparseRowSpan = 8;
bool is_sparse(const int* rows, std::size_t n_rows);

// Fills `out` for `rows` (ascending) over the columns of `codes`, column j
// having slot_counts[j] slots, in one pass over the rows on the calling
// thread: each slot's sums and the totals are accumulated in row order. A
// code at or above its column's slot count (outside the contract) is counted
// in the column's last slot rather than written past it.
void fill_histograms(const std::vector<int>& rows, const BinMatrix& codes, const VectorXd& target,
                     const std::vector<int>& slot_counts, NodeHistograms& out);
// The same for the n_rows ascending rows at `rows`.
void fill_histograms(const int* rows, std::size_t n_rows, const BinMatrix& codes, const VectorXd& target,
                     const std::vector<int>& slot_counts, NodeHistograms& out);

// Gives `out` the layout of `slot_counts` (n_features columns) with every
// slot and total zero.
void lay_out_histograms(const std::vector<int>& slot_counts, std::size_t n_features, NodeHistograms& out);

// The same row-order sums for the listed histogram columns only: `out` gets
// the layout of `slot_counts`, the listed columns' slots and the totals
// (S, Q, sum of |t|) are summed over `rows` in order, every other column's
// slots stay zero. Exactly the values fill_histograms gives those columns.
void fill_histogram_columns(const std::vector<int>& rows, const BinMatrix& codes, const VectorXd& target,
                            const std::vector<int>& slot_counts, const std::vector<int>& columns,
                            NodeHistograms& out);

// Row-order sums of one histogram column of `out` and of the node's totals,
// added one row at a time from what `out` holds (the column's slots and the
// totals, laid out); finish() writes the totals back. A code at or above the
// column's slot count is counted in its last slot. kCounts: the slots' row
// counts and the total of |t| too; without, only the sums of t and t * t an
// exact gain reads (the column's counts and |t| are left as they are).
template <bool kCounts>
class BasicColumnSums {
public:
    BasicColumnSums(const BinMatrix& codes, const VectorXd& target, std::size_t position, NodeHistograms& out)
        : out_(out),
          h_(out.slots.data() + out.offsets[position]),
          top_(out.last_slot[position]),
          col_(codes.data() + position),
          stride_(codes.cols()),
          y_(target.data()),
          S_(out.total_sum),
          Q_(out.total_sumsq),
          A_(out.total_abs) {}

    void add(int r) {
        const double t = y_[r];
        const double t2 = t * t;
        S_ += t;
        Q_ += t2;
        if constexpr (kCounts) A_ += std::fabs(t);
        const std::uint8_t code = col_[static_cast<Eigen::Index>(r) * stride_];
        HistSlot& slot = h_[code < top_ ? code : top_];
        slot.sum += t;
        slot.sumsq += t2;
        if constexpr (kCounts) slot.count += 1;
    }

    void finish() {
        out_.total_sum = S_;
        out_.total_sumsq = Q_;
        if constexpr (kCounts) out_.total_abs = A_;
    }

private:
    NodeHistograms& out_;
    HistSlot* h_;
    std::uint8_t top_;
    const std::uint8_t* col_;
    Eigen::Index stride_;
    const double* y_;
    double S_;
    double Q_;
    double A_;
};

using ColumnSums = BasicColumnSums<true>;
// The sums an exact gain reads (row_order_gain): the column's t and t * t
// and the totals S and Q.
using GainSums = BasicColumnSums<false>;

// The row-order sums of histogram column `position` and the totals over
// the n_rows rows at `rows` (as fill_histogram_columns gives them),
// continuing from `prefix`: the histograms of the first prefix_rows of them
// filled in row order (their column and totals are taken as they stand, and
// only the rows after them are added). `out` gets the layout of
// `slot_counts`; its other columns stay zero. With prefix_rows 0 the prefix
// is not read.
void continue_histogram_column(const NodeHistograms& prefix, std::size_t prefix_rows, const int* rows,
                               std::size_t n_rows, const BinMatrix& codes, const VectorXd& target, const std::vector<int>& slot_counts,
                               std::size_t position, NodeHistograms& out);

// The same for weighted rows: each slot's `sum` holds the sum of w * t and
// its `sumsq` the sum of the weights w (the totals likewise); counts stay
// row counts.
void fill_weighted_histograms(const std::vector<int>& rows, const BinMatrix& codes, const VectorXd& target,
                              const VectorXd& weights, const std::vector<int>& slot_counts, NodeHistograms& out);
// The same for the n_rows ascending rows at `rows`.
void fill_weighted_histograms(const int* rows, std::size_t n_rows, const BinMatrix& codes, const VectorXd& target,
                              const VectorXd& weights, const std::vector<int>& slot_counts, NodeHistograms& out);

}  // namespace vorrel
