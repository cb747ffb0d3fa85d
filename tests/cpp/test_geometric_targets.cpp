/*
 * Tests the functions that turn a standardised matrix, and in some cases a label, into one target
 * value per row. They combine pair products, row sums or label distances and finish with a
 * z-score, so most expectations are built with vorrel::zscore too. That function is checked first
 * against numbers worked out by hand, and its failure would explain others further down. The blend
 * is also compared bit for bit with plain_blend_target, a step-by-step version kept here as
 * reference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "partitioning/geometric_targets.hpp"
#include "portable_algorithms.hpp"

namespace {

using vorrel::MatrixXd;
using vorrel::VectorXd;

VectorXd vec(std::initializer_list<double> values) {
    VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (double x : values) v[i++] = x;
    return v;
}

// A size mismatch ends this helper before it reads past the shorter vector, but the calling test
// goes on. A tolerance of 0 demands equal values, and a NaN on either side fails at any tolerance.
void expect_near(const VectorXd& actual, const VectorXd& expected, double tol) {
    ASSERT_EQ(actual.size(), expected.size());
    for (Eigen::Index i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tol) << "at " << i;
}

// Divides by n, as zscore does; with n - 1 the check for a deviation of 1 would fail.
double population_sd(const VectorXd& v) {
    return std::sqrt((v.array() - v.mean()).square().mean());
}

// A reproducible non-degenerate standardised-looking matrix.
MatrixXd sample_matrix(Eigen::Index n, Eigen::Index d, unsigned seed) {
    // Eigen's Random draws from the global std::rand, so the seed has to be set directly before
    // it. The numbers depend on the platform's rand, so expectations must be computed from the
    // matrix and not written as constants.
    std::srand(seed);
    return MatrixXd::Random(n, d);
}

// For (0, 2) the deviation with n - 1 would be sqrt(2), which tells the two definitions apart. In
// the last check, dividing by the tiny deviation would give -1 and 1, so the expected values show
// that only the mean was removed.
TEST(GeometricTargets, ZscoreUsesPopulationDeviationWithFloor) {
    // Population sd of (0, 2) is 1.
    expect_near(vorrel::zscore(vec({0.0, 2.0})), vec({-1.0, 1.0}), 1e-15);
    // Constant input: zeros, never NaN.
    expect_near(vorrel::zscore(vec({4.0, 4.0, 4.0})), vec({0.0, 0.0, 0.0}), 0.0);
    // Deviation 1e-9 is below the floor: centred, not scaled.
    expect_near(vorrel::zscore(vec({1.0 - 1e-9, 1.0 + 1e-9})), vec({-1e-9, 1e-9}), 1e-15);
}

TEST(GeometricTargets, EveryTargetIsStandardised) {
    const MatrixXd Z = sample_matrix(300, 5, 11);
    const VectorXd y = Z.col(0).cwiseProduct(Z.col(3)) + 0.1 * Z.col(1);
    // The calls are wrapped in lambdas so that each runs inside the loop, after its name is set as
    // trace. They capture Z and y by reference and are used only while both exist.
    const std::pair<const char*, std::function<VectorXd()>> targets[] = {
        {"pairwise", [&] { return vorrel::compute_pairwise_target(Z); }},
        {"sum", [&] { return vorrel::compute_sum_target(Z); }},
        {"lumo", [&] { return vorrel::compute_lumo_target(Z); }},
        {"pyramid", [&] { return vorrel::compute_pyramid_target(Z); }},
        {"blend", [&] { return vorrel::blend_target(Z.col(2), y, 0.3, false); }},
        {"blend_cross", [&] { return vorrel::blend_target(Z.col(2), y, 0.3, true); }},
        {"selective", [&] { return vorrel::compute_selective_target(Z, y, 3); }},
    };
    for (const auto& [name, compute] : targets) {
        SCOPED_TRACE(name);
        const VectorXd t = compute();
        ASSERT_EQ(t.size(), Z.rows());
        EXPECT_NEAR(t.mean(), 0.0, 1e-12);
        // This holds because none of these targets is constant; a constant one would stay at 0
        // with deviation 0.
        EXPECT_NEAR(population_sd(t), 1.0, 1e-12);
    }
}

TEST(GeometricTargets, PairwiseSumsEveryStandardisedPairProduct) {
    const MatrixXd Z = sample_matrix(50, 3, 3);
    // Each product is standardised before the sum, so a pair with large values does not outweigh
    // the others, and the sum is standardised once more.
    const VectorXd expected = vorrel::zscore(vorrel::zscore(Z.col(0).cwiseProduct(Z.col(1))) +
                                             vorrel::zscore(Z.col(0).cwiseProduct(Z.col(2))) +
                                             vorrel::zscore(Z.col(1).cwiseProduct(Z.col(2))));
    expect_near(vorrel::compute_pairwise_target(Z), expected, 1e-12);

    // A single column has no pair: all zeros.
    expect_near(vorrel::compute_pairwise_target(Z.leftCols(1)), VectorXd::Zero(50), 0.0);
}

TEST(GeometricTargets, SumLumoAndPyramidOnSmallRows) {
    MatrixXd Z(4, 3);
    Z << 1.0, -1.0, 2.0,
         0.5, 0.5, 0.5,
         -2.0, 1.0, 0.0,
         3.0, -1.0, -1.0;
    // Row sums: 2, 1.5, -1, 1.
    expect_near(vorrel::compute_sum_target(Z), vorrel::zscore(vec({2.0, 1.5, -1.0, 1.0})), 1e-15);
    // |row sum| - sum of |entries|: 2-4, 1.5-1.5, 1-3, 1-5.
    expect_near(vorrel::compute_pyramid_target(Z), vorrel::zscore(vec({-2.0, 0.0, -2.0, -4.0})), 1e-15);

    // The linear-time lumo form equals the explicit sum over pairs of |a| |b|.
    const MatrixXd W = sample_matrix(40, 6, 5);
    VectorXd explicit_pairs = VectorXd::Zero(W.rows());
    // The sum over pairs also equals ((sum of |a|)^2 - sum of a^2) / 2. The row (1, -1, 2) gives
    // (16 - 6) / 2 = 5, the same as 1 + 2 + 2.
    for (Eigen::Index i = 0; i < W.rows(); ++i)
        for (Eigen::Index j = 0; j < W.cols(); ++j)
            for (Eigen::Index k = j + 1; k < W.cols(); ++k) explicit_pairs[i] += std::abs(W(i, j) * W(i, k));
    expect_near(vorrel::compute_lumo_target(W), vorrel::zscore(explicit_pairs), 1e-12);
}

TEST(GeometricTargets, PyramidOfSameSignRowsIsZero) {
    // With no negative entry, the absolute row sum equals the sum of absolute values, so the raw
    // target is 0 up to rounding. The deviation floor in zscore keeps such a residue from being
    // scaled up to 1.
    const MatrixXd Z = sample_matrix(20, 4, 9).cwiseAbs();
    expect_near(vorrel::compute_pyramid_target(Z), VectorXd::Zero(20), 1e-15);
}

TEST(GeometricTargets, BlendUsesDistanceFromEvenMedian) {
    // y = (0, 1, 2, 3): yn = (0, 1/3, 2/3, 1), median 0.5, dev = (1/2, 1/6, 1/6, 1/2),
    // which z-scores to (1, -1, -1, 1). With full label weight only dev counts.
    const VectorXd geom = vec({5.0, -1.0, 2.0, 0.0});
    const VectorXd y = vec({0.0, 1.0, 2.0, 3.0});
    expect_near(vorrel::blend_target(geom, y, 1.0, false), vec({1.0, -1.0, -1.0, 1.0}), 1e-12);
    // Label order does not matter, only values.
    expect_near(vorrel::blend_target(geom, vec({3.0, 1.0, 2.0, 0.0}), 1.0, false), vec({1.0, -1.0, -1.0, 1.0}),
                1e-12);

    // Odd length: y = (0, 1, 5, 2, 10) -> yn = (0, .1, .5, .2, 1), median .2,
    // dev = (.2, .1, .3, 0, .8).
    const VectorXd y5 = vec({0.0, 1.0, 5.0, 2.0, 10.0});
    const VectorXd g5 = vec({1.0, 2.0, 3.0, 4.0, 5.0});
    expect_near(vorrel::blend_target(g5, y5, 1.0, false), vorrel::zscore(vec({0.2, 0.1, 0.3, 0.0, 0.8})), 1e-12);
}

TEST(GeometricTargets, BlendWeightsAndCrossTerm) {
    const VectorXd geom = vec({1.0, 4.0, 2.0, 8.0});
    const VectorXd y = vec({0.0, 1.0, 2.0, 3.0});
    // This is the standardised label distance for labels 0 to 3, as worked out in the previous
    // test, written as numbers so that only the weighting is under test.
    const VectorXd zd = vec({1.0, -1.0, -1.0, 1.0});
    const VectorXd zg = vorrel::zscore(geom);
    const double w = 0.25;
    // The final z-score removes any common factor, so the weights need not sum to 1; with the
    // cross term they sum to 1 + w.
    expect_near(vorrel::blend_target(geom, y, w, false), vorrel::zscore(w * zd + (1 - w) * zg), 1e-12);
    expect_near(vorrel::blend_target(geom, y, w, true),
                vorrel::zscore(w * zd + (1 - w) * zg + w * vorrel::zscore(zg.cwiseProduct(zd))), 1e-12);
}

TEST(GeometricTargets, BlendWithConstantLabelIsGeometryAlone) {
    const VectorXd geom = vec({1.0, 4.0, 2.0, 8.0, -3.0});
    const VectorXd y = VectorXd::Constant(5, 2.5);
    // A constant label gives zero distances, and these make the cross term zero as well. What
    // remains is (1 - w) times the standardised geometry, and the last z-score cancels the factor.
    // A weight of 1 would leave nothing and is not in the list.
    for (double w : {0.1, 0.5, 0.9}) {
        for (bool cross : {false, true}) {
            SCOPED_TRACE(testing::Message() << "w=" << w << " cross=" << cross);
            expect_near(vorrel::blend_target(geom, y, w, cross), vorrel::zscore(geom), 1e-12);
        }
    }
}

// The blend as separate whole-vector steps, each its own vector, the median
// selected among all the values: what the one-buffer blend must give bit for bit.
VectorXd plain_blend_target(const VectorXd& geom, const VectorXd& y, double y_weight, bool cross_term) {
    const Eigen::Index n = y.size();
    // Has to come first: minCoeff and maxCoeff need at least one element.
    if (n == 0) return VectorXd();
    const double lo = y.minCoeff();
    const double hi = y.maxCoeff();
    const double range = hi - lo;
    VectorXd yn = VectorXd::Zero(n);
    // A nearly flat label keeps yn at zero instead of being divided by a tiny range. The negated
    // comparison matters for NaN: a NaN range is not below 1e-8, so it takes the division and the
    // NaN carries on.
    if (!(range < 1e-8)) yn = ((y.array() - lo) / range).matrix();
    // The selection reorders its input, while yn must keep its row order for the distances below,
    // so it works on a copy.
    std::vector<double> values(yn.data(), yn.data() + n);
    const auto upper = values.begin() + n / 2;
    quarvo::portable::nth_element(values.begin(), upper, values.end());
    // After the selection, the elements before upper are no larger than it, so their maximum is
    // the lower middle value. For n = 4, yn = (0, 1/3, 2/3, 1) has upper = 2/3 and lower = 1/3,
    // which average to 0.5.
    const double med = n % 2 == 1 ? *upper : (*std::max_element(values.begin(), upper) + *upper) / 2.0;
    const VectorXd dev = (yn.array() - med).abs().matrix();
    const VectorXd zd = vorrel::zscore(dev);
    const VectorXd zg = vorrel::zscore(geom);
    // The order of these operations decides the last bit of the result, and the comparison is by
    // bits; rearranging the sum would break it.
    VectorXd b = y_weight * zd + (1.0 - y_weight) * zg;
    if (cross_term) b += y_weight * vorrel::zscore(zg.cwiseProduct(zd));
    return vorrel::zscore(b);
}

// Comparing bytes tells -0.0 from 0.0 and accepts NaNs with equal bits, where == would do the
// opposite in both cases. The size test comes first, so memcmp does not read past the shorter
// vector.
bool same_bits(const VectorXd& a, const VectorXd& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * sizeof(double)) == 0;
}

TEST(GeometricTargets, BlendIsThePlainStepByStepBlendBitForBit) {
    // Labels whose median the bucketed selection must find exactly: ties at
    // the median, values packed in one bucket, sizes odd and even, a label
    // too flat to scale, non-finite labels (the full selection's path).
    std::mt19937_64 gen(5);
    std::normal_distribution<double> normal;
    const auto label = [&](Eigen::Index n, const std::function<double(Eigen::Index)>& f) {
        VectorXd y(n);
        for (Eigen::Index i = 0; i < n; ++i) y[i] = f(i);
        return y;
    };
    // The random cases draw from one shared generator in the order of the table, so inserting a
    // case changes the numbers of those after it. In the tie case, 5000 labels cycle through 0 to
    // 3 with 1250 of each; sorted positions 2499 and 2500 hold 1 and 2, so the even median
    // averages across two blocks of equal values.
    const struct {
        const char* name;
        VectorXd y;
    } cases[] = {
        {"one row", vec({3.0})},
        {"two rows", vec({1.0, -1.0})},
        {"normal, odd", label(10001, [&](Eigen::Index) { return normal(gen); })},
        {"normal, even", label(20000, [&](Eigen::Index) { return normal(gen); })},
        {"four values, ties at the median", label(5000, [&](Eigen::Index i) { return double(i % 4); })},
        {"two values", label(4000, [&](Eigen::Index i) { return i % 3 == 0 ? -2.0 : 7.0; })},
        {"one bucket", label(3001, [&](Eigen::Index i) { return 1.0 + 1e-12 * double(i % 97); })},
        {"flat", label(1000, [&](Eigen::Index i) { return 5.0 + 1e-10 * double(i % 2); })},
        {"spread over magnitudes", label(8000, [&](Eigen::Index i) { return std::ldexp(normal(gen), int(i % 60) - 30); })},
        {"with negative zeros", label(999, [&](Eigen::Index i) { return i % 2 == 0 ? -0.0 : double(i % 5); })},
        {"with NaN", label(500, [&](Eigen::Index i) { return i == 7 ? std::nan("") : normal(gen); })},
        {"with infinity", label(500, [&](Eigen::Index i) { return i == 9 ? HUGE_VAL : normal(gen); })},
    };
    for (const auto& c : cases) {
        const VectorXd geom = label(c.y.size(), [&](Eigen::Index) { return normal(gen); });
        for (double w : {0.5, 1.0, 0.2}) {
            for (bool cross : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.name << " w=" << w << " cross=" << cross);
                const VectorXd expected = plain_blend_target(geom, c.y, w, cross);
                EXPECT_TRUE(same_bits(vorrel::blend_target(geom, c.y, w, cross), expected));
                VectorXd kept = VectorXd::Constant(3, 9.0);  // storage of another size, reused
                // The old size and the old values 9.0 must leave no mark: the function has to set
                // the length from its inputs and overwrite each entry.
                vorrel::blend_target_into(geom, c.y, w, cross, kept);
                EXPECT_TRUE(same_bits(kept, expected));
            }
        }
    }
}

TEST(GeometricTargets, BlendLengthsMustMatch) {
    EXPECT_THROW(vorrel::blend_target(VectorXd::Zero(3), VectorXd::Zero(4), 0.5, false), std::invalid_argument);
    EXPECT_EQ(vorrel::blend_target(VectorXd(), VectorXd(), 0.5, true).size(), 0);
}

TEST(GeometricTargets, SelectivePairCount) {
    struct Case {
        int d;
        int k_pairs;
        int expected;
    };
    // The automatic count is a quarter of the d(d-1)/2 pairs, rounded down, with a minimum of 5,
    // and then limited to the pairs that exist. For d = 20 that is 380 / 8 = 47.5, so 47; for d =
    // 3 the minimum 5 is cut to 3; for d = 1 there are none.
    const Case cases[] = {
        {3, 0, 3},     // automatic 5 exceeds the 3 pairs
        {4, 0, 5},     // d(d-1) = 12 <= 47: 5 of 6
        {7, 0, 5},     // d(d-1) = 42 <= 47
        {8, 0, 7},     // d(d-1) = 56 > 47: floor(56 / 8) of 28
        {8, -1, 7},    // any non-positive request is automatic
        {20, 0, 47},   // floor(380 / 8)
        {8, 3, 3},     // explicit request
        {4, 10, 6},    // explicit request above the pair count
        {1, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vorrel::selective_pair_count(c.d, c.k_pairs), c.expected) << "d=" << c.d << " k=" << c.k_pairs;
    }
}

TEST(GeometricTargets, SelectiveKeepsPairsMostRelatedToLabel) {
    const MatrixXd Z = sample_matrix(400, 4, 21);
    // The label is the product of columns 0 and 2: that single pair is chosen.
    const VectorXd y = Z.col(0).cwiseProduct(Z.col(2));
    // The chosen product correlates perfectly with the label. Standardising it a second time
    // changes only rounding, hence the small tolerance.
    expect_near(vorrel::compute_selective_target(Z, y, 1), vorrel::zscore(y), 1e-12);

    // Two pairs: the label mixes products (1, 3) and (0, 1).
    const VectorXd y2 = 2.0 * vorrel::zscore(Z.col(1).cwiseProduct(Z.col(3))) +
                        vorrel::zscore(Z.col(0).cwiseProduct(Z.col(1)));
    // The label weights the products 2 to 1, but the expected target adds them equally: the label
    // decides which pairs are kept, not how much each one counts.
    const VectorXd expected2 = vorrel::zscore(vorrel::zscore(Z.col(1).cwiseProduct(Z.col(3))) +
                                              vorrel::zscore(Z.col(0).cwiseProduct(Z.col(1))));
    expect_near(vorrel::compute_selective_target(Z, y2, 2), expected2, 1e-12);
}

TEST(GeometricTargets, SelectiveAutomaticPairCount) {
    const MatrixXd Z3 = sample_matrix(60, 3, 1);
    const VectorXd y = sample_matrix(60, 1, 2).col(0);
    // d = 3: the automatic count covers every pair, so the full pairwise target.
    EXPECT_EQ(vorrel::compute_selective_target(Z3, y, 0), vorrel::compute_pairwise_target(Z3));

    // d = 4: five of six pairs; d = 8: seven of 28.
    const MatrixXd Z4 = sample_matrix(60, 4, 4);
    const VectorXd auto4 = vorrel::compute_selective_target(Z4, y, 0);
    EXPECT_EQ(auto4, vorrel::compute_selective_target(Z4, y, 5));
    // Without this check the equality above would prove little. It shows that the sixth pair
    // changes the target, so the automatic count really left one out.
    EXPECT_GT((auto4 - vorrel::compute_pairwise_target(Z4)).cwiseAbs().maxCoeff(), 1e-6);

    const MatrixXd Z8 = sample_matrix(60, 8, 8);
    const VectorXd auto8 = vorrel::compute_selective_target(Z8, y, -1);
    EXPECT_EQ(auto8, vorrel::compute_selective_target(Z8, y, 7));
    // Same safeguard for eight columns: an eighth pair would be visible in the result.
    EXPECT_GT((auto8 - vorrel::compute_selective_target(Z8, y, 8)).cwiseAbs().maxCoeff(), 1e-6);
}

TEST(GeometricTargets, SelectiveDegenerateShapesReturnLabel) {
    const VectorXd y2 = vec({3.0, 5.0});
    // With two rows, any two vectors that are not constant correlate at exactly 1 or -1, so pairs
    // cannot be ranked and the standardised label is returned. Here the mean is 4 and the
    // deviation 1.
    expect_near(vorrel::compute_selective_target(sample_matrix(2, 4, 1), y2, 0), vec({-1.0, 1.0}), 1e-15);
    const VectorXd y = vec({1.0, 2.0, 4.0});
    // A single column offers no pair to choose, so the result is again the standardised label,
    // this time required to match exactly.
    expect_near(vorrel::compute_selective_target(sample_matrix(3, 1, 1), y, 0), vorrel::zscore(y), 0.0);
    // The matrix has five rows and the label three values, so the call is refused.
    EXPECT_THROW(vorrel::compute_selective_target(sample_matrix(5, 3, 1), y, 0), std::invalid_argument);
}

}  // namespace
