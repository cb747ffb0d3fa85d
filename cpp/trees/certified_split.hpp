// Split search on histograms whose sums may differ from the row-order ones
// in their last bits, certified to choose what the search on the row-order
// histograms chooses (best_histogram_split), with the same gain to the bit.
//
// Every candidate's gain gets an error bound covering both evaluations: the
// fast sums' rounding (FastHistograms::bound) and the row-order sums' own
// rounding, carried through the gain formula, plus the formula's rounding in
// each. When the best candidate's lower bound beats every other candidate's
// upper bound, the row-order search would choose it too. Otherwise the
// candidates whose bounds reach the best lower bound are scored again on
// row-order sums of their columns, and the choice among them is made as the
// row-order search makes it. Either way the chosen split's gain is then
// computed from row-order sums of its column, so the stored gain is exact.
#pragma once

#include <cstdint>
#include <vector>

#include "common.hpp"
#include "trees/binner.hpp"
#include "trees/fast_histogram.hpp"
#include "trees/splitting.hpp"

namespace vorrel {

// Bound on |computed gain - gain| between split_gain on sums (S, Q, S_l,
// Q_l) and split_gain on any other sums within sum_error of S and S_l and
// within sumsq_error of Q and Q_l: the change of the exact formula plus the
// rounding of both evaluations. +infinity when a value is not finite.
double gain_error_radius(double n, double S, double Q, double n_l, double S_l, double Q_l, double sum_error,
                         double sumsq_error);

// How far any sum of a node's fast histograms, any sum of slots of one of
// its columns or a total, may lie from the row-order value of the same sum.
void node_sum_errors(const FastHistograms& fast, double& sum_error, double& sumsq_error);

// One scored boundary of the fast search.
struct ScoredCandidate {
    int position = -1;  // histogram column
    int bin = -1;
    bool missing_left = false;
    long long n_left = 0;
    int missing_slot = -1;  // the column's missing-row slot, -1 when it has none
    double threshold = 0.0;
    double gain = 0.0;    // on the fast sums
    double radius = 0.0;  // gain_error_radius
};

// Buffers reused from node to node.
struct CertifiedSearchScratch {
    std::vector<ScoredCandidate> candidates;
    std::vector<std::size_t> contenders;
    std::vector<int> columns;
    NodeHistograms exact;
};

// How many searches went which way (process-wide, for reports).
struct SplitSearchCounts {
    long long row_order = 0;  // histograms already in row order: the plain search
    long long certified = 0;  // the fast search's choice certified
    long long confirmed = 0;  // bounds overlapped: row-order sums decided
};
SplitSearchCounts split_search_counts();
void reset_split_search_counts();

// The decision of a certified search: the split, and whether its gain is
// already the row-order one (otherwise split.gain is the fast sums' value and
// row_order_gain on row-order sums of its column gives the exact one).
struct CertifiedChoice {
    SplitCandidate split;
    ScoredCandidate candidate;  // the chosen boundary (when split.found and not gain_known)
    bool gain_known = false;
};

// The choice of certified_histogram_split, without the last pass over the
// rows when the bounds certified it: the caller sums the chosen column in
// row order (with the node's totals), possibly while partitioning the rows.
CertifiedChoice certify_histogram_split(const FastHistograms& fast, const std::vector<int>& rows,
                                        const BinMatrix& codes, const VectorXd& target,
                                        const std::vector<int>& slot_counts,
                                        const std::vector<int>& continuous_features, const Binner& bins,
                                        int min_samples_leaf, SplitStrategy strategy, std::uint64_t seed,
                                        CertifiedSearchScratch& scratch, bool always_confirm = false);

// A candidate's gain on row-order histograms that hold its column and the
// node's totals, summed as best_histogram_split sums it.
double row_order_gain(const ScoredCandidate& c, const NodeHistograms& exact, std::size_t n_rows);

// best_histogram_split on the row-order histograms of `rows`, bit for bit,
// from the fast histograms of the same rows (`slot_counts` their layout).
// With fast.row_order this is best_histogram_split on them. always_confirm
// decides every search on row-order sums (tests).
SplitCandidate certified_histogram_split(const FastHistograms& fast, const std::vector<int>& rows,
                                         const BinMatrix& codes, const VectorXd& target,
                                         const std::vector<int>& slot_counts,
                                         const std::vector<int>& continuous_features, const Binner& bins,
                                         int min_samples_leaf, SplitStrategy strategy, std::uint64_t seed,
                                         CertifiedSearchScratch& scratch, bool always_confirm = false);

}  // namespace vorrel
