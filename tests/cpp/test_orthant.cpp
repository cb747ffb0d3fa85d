#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "fixtures.hpp"
#include "common.hpp"
#include "pcg_draws.hpp"
#include "reduction/orthant.hpp"

namespace {

using vorrel::MatrixXd;
using fixtures::column;
using fixtures::random_normal;
using vorrel::VectorXd;

VectorXd vec(const std::vector<double>& v) {
    return Eigen::Map<const VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Two orthants on one column (values 0..9 below the median 9.5, 10..19
// above) whose targets have median absolute deviations 9 and 3.
struct TwoOrthants {
    MatrixXd X = MatrixXd(20, 1);
    VectorXd y = VectorXd(20);
    TwoOrthants() {
        for (int i = 0; i < 20; ++i) X(i, 0) = i;
        for (int i = 0; i < 10; ++i) y[i] = 3.0 * i;
        for (int i = 10; i < 20; ++i) y[i] = i - 10;
    }
};

TEST(OrthantStratified, CappedAllocationIsNotPassedOn) {
    // Shares 15 and 5 of 20: the first orthant holds only 10 rows, the second
    // gets its 5 plus one remainder unit, and the other 4 units are lost.
    const TwoOrthants t;
    for (int n_select : {20, 50}) {
        const std::vector<int> sel = vorrel::orthant_stratified(t.X, t.y, n_select, 0);
        EXPECT_EQ(sel.size(), 16u) << n_select;
        EXPECT_EQ(std::count_if(sel.begin(), sel.end(), [](int r) { return r < 10; }), 10);
    }
}

TEST(OrthantStratified, PicksAreEvenlySpacedAlongCentroidDistance) {
    // Each orthant holds 5 rows; within the lower one the L1 distances to the
    // centroid 6.2 rank the rows 4, 0, 1, 2, 3 (farthest first), and the upper
    // one mirrors it on rows 5..9. A constant target splits the budget evenly.
    const MatrixXd X = column({1, 2, 4, 8, 16, 101, 102, 104, 108, 116});
    const VectorXd y = VectorXd::Constant(10, 2.0);
    const struct {
        int n_select;
        std::vector<int> expected;
    } cases[] = {
        {2, {4, 9}},                      // one each: the farthest
        {4, {3, 4, 8, 9}},                // ranks 0 and 4
        {6, {1, 3, 4, 6, 8, 9}},          // ranks 0, 2, 4
        {8, {0, 2, 3, 4, 5, 7, 8, 9}},    // ranks 0, 1, 3, 4 (1.33 -> 1, 2.67 -> 3)
        {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {0, {4}},                         // a non-positive request selects one row
        {-3, {4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vorrel::orthant_stratified(X, y, c.n_select, 5), c.expected) << c.n_select;
    }
}

TEST(OrthantStratified, OnMedianValuesTakeASeededCoin) {
    // Row 2 lies on the median 4 and joins one side by a coin. With the
    // lower side {0, 3, 4} the farthest row from its centroid is row 0; with
    // the upper side {4, 5, 10} it is row 4. The three-row orthant takes the
    // single unit (share 0.6 against 0.4).
    const MatrixXd X = column({0, 3, 4, 5, 10});
    const VectorXd y = VectorXd::Constant(5, 1.0);
    int outcomes[2] = {0, 0};
    for (int seed : {0, 1, 2, 3, 4, 5, 6, 7, -1, -12345}) {
        pcg64 engine = vorrel::make_pcg64(quarvo::seed_bits(seed));
        std::uint64_t x;
        do {
            x = engine();
        } while (x >= 0xFFFFFFFFFFFFFFFEULL);
        const int b = static_cast<int>(x / 0x7FFFFFFFFFFFFFFFULL);
        ++outcomes[b];
        EXPECT_EQ(vorrel::orthant_stratified(X, y, 1, seed), std::vector<int>{b == 0 ? 0 : 4}) << seed;
    }
    // The seeds above exercise both sides of the coin.
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[1], 0);
}

TEST(OrthantStratified, ReproducibleAndSortedOnGeneralData) {
    // Odd row count: every column has a value on its median, so coins are drawn.
    const MatrixXd X = random_normal(301, 4, 9);
    const VectorXd y = random_normal(301, 1, 10).col(0);
    const std::vector<int> sel = vorrel::orthant_stratified(X, y, 60, 17);
    EXPECT_EQ(vorrel::orthant_stratified(X, y, 60, 17), sel);
    EXPECT_LE(sel.size(), 60u);
    EXPECT_GE(sel.size(), 45u);
    EXPECT_TRUE(std::is_sorted(sel.begin(), sel.end()));
    EXPECT_TRUE(std::adjacent_find(sel.begin(), sel.end()) == sel.end());
    EXPECT_GE(sel.front(), 0);
    EXPECT_LT(sel.back(), 301);

    // Even row count of distinct values: nothing lies on a median, so the
    // seed is never used.
    const MatrixXd Xe = X.topRows(300);
    const VectorXd ye = y.head(300);
    EXPECT_EQ(vorrel::orthant_stratified(Xe, ye, 60, 1), vorrel::orthant_stratified(Xe, ye, 60, -99));
}

TEST(OrthantStratified, DegenerateShapes) {
    // One row: the only orthant's weight does not clear the floor; the equal
    // share still gives it the row.
    EXPECT_EQ(vorrel::orthant_stratified(MatrixXd::Ones(1, 3), VectorXd::Ones(1), 4, 0), std::vector<int>{0});
    EXPECT_TRUE(vorrel::orthant_stratified(MatrixXd(0, 3), VectorXd(0), 4, 0).empty());
    EXPECT_TRUE(vorrel::orthant_stratified(MatrixXd(5, 0), VectorXd::Zero(5), 4, 0).empty());
}

TEST(OrthantStratified, RejectsTargetOfWrongLength) {
    EXPECT_THROW(vorrel::orthant_stratified(MatrixXd::Zero(5, 2), VectorXd::Zero(4), 2, 0), std::invalid_argument);
    EXPECT_THROW(vorrel::orthant_stratified(MatrixXd::Zero(5, 2), VectorXd::Zero(6), 2, 0), std::invalid_argument);
}

}  // namespace
