#include "trees/splitting.hpp"

#include <algorithm>
#include <limits>

namespace vorrel {

double split_gain(double n, double S, double Q, double n_l, double S_l, double Q_l) {
    if (n_l < 1.0 || n_l >= n) return 0.0;
    const double parent = Q - S * S / n;
    const double left = Q_l - S_l * S_l / n_l;
    const double right = (Q - Q_l) - (S - S_l) * (S - S_l) / (n - n_l);
    return (parent - left) - right;
}

double weighted_split_gain(double W, double S, double W_l, double S_l) {
    const double W_r = W - W_l;
    if (!(W_l > 0.0) || !(W_r > 0.0)) return 0.0;
    const double S_r = S - S_l;
    return (S_l * S_l / W_l + S_r * S_r / W_r) - S * S / W;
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
    std::uint64_t state = seed | 1ULL;
    for (std::size_t j = 0; j < continuous_features.size(); ++j) {
        if (constraints != nullptr && constraints->allowed != nullptr && !(*constraints->allowed)[j]) continue;
        const int direction =
            constraints != nullptr && constraints->direction != nullptr ? (*constraints->direction)[j] : 0;
        const bool weighted = constraints != nullptr && constraints->weighted;
        const std::vector<double>& edges = bins.split_edges(continuous_features[j]);
        // Boundaries b = 0 .. m - 3, never beyond the histogram's slots.
        const int slots = hist.slot_count(j);
        const int m = std::min(static_cast<int>(edges.size()), slots + 2);
        if (m < 2) continue;
        const HistSlot* h = hist.feature(j);
        // Rows missing this feature (their own slot, m - 1, empty without NaN).
        const HistSlot missing = static_cast<int>(edges.size()) - 1 < slots ? h[edges.size() - 1] : HistSlot{};
        const bool has_missing = missing.count > 0;
        const auto admissible_split = [&](long long n_l) {
            return n_l >= min_samples_leaf && n_count - n_l >= min_samples_leaf;
        };
        // Scores boundary b with the present rows of slots 0 .. b on the left,
        // the missing rows first on the right, then (if any) on the left.
        // A boundary with the n_l rows of sum S_l on the left keeps the
        // direction (see NodeConstraints).
        // (Weighted: the sides' weights Q_l and Q - Q_l divide instead of their counts.)
        const auto keeps_direction = [&](int b, long long n_l, double S_l, double Q_l, bool missing_left) {
            if (direction == 0) return true;
            if ((has_missing && !missing_left) || b == m - 2) return false;
            const double n_left = weighted ? Q_l : static_cast<double>(n_l);
            const double n_right = weighted ? Q - Q_l : static_cast<double>(n_count - n_l);
            const double left = std::clamp(S_l / n_left, constraints->lower, constraints->upper);
            const double right = std::clamp((S - S_l) / n_right, constraints->lower, constraints->upper);
            return direction > 0 ? left <= right : left >= right;
        };
        const auto consider = [&](int b, long long n_l, double S_l, double Q_l) {
            const auto keep = [&](double gain, bool missing_left, long long n_left, double S_left, double Q_left) {
                if (direction != 0 && !keeps_direction(b, n_left, S_left, Q_left, missing_left)) return;
                if (direction != 0) missing_left = true;
                if (gain > best.gain) {
                    best.found = true;
                    best.feature = continuous_features[j];
                    best.threshold = b == m - 2 ? std::numeric_limits<double>::max()
                                                : edges[static_cast<std::size_t>(b) + 1];
                    best.is_binary = false;
                    best.bin = b;
                    best.gain = gain;
                    best.missing_left = missing_left;
                }
            };
            // Weighted histograms hold weight sums where the squares would be.
            const auto gain_of = [&](long long n_left, double S_left, double Q_left) {
                return weighted ? weighted_split_gain(Q, S, Q_left, S_left)
                                : split_gain(n_total, S, Q, static_cast<double>(n_left), S_left, Q_left);
            };
            if (admissible_split(n_l)) keep(gain_of(n_l, S_l, Q_l), false, n_l, S_l, Q_l);
            if (has_missing && b != m - 2 && admissible_split(n_l + missing.count)) {
                const long long n_lm = n_l + missing.count;
                keep(gain_of(n_lm, S_l + missing.sum, Q_l + missing.sumsq), true, n_lm, S_l + missing.sum,
                     Q_l + missing.sumsq);
            }
        };
        for_each_boundary(h, m, n_count, missing.count, strategy, state, false, admissible_split, consider);
    }
    return best;
}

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
