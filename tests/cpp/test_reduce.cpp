#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "fixtures.hpp"
#include "common.hpp"
#include "pcg_draws.hpp"
#include "reduction/reduce.hpp"
#include "reduction/selection.hpp"
#include "reduction/variance_ordered.hpp"

namespace {

using vorrel::MatrixXd;
using fixtures::random_normal;
using vorrel::ReductionMethod;
using vorrel::VectorXd;
using vorrel::VectorXi;

VectorXi ids_from_counts(const std::vector<int>& counts) {
    std::vector<int> ids;
    for (int p = 0; p < static_cast<int>(counts.size()); ++p) ids.insert(ids.end(), counts[p], p);
    return Eigen::Map<const VectorXi>(ids.data(), static_cast<Eigen::Index>(ids.size()));
}

VectorXi vec(const std::vector<int>& v) {
    return Eigen::Map<const VectorXi>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Rows whose mean absolute value is `level` for every row of partition p.
MatrixXd rows_at_levels(const VectorXi& ids, const std::vector<double>& level) {
    MatrixXd X(ids.size(), 2);
    for (Eigen::Index i = 0; i < ids.size(); ++i) {
        const double v = level[ids[i]];
        X(i, 0) = (i % 2 == 0) ? v : -v;
        X(i, 1) = -X(i, 0);
    }
    return X;
}

struct BudgetCase {
    const char* name;
    VectorXi ids;
    MatrixXd X;  // read only with variance weighting
    int total;
    int min_per_partition;
    bool variance_weighted;
    bool cap_at_size;
    std::vector<int> expected;
};

TEST(ReduceBudgets, Table) {
    const VectorXi c50 = ids_from_counts({50, 30, 20});
    const VectorXi c98 = ids_from_counts({1, 1, 98});
    const VectorXi c532 = ids_from_counts({5, 3, 2});
    const VectorXi c10 = ids_from_counts({10, 1, 1});
    const VectorXi c111 = ids_from_counts({1, 1, 1});
    const VectorXi gap = vec({0, 0, 2, 2});
    const VectorXi c19 = ids_from_counts({1, 9});
    const VectorXi c1030 = ids_from_counts({10, 30});
    const MatrixXd none;
    const BudgetCase cases[] = {
        {"exact_proportions", c50, none, 10, 0, false, false, {5, 3, 2}},
        // q = 1.5, 0.9, 0.6: the two largest remainders get the spare units.
        {"largest_remainders", c532, none, 3, 0, false, true, {1, 1, 1}},
        // q = 0.1, 0.1, 9.8 -> 1, 1, 9: one over, and the smallest remainders
        // sit at the minimum, so the sum stays at 11.
        {"minimum_overshoots", c98, none, 10, 1, false, true, {1, 1, 9}},
        // q = 5, 0.5, 0.5 -> 5, 1, 1: the surplus comes off the partition
        // with the smallest remainder that is above the minimum.
        {"surplus_removed", c10, none, 6, 1, false, false, {4, 1, 1}},
        // All-zero rows: equal split with the minimum, and no cap applies.
        {"equal_split", c111, MatrixXd::Zero(3, 4), 10, 1, true, true, {4, 3, 3}},
        // Id 1 has no rows: its minimum of 1 is capped to 0.
        {"empty_id_capped", gap, none, 2, 1, false, true, {1, 0, 1}},
        {"empty_id_uncapped", gap, none, 2, 1, false, false, {1, 1, 1}},
        // Weights are the average spread (3 and 1), not the size: q = 6, 2.
        {"spread_not_size", c1030, rows_at_levels(c1030, {3.0, 1.0}), 8, 0, true, false, {6, 2}},
        // q = 3.75, 1.25: the spare unit belongs to partition 0, which holds
        // a single row, so it is dropped rather than passed to partition 1.
        {"lost_unit_uncapped", c19, rows_at_levels(c19, {3.0, 1.0}), 5, 0, true, false, {3, 1}},
        {"lost_unit_capped", c19, rows_at_levels(c19, {3.0, 1.0}), 5, 1, true, true, {1, 1}},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const VectorXi b = vorrel::compute_budgets(c.ids, c.total, c.min_per_partition, c.variance_weighted, c.X,
                                                   c.cap_at_size);
        EXPECT_EQ(std::vector<int>(b.data(), b.data() + b.size()), c.expected);
    }
}

TEST(ReduceBudgets, RejectsIdsThatCannotIndexTheTables) {
    const MatrixXd X = MatrixXd::Zero(3, 2);
    EXPECT_THROW(vorrel::compute_budgets(VectorXi(0), 5, 1, false, X, true), std::invalid_argument);
    EXPECT_THROW(vorrel::compute_budgets(vec({0, -1, 1}), 5, 1, false, X, true), std::invalid_argument);
    EXPECT_THROW(vorrel::compute_budgets(vec({0, 1}), 5, 1, true, X, true), std::invalid_argument);
    // Without weighting X is not read, so its shape does not matter.
    EXPECT_NO_THROW(vorrel::compute_budgets(vec({0, 1}), 5, 1, false, MatrixXd(), true));
}

// 240 rows over ids 0..5 with id 3 left empty, interleaved so members are
// not contiguous.
struct Partitioned {
    MatrixXd X = random_normal(240, 3, 77);
    VectorXi ids = VectorXi(240);
    Partitioned() {
        const int pattern[] = {0, 1, 2, 4, 5, 0, 1, 0, 5};
        for (int i = 0; i < 240; ++i) ids[i] = pattern[i % 9];
    }
};

const ReductionMethod kAllMethods[] = {ReductionMethod::CentroidFPS, ReductionMethod::MedoidFPS,
                                       ReductionMethod::VarianceOrdered, ReductionMethod::Stratified,
                                       ReductionMethod::OrthantStratified};

// What each partition should contribute, from the selection functions directly.
std::vector<int> expected_selection(const Partitioned& d, int n_target, ReductionMethod method, int random_state,
                                    int limit) {
    const VectorXi budgets = vorrel::compute_budgets(d.ids, n_target, 1, false, d.X, true);
    std::vector<int> out;
    for (int p = 0; p < limit; ++p) {
        std::vector<int> members;
        for (int i = 0; i < d.ids.size(); ++i)
            if (d.ids[i] == p) members.push_back(i);
        if (members.empty()) continue;
        MatrixXd Xp(members.size(), d.X.cols());
        for (std::size_t r = 0; r < members.size(); ++r) Xp.row(r) = d.X.row(members[r]);
        const int k = std::min<int>(budgets[p], members.size());
        std::vector<int> local;
        switch (method) {
            case ReductionMethod::CentroidFPS: local = vorrel::centroid_fps(Xp, k); break;
            case ReductionMethod::MedoidFPS: local = vorrel::medoid_fps(Xp, k); break;
            case ReductionMethod::Stratified:
                local = vorrel::stratified_select(Xp, k, static_cast<std::uint64_t>(random_state + p));
                break;
            default: local = vorrel::variance_ordered(Xp, k, 10); break;
        }
        for (int s : local) out.push_back(members[s]);
    }
    return out;
}

TEST(Reduce, MatchesPerPartitionSelectionForEveryThreadCount) {
    const Partitioned d;
    for (ReductionMethod method : kAllMethods) {
        SCOPED_TRACE(static_cast<int>(method));
        // A negative random_state checks the sign-extended per-partition seed.
        const std::vector<int> expected = expected_selection(d, 30, method, -2, 6);
        // The empty id's minimum of one row takes a unit before the cap
        // removes it, so 29 of the 30 rows are placed.
        EXPECT_EQ(expected.size(), 29u);
        for (int threads : {0, 1, 2, 4, 4}) {
            EXPECT_EQ(vorrel::reduce(d.X, d.ids, 30, method, false, std::nullopt, -2, threads), expected)
                << threads << " threads";
        }
    }
}

TEST(Reduce, PartitionLimitRestrictsSelectionNotBudgets) {
    Partitioned d;
    for (int i = 0; i < d.ids.size(); ++i) d.ids[i] = i % 5;  // 48 rows in each of 0..4
    for (int threads : {1, 4}) {
        const std::vector<int> sel = vorrel::reduce(d.X, d.ids, 20, ReductionMethod::CentroidFPS, false, 2, 0, threads);
        // Budgets of 4 each over five partitions; only partitions 0 and 1 select.
        ASSERT_EQ(sel.size(), 8u);
        for (std::size_t t = 0; t < sel.size(); ++t) EXPECT_EQ(d.ids[sel[t]], t < 4 ? 0 : 1);
        EXPECT_TRUE(vorrel::reduce(d.X, d.ids, 20, ReductionMethod::Stratified, false, 0, 0, threads).empty());
    }
}

TEST(Reduce, EveryNonEmptyPartitionKeepsARow) {
    // 97 rows in partition 0, one each in 1 and 2: the minimum of one row per
    // partition wins over the requested total of 2.
    const VectorXi ids = ids_from_counts({97, 1, 1});
    const MatrixXd X = random_normal(99, 2, 3);
    const std::vector<int> sel = vorrel::reduce(X, ids, 2, ReductionMethod::VarianceOrdered, false, std::nullopt, 0, 2);
    ASSERT_EQ(sel.size(), 3u);
    EXPECT_LT(sel[0], 97);
    EXPECT_EQ(sel[1], 97);
    EXPECT_EQ(sel[2], 98);
}

TEST(Reduce, RejectsIdsThatDoNotMatchTheRows) {
    const MatrixXd X = MatrixXd::Zero(4, 2);
    const struct {
        const char* name;
        VectorXi ids;
    } cases[] = {{"empty", VectorXi(0)}, {"negative", vec({0, 1, -3, 1})}, {"short", vec({0, 1, 1})},
                 {"long", vec({0, 1, 1, 0, 0})}};
    for (const auto& c : cases) {
        for (int threads : {1, 4}) {
            EXPECT_THROW(vorrel::reduce(X, c.ids, 2, ReductionMethod::CentroidFPS, false, std::nullopt, 0, threads),
                         std::invalid_argument)
                << c.name;
        }
    }
}

TEST(Reduce, TimingLinesComeFromWorkerThreads) {
    const Partitioned d;
    vorrel::variance_ordered_enable_timing(true);
    testing::internal::CaptureStdout();
    vorrel::reduce(d.X, d.ids, 30, ReductionMethod::VarianceOrdered, false, std::nullopt, 0, 4);
    const std::string printed = testing::internal::GetCapturedStdout();
    vorrel::variance_ordered_enable_timing(false);
    // Five non-empty partitions of 26..80 rows, all on the scored path.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 5);
}

}  // namespace
