// Read-only descriptions of a fitted partitioning model.
#include <cmath>
#include <limits>
#include <set>

#include "partitioning/vorrel.hpp"

namespace vorrel {

namespace {
constexpr Eigen::Index kNoveltyBlock = 256;
}

// Partitions are numbered from 0 to the largest id; an id without rows keeps size 0 and zero
// statistics.
std::vector<PartitionInfo> Vorrel::get_partitions() const {
    require_fitted();
    const int P = partition_ids.size() > 0 ? partition_ids.maxCoeff() + 1 : 0;
    const auto d = static_cast<double>(X_z.cols());
    std::vector<PartitionInfo> out(static_cast<size_t>(P));
    std::vector<long long> count(static_cast<size_t>(P), 0);
    std::vector<double> sum_abs(static_cast<size_t>(P), 0.0);
    std::vector<double> sum_sq(static_cast<size_t>(P), 0.0);
    std::vector<double> sum_norm(static_cast<size_t>(P), 0.0);
    for (Eigen::Index r = 0; r < X_z.rows(); ++r) {
        const auto p = static_cast<size_t>(partition_ids[r]);
        double abs_sum = 0.0;
        double sq = 0.0;
        for (Eigen::Index j = 0; j < X_z.cols(); ++j) {
            const double z = X_z(r, j);
            abs_sum += std::abs(z);
            sq += z * z;
        }
        count[p] += 1;
        sum_abs[p] += abs_sum / d;
        sum_sq[p] += sq;
        sum_norm[p] += std::sqrt(sq);
    }
    for (int p = 0; p < P; ++p) {
        const auto i = static_cast<size_t>(p);
        PartitionInfo& info = out[i];
        info.id = p;
        info.size = static_cast<int>(count[i]);
        if (count[i] >= 1) {
            const auto c = static_cast<double>(count[i]);
            info.mean_abs_z = sum_abs[i] / c;
            const double mean_norm = sum_norm[i] / c;
            // Variance of the row norms as mean square minus squared mean: norms 3 and 5 give 34 /
            // 2 - 4 * 4 = 1.
            info.norm_variance = sum_sq[i] / c - mean_norm * mean_norm;
        }
    }
    return out;
}

// The set sorts the ids and drops repeats, so 4, 0, 4 gives 0, 4. Before a fit there are no ids
// and the result is empty.
std::vector<int> Vorrel::unique_partitions() const {
    std::set<int> ids(partition_ids.data(), partition_ids.data() + partition_ids.size());
    return {ids.begin(), ids.end()};
}

// Gives each row of X its Euclidean distance, in standardised units, to the nearest training row.
// It searches X_z, so it works without kept training rows.
VectorXd Vorrel::compute_novelty(const MatrixXd& X) const {
    require_fitted();
    const MatrixXd Z = whitener.transform(X);
    // Training rows as contiguous columns, so each distance walks one block of memory.
    const MatrixXd train_t = X_z.transpose();
    const Eigen::Index N = train_t.cols();
    const Eigen::Index d = train_t.rows();
    VectorXd out(Z.rows());
    Eigen::VectorXd z(d);
    for (Eigen::Index i = 0; i < Z.rows(); ++i) {
        z = Z.row(i).transpose();
        // A finite start keeps the result finite: when every squared distance overflows to
        // infinity, this value remains.
        double best = std::numeric_limits<double>::max();
        for (Eigen::Index start = 0; start < N; start += kNoveltyBlock) {
            const Eigen::Index end = std::min(N, start + kNoveltyBlock);
            double block_min = std::numeric_limits<double>::infinity();
            for (Eigen::Index r = start; r < end; ++r) {
                const double* row = train_t.col(r).data();
                double s = 0.0;
                for (Eigen::Index j = 0; j < d; ++j) {
                    const double diff = z[j] - row[j];
                    s += diff * diff;
                }
                block_min = std::min(block_min, s);
            }
            best = std::min(best, block_min);
        }
        // Squared distances have the same minimum, so one root per row is enough: differences of 3
        // and 4 give 25, then 5.
        out[i] = std::sqrt(best);
    }
    return out;
}

// Makes the same call as tree_params() under auto_tune, so the pair, leaf count first, is what
// fit() would use for a matrix of this shape.
std::pair<int, int> Vorrel::recommend_params(const MatrixXd& X) {
    return auto_tune_params(static_cast<int>(X.rows()), static_cast<int>(X.cols()), true);
}

}  // namespace vorrel
