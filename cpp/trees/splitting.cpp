#include "trees/splitting.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace vorrel {

// Parent squared error minus that of both sides, each computed as Q - S^2 / n. For targets 0, 0,
// 2, 2 cut in the middle: parent 8 - 16/4 = 4, both sides 0, gain 4. The guard returns 0 when
// either side is empty, before any division by its count.
double split_gain(double n, double S, double Q, double n_l, double S_l, double Q_l) {
    if (n_l < 1.0 || n_l >= n) return 0.0;
    const double parent = Q - S * S / n;
    const double left = Q_l - S_l * S_l / n_l;
    const double right = (Q - Q_l) - (S - S_l) * (S - S_l) / (n - n_l);
    return (parent - left) - right;
}

double weighted_split_gain(double W, double S, double W_l, double S_l) {
    const double W_r = W - W_l;
    // Written as negated comparisons so that a NaN weight also returns 0 instead of reaching the
    // divisions.
    if (!(W_l > 0.0) || !(W_r > 0.0)) return 0.0;
    const double S_r = S - S_l;
    return (S_l * S_l / W_l + S_r * S_r / W_r) - S * S / W;
}

SplitCandidate best_category_split(const HistSlot* h, int m, long long n_rows, double S, double Q, bool weighted,
                                   int min_samples_leaf) {
    SplitCandidate best;
    if (m < 2) return best;
    const HistSlot& missing = h[m - 1];
    const double n_total = static_cast<double>(n_rows);
    struct Ranked {
        double score;
        int bin;
    };
    // At most 255 categories (a column's slots but the missing one): on the
    // stack, no allocation per node.
    std::array<Ranked, 256> ranked;
    int E = 0;
    for (int b = 0; b < m - 1 && b < 256; ++b) {
        if (h[b].count < kMinCategoryRows) continue;
        const double weight = weighted ? h[b].sumsq : static_cast<double>(h[b].count);
        ranked[static_cast<std::size_t>(E++)] = {h[b].sum / (weight + kCategorySmoothing), b};
    }
    // By score, equal scores in bin order (the order they were listed in):
    // the stable order by score. A NaN score (a sum that overflowed) sorts
    // last, so that the order stays a strict one.
    std::sort(ranked.begin(), ranked.begin() + E, [](const Ranked& a, const Ranked& b) {
        const bool a_nan = std::isnan(a.score);
        const bool b_nan = std::isnan(b.score);
        if (a_nan != b_nan) return b_nan;
        if (!a_nan && a.score != b.score) return a.score < b.score;
        return a.bin < b.bin;
    });
    if (E == 0) return best;
    const auto admissible = [&](long long n_l) { return n_l >= min_samples_leaf && n_rows - n_l >= min_samples_leaf; };
    // The gain of a set with each side's weight (row count, or weight sum)
    // raised by kCategoryGainPrior, as if that many rows of target 0 were
    // added to each side: a set picked among many small categories can fit
    // noise, so it has to beat a threshold by that margin.
    const double W = weighted ? Q : n_total;
    const auto gain_of = [&](long long n_l, double S_l, double Q_l) {
        const double W_l = weighted ? Q_l : static_cast<double>(n_l);
        const double W_r = W - W_l;
        if (!(W_l > 0.0) || !(W_r > 0.0)) return 0.0;
        const double S_r = S - S_l;
        return (S_l * S_l / (W_l + kCategoryGainPrior) + S_r * S_r / (W_r + kCategoryGainPrior)) -
               S * S / (W + kCategoryGainPrior);
    };
    const int longest = std::min(E, kMaxCategoriesLeft);
    for (const bool from_low : {true, false}) {
        long long n_l = 0;
        double S_l = 0.0;
        double Q_l = 0.0;
        std::array<std::uint64_t, 4> left{};
        for (int k = 0; k < longest; ++k) {
            const int b = ranked[static_cast<std::size_t>(from_low ? k : E - 1 - k)].bin;
            n_l += h[b].count;
            S_l += h[b].sum;
            Q_l += h[b].sumsq;
            left[static_cast<std::size_t>(b) >> 6] |= std::uint64_t{1} << (b & 63);
            const auto consider = [&](long long n, double s, double q, bool missing_left) {
                if (!admissible(n)) return;
                const double gain = gain_of(n, s, q);
                if (gain > best.gain) {
                    best.found = true;
                    best.categorical = true;
                    best.gain = gain;
                    best.missing_left = missing_left;
                    best.left_bins = left;
                }
            };
            consider(n_l, S_l, Q_l, false);
            if (missing.count > 0) consider(n_l + missing.count, S_l + missing.sum, Q_l + missing.sumsq, true);
        }
    }
    return best;
}

SplitCandidate best_histogram_split(const NodeHistograms& hist, std::size_t n_rows,
                                    const std::vector<int>& continuous_features,
                                    const Binner& bins, int min_samples_leaf,
                                    SplitStrategy strategy, std::uint64_t seed,
                                    const NodeConstraints* constraints) {
    SplitCandidate best;
    const double S = hist.total_sum;
    const double Q = hist.total_sumsq;
    const double n_total = static_cast<double>(n_rows);
    const long long n_count = static_cast<long long>(n_rows);
    const bool weighted = constraints != nullptr && constraints->weighted;
    const std::vector<int>* directions = constraints != nullptr ? constraints->direction : nullptr;
    // A candidate with the n_l rows of sum S_l on the left keeps its column's
    // direction (see NodeConstraints). (Weighted: the sides' weights Q_l and
    // Q - Q_l divide instead of their counts.)
    const auto keeps_direction = [&](const HistogramCandidate& c, int direction) {
        if ((c.column_has_missing && !c.missing_left) || c.missing_boundary) return false;
        const double n_left = weighted ? c.Q_left : static_cast<double>(c.n_left);
        const double n_right = weighted ? Q - c.Q_left : static_cast<double>(n_count - c.n_left);
        const double left = std::clamp(c.S_left / n_left, constraints->lower, constraints->upper);
        const double right = std::clamp((S - c.S_left) / n_right, constraints->lower, constraints->upper);
        return direction > 0 ? left <= right : left >= right;
    };
    // An empty slot's boundary has its predecessor's left side, so its gain
    // and direction are the predecessor's and cannot be strictly greater:
    // skipped, the same choice.
    for_each_candidate(hist, n_rows, continuous_features, bins, min_samples_leaf, strategy, seed, true,
                       constraints != nullptr ? constraints->allowed : nullptr, [&](const HistogramCandidate& c) {
                           // Weighted histograms hold weight sums where the squares would be.
                           const double gain =
                               weighted ? weighted_split_gain(Q, S, c.Q_left, c.S_left)
                                        : split_gain(n_total, S, Q, static_cast<double>(c.n_left), c.S_left, c.Q_left);
                           const int direction =
                               directions != nullptr ? (*directions)[static_cast<std::size_t>(c.position)] : 0;
                           if (direction != 0 && !keeps_direction(c, direction)) return;
                           if (gain > best.gain) {
                               best.found = true;
                               best.feature = continuous_features[static_cast<std::size_t>(c.position)];
                               best.threshold = c.threshold;
                               best.is_binary = false;
                               best.bin = c.boundary;
                               best.gain = gain;
                               // On a constrained column missing rows always go left.
                               best.missing_left = direction != 0 || c.missing_left;
                           }
                       });
    return best;
}

// One pass over the rows for the totals, then one per feature for its left side. Targets are
// unweighted here.
SplitCandidate best_binary_split(const std::vector<int>& rows, const MatrixXd& X,
                                 const std::vector<int>& binary_features, const VectorXd& target) {
    SplitCandidate best;
    if (binary_features.empty()) return best;
    double S = 0.0;
    double Q = 0.0;
    for (int r : rows) {
        S += target[r];
        Q += target[r] * target[r];
    }
    const double n_total = static_cast<double>(rows.size());
    for (int f : binary_features) {
        // Row ids index the whole column, not positions within `rows`.
        const double* col = X.col(f).data();
        double S_l = 0.0;
        double Q_l = 0.0;
        long long n_l = 0;
        for (int r : rows) {
            if (col[r] <= 0.0) {
                S_l += target[r];
                Q_l += target[r] * target[r];
                ++n_l;
            }
        }
        const double gain = split_gain(n_total, S, Q, static_cast<double>(n_l), S_l, Q_l);
        // A feature with all rows on one side scores 0, which beats the initial -1, so a found
        // split may have an empty side; the caller must check the sizes.
        if (gain > best.gain) {
            best.found = true;
            best.is_binary = true;
            best.feature = f;
            best.threshold = 0.0;
            best.gain = gain;
        }
    }
    return best;
}

}  // namespace vorrel
