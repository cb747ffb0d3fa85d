// Histograms whose sums may be added in any order: split across threads,
// or a larger sibling derived as its parent minus the smaller sibling. Their
// sums may differ from the row-order sums in the last bits; each carries a
// bound on how far, which the certified split search relies on.
#pragma once

#include <vector>

#include "common.hpp"
#include "trees/histogram.hpp"

namespace vorrel {

// What every sum of a FastHistograms (a slot, a run of slots of one column,
// a total) is made of, read as one expression of signed target terms t (for
// the sums) and t * t (for the sums of squares) evaluated in floating point:
// the magnitudes of its terms add up to at most abs_mass (resp. sq_mass), and
// no term passes through more than `roundings` additions. The rounding error
// of such an expression is at most gamma(roundings) times the mass, with
// gamma(k) = k u / (1 - k u) and u = 2^-53, whatever the order of additions.
struct SumErrorBound {
    double abs_mass = 0.0;
    double sq_mass = 0.0;
    double roundings = 0.0;
};

struct FastHistograms {
    NodeHistograms hist;  // slots and totals S, Q
    SumErrorBound bound;
    // Every sum is the row-order one (one thread filled it): the split
    // search needs no certificate.
    bool row_order = false;
    std::size_t n_rows = 0;
    // When the rows were split across threads: the first run's histograms
    // before the runs were added, that is the row-order sums over the first
    // prefix_rows rows (a row-order pass over the node may start from them).
    // prefix_rows is 0 otherwise.
    NodeHistograms prefix;
    std::size_t prefix_rows = 0;
};

// Below this many slot updates (rows x (histogram columns + 1)) per thread a
// node's rows are not split across threads: a pool round trip costs more
// than the slots it would share out.
constexpr long long kRowSplitUpdatesPerThread = 1 << 15;

// A split fill cuts each thread's share of the rows after the first into
// this many pieces, taken by whichever thread is free.
constexpr std::size_t kClaimedPiecesPerShare = 4;

// Fills `out` for `rows` (ascending). With n_threads >= 2 and enough rows
// (kRowSplitUpdatesPerThread per thread) the rows are cut into contiguous
// runs: a first one of a thread's share (kept as out.prefix), then the rest
// in kClaimedPiecesPerShare pieces per further thread, each filled in row
// order into its own histograms by whichever thread is free, and the runs are
// then added slot by slot in run order; otherwise one thread fills in row
// order and out.row_order is set. `partials` holds the extra runs' buffers
// between calls. The result never depends on which pool thread ran which
// run, only on the number of runs.
void fill_fast_histograms(const std::vector<int>& rows, const BinMatrix& codes, const VectorXd& target,
                          const std::vector<int>& slot_counts, int n_threads, FastHistograms& out,
                          std::vector<NodeHistograms>& partials);

// Fewest rows of a run of fill_fixed_run_histograms, and most runs of one fill.
constexpr std::size_t kFixedRunMinRows = 1024;
constexpr std::size_t kFixedRunMaxRuns = 16;

// The runs a fixed-run fill cuts `n_rows` rows of `n_columns` histogram
// columns into: about kRowSplitUpdatesPerThread slot updates each (at least
// kFixedRunMinRows rows, at most kFixedRunMaxRuns runs). It depends on the
// rows and columns alone, never on the thread count.
std::size_t fixed_run_count(std::size_t n_rows, std::size_t n_columns);

// Fills `out` for `rows` (ascending) for a tree whose split search needs no
// certificate (weighted or constrained): the rows are cut into
// fixed_run_count contiguous runs, each filled in row order into its own
// histograms (weighted by `weights` when given: sums of w * t and of w, as
// fill_weighted_histograms), on up to n_threads threads, and the runs are
// added slot by slot in run order. The sums are the same at every thread
// count; they are the row-order ones when there is one run. `partials` holds
// the extra runs' buffers between calls.
void fill_fixed_run_histograms(const std::vector<int>& rows, const BinMatrix& codes, const VectorXd& target,
                               const VectorXd* weights, const std::vector<int>& slot_counts, int n_threads,
                               FastHistograms& out, std::vector<NodeHistograms>& partials);

// out = parent - smaller, slot by slot (counts exactly; sums in floating
// point, a slot left without rows holding exact zeros), for the larger child
// of a split whose other child `smaller` was filled. Both must have the
// parent's layout.
void subtract_histograms(const FastHistograms& parent, const FastHistograms& smaller, std::size_t n_rows,
                         FastHistograms& out);

}  // namespace vorrel
