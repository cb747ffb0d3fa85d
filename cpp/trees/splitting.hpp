// Split search: scoring candidate boundaries of a node from its histograms,
// and the binary-feature search on raw values.
#pragma once

#include <algorithm>
#include <array>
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
    // A split of a categorical column: the bins whose rows go left (bit b of
    // word b / 64; see Binner::category_bins), instead of a threshold.
    bool categorical = false;
    std::array<std::uint64_t, 4> left_bins{};
};

// How the categories of a node are ranked for a categorical split: a bin
// takes part when it holds at least kMinCategoryRows of the node's rows
// (rarer ones stay right, with the missing rows unless those go left), and
// the bins are ordered by their smoothed mean target S_b / (n_b +
// kCategorySmoothing) (weighted: the weight sum for n_b), so that a small
// bin's mean is pulled towards 0 and cannot lead the order by noise. The
// candidates are the first k bins of that order, from either end, for k up
// to kMaxCategoriesLeft.
constexpr long long kMinCategoryRows = 10;
constexpr double kCategorySmoothing = 10.0;
constexpr int kMaxCategoriesLeft = 64;
// A categorical split's gain counts kCategoryGainPrior more rows of target 0
// on each side (see best_category_split).
constexpr double kCategoryGainPrior = 10.0;

// The best split of one categorical histogram column (slots h[0 .. m - 2]
// its bins, h[m - 1] its missing rows) of a node of n_rows rows with totals
// S and Q (weighted: Q is the weight sum and the slots' sumsq their
// weights): each candidate scored with the missing rows right and, when
// there are any, left, by its gain with kCategoryGainPrior rows of target 0
// added to each side (S_l^2 / (n_l + p) + S_r^2 / (n_r + p) - S^2 / (n + p);
// the weights for the counts when weighted), which is also the gain it
// reports; a candidate replaces the best only on a strictly greater gain;
// both sides keep min_samples_leaf rows. Every cut of the order is scored,
// from either end, whatever the strategy of the thresholds: measured on the
// benchmark tables with categorical columns, one cut drawn at random (as a
// Random search draws a threshold) fitted worse on most of them. Returns a
// candidate with categorical set (feature, threshold and bin unset) or one
// not found.
SplitCandidate best_category_split(const HistSlot* h, int m, long long n_rows, double S, double Q, bool weighted,
                                   int min_samples_leaf);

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
// draw depends on the counts alone -- or none; admissible() must hold on one
// interval of counts (at least L rows on either side). With skip_empty_slots,
// Best skips a boundary b >= 1 over an empty slot (it cuts as b - 1 does).
// With every_row_counted (slots 0 .. m - 1 hold all n_rows rows, as a
// column's histogram does when it has no slot past m - 1) Random finds the
// last admissible boundary from the top, by the rows right of it.
template <class Admissible, class Consider>
void for_each_boundary(const HistSlot* h, int m, long long n_rows, long long n_missing, SplitStrategy strategy,
                       std::uint64_t& state, bool skip_empty_slots, bool every_row_counted,
                       const Admissible& admissible, const Consider& consider) {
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
    // The admissible boundaries among 0 .. m - 3 are one run first .. last:
    // n_l never decreases with b (counts are not negative) and admissible()
    // holds on one interval of counts. Its first boundary is found from the
    // bottom; its last from the top when every row is counted (n_l is then
    // n_rows less the rows of the slots right of b), otherwise by going on
    // to the run's end. (Counts that do not add up to n_rows leave a run of
    // one boundary.)
    int first = -1;
    for (int b = 0; b <= m - 3; ++b) {
        n_l += h[b].count;
        if (admissible(n_l)) {
            first = b;
            break;
        }
    }
    int last = first;
    if (first >= 0 && every_row_counted) {
        long long right = static_cast<long long>(h[m - 2].count) + h[m - 1].count;
        for (int b = m - 3; b > first; --b) {
            if (admissible(n_rows - right)) {
                last = b;
                break;
            }
            right += h[b].count;
        }
    } else if (first >= 0) {
        for (int b = first + 1; b <= m - 3; ++b) {
            n_l += h[b].count;
            if (!admissible(n_l)) break;
            last = b;
        }
    }
    const int run = first < 0 ? 0 : last - first + 1;
    // The present/missing boundary comes after the run.
    const int n_drawable = run + (has_missing && admissible(n_rows - n_missing) ? 1 : 0);
    if (n_drawable == 0) return;
    quarvo::lcg_step(state);
    const int k = static_cast<int>((state >> 33) % static_cast<std::uint64_t>(n_drawable));
    const int b = k < run ? first + k : m - 2;
    n_l = 0;
    for (int s = 0; s <= b; ++s) {
        S_l += h[s].sum;
        Q_l += h[s].sumsq;
        n_l += h[s].count;
    }
    consider(b, n_l, S_l, Q_l);
}

// One candidate of a histogram search: position j of the continuous
// features, boundary b (slots 0 .. b left), where the missing rows go, the
// left side's count and sums, the column's missing slot (-1 without one) and
// the cut's threshold. missing_boundary: b is the present/missing boundary
// (every present row left); column_has_missing: the node has rows missing
// this column.
struct HistogramCandidate {
    int position = 0;
    int boundary = 0;
    bool missing_left = false;
    bool missing_boundary = false;
    bool column_has_missing = false;
    long long n_left = 0;
    double S_left = 0.0;
    double Q_left = 0.0;
    int missing_slot = -1;
    double threshold = 0.0;
};

// The candidates of a histogram search in its order (best_histogram_split's,
// the certified search's): per position (those `allowed` holds, when given,
// skipped before any draw), the boundaries of for_each_boundary (one LCG
// state seeded with seed | 1 across the positions), each scored with the
// missing rows right when its left count is admissible, then, on a column
// with missing rows and a boundary before the present/missing one, with the
// missing rows left when that count is admissible. Which candidates are
// visited depends on the counts alone (and the seed), so histograms of the
// same rows summed in any order visit the same ones.
template <class Visit>
void for_each_candidate(const NodeHistograms& hist, std::size_t n_rows, const std::vector<int>& continuous_features,
                        const Binner& bins, int min_samples_leaf, SplitStrategy strategy, std::uint64_t seed,
                        bool skip_empty_slots, const std::vector<char>* allowed, const Visit& visit) {
    const long long n_count = static_cast<long long>(n_rows);
    std::uint64_t state = seed | 1ULL;
    for (std::size_t j = 0; j < continuous_features.size(); ++j) {
        if (allowed != nullptr && !(*allowed)[j]) continue;
        const std::vector<double>& edges = bins.split_edges(continuous_features[j]);
        // Boundaries b = 0 .. m - 3, never beyond the histogram's slots.
        const int slots = hist.slot_count(j);
        const int m = std::min(static_cast<int>(edges.size()), slots + 2);
        if (m < 2) continue;
        const HistSlot* h = hist.feature(j);
        // Rows missing this feature (their own slot, m - 1, empty without NaN).
        const int missing_slot = static_cast<int>(edges.size()) - 1 < slots ? static_cast<int>(edges.size()) - 1 : -1;
        const HistSlot missing = missing_slot >= 0 ? h[missing_slot] : HistSlot{};
        const bool has_missing = missing.count > 0;
        const auto admissible_split = [&](long long n_l) {
            return n_l >= min_samples_leaf && n_count - n_l >= min_samples_leaf;
        };
        const auto consider = [&](int b, long long n_l, double S_l, double Q_l) {
            HistogramCandidate c;
            c.position = static_cast<int>(j);
            c.boundary = b;
            c.missing_boundary = b == m - 2;
            c.column_has_missing = has_missing;
            c.missing_slot = missing_slot;
            c.threshold = b == m - 2 ? std::numeric_limits<double>::max() : edges[static_cast<std::size_t>(b) + 1];
            if (admissible_split(n_l)) {
                c.missing_left = false;
                c.n_left = n_l;
                c.S_left = S_l;
                c.Q_left = Q_l;
                visit(c);
            }
            if (has_missing && b != m - 2 && admissible_split(n_l + missing.count)) {
                c.missing_left = true;
                c.n_left = n_l + missing.count;
                c.S_left = S_l + missing.sum;
                c.Q_left = Q_l + missing.sumsq;
                visit(c);
            }
        };
        // A column's histogram counts each row once, in one of its slots.
        const bool every_row_counted = slots == m;
        for_each_boundary(h, m, n_count, missing.count, strategy, state, skip_empty_slots, every_row_counted,
                          admissible_split, consider);
    }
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
