// The fast histograms (split across threads, siblings by subtraction) and the
// certified split search against the plain versions: the same splits, gains
// and trees to the bit, on inputs built to make gains tie or nearly tie.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "trees/binner.hpp"
#include "trees/certified_split.hpp"
#include "trees/fast_histogram.hpp"
#include "trees/grower.hpp"
#include "trees/predictor.hpp"
#include "tree_reference.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One adversarial input: features, target and how the tree is grown.
struct Case {
    std::string name;
    MatrixXd X;
    VectorXd target;
    bool partitioning;  // the partitioning model's binner (quantile thresholds, binary columns) and Best
};

// Friedman-like data the cases start from.
MatrixXd base_features(int n, int d, std::uint64_t seed) { return fixtures::random_uniform(n, d, seed); }

VectorXd smooth_target(const MatrixXd& X, std::uint64_t seed) {
    const VectorXd noise = fixtures::random_normal(static_cast<int>(X.rows()), 1, seed).col(0);
    return (3.0 * X.col(0).array()).sin().matrix() + 2.0 * X.col(1).cwiseProduct(X.col(2)) + X.col(3) + 0.3 * noise;
}

std::vector<Case> adversarial_cases() {
    const int n = 20000;  // above the row-split crossover and the two-pass size (roots, first levels)
    std::vector<Case> cases;
    const MatrixXd X = base_features(n, 6, 101);
    const VectorXd y = smooth_target(X, 102);
    cases.push_back({"smooth", X, y, false});
    {
        // Integer levels: many exactly equal sums and gains.
        VectorXd t = y.array().round().matrix();
        MatrixXd Z = (X.array() * 4.0).round().matrix();
        cases.push_back({"integer_levels", Z, t, false});
    }
    {
        // Duplicated columns and a column cutting the rows as another does
        // (a monotone map of it): every boundary has an exact twin.
        MatrixXd Z(n, 6);
        Z << X.col(0), X.col(0), X.col(1), X.col(1).array().cube().matrix(), X.col(2), X.col(3);
        cases.push_back({"duplicated_columns", Z, y, false});
    }
    {
        // A huge mean: the sums cancel to a small fraction of their size.
        cases.push_back({"huge_mean", X, (y.array() + 1e4).matrix(), false});
        cases.push_back({"huger_mean", X, (y.array() + 3e9).matrix(), false});
    }
    {
        // Outliers many orders above the rest.
        VectorXd t = y;
        for (int i = 0; i < n; i += 997) t[i] = (i % 2 ? 1e12 : -3e11);
        cases.push_back({"outliers", X, t, false});
    }
    {
        // Few distinct values beyond the bin count: quantile edges that
        // hundreds of rows equal (counted one bin up, sent left), and -inf.
        MatrixXd Z = (X.array() * 100.0).round().matrix() / 100.0;
        for (int i = 0; i < n; i += 501) Z(i, 2) = -std::numeric_limits<double>::infinity();
        cases.push_back({"repeated_values", Z, y, false});
    }
    {
        // A constant target: every gain rounds to about zero.
        cases.push_back({"constant_target", X, VectorXd::Constant(n, 0.7), false});
    }
    {
        // Negative zeros over a third of the rows: leaves whose every target
        // is -0.0 (a sum from 0.0 stays +0.0 however the rows are added).
        VectorXd t = y;
        for (int i = 0; i < n; ++i)
            if (X(i, 0) < 0.35) t[i] = -0.0;
        cases.push_back({"negative_zeros", X, t, false});
    }
    {
        // Missing values in two columns, one of them with informative missingness.
        MatrixXd Z = X;
        for (int i = 0; i < n; i += 7) Z(i, 1) = std::nan("");
        for (int i = 0; i < n; ++i)
            if (y[i] > 1.2) Z(i, 4) = std::nan("");
        cases.push_back({"missing_values", Z, y, false});
    }
    {
        // The partitioning model's trees: quantile thresholds, a binary
        // column, deep trees on the Best strategy.
        MatrixXd Z = X;
        Z.col(5) = (X.col(5).array() > 0.1).cast<double>().matrix();
        cases.push_back({"partitioning_smooth", Z, y, true});
        MatrixXd D(n, 6);
        D << X.col(0), X.col(0), X.col(1), X.col(2), X.col(2), Z.col(5);
        cases.push_back({"partitioning_duplicated", D, (y.array().round() + 1e5).matrix(), true});
    }
    return cases;
}

struct Grown {
    vorrel::Binner bins;
    quarvo::BinMatrix codes;
    std::vector<int> continuous;
    std::vector<int> binary;
};

Grown bin_case(const Case& c) {
    Grown g;
    if (c.partitioning) {
        g.bins.threshold_rule = vorrel::ThresholdRule::DistinctValueQuantiles;
        const std::vector<bool> is_binary = g.bins.fit(c.X, 32);
        for (int j = 0; j < c.X.cols(); ++j) (is_binary[static_cast<std::size_t>(j)] ? g.binary : g.continuous).push_back(j);
        g.codes = g.bins.transform(c.X, g.continuous);
    } else {
        g.bins.one_bin_per_value = true;
        g.bins.missing_slot = true;
        g.bins.fit(c.X, 64);
        g.continuous = tree_reference::all_features(c.X);
        g.codes = g.bins.transform(c.X);
    }
    return g;
}

void expect_same_tree(const vorrel::GrownTree& a, const vorrel::GrownTree& b, const std::string& where) {
    ASSERT_EQ(a.tree.nodes.size(), b.tree.nodes.size()) << where;
    for (std::size_t k = 0; k < a.tree.nodes.size(); ++k) {
        const vorrel::TreeNode& u = a.tree.nodes[k];
        const vorrel::TreeNode& w = b.tree.nodes[k];
        ASSERT_TRUE(u.feature == w.feature && same_bits(u.threshold, w.threshold) && u.left == w.left &&
                    u.right == w.right && u.is_leaf == w.is_leaf && u.is_binary_split == w.is_binary_split &&
                    u.missing_left == w.missing_left && same_bits(u.value, w.value) && u.cover == w.cover &&
                    u.leaf_id == w.leaf_id)
            << where << " node " << k;
    }
    ASSERT_EQ(a.tree.n_leaves, b.tree.n_leaves) << where;
    ASSERT_EQ(a.leaf_of_row, b.leaf_of_row) << where;
    for (std::size_t f = 0; f < a.tree.feature_importances.size(); ++f) {
        ASSERT_TRUE(same_bits(a.tree.feature_importances[f], b.tree.feature_importances[f])) << where << " f " << f;
    }
}

// The same tree but for the split gains (and so the importances).
void expect_same_partitions(const vorrel::GrownTree& a, const vorrel::GrownTree& b, const std::string& where) {
    vorrel::GrownTree c = a;
    ASSERT_EQ(c.tree.nodes.size(), b.tree.nodes.size()) << where;
    for (std::size_t k = 0; k < c.tree.nodes.size(); ++k) c.tree.nodes[k].gain = b.tree.nodes[k].gain;
    c.tree.feature_importances = b.tree.feature_importances;
    expect_same_tree(c, b, where);
}

class CertifiedGrowth : public ::testing::TestWithParam<int> {};

}  // namespace

// Every adversarial case, both strategies and both owners' tree shapes, at
// 1 to 4 threads: the grower's tree is the plain grower's, bit for bit.
TEST_P(CertifiedGrowth, GrowerMatchesThePlainGrower) {
    const std::vector<Case> cases = adversarial_cases();
    const Case& c = cases[static_cast<std::size_t>(GetParam())];
    const Grown g = bin_case(c);
    struct Shape {
        int leaves, leaf_rows, depth;
        vorrel::SplitStrategy strategy;
    };
    const std::vector<Shape> shapes =
        c.partitioning ? std::vector<Shape>{{120, 40, 12, vorrel::SplitStrategy::Best}}
                       : std::vector<Shape>{{16, 5, 3, vorrel::SplitStrategy::Random},
                                            {64, 5, 5, vorrel::SplitStrategy::Best}};
    vorrel::reset_split_search_counts();
    for (const Shape& shape : shapes) {
        for (const int seed : {3, 4}) {
            vorrel::TreeParams p = tree_reference::params(shape.leaves, shape.leaf_rows, shape.depth, shape.strategy, seed);
            const vorrel::GrownTree plain =
                tree_reference::grow_tree_plain(c.X, g.codes, g.bins, g.continuous, g.binary, c.target, p);
            for (const int threads : {1, 2, 4}) {
                p.n_threads = threads;
                const vorrel::GrownTree fast = vorrel::grow_tree(c.X, g.codes, g.bins, g.continuous, g.binary, c.target, p);
                const std::string where = c.name + " strategy " + std::to_string(static_cast<int>(shape.strategy)) +
                                          " threads " + std::to_string(threads);
                expect_same_tree(fast, plain, where);
                // Without exact gains the splits stay those of the plain
                // grower; a tree with binary columns keeps its exact gains.
                vorrel::TreeParams q = p;
                q.exact_gains = false;
                const vorrel::GrownTree cheap = vorrel::grow_tree(c.X, g.codes, g.bins, g.continuous, g.binary, c.target, q);
                if (g.binary.empty()) {
                    expect_same_partitions(cheap, plain, where + " (no exact gains)");
                } else {
                    expect_same_tree(cheap, plain, where + " (no exact gains, binary columns)");
                }
                // The booster's trees routed by codes and edge bits, their
                // values out of reach: the same tree.
                if (!c.partitioning) {
                    ASSERT_TRUE(g.bins.code_routable()) << where;
                    const vorrel::EdgeBits bits = g.bins.edge_bits(c.X, g.codes);
                    ASSERT_TRUE(bits.routable()) << where;
                    vorrel::TreeParams r = p;
                    r.edge_bits = &bits;
                    const vorrel::GrownTree coded =
                        vorrel::grow_tree(MatrixXd(), g.codes, g.bins, g.continuous, g.binary, c.target, r);
                    expect_same_tree(coded, plain, where + " (routed by codes)");
                    // A grown tree walked by codes and edge bits (rows in
                    // reverse, two trees in order) adds what the walk by
                    // values adds, to the bit.
                    const Eigen::Index n = c.X.rows();
                    std::vector<Eigen::Index> rows(static_cast<std::size_t>(n));
                    for (Eigen::Index i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = n - 1 - i;
                    const std::vector<vorrel::ScaledTree> two = {{&fast.tree, 0.3}, {&coded.tree, -0.7}};
                    VectorXd by_values = VectorXd::LinSpaced(n, -1.0, 2.0);
                    VectorXd by_codes = by_values.reverse();
                    vorrel::accumulate_trees(two, c.X, by_values, threads);
                    vorrel::accumulate_trees_by_codes(two, g.bins, g.codes, bits, rows, by_codes, threads);
                    for (Eigen::Index i = 0; i < n; ++i) {
                        ASSERT_EQ(std::memcmp(&by_codes[i], &by_values[n - 1 - i], sizeof(double)), 0)
                            << where << " row " << n - 1 - i;
                    }
                }
            }
        }
    }
    // Derived siblings and row-split roots went through the certified search.
    const vorrel::SplitSearchCounts counts = vorrel::split_search_counts();
    EXPECT_GT(counts.certified + counts.confirmed, 0);
    EXPECT_GT(counts.row_order, 0);
}

// The walk on codes refuses what it cannot read: an output of another
// length, a row outside the codes, edge bits of other rows.
TEST(CertifiedSplit, WalkOnCodesRefusesMismatchedInputs) {
    const Case c = adversarial_cases().front();
    const Grown g = bin_case(c);
    const vorrel::EdgeBits bits = g.bins.edge_bits(c.X, g.codes);
    vorrel::TreeParams p = tree_reference::params(16, 5, 3, vorrel::SplitStrategy::Random, 3);
    const vorrel::GrownTree grown = vorrel::grow_tree(c.X, g.codes, g.bins, g.continuous, g.binary, c.target, p);
    const std::vector<vorrel::ScaledTree> one = {{&grown.tree, 1.0}};
    const Eigen::Index n = c.X.rows();
    const vorrel::EdgeBits fewer = g.bins.edge_bits(c.X.topRows(n - 1), g.codes.topRows(n - 1));
    struct Refusal {
        const char* name;
        std::vector<Eigen::Index> rows;
        Eigen::Index out_size;
        const vorrel::EdgeBits* bits;
    };
    const Refusal refusals[] = {
        {"out of another length", {0, 1, 2}, 2, &bits},
        {"row past the codes", {0, n}, 2, &bits},
        {"negative row", {-1}, 1, &bits},
        {"edge bits of other rows", {0}, 1, &fewer},
    };
    for (const Refusal& r : refusals) {
        VectorXd out = VectorXd::Zero(r.out_size);
        EXPECT_THROW(vorrel::accumulate_trees_by_codes(one, g.bins, g.codes, *r.bits, r.rows, out, 1),
                     std::invalid_argument)
            << r.name;
    }
}

// Edge bits refuse what they cannot route: a column holding +inf (its rows
// would go left at the largest-double threshold by code, right by value),
// and bins whose columns are not all coded by the continuous rule.
TEST(CertifiedSplit, RoutingByCodesRefusesWhatItCannotRoute) {
    const Case c = adversarial_cases().front();
    MatrixXd Z = c.X;
    Z(3, 1) = std::numeric_limits<double>::infinity();
    const Grown g = bin_case({"infinity", Z, c.target, false});
    const vorrel::EdgeBits bits = g.bins.edge_bits(Z, g.codes);
    EXPECT_FALSE(bits.routable());
    EXPECT_EQ(bits.has_infinity[1], 1);
    EXPECT_EQ(bits.has_infinity[0], 0);
    vorrel::TreeParams p = tree_reference::params(16, 5, 3, vorrel::SplitStrategy::Random, 3);
    p.edge_bits = &bits;
    EXPECT_THROW(vorrel::grow_tree(MatrixXd(), g.codes, g.bins, g.continuous, g.binary, c.target, p),
                 std::invalid_argument);
    const std::vector<Case> cases = adversarial_cases();
    const Case& partitioning = *std::find_if(cases.begin(), cases.end(), [](const Case& k) { return k.partitioning; });
    const Grown q = bin_case(partitioning);
    EXPECT_FALSE(q.bins.code_routable());
    EXPECT_THROW((void)q.bins.edge_bits(partitioning.X, q.bins.transform(partitioning.X)), std::logic_error);
}

INSTANTIATE_TEST_SUITE_P(Adversarial, CertifiedGrowth, ::testing::Range(0, 12),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return adversarial_cases()[static_cast<std::size_t>(info.param)].name;
                         });

TEST(CertifiedSplit, CaseTableIsComplete) { EXPECT_EQ(adversarial_cases().size(), 12u); }

// The search on fast histograms (a row-split fill, and a sibling derived by
// subtraction) chooses the plain search's split with its gain, whether the
// bounds certify the choice or the row-order sums decide every search; and
// every fast sum lies within its stated bound of the row-order sum.
TEST(CertifiedSplit, SearchMatchesThePlainSearch) {
    for (const Case& c : adversarial_cases()) {
        const Grown g = bin_case(c);
        const std::vector<int> layout = vorrel::histogram_layout(g.bins, g.continuous);
        const std::vector<int> all = fixtures::all_rows(c.X.rows());
        // A parent, its smaller child (every third row) and the larger child.
        std::vector<int> small;
        std::vector<int> large;
        for (int r : all) (r % 3 == 0 ? small : large).push_back(r);
        std::vector<vorrel::NodeHistograms> partials;
        vorrel::FastHistograms parent;
        vorrel::FastHistograms child;
        vorrel::FastHistograms derived;
        vorrel::fill_fast_histograms(all, g.codes, c.target, layout, 3, parent, partials);
        ASSERT_FALSE(parent.row_order);
        vorrel::fill_fast_histograms(small, g.codes, c.target, layout, 1, child, partials);
        ASSERT_TRUE(child.row_order);
        vorrel::subtract_histograms(parent, child, large.size(), derived);
        for (const vorrel::SplitStrategy strategy : {vorrel::SplitStrategy::Best, vorrel::SplitStrategy::Random}) {
            for (const std::uint64_t seed : {1ULL, 77ULL, 12345ULL}) {
                for (const auto& [fast, rows] :
                     {std::pair<const vorrel::FastHistograms*, const std::vector<int>*>{&parent, &all},
                      {&derived, &large}}) {
                    vorrel::NodeHistograms plain_hist;
                    vorrel::fill_histograms(*rows, g.codes, c.target, layout, plain_hist);
                    const vorrel::SplitCandidate plain =
                        vorrel::best_histogram_split(plain_hist, rows->size(), g.continuous, g.bins, 5, strategy, seed);
                    double sum_error = 0.0;
                    double sumsq_error = 0.0;
                    vorrel::node_sum_errors(*fast, sum_error, sumsq_error);
                    ASSERT_LE(std::fabs(fast->hist.total_sum - plain_hist.total_sum), sum_error) << c.name;
                    ASSERT_LE(std::fabs(fast->hist.total_sumsq - plain_hist.total_sumsq), sumsq_error) << c.name;
                    for (std::size_t s = 0; s < plain_hist.slots.size(); ++s) {
                        ASSERT_EQ(fast->hist.slots[s].count, plain_hist.slots[s].count);
                        ASSERT_LE(std::fabs(fast->hist.slots[s].sum - plain_hist.slots[s].sum), sum_error) << c.name;
                        ASSERT_LE(std::fabs(fast->hist.slots[s].sumsq - plain_hist.slots[s].sumsq), sumsq_error);
                    }
                    for (const bool always_confirm : {false, true}) {
                        vorrel::CertifiedSearchScratch scratch;
                        const vorrel::SplitCandidate got = vorrel::certified_histogram_split(
                            *fast, *rows, g.codes, c.target, layout, g.continuous, g.bins, 5, strategy, seed, scratch,
                            always_confirm);
                        ASSERT_EQ(got.found, plain.found) << c.name;
                        ASSERT_EQ(got.feature, plain.feature) << c.name << " seed " << seed;
                        ASSERT_EQ(got.bin, plain.bin) << c.name << " seed " << seed;
                        ASSERT_EQ(got.missing_left, plain.missing_left) << c.name;
                        ASSERT_TRUE(same_bits(got.threshold, plain.threshold)) << c.name;
                        ASSERT_TRUE(same_bits(got.gain, plain.gain)) << c.name << " " << got.gain << " " << plain.gain;
                    }
                }
            }
        }
    }
}

// Exact ties can never be certified: duplicated columns send the search to
// the row-order sums, which keep the first of the tied candidates; a clear
// winner is certified without them.
TEST(CertifiedSplit, TiesAreDecidedOnRowOrderSums) {
    const MatrixXd base = base_features(20000, 4, 7);
    const VectorXd y = smooth_target(base, 8);
    for (const bool duplicated : {false, true}) {
        MatrixXd X(20000, 4);
        X << base.col(0), (duplicated ? base.col(0) : base.col(2)), base.col(1), base.col(2);
        vorrel::Binner bins;
        bins.one_bin_per_value = true;
        bins.missing_slot = true;
        bins.fit(X, 64);
        const quarvo::BinMatrix codes = bins.transform(X);
        const std::vector<int> layout = vorrel::histogram_layout(bins, tree_reference::all_features(X));
        const std::vector<int> rows = fixtures::all_rows(X.rows());
        std::vector<vorrel::NodeHistograms> partials;
        vorrel::FastHistograms fast;
        vorrel::fill_fast_histograms(rows, codes, y, layout, 2, fast, partials);
        vorrel::CertifiedSearchScratch scratch;
        vorrel::reset_split_search_counts();
        const vorrel::SplitCandidate got = vorrel::certified_histogram_split(
            fast, rows, codes, y, layout, tree_reference::all_features(X), bins, 5, vorrel::SplitStrategy::Best, 1,
            scratch);
        const vorrel::SplitSearchCounts counts = vorrel::split_search_counts();
        EXPECT_EQ(counts.confirmed, duplicated ? 1 : 0);
        EXPECT_EQ(counts.certified, duplicated ? 0 : 1);
        EXPECT_EQ(got.feature, 0);  // the first of the twins
    }
}

// The error bound of a gain covers a move of the sums within their bounds
// and the rounding of both evaluations; it refuses non-finite values.
TEST(CertifiedSplit, GainRadiusCoversMovedSums) {
    struct Sums {
        double n, S, Q, n_l, S_l, Q_l;
    };
    for (const Sums& s : {Sums{1000, 1e7, 1e11 + 5e4, 300, 3e6 + 7, 3e10 + 1e4}, Sums{50, -3.5, 80.25, 20, 1.25, 30.5},
                          Sums{1e5, 0.0, 1e5, 5e4, 10.0, 5e4}}) {
        const double dS = std::fabs(s.S) * 1e-13 + 1e-12;
        const double dQ = s.Q * 1e-13;
        const double radius = vorrel::gain_error_radius(s.n, s.S, s.Q, s.n_l, s.S_l, s.Q_l, dS, dQ);
        const double g = vorrel::split_gain(s.n, s.S, s.Q, s.n_l, s.S_l, s.Q_l);
        for (const double a : {-1.0, 1.0})
            for (const double b : {-1.0, 1.0})
                for (const double q : {-1.0, 1.0}) {
                    const double moved =
                        vorrel::split_gain(s.n, s.S + a * dS, s.Q + q * dQ, s.n_l, s.S_l + b * dS, s.Q_l - q * dQ);
                    EXPECT_LE(std::fabs(moved - g), radius);
                }
    }
    EXPECT_TRUE(std::isinf(vorrel::gain_error_radius(10, 1e200, 1e300, 5, 1e200, 1e300, 1.0, 1.0)));
}

// A row-split fill keeps its first run's row-order sums; a row-order pass
// over one column that continues from them gives, bit for bit, the sums of
// a pass over all the rows (every adversarial table, every column, 2 and 3
// runs). A prefix of another layout is refused.
TEST(CertifiedSplit, ContinuedColumnPassEqualsTheFullPass) {
    for (const Case& c : adversarial_cases()) {
        const Grown g = bin_case(c);
        const std::vector<int> layout = vorrel::histogram_layout(g.bins, g.continuous);
        const std::vector<int> all = fixtures::all_rows(c.X.rows());
        for (const int threads : {2, 3}) {
            std::vector<vorrel::NodeHistograms> partials;
            vorrel::FastHistograms fast;
            vorrel::fill_fast_histograms(all, g.codes, c.target, layout, threads, fast, partials);
            ASSERT_FALSE(fast.row_order) << c.name;
            ASSERT_EQ(fast.prefix_rows, all.size() / static_cast<std::size_t>(threads)) << c.name;
            for (std::size_t j = 0; j < layout.size(); ++j) {
                vorrel::NodeHistograms full;
                vorrel::fill_histogram_columns(all, g.codes, c.target, layout, {static_cast<int>(j)}, full);
                vorrel::NodeHistograms continued;
                vorrel::continue_histogram_column(fast.prefix, fast.prefix_rows, all.data(), all.size(), g.codes,
                                                  c.target, layout, j, continued);
                ASSERT_TRUE(same_bits(continued.total_sum, full.total_sum)) << c.name;
                ASSERT_TRUE(same_bits(continued.total_sumsq, full.total_sumsq)) << c.name;
                for (int s = 0; s < full.slot_count(j); ++s) {
                    const vorrel::HistSlot& a = continued.feature(j)[s];
                    const vorrel::HistSlot& b = full.feature(j)[s];
                    ASSERT_EQ(a.count, b.count) << c.name << " column " << j;
                    ASSERT_TRUE(same_bits(a.sum, b.sum)) << c.name << " column " << j << " slot " << s;
                    ASSERT_TRUE(same_bits(a.sumsq, b.sumsq)) << c.name << " column " << j << " slot " << s;
                }
            }
        }
    }
    vorrel::NodeHistograms other;
    vorrel::lay_out_histograms({3, 3}, 2, other);
    const std::vector<Case> cases = adversarial_cases();
    const Case& c = cases.front();
    const Grown g = bin_case(c);
    const std::vector<int> layout = vorrel::histogram_layout(g.bins, g.continuous);
    const std::vector<int> all = fixtures::all_rows(c.X.rows());
    vorrel::NodeHistograms out;
    EXPECT_THROW(vorrel::continue_histogram_column(other, 10, all.data(), all.size(), g.codes, c.target, layout, 0, out),
                 std::invalid_argument);
    EXPECT_THROW(vorrel::continue_histogram_column(other, all.size() + 1, all.data(), all.size(), g.codes, c.target,
                                                   layout, 0, out),
                 std::invalid_argument);
}
