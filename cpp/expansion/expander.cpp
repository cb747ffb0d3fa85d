/*
 * Fits one generative model per partition of a data set, ready for drawing synthetic rows later.
 * The preparation step checks its input, groups the row indices by partition id, copies each
 * group's continuous and categorical columns into matrices of their own and fits each group
 * separately. A partition's fit resolves the automatic strategy, records the statistics shared by
 * all strategies, then adds the extra tables or factors its own strategy needs. Results collect in
 * fresh storage and replace the object's state only at the end.
 */
#include "expansion/expander.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "concurrency/partitioned.hpp"
#include "expansion/copula.hpp"
#include "expansion/floored_cholesky.hpp"
#include "portable_algorithms.hpp"

namespace vorrel {

namespace {

constexpr double kVarianceFloor = 1e-8;
// Scales a median absolute deviation to the standard deviation it corresponds to on normally
// distributed data.
constexpr double kMadToSigma = 1.4826;
constexpr double kLaplaceScaleFloor = 1e-8;
constexpr int kAutoKdeMinRows = 15;

// Category code of a value: nearest integer, halves away from zero. Values with
// no int code (NaN, infinities, beyond the int range) are refused.
int category_code(double v) {
    const double r = std::round(v);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. The cast below is defined only for values that pass.
    if (!(r >= static_cast<double>(INT_MIN) && r <= static_cast<double>(INT_MAX)))
        throw std::invalid_argument("categorical value is not a representable code");
    return static_cast<int>(r);
}

// Element at position floor(n/2) of `values` when ordered (the upper middle for even n).
double upper_median(std::vector<double>& values) {
    // Needs a non-empty vector, since mid is dereferenced, and leaves the caller's values
    // reordered.
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    quarvo::portable::nth_element(values.begin(), mid, values.end(), nan_last_less);
    return *mid;
}

}  // namespace

GenerationStrategy Expander::auto_select_strategy(int n, int d) {
    // The row count must reach the larger of 15 and twice the dimension: with d = 10 the bound is
    // 20, so 18 rows select Epanechnikov, while with d = 3 they select the multivariate KDE. The
    // product is taken in 64 bits so that a large d cannot overflow.
    const long long bound = std::max<long long>(kAutoKdeMinRows, 2LL * d);
    return static_cast<long long>(n) >= bound ? GenerationStrategy::MultivariateKDE
                                              : GenerationStrategy::Epanechnikov;
}

PartitionKDEParams Expander::fit_partition(const MatrixXd& X_cont, const MatrixXd& X_cat, int partition_id,
                                           GenerationStrategy strategy) const {
    const Eigen::Index n = X_cont.rows();
    const Eigen::Index d = X_cont.cols();
    if (n < 1) throw std::invalid_argument("fit_partition needs at least one row");
    if (n > INT_MAX) throw std::invalid_argument("too many rows in one partition");
    // The row check is skipped when there are no categorical columns, so an empty matrix is
    // accepted for purely continuous data.
    if (X_cat.rows() != n && X_cat.cols() > 0)
        throw std::invalid_argument("X_cat must have as many rows as X_cont");

    PartitionKDEParams p;
    p.partition_id = partition_id;
    p.n_samples = static_cast<int>(n);
    // The bandwidth shrinks with the row count and more slowly in higher dimensions: 32 rows in
    // one dimension give 32^(-1/5) = 0.5, and a single row gives 1.
    p.bandwidth = std::pow(static_cast<double>(n), -1.0 / static_cast<double>(d + 4));
    // Resolved before it is stored, so the parameters name a concrete strategy and the branches
    // below need no case for Auto.
    if (strategy == GenerationStrategy::Auto) strategy = auto_select_strategy(p.n_samples, static_cast<int>(d));
    p.strategy = strategy;

    if (d > 0) {
        p.dim_std.resize(static_cast<std::size_t>(d));
        for (Eigen::Index j = 0; j < d; ++j) {
            const double mean = X_cont.col(j).sum() / static_cast<double>(n);
            const double var = (X_cont.col(j).array() - mean).square().sum() / static_cast<double>(n);
            // The variance divides by n, so one row is enough. The floor sits under the root,
            // which gives a constant column a deviation of 1e-4 instead of 0.
            p.dim_std[static_cast<std::size_t>(j)] = std::sqrt(var + kVarianceFloor);
        }
    }

    if (strategy == GenerationStrategy::Laplace) {
        p.laplace_center.resize(d);
        p.laplace_scale.resize(static_cast<std::size_t>(d));
        std::vector<double> column(static_cast<std::size_t>(n));
        for (Eigen::Index j = 0; j < d; ++j) {
            p.laplace_center(j) = X_cont.col(j).sum() / static_cast<double>(n);
            for (Eigen::Index i = 0; i < n; ++i) column[static_cast<std::size_t>(i)] = X_cont(i, j);
            // The centre is the mean, but the scale is measured around the upper median. For 1, 2,
            // 4, 10 the median is 4, the deviations are 3, 2, 0, 6 with upper median 3, and the
            // scale is 1.4826 * 3 = 4.4478. Finding the median reorders the column buffer, so the
            // deviations are read from X_cont again.
            const double m = upper_median(column);
            for (Eigen::Index i = 0; i < n; ++i)
                column[static_cast<std::size_t>(i)] = std::fabs(X_cont(i, j) - m);
            const double mad = upper_median(column);
            p.laplace_scale[static_cast<std::size_t>(j)] = std::max(kMadToSigma * mad, kLaplaceScaleFloor);
        }
    }

    p.samples = X_cont;

    // The covariance divides by n - 1, so a single row gets no factor and kde_cholesky is left
    // unset, although the stored strategy still says MultivariateKDE.
    if (strategy == GenerationStrategy::MultivariateKDE && n >= 2 && d >= 1) {
        const Eigen::RowVectorXd mean = X_cont.colwise().mean();
        const MatrixXd C = X_cont.rowwise() - mean;
        const MatrixXd sigma = (C.transpose() * C) / static_cast<double>(n - 1);
        const double h = p.bandwidth;
        const MatrixXd H = sigma * (h * h);
        // The fallback, h times the identity, is the factor of h^2 times the identity: independent
        // columns that share the bandwidth as their spread.
        p.kde_cholesky = floored_cholesky(H, MatrixXd::Identity(d, d) * h);
    }

    // fit_copula throws below 3 rows. A smaller partition therefore keeps this strategy with its
    // copula tables unset, and code reading them must allow for that.
    if (strategy == GenerationStrategy::UnivariateCopula && n >= 3 && d >= 1) {
        CopulaModel copula = fit_copula(X_cont);
        p.copula_quantiles = std::move(copula.quantiles);
        p.copula_levels = std::move(copula.levels);
        p.copula_cholesky = std::move(copula.cholesky);
    }

    const Eigen::Index c = X_cat.cols();
    p.category_freqs.resize(static_cast<std::size_t>(c));
    std::vector<int> codes(static_cast<std::size_t>(n));
    for (Eigen::Index j = 0; j < c; ++j) {
        for (Eigen::Index i = 0; i < n; ++i) codes[static_cast<std::size_t>(i)] = category_code(X_cat(i, j));
        std::sort(codes.begin(), codes.end());
        auto& freqs = p.category_freqs[static_cast<std::size_t>(j)];
        // After sorting, equal codes are adjacent, and each run becomes one (code, share) pair in
        // ascending code order. Codes 2, 0, 2, 2 give (0, 0.25) and (2, 0.75).
        for (std::size_t i = 0; i < codes.size();) {
            std::size_t end = i;
            while (end < codes.size() && codes[end] == codes[i]) ++end;
            freqs.emplace_back(codes[i], static_cast<double>(end - i) / static_cast<double>(n));
            i = end;
        }
    }
    return p;
}

void Expander::prepare(const MatrixXd& X, const VectorXi& partition_ids, const std::vector<int>& continuous_cols,
                       const std::vector<int>& categorical_cols, GenerationStrategy strategy, int n_threads) {
    const Eigen::Index N = X.rows();
    // This check must come before the minimum and maximum of the ids are taken, which need at
    // least one entry.
    if (N == 0) throw std::invalid_argument("X has no rows");
    if (partition_ids.size() != N)
        throw std::invalid_argument("partition_ids must have one entry per row of X");
    if (X.cols() > INT_MAX) throw std::invalid_argument("X has too many columns");
    for (int col : continuous_cols)
        if (col < 0 || col >= X.cols()) throw std::invalid_argument("continuous column index out of range");
    for (int col : categorical_cols)
        if (col < 0 || col >= X.cols()) throw std::invalid_argument("categorical column index out of range");
    if (partition_ids.minCoeff() < 0) throw std::invalid_argument("partition ids must be non-negative");
    const int max_id = partition_ids.maxCoeff();
    // The partition count is the largest id plus one, which would overflow an int here.
    if (max_id == INT_MAX) throw std::invalid_argument("partition id too large");
    const int K = max_id + 1;

    // Every row's categorical values must have a code before any record is replaced.
    for (int col : categorical_cols)
        for (Eigen::Index i = 0; i < N; ++i) category_code(X(i, col));

    // Each bucket lists its rows in ascending order. Ids that no row uses still get an empty
    // bucket, so storage grows with the largest id, not with the number of distinct ids.
    std::vector<std::vector<Eigen::Index>> buckets(static_cast<std::size_t>(K));
    for (Eigen::Index i = 0; i < N; ++i) buckets[static_cast<std::size_t>(partition_ids(i))].push_back(i);

    // Fitted into fresh storage and installed only when every partition succeeded,
    // so a failed preparation leaves the previous model intact.
    std::vector<PartitionKDEParams> fresh(static_cast<std::size_t>(K));
    const int d = static_cast<int>(continuous_cols.size());
    const int n_cat = static_cast<int>(categorical_cols.size());

    // Each call reads shared input and writes only its own element of fresh, so calls for
    // different partitions do not touch each other's results.
    auto fit_one = [&](int c) {
        const std::vector<Eigen::Index>& rows = buckets[static_cast<std::size_t>(c)];
        PartitionKDEParams& slot = fresh[static_cast<std::size_t>(c)];
        // An unused id keeps a default record carrying just its id, because fit_partition refuses
        // zero rows. Positions in params therefore still match partition ids.
        if (rows.empty()) {
            slot = PartitionKDEParams{};
            slot.partition_id = c;
            return;
        }
        const Eigen::Index n = static_cast<Eigen::Index>(rows.size());
        MatrixXd X_cont(n, d);
        MatrixXd X_cat(n, n_cat);
        for (int j = 0; j < d; ++j) {
            const Eigen::Index src = continuous_cols[static_cast<std::size_t>(j)];
            for (Eigen::Index i = 0; i < n; ++i) X_cont(i, j) = X(rows[static_cast<std::size_t>(i)], src);
        }
        for (int j = 0; j < n_cat; ++j) {
            const Eigen::Index src = categorical_cols[static_cast<std::size_t>(j)];
            for (Eigen::Index i = 0; i < n; ++i) X_cat(i, j) = X(rows[static_cast<std::size_t>(i)], src);
        }
        slot = fit_partition(X_cont, X_cat, c, strategy);
    };
    run_partitioned(pool, n_threads, K, fit_one);

    params = std::move(fresh);
    // The parameters hide the members of the same name, so the qualifier is needed for the
    // assignment to reach the object.
    this->continuous_cols = continuous_cols;
    this->categorical_cols = categorical_cols;
    n_cols = static_cast<int>(X.cols());
    n_continuous = d;
    fitted = true;
}

}  // namespace vorrel
