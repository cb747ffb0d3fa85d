/*
 * Selects k row positions from one matrix, either by spreading them out geometrically or by a
 * seeded random draw. The two farthest-point selectors transpose the data, choose a central start
 * row and hand over to one shared greedy loop; the random selector uses nothing of the matrix but
 * its row count. All three return every row in order once k reaches the row count, so the code
 * after that check can rely on k < n. Otherwise positions come back in order of selection, not
 * sorted.
 */
#include "reduction/selection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "pcg_draws.hpp"
#include "portable_algorithms.hpp"

namespace vorrel {

namespace {

// Comparing all pairs grows with the square of the row count: 200 rows already mean 200 * 199 / 2
// = 19900 distances.
constexpr int kExactMedoidMaxRows = 200;
constexpr int kMinMedoidCandidates = 30;

std::vector<int> all_rows(int n) {
    std::vector<int> out(static_cast<std::size_t>(n));
    std::iota(out.begin(), out.end(), 0);
    return out;
}

// Farthest-point sampling over the columns of Xt (one data row per column,
// so every row is contiguous). min_d[i] is row i's squared distance to the
// nearest selected row; rows already at exactly 0 are never revisited.
std::vector<int> farthest_points(const MatrixXd& Xt, int start, int k) {
    const Eigen::Index n = Xt.cols();
    std::vector<int> sel;
    sel.reserve(static_cast<std::size_t>(std::max(k, 1)));
    sel.push_back(start);

    std::vector<double> min_d(static_cast<std::size_t>(n));
    // Squared distances are enough, since they are only compared with each other and the square
    // root would not change the order.
    for (Eigen::Index i = 0; i < n; ++i) min_d[i] = (Xt.col(i) - Xt.col(start)).squaredNorm();
    min_d[start] = 0.0;
    if (k <= 1) return sel;

    for (int step = 1; step < k; ++step) {
        // Rows at 0, 4 and 10 on a line, started from row 1, have min_d {16, 0, 36}, so row 2 is
        // next. Its squared distance of 100 to row 0 does not lower the 16, and row 0 follows. The
        // strict comparison gives ties to the lowest index.
        int next = 0;
        double best = min_d[0];
        for (Eigen::Index i = 1; i < n; ++i) {
            if (min_d[i] > best) {
                best = min_d[i];
                next = static_cast<int>(i);
            }
        }
        sel.push_back(next);
        min_d[next] = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (min_d[i] == 0.0) continue;
            // Only the newest pick can lower a minimum, so each step costs one distance per row
            // instead of one per row and selected row.
            const double d = (Xt.col(i) - Xt.col(next)).squaredNorm();
            if (d < min_d[i]) min_d[i] = d;
        }
    }
    return sel;
}

// First row with the smallest total Euclidean distance to all other rows.
int exact_medoid(const MatrixXd& Xt) {
    const Eigen::Index n = Xt.cols();
    std::vector<double> total(static_cast<std::size_t>(n), 0.0);
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = i + 1; j < n; ++j) {
            // Distance is symmetric, so each pair is computed once and added to both totals.
            const double d = (Xt.col(i) - Xt.col(j)).norm();
            total[i] += d;
            total[j] += d;
        }
    }
    int best = 0;
    for (Eigen::Index i = 1; i < n; ++i)
        if (total[i] < total[best]) best = static_cast<int>(i);
    return best;
}

// Medoid restricted to the rows nearest the column means.
int approximate_medoid(const MatrixXd& Xt, int n_candidates) {
    const Eigen::Index n = Xt.cols();
    const VectorXd centre = Xt.rowwise().mean();
    std::vector<double> e(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) e[i] = (Xt.col(i) - centre).norm();

    std::vector<int> order = all_rows(static_cast<int>(n));
    // Sorts only the leading n_candidates entries, nearest to the centre first; n_candidates must
    // not exceed n.
    quarvo::portable::partial_sort(order.begin(), order.begin() + n_candidates, order.end(),
                                   [&e](int a, int b) { return e[a] < e[b]; });

    std::vector<double> total(static_cast<std::size_t>(n_candidates), 0.0);
    for (int a = 0; a < n_candidates; ++a) {
        for (int b = a + 1; b < n_candidates; ++b) {
            const double d = (Xt.col(order[a]) - Xt.col(order[b])).norm();
            total[a] += d;
            total[b] += d;
        }
    }
    // Totals cover distances among the candidates only. The strict comparison leaves a tie with
    // the candidate that is ranked nearer the centre.
    int best = 0;
    for (int a = 1; a < n_candidates; ++a)
        if (total[a] < total[best]) best = a;
    return order[best];
}

}  // namespace

// Above 200 rows the count is the truncated square root with a lower bound of 30: 500 rows give
// 22, raised to 30, and 2500 rows give 50. The result stays within n, as approximate_medoid
// requires.
int medoid_candidate_count(int n) {
    if (n <= kExactMedoidMaxRows) return n;
    const int root = static_cast<int>(std::sqrt(static_cast<double>(n)));
    return root > kMinMedoidCandidates ? root : kMinMedoidCandidates;
}

std::vector<int> centroid_fps(const MatrixXd& X, int k) {
    const int n = static_cast<int>(X.rows());
    if (k >= n) return all_rows(n);
    if (n == 0) return {};
    const MatrixXd Xt = X.transpose();
    const VectorXd centre = Xt.rowwise().mean();
    int start = 0;
    double best = (Xt.col(0) - centre).squaredNorm();
    for (int i = 1; i < n; ++i) {
        const double d = (Xt.col(i) - centre).squaredNorm();
        if (d < best) {
            best = d;
            start = i;
        }
    }
    // With k <= 0 and at least one row, the start row is still returned; stratified_select returns
    // nothing in that case.
    return farthest_points(Xt, start, k);
}

std::vector<int> medoid_fps(const MatrixXd& X, int k) {
    const int n = static_cast<int>(X.rows());
    if (k >= n) return all_rows(n);
    if (n == 0) return {};
    const MatrixXd Xt = X.transpose();
    const int start = n <= kExactMedoidMaxRows ? exact_medoid(Xt)
                                               : approximate_medoid(Xt, medoid_candidate_count(n));
    return farthest_points(Xt, start, k);
}

std::vector<int> stratified_select(const MatrixXd& X, int k, unsigned long long seed) {
    const int n = static_cast<int>(X.rows());
    if (k >= n) return all_rows(n);
    if (k <= 0) return {};
    pcg64 engine = make_pcg64(static_cast<std::uint64_t>(seed));
    std::vector<double> key(static_cast<std::size_t>(n));
    // Every row gets a key, in row order, whatever k is. The same seed and row count therefore
    // give the same keys for any k below n.
    for (int i = 0; i < n; ++i) key[i] = uniform01(engine);
    std::vector<int> order = all_rows(n);
    // Keeping the k smallest random keys draws rows without replacement, so no position repeats.
    // The picks stay in key order.
    quarvo::portable::partial_sort(order.begin(), order.begin() + k, order.end(),
                                   [&key](int a, int b) { return key[a] < key[b]; });
    order.resize(static_cast<std::size_t>(k));
    return order;
}

}  // namespace vorrel
