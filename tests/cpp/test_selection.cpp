#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "fixtures.hpp"
#include "pcg_draws.hpp"
#include "reduction/selection.hpp"

namespace {

using vorrel::MatrixXd;
using fixtures::column;
using fixtures::random_normal;
using vorrel::VectorXd;

std::vector<int> ascending(int n) {
    std::vector<int> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

enum class Fps { Centroid, Medoid };

std::vector<int> run(Fps method, const MatrixXd& X, int k) {
    return method == Fps::Centroid ? vorrel::centroid_fps(X, k) : vorrel::medoid_fps(X, k);
}

struct FpsCase {
    const char* name;
    Fps method;
    MatrixXd X;
    int k;
    std::vector<int> expected;
};

TEST(Selection, FarthestPointSampling) {
    // Skewed line: the column mean (21.2) is nearest row 3, the medoid is row 2.
    const MatrixXd skewed = column({0.0, 1.0, 2.0, 3.0, 100.0});
    MatrixXd cross(3, 2);
    cross << 0.0, 0.0, 1.0, 0.0, -1.0, 0.0;
    const MatrixXd same = MatrixXd::Constant(4, 2, 2.0);
    const FpsCase cases[] = {
        {"centroid_start", Fps::Centroid, skewed, 1, {3}},
        {"medoid_start", Fps::Medoid, skewed, 1, {2}},
        {"centroid_walk", Fps::Centroid, skewed, 3, {3, 4, 0}},
        {"medoid_walk", Fps::Medoid, skewed, 3, {2, 4, 0}},
        // Rows 1 and 2 are equally far from row 0: the lower index wins.
        {"tie_keeps_lower", Fps::Centroid, cross, 2, {0, 1}},
        {"tie_then_rest", Fps::Centroid, cross, 3, {0, 1, 2}},
        // Fewer distinct rows than k: every distance is 0, index 0 repeats.
        {"identical_centroid", Fps::Centroid, same, 3, {0, 0, 0}},
        {"identical_medoid", Fps::Medoid, same, 3, {0, 0, 0}},
        {"k_equals_n", Fps::Medoid, skewed, 5, ascending(5)},
        {"k_above_n", Fps::Centroid, skewed, 9, ascending(5)},
    };
    for (const FpsCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.method, c.X, c.k), c.expected);
    }
}

TEST(Selection, MedoidCandidateCount) {
    const struct {
        int n;
        int count;
    } cases[] = {{5, 5}, {200, 200}, {201, 30}, {950, 30}, {960, 30}, {961, 31}, {10000, 100}};
    for (const auto& c : cases) EXPECT_EQ(vorrel::medoid_candidate_count(c.n), c.count) << "n=" << c.n;
}

TEST(Selection, LargePartitionMedoidComesFromRowsNearTheMean) {
    // 700 rows packed near 0 and 261 rows far out near 1000: the mean (~307)
    // is nearest the top of the packed block, so the 31 candidates are rows
    // 669..699 and their medoid is the middle one, row 684. The medoid of all
    // rows (row 480) is not a candidate.
    const int n_low = 700, n_high = 261;
    std::vector<double> v;
    for (int i = 0; i < n_low; ++i) v.push_back(i * 0.001);
    for (int j = 0; j < n_high; ++j) v.push_back(1000.0 + j);
    const MatrixXd X = column(v);
    ASSERT_EQ(vorrel::medoid_candidate_count(n_low + n_high), 31);
    EXPECT_EQ(vorrel::medoid_fps(X, 1), std::vector<int>{684});
    // The walk then goes to the far end (row 960) and to the far block's
    // first row (1000 is 260 from 1260 but ~999 from the start).
    EXPECT_EQ(vorrel::medoid_fps(X, 3), (std::vector<int>{684, 960, 700}));
}

TEST(Selection, FpsSelectionsAreSpreadOut) {
    // Three tight, well separated clusters: k = 3 picks one row from each.
    MatrixXd X = random_normal(90, 2, 7) * 0.01;
    for (int i = 30; i < 60; ++i) X.row(i).array() += 10.0;
    for (int i = 60; i < 90; ++i) X(i, 0) -= 10.0;
    for (Fps method : {Fps::Centroid, Fps::Medoid}) {
        std::vector<int> sel = run(method, X, 3);
        ASSERT_EQ(sel.size(), 3u);
        std::vector<int> cluster;
        for (int s : sel) cluster.push_back(s / 30);
        std::sort(cluster.begin(), cluster.end());
        EXPECT_EQ(cluster, (std::vector<int>{0, 1, 2}));
    }
}

TEST(Selection, StratifiedTakesSmallestKeysInKeyOrder) {
    const int n = 50;
    const int k = 12;
    const std::uint64_t seed = 0xFFFFFFFFFFFFFFFFULL;  // a sign-extended -1 from the driver
    pcg64 engine = vorrel::make_pcg64(seed);
    std::vector<double> key(n);
    for (int i = 0; i < n; ++i) key[i] = vorrel::uniform01(engine);

    const std::vector<int> sel = vorrel::stratified_select(random_normal(n, 3, 1), k, seed);
    ASSERT_EQ(static_cast<int>(sel.size()), k);
    std::vector<int> by_key = ascending(n);
    std::sort(by_key.begin(), by_key.end(), [&key](int a, int b) { return key[a] < key[b]; });
    by_key.resize(k);
    EXPECT_EQ(sel, by_key);
}

TEST(Selection, StratifiedDependsOnlyOnSeedAndRowCount) {
    const int n = 40;
    const std::vector<int> base = vorrel::stratified_select(random_normal(n, 2, 3), 10, 42);
    EXPECT_EQ(vorrel::stratified_select(MatrixXd::Zero(n, 5), 10, 42), base);
    EXPECT_EQ(vorrel::stratified_select(random_normal(n, 2, 4), 10, 42), base);
    EXPECT_NE(vorrel::stratified_select(MatrixXd::Zero(n, 5), 10, 43), base);
    // A smaller k is a prefix of a larger one: the same keys, cut earlier.
    const std::vector<int> shorter = vorrel::stratified_select(MatrixXd::Zero(n, 1), 4, 42);
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), base.begin()));
    // k >= n returns every row in order.
    EXPECT_EQ(vorrel::stratified_select(MatrixXd::Zero(6, 1), 6, 42), ascending(6));
    EXPECT_EQ(vorrel::stratified_select(MatrixXd::Zero(6, 1), 8, 42), ascending(6));
}

}  // namespace
