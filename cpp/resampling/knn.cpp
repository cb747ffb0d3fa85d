#include "resampling/knn.hpp"

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "concurrency/parallel_for.hpp"

namespace quarvo {

namespace {

constexpr double kEmptySlotDistance = 1e300;
constexpr double kDistanceOffset = 1e-10;

// The reference rows searched when R has more than kKnnReferenceCap rows: the
// first kKnnReferenceCap draws of a partial Fisher-Yates shuffle driven by the
// LCG seeded with (n_r | 1), so the choice depends only on n_r.
std::vector<Eigen::Index> reference_subset(Eigen::Index n_r) {
    std::vector<Eigen::Index> all(static_cast<std::size_t>(n_r));
    std::iota(all.begin(), all.end(), Eigen::Index{0});
    std::uint64_t s = static_cast<std::uint64_t>(n_r) | 1ULL;
    return lcg_draw(std::move(all), kKnnReferenceCap, s);
}

// Refuses mismatched inputs; an empty Q is accepted (no work).
void check_knn_input(const MatrixXd& Q, const MatrixXd& R, const MatrixXd& t) {
    if (t.rows() != R.rows()) {
        throw std::invalid_argument("knn_assign_y: reference targets must match reference rows");
    }
    if (Q.rows() == 0) return;
    if (Q.cols() != R.cols()) {
        throw std::invalid_argument("knn_assign_y: query and reference column counts differ");
    }
    if (R.rows() == 0) throw std::invalid_argument("knn_assign_y needs at least one reference row");
}

// The reference rows and targets actually searched: all of R, or above
// kKnnReferenceCap rows the fixed subset of reference_subset.
class SearchedReferences {
public:
    SearchedReferences(const MatrixXd& R, const MatrixXd& t) : R_(R), t_(t) {
        if (R.rows() <= kKnnReferenceCap) return;
        const std::vector<Eigen::Index> subset = reference_subset(R.rows());
        subset_rows_.resize(kKnnReferenceCap, R.cols());
        subset_t_.resize(kKnnReferenceCap, t.cols());
        for (Eigen::Index j = 0; j < kKnnReferenceCap; ++j) {
            const Eigen::Index src = subset[static_cast<std::size_t>(j)];
            subset_rows_.row(j) = R.row(src);
            subset_t_.row(j) = t.row(src);
        }
        use_subset_ = true;
    }
    const MatrixXd& rows() const { return use_subset_ ? subset_rows_ : R_; }
    const MatrixXd& targets() const { return use_subset_ ? subset_t_ : t_; }

private:
    const MatrixXd& R_;
    const MatrixXd& t_;
    MatrixXd subset_rows_;
    MatrixXd subset_t_;
    bool use_subset_ = false;
};

}  // namespace

namespace {

// Query rows whose distance rows are computed together. A tile's product
// holds the same values as the rows of the full product (checked against the
// plain version), in a buffer that does not grow with the query count.
constexpr Eigen::Index kQueryTile = 512;

// Targets of queries [q_begin, q_end) of Q against the searched reference
// rows, in the plain version's arithmetic and scan order.
void assign_tile(const MatrixXd& Q, Eigen::Index q_begin, Eigen::Index q_end, const MatrixXd& ref,
                 const MatrixXd& ref_t, const VectorXd& q_norms, const VectorXd& r_norms, int k, MatrixXd& D,
                 MatrixXd& result) {
    const Eigen::Index n_q = q_end - q_begin;
    const Eigen::Index n_r = ref.rows();
    if (n_q == Q.rows()) {
        D.noalias() = Q * ref.transpose();
    } else {
        D.noalias() = Q.middleRows(q_begin, n_q) * ref.transpose();
    }
    D *= -2.0;
    D.colwise() += q_norms.segment(q_begin, n_q);
    D.rowwise() += r_norms.transpose();
    double* d = D.data();
    for (Eigen::Index e = 0, size = D.size(); e < size; ++e) {
        if (d[e] < 0.0) d[e] = 0.0;
    }
    std::vector<double> slot_dist(static_cast<std::size_t>(n_q * k), kEmptySlotDistance);
    std::vector<Eigen::Index> slot_idx(static_cast<std::size_t>(n_q * k), -1);
    for (Eigen::Index j = 0; j < n_r; ++j) {
        const double* col = D.col(j).data();
        for (Eigen::Index i = 0; i < n_q; ++i) {
            double* dist = slot_dist.data() + i * k;
            Eigen::Index* idx = slot_idx.data() + i * k;
            const double dij = col[i];
            if (!(dij < dist[k - 1])) continue;
            int p = k - 1;
            dist[p] = dij;
            idx[p] = j;
            while (p > 0 && dist[p] < dist[p - 1]) {
                std::swap(dist[p], dist[p - 1]);
                std::swap(idx[p], idx[p - 1]);
                --p;
            }
        }
    }
    // Every target column is averaged with the same neighbours and weights.
    for (Eigen::Index i = 0; i < n_q; ++i) {
        const double* dist = slot_dist.data() + i * k;
        const Eigen::Index* idx = slot_idx.data() + i * k;
        for (Eigen::Index c = 0; c < ref_t.cols(); ++c) {
            double weighted = 0.0;
            double total = 0.0;
            for (int p = 0; p < k; ++p) {
                if (idx[p] < 0) continue;
                const double w = 1.0 / (std::sqrt(dist[p]) + kDistanceOffset);
                weighted += w * ref_t(idx[p], c);
                total += w;
            }
            result(q_begin + i, c) = weighted / total;
        }
    }
}

}  // namespace

VectorXd knn_assign_targets(const MatrixXd& Q, const MatrixXd& R, const VectorXd& t, MatrixXd& scratch,
                            int n_threads) {
    const MatrixXd T = t;
    const MatrixXd result = knn_assign_target_columns(Q, R, T, scratch, n_threads);
    return result.cols() == 0 ? VectorXd() : VectorXd(result.col(0));
}

MatrixXd knn_assign_target_columns(const MatrixXd& Q, const MatrixXd& R, const MatrixXd& T, MatrixXd& scratch,
                            int n_threads) {
    check_knn_input(Q, R, T);
    const Eigen::Index n_q = Q.rows();
    if (n_q == 0) return MatrixXd();

    const SearchedReferences searched(R, T);
    const MatrixXd* ref = &searched.rows();
    const MatrixXd* ref_t = &searched.targets();
    const Eigen::Index n_r = ref->rows();
    const int k = n_r < kKnnNeighbours ? static_cast<int>(n_r) : kKnnNeighbours;
    const VectorXd q_norms = Q.rowwise().squaredNorm();
    const VectorXd r_norms = ref->rowwise().squaredNorm();

    MatrixXd result(n_q, T.cols());
    const Eigen::Index tile = n_q <= kQueryTile ? n_q : kQueryTile;
    const std::ptrdiff_t n_tiles = (n_q + tile - 1) / tile;
    vorrel::parallel_for(n_tiles, n_threads, 1, [&](std::ptrdiff_t first, std::ptrdiff_t end) {
        // The calling thread reuses the caller's buffer; other threads their own.
        MatrixXd own;
        MatrixXd& D = first == 0 ? scratch : own;
        for (std::ptrdiff_t ti = first; ti < end; ++ti) {
            const Eigen::Index b = static_cast<Eigen::Index>(ti) * tile;
            const Eigen::Index e = std::min(n_q, b + tile);
            D.resize(e - b, n_r);
            assign_tile(Q, b, e, *ref, *ref_t, q_norms, r_norms, k, D, result);
        }
    });
    return result;
}

}  // namespace quarvo
