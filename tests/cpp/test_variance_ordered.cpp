#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "common.hpp"
#include "pcg_draws.hpp"
#include "reduction/variance_ordered.hpp"

namespace {

using vorrel::MatrixXd;
using fixtures::random_normal;
using vorrel::VectorXd;

// Plain scoring from explicit coordinate differences: the variance of the
// distances from each row to its kk nearest other rows (nearest first, ties
// by index), best rows first, equal scores by index.
std::vector<int> reference_scored(const MatrixXd& X, int n_select, int k) {
    const int n = static_cast<int>(X.rows());
    const int kk = std::min(k, n - 1);
    std::vector<double> score(n, 0.0);
    for (int i = 0; i < n; ++i) {
        std::vector<std::pair<double, int>> near;
        for (int a = 0; a < n; ++a) {
            double d2 = 0.0;
            for (int j = 0; j < X.cols(); ++j) d2 += (X(a, j) - X(i, j)) * (X(a, j) - X(i, j));
            near.push_back({d2, a});
        }
        std::sort(near.begin(), near.end());
        int c = 0;
        double sum = 0.0, sumsq = 0.0;
        for (int pos = 0; pos <= kk && c < kk; ++pos) {
            if (near[pos].first <= 1e-15) continue;
            const double r = std::sqrt(near[pos].first);
            ++c;
            sum += r;
            sumsq += r * r;
        }
        if (c >= 2) score[i] = sumsq / c - (sum / c) * (sum / c);
    }
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&score](int a, int b) { return score[a] > score[b]; });
    order.resize(n_select);
    return order;
}

// First m entries of the LCG-driven Fisher-Yates shuffle of 0..n-1.
std::vector<int> lcg_prefix(int n, int m, std::uint64_t s) {
    std::vector<int> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    for (int i = 0; i < m; ++i) std::swap(idx[i], idx[i + quarvo::lcg_below(s, n - i)]);
    idx.resize(m);
    return idx;
}

std::uint64_t near_total_state(std::int64_t n, std::int64_t n_select) {
    return (static_cast<std::uint64_t>(n) * 6364136223846793005ULL + static_cast<std::uint64_t>(n_select)) | 1ULL;
}

// Runs the selection with timing on and returns the printed text.
std::string timed(const MatrixXd& X, int n_select, int k, std::vector<int>& out) {
    vorrel::variance_ordered_enable_timing(true);
    testing::internal::CaptureStdout();
    out = vorrel::variance_ordered(X, n_select, k);
    const std::string printed = testing::internal::GetCapturedStdout();
    vorrel::variance_ordered_enable_timing(false);
    return printed;
}

std::string timing_pattern(int n, int budget) {
    return "  VO n=" + std::to_string(n) + " budget=" + std::to_string(budget) +
           ": gemm=[0-9]+\\.[0-9]{2}ms loop=[0-9]+\\.[0-9]{2}ms sort=[0-9]+\\.[0-9]{2}ms\n";
}

struct PathCase {
    const char* name;
    int n;
    int n_select;
    std::vector<int> expected;
    const char* timing;  // expected timing line pattern, or nullptr for no output
};

TEST(VarianceOrdered, PathBoundaries) {
    const MatrixXd X100 = random_normal(100, 4, 11);
    const MatrixXd X1000 = random_normal(1000, 4, 12);

    // 1000 rows, budget 100: scored selection on a 400-row subsample.
    const std::vector<int> sub = lcg_prefix(1000, 400, 1001);
    MatrixXd X400(400, 4);
    for (int r = 0; r < 400; ++r) X400.row(r) = X1000.row(sub[r]);
    std::vector<int> scored_sub = reference_scored(X400, 100, 10);
    for (int& v : scored_sub) v = sub[v];
    // 1000 rows, budget 300: the subsample, then 300/400 >= 0.65 shuffles it.
    std::vector<int> shuffled_sub = lcg_prefix(400, 300, near_total_state(400, 300));
    for (int& v : shuffled_sub) v = sub[v];

    std::vector<int> all5(5);
    std::iota(all5.begin(), all5.end(), 0);
    const std::string line_100_64 = timing_pattern(100, 64);
    const std::string line_400_100 = timing_pattern(400, 100);

    const PathCase cases[] = {
        {"keep_all", 5, 5, all5, nullptr},
        {"keep_all_above", 5, 9, all5, nullptr},
        {"ratio_065_shuffles", 100, 65, lcg_prefix(100, 65, near_total_state(100, 65)), nullptr},
        {"ratio_064_scores", 100, 64, reference_scored(X100, 64, 10), line_100_64.c_str()},
        {"large_half_shuffles", 1000, 500, lcg_prefix(1000, 500, 1001), nullptr},
        {"large_small_budget_subsamples", 1000, 100, scored_sub, line_400_100.c_str()},
        {"large_mid_budget_subsample_shuffles", 1000, 300, shuffled_sub, nullptr},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        const MatrixXd X = c.n == 5 ? X100.topRows(5) : (c.n == 100 ? X100 : X1000);
        std::vector<int> sel;
        const std::string printed = timed(X, c.n_select, 10, sel);
        EXPECT_EQ(sel, c.expected);
        if (c.timing == nullptr) {
            EXPECT_EQ(printed, "");
        } else {
            EXPECT_TRUE(std::regex_match(printed, std::regex(c.timing))) << printed;
        }
    }
}

TEST(VarianceOrdered, ScoresAgreeWithExplicitDifferences) {
    // Columns of very different magnitudes: the norm expansion then loses
    // low-order bits, so a row's distance to itself only vanishes when the
    // norms are the Gram diagonal itself. Otherwise rows would count
    // themselves as a neighbour and the scan would stop one neighbour early.
    const double scale[] = {1e-3, 1.0, 30.0, 1e3, 5e3, 2e4, 7.0};
    MatrixXd X = random_normal(150, 7, 21);
    for (int j = 0; j < 7; ++j) X.col(j) *= scale[j];
    X.array() += 3e4;  // far from the origin: large norms, small differences
    for (int budget : {1, 20, 90}) {
        SCOPED_TRACE(budget);
        EXPECT_EQ(vorrel::variance_ordered(X, budget, 10), reference_scored(X, budget, 10));
    }
    // Three such rows with k = 10: each row's neighbours are exactly the
    // other two, visited in index order together with the row itself.
    const MatrixXd three = X.topRows(3);
    EXPECT_EQ(vorrel::variance_ordered(three, 1, 10), reference_scored(three, 1, 10));
}

TEST(VarianceOrdered, SmallCases) {
    // Three points on a line at 0, 1, 3: neighbour distances (1, 3), (1, 2),
    // (3, 2) give variances 1, 0.25, 0.25.
    MatrixXd line(3, 1);
    line << 0.0, 1.0, 3.0;
    EXPECT_EQ(vorrel::variance_ordered(line, 1, 10), std::vector<int>{0});
    // kk = 1 leaves at most one distance per row: every score is 0 and
    // equal scores keep index order.
    EXPECT_EQ(vorrel::variance_ordered(line, 1, 1), std::vector<int>{0});
    MatrixXd wide = MatrixXd::Zero(10, 2);
    wide.col(0) << 0, 1, 2, 3, 4, 50, 51, 52, 53, 90;
    EXPECT_EQ(vorrel::variance_ordered(wide, 3, 1), (std::vector<int>{0, 1, 2}));
    // Identical rows: no candidate passes the zero-distance threshold.
    EXPECT_EQ(vorrel::variance_ordered(MatrixXd::Constant(10, 3, 4.0), 3, 10), (std::vector<int>{0, 1, 2}));
    // Nothing to select.
    EXPECT_TRUE(vorrel::variance_ordered(line, 0, 10).empty());
    EXPECT_TRUE(vorrel::variance_ordered(MatrixXd(0, 2), 0, 10).empty());
}

TEST(VarianceOrdered, ResultIsDistinctAndInRange) {
    const MatrixXd X = random_normal(700, 3, 5);
    for (int budget : {1, 150, 399, 400, 455, 699}) {
        std::vector<int> sel = vorrel::variance_ordered(X, budget, 10);
        ASSERT_EQ(static_cast<int>(sel.size()), budget);
        std::sort(sel.begin(), sel.end());
        EXPECT_TRUE(std::adjacent_find(sel.begin(), sel.end()) == sel.end()) << budget;
        EXPECT_GE(sel.front(), 0);
        EXPECT_LT(sel.back(), 700);
    }
}

TEST(VarianceOrdered, TimingIsSilentByDefault) {
    const MatrixXd X = random_normal(60, 3, 8);
    testing::internal::CaptureStdout();
    const std::vector<int> sel = vorrel::variance_ordered(X, 10, 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::vector<int> again;
    EXPECT_TRUE(std::regex_match(timed(X, 10, 10, again), std::regex(timing_pattern(60, 10))));
    EXPECT_EQ(again, sel);
    // Switching off again silences it.
    testing::internal::CaptureStdout();
    vorrel::variance_ordered(X, 10, 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(VarianceOrdered, NegativeBudgetOnScoredPathThrowsLengthError) {
    EXPECT_THROW(vorrel::variance_ordered(random_normal(20, 2, 1), -1, 10), std::length_error);
}

}  // namespace

// selected_by_position answers exactly when variance_ordered_by_position
// makes the selection (the reduction runs such tables on one thread).
TEST(VarianceOrdered, SelectedByPositionMatchesTheShortcut) {
    for (const int n : {1, 2, 10, 399, 400, 401, 615, 1000, 5000}) {
        for (const int k : {0, 1, 5, 259, 260, 261, 399, 400, 401, 650, 999, 1000, 4999, 5000, 6000}) {
            EXPECT_EQ(vorrel::selected_by_position(n, k), vorrel::variance_ordered_by_position(n, k).has_value())
                << "n " << n << " k " << k;
        }
    }
}
