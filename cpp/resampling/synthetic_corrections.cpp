/*
 * Corrects synthetic targets in place, one partition at a time, from the real rows that share the
 * partition. One function shifts by the difference of two group means; the other fits a single
 * split to the real targets and adds the shrunk leaf mean of the side a synthetic row falls on.
 * Each gathers its per-partition figures before it changes a target, and rows in a partition
 * without such figures keep their targets.
 */
#include "resampling/synthetic_corrections.hpp"
#include "portable_algorithms.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarvo {

namespace {

struct SumCount {
    double sum = 0.0;
    int count = 0;
};

// A feature of -1 means no split was accepted, and such a stump is not stored.
struct Stump {
    int feature = -1;
    double threshold = 0.0;
    double left = 0.0;
    double right = 0.0;
};

}  // namespace

void syn_partition_correction(const vorrel::Vorrel& model, VectorXd& y_syn, const MatrixXd& X_syn,
                              const VectorXi& red_idx, const VectorXd& y_red) {
    if (X_syn.rows() != y_syn.size() || red_idx.size() != y_red.size()) {
        throw std::invalid_argument("syn_partition_correction: mismatched lengths");
    }
    const VectorXi P_syn = model.apply(X_syn);
    std::unordered_map<int, SumCount> real, syn;
    for (Eigen::Index i = 0; i < red_idx.size(); ++i) {
        SumCount& acc = real[model.partition_ids[red_idx[i]]];
        acc.sum += y_red[i];
        acc.count += 1;
    }
    for (Eigen::Index j = 0; j < y_syn.size(); ++j) {
        SumCount& acc = syn[P_syn[j]];
        acc.sum += y_syn[j];
        acc.count += 1;
    }
    // Both means are final before the first shift, so row order does not matter. With a real mean
    // of 4 and a synthetic mean of 6, every target of the partition drops by 2.
    for (Eigen::Index j = 0; j < y_syn.size(); ++j) {
        const auto r = real.find(P_syn[j]);
        const auto s = syn.find(P_syn[j]);
        if (r == real.end() || r->second.count <= 0 || s == syn.end() || s->second.count <= 0) continue;
        y_syn[j] += r->second.sum / r->second.count - s->second.sum / s->second.count;
    }
}

void residual_correction(const MatrixXd& X_z, const VectorXd& y, const VectorXi& partition_ids, double lambda,
                         const MatrixXd& Z_syn, const VectorXi& P_syn, VectorXd& y_syn) {
    const Eigen::Index n_syn = y_syn.size();
    // The negated test also returns early for a NaN lambda, ahead of the shape checks.
    if (n_syn == 0 || !(lambda > 0)) return;
    if (y.size() != X_z.rows() || partition_ids.size() != X_z.rows() || P_syn.size() != n_syn ||
        Z_syn.rows() != n_syn || Z_syn.cols() != X_z.cols()) {
        throw std::invalid_argument("residual_correction: mismatched shapes");
    }
    const Eigen::Index d_z = X_z.cols();

    std::unordered_map<int, std::vector<int>> members;
    for (Eigen::Index i = 0; i < X_z.rows(); ++i) members[partition_ids[i]].push_back(static_cast<int>(i));

    std::unordered_map<int, Stump> stumps;
    std::vector<std::pair<double, double>> pairs;
    for (const auto& [p, rows] : members) {
        const auto m = static_cast<int>(rows.size());
        // Each side of a split needs three rows, so six is the smallest partition that can be
        // split.
        if (m <= 5 || d_z <= 0) continue;
        // Scores are not negative, so starting at -1 lets a first score of 0 win; a NaN score
        // never does.
        double best = -1.0;
        Stump stump;
        for (Eigen::Index f = 0; f < d_z; ++f) {
            pairs.clear();
            for (int i : rows) pairs.emplace_back(X_z(i, f), y[i]);
            quarvo::portable::sort(pairs.begin(), pairs.end());
            double T = 0.0;
            for (const auto& pr : pairs) T += pr.second;
            double S = pairs[0].second + pairs[1].second;
            for (int L = 3; L <= m - 3; ++L) {
                S += pairs[static_cast<size_t>(L - 1)].second;
                const int R = m - L;
                const double mean_L = S / L;
                const double mean_R = (T - S) / R;
                const double sL = L * mean_L;
                const double sR = R * mean_R;
                // The largest score gives the smallest squared error around the two side means.
                // Targets 1, 1, 1, 4, 4, 4 score 3 + 48 = 51 at L = 3, and with lambda 1 the
                // leaves become 3 / 4 = 0.75 and 12 / 4 = 3.
                const double score = mean_L * sL + mean_R * sR;
                if (score > best) {
                    best = score;
                    stump.feature = static_cast<int>(f);
                    stump.threshold = pairs[static_cast<size_t>(L - 1)].first;
                    stump.left = sL / (L + lambda);
                    stump.right = sR / (R + lambda);
                }
            }
        }
        if (stump.feature >= 0) stumps.emplace(p, stump);
    }

    for (Eigen::Index j = 0; j < n_syn; ++j) {
        const auto it = stumps.find(P_syn[j]);
        if (it == stumps.end()) continue;
        const Stump& s = it->second;
        y_syn[j] += Z_syn(j, s.feature) <= s.threshold ? s.left : s.right;
    }
}

}  // namespace quarvo
