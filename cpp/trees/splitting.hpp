// Split search: scoring candidate boundaries of a node from its histograms,
// and the binary-feature search on raw values.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "common.hpp"
#include "trees/binner.hpp"
#include "trees/histogram.hpp"

namespace vorrel {

// How a node picks its boundary: the best of all, or one drawn at random.
enum class SplitStrategy : int { Best = 0, Random = 1 };

struct SplitCandidate {
    bool found = false;
    int feature = -1;
    double threshold = 0.0;
    bool is_binary = false;
    double gain = -1.0;
    int bin = -1;
    bool missing_left = false;  // rows missing the feature go left
};

// What constrains the splits of one node: per histogram position, the
// direction its feature's effect must take (-1, 0 or +1) and whether the
// node may split on it at all, and the bounds the node's values must keep.
struct NodeConstraints {
    const std::vector<int>* direction = nullptr;  // none: no monotonic constraint
    const std::vector<char>* allowed = nullptr;   // none: every position
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
    // The histograms hold weighted rows (fill_weighted_histograms): a
    // slot's sumsq is its weight sum, gains are weighted_split_gain and
    // means are weighted means.
    bool weighted = false;
};

// Squared-error reduction of splitting a set (n, S, Q) into a left part (n_l, S_l, Q_l).
double split_gain(double n, double S, double Q, double n_l, double S_l, double Q_l);

// Weighted squared-error reduction of splitting weighted rows of weight W and
// weighted target sum S into a left part (W_l, S_l): S_l^2 / W_l + S_r^2 / W_r -
// S^2 / W; 0 when a side has no weight.
double weighted_split_gain(double W, double S, double W_l, double S_l);

// The boundaries a histogram search scores on one column, in the search's
// order, each with the sums of the present rows left of it (slots 0 .. b):
// consider(b, n_l, S_l, Q_l). h holds the column's slots, m - 2 is its
// present/missing boundary. Best: b = 0 .. m - 3 in turn, then m - 2 when
// rows are missing (n_missing > 0). Random: one boundary drawn (one step of
// `state`) among those whose present-left count is admissible(n_l) -- the
// draw depends on the counts alone -- or none. With skip_empty_slots, Best
// skips a boundary b >= 1 over an empty slot (it cuts as b - 1 does).
template <class Admissible, class Consider>
void for_each_boundary(const HistSlot* h, int m, long long n_rows, long long n_missing, SplitStrategy strategy,
                       std::uint64_t& state, bool skip_empty_slots, const Admissible& admissible,
                       const Consider& consider) {
    const bool has_missing = n_missing > 0;
    double S_l = 0.0;
    double Q_l = 0.0;
    long long n_l = 0;
    if (strategy == SplitStrategy::Best) {
        for (int b = 0; b <= m - 3; ++b) {
            S_l += h[b].sum;
            Q_l += h[b].sumsq;
            n_l += h[b].count;
            if (!skip_empty_slots || b == 0 || h[b].count != 0) consider(b, n_l, S_l, Q_l);
        }
        if (has_missing) {
            // Present rows left, missing rows right.
            S_l += h[m - 2].sum;
            Q_l += h[m - 2].sumsq;
            n_l += h[m - 2].count;
            if (!skip_empty_slots || m - 2 == 0 || h[m - 2].count != 0) consider(m - 2, n_l, S_l, Q_l);
        }
        return;
    }
    // At most 255 boundaries, plus the present/missing one.
    int drawable[257];
    int n_drawable = 0;
    for (int b = 0; b <= m - 3; ++b) {
        n_l += h[b].count;
        if (admissible(n_l)) drawable[n_drawable++] = b;
    }
    if (has_missing && admissible(n_rows - n_missing)) drawable[n_drawable++] = m - 2;
    if (n_drawable == 0) return;
    quarvo::lcg_step(state);
    const int b = drawable[(state >> 33) % static_cast<std::uint64_t>(n_drawable)];
    n_l = 0;
    for (int s = 0; s <= b; ++s) {
        S_l += h[s].sum;
        Q_l += h[s].sumsq;
        n_l += h[s].count;
    }
    consider(b, n_l, S_l, Q_l);
}

// The best boundary over the histograms of a node with n_rows rows. Position
// j of `continuous_features` (histogram j) has the split edges
// bins.split_edges(continuous_features[j]) (m of them); boundary b puts value
// slots 0 .. b on the left and has the threshold edges[b + 1]. Slot m - 1
// holds the rows missing the feature.
// Best scores every admissible boundary; Random scores one drawn per
// position from an LCG seeded with (seed | 1). A candidate replaces the best
// so far only on a strictly greater gain.
//
// Missing values: when the node has rows missing feature j, each boundary is
// scored with those rows on the right (first) and on the left, and the left
// is kept only when strictly better; one more boundary puts every present
// row left and the missing ones right (threshold: the largest double). With
// Random, the boundaries drawn from are the admissible ones with the missing
// rows on the right, as without missing values, plus that present/missing
// boundary; the drawn boundary is then scored with the missing rows on each
// side. Without missing rows nothing of this applies.
//
// With `constraints`: positions not allowed are skipped (before any draw).
// On a position with a direction, missing rows always go left (a missing
// value ranks below every value) and the present/missing boundary is not a
// candidate; a boundary is kept only when its two sides' mean targets,
// clamped into the node's bounds, move in the direction (left <= right for
// +1, left >= right for -1); the chosen split sends missing rows left.
SplitCandidate best_histogram_split(const NodeHistograms& hist, std::size_t n_rows,
                                    const std::vector<int>& continuous_features,
                                    const Binner& bins, int min_samples_leaf,
                                    SplitStrategy strategy, std::uint64_t seed,
                                    const NodeConstraints* constraints = nullptr);

// Splits at value <= 0 of each binary feature (NaN counts right); the best
// strictly greater gain wins. The leaf-size rule is left to the caller.
SplitCandidate best_binary_split(const std::vector<int>& rows, const MatrixXd& X,
                                 const std::vector<int>& binary_features, const VectorXd& target);

}  // namespace vorrel
