// Categorical columns: the bin mapper's category bins, the set search, and
// trees that split by category sets (growth, prediction, saved state).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "booster/model_io.hpp"
#include "booster/quarvo_base.hpp"
#include "tree_reference.hpp"
#include "trees/binner.hpp"
#include "trees/grower.hpp"
#include "trees/partition_tree.hpp"
#include "trees/predictor.hpp"
#include "trees/splitting.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The booster's bin mapper settings, with categorical columns.
vorrel::Binner categorical_binner(const std::vector<int>& columns, const VectorXd* target = nullptr) {
    vorrel::Binner b;
    b.one_bin_per_value = true;
    b.missing_slot = true;
    b.categorical_columns = columns;
    b.category_target = target;
    return b;
}

// Column 0: `levels` categories with per-level effects; column 1: numeric.
struct LevelData {
    MatrixXd X;
    VectorXd y;
    std::vector<double> effect;
};

LevelData level_data(int n, int levels, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    LevelData d;
    d.X.resize(n, 2);
    d.y.resize(n);
    for (int l = 0; l < levels; ++l) d.effect.push_back(normal(rng));
    for (int r = 0; r < n; ++r) {
        const int level = static_cast<int>(rng() % static_cast<unsigned>(levels));
        d.X(r, 0) = level;
        d.X(r, 1) = normal(rng);
        d.y[r] = d.effect[static_cast<std::size_t>(level)] + 0.1 * d.X(r, 1);
    }
    return d;
}

}  // namespace

TEST(CategoryBins, OneBinPerCategoryInCodeOrderWithMissingLast) {
    MatrixXd X(7, 1);
    X << 5, 2, kNaN, 5, 9, 2, 2;
    vorrel::Binner b = categorical_binner({0});
    b.fit(X, 255);
    ASSERT_TRUE(b.is_categorical(0));
    // Codes 2, 5, 9 present: bins 0, 1, 2; every other code below 10 unseen.
    const std::vector<std::int16_t> expected = {-1, -1, 0, -1, -1, 1, -1, -1, -1, 2};
    EXPECT_EQ(b.category_bins[0], expected);
    EXPECT_EQ(b.edges[0].size(), 4u);  // three bins, missing slot 3
    MatrixXd Z(6, 1);
    Z << 2, 5, 9, kNaN, 3, 40;  // 3 and 40 were never seen: the missing slot
    const quarvo::BinMatrix codes = b.transform(Z);
    const std::vector<int> got = {codes(0, 0), codes(1, 0), codes(2, 0), codes(3, 0), codes(4, 0), codes(5, 0)};
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 3, 3}));
}

TEST(CategoryBins, ManyLevelsShareBinsByFrequencyOrByMeanTarget) {
    // 12 levels into 4 bins. Level l has l + 1 rows and target l % 4.
    std::vector<double> codes, targets;
    for (int l = 0; l < 12; ++l) {
        for (int k = 0; k <= l; ++k) {
            codes.push_back(l);
            targets.push_back(l % 4);
        }
    }
    MatrixXd X = Eigen::Map<const VectorXd>(codes.data(), static_cast<Eigen::Index>(codes.size()));
    const VectorXd y = Eigen::Map<const VectorXd>(targets.data(), static_cast<Eigen::Index>(targets.size()));
    vorrel::Binner by_count = categorical_binner({0});
    by_count.fit(X, 4);
    // The 3 most frequent (11, 10, 9) keep bins 0..2 in code order; the rest share bin 3.
    for (int l = 0; l < 9; ++l) EXPECT_EQ(by_count.category_bins[0][static_cast<std::size_t>(l)], 3) << l;
    EXPECT_EQ(by_count.category_bins[0][9], 0);
    EXPECT_EQ(by_count.category_bins[0][11], 2);

    vorrel::Binner by_mean = categorical_binner({0}, &y);
    by_mean.fit(X, 4);
    // Bins are runs along the shrunk means: ordered by those, the levels'
    // bins never go down, and all four bins are used.
    const double overall = y.mean();
    std::vector<std::pair<double, int>> shrunk;
    for (int l = 0; l < 12; ++l) {
        const double n = l + 1;
        shrunk.emplace_back((n * (l % 4) + vorrel::kCategoryPriorRows * overall) / (n + vorrel::kCategoryPriorRows), l);
    }
    std::stable_sort(shrunk.begin(), shrunk.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    int last_bin = 0;
    for (const auto& [mean, l] : shrunk) {
        const int bin = by_mean.category_bins[0][static_cast<std::size_t>(l)];
        EXPECT_GE(bin, last_bin) << l;
        last_bin = bin;
    }
    EXPECT_EQ(last_bin, 3);
    EXPECT_EQ(by_mean.edges[0].size(), 5u);
}

TEST(CategoryBins, ValuesThatAreNotCodesAreRefused) {
    for (const double bad : {-1.0, 0.5, 1e9, std::numeric_limits<double>::infinity()}) {
        MatrixXd X(3, 1);
        X << 0, 1, bad;
        vorrel::Binner b = categorical_binner({0});
        EXPECT_THROW(b.fit(X, 255), std::invalid_argument) << bad;
    }
}

TEST(CategorySets, MembershipAndWhereOtherValuesGo) {
    // Codes 0..63 covered; 1 and 3 go left.
    const std::vector<std::uint64_t> set = {0b1010};
    for (const bool missing_left : {false, true}) {
        EXPECT_TRUE(vorrel::category_goes_left(set, missing_left, 1.0));
        EXPECT_TRUE(vorrel::category_goes_left(set, missing_left, 3.0));
        EXPECT_FALSE(vorrel::category_goes_left(set, missing_left, 2.0));
        for (const double other : {kNaN, -1.0, 1.5, 64.0, 1e30}) {
            EXPECT_EQ(vorrel::category_goes_left(set, missing_left, other), missing_left) << other;
        }
    }
}

TEST(CategorySplit, FindsTheSetOfHighCategoriesWhateverTheirCodes) {
    // Bins 0..5 with means +1, -1, +1, -1, -1, +1 (20 rows each): the best
    // split separates {0, 2, 5} from {1, 3, 4}, which no threshold can.
    std::vector<vorrel::HistSlot> h(7);
    const double means[] = {1, -1, 1, -1, -1, 1};
    double S = 0.0, Q = 0.0;
    for (int b = 0; b < 6; ++b) {
        h[static_cast<std::size_t>(b)].count = 20;
        h[static_cast<std::size_t>(b)].sum = 20 * means[b];
        h[static_cast<std::size_t>(b)].sumsq = 20 * means[b] * means[b];
        S += h[static_cast<std::size_t>(b)].sum;
        Q += h[static_cast<std::size_t>(b)].sumsq;
    }
    const vorrel::SplitCandidate c = vorrel::best_category_split(h.data(), 7, 120, S, Q, false, 5);
    ASSERT_TRUE(c.found);
    EXPECT_TRUE(c.categorical);
    const std::uint64_t left = c.left_bins[0];
    EXPECT_TRUE(left == 0b010010 + 0b001000 || left == 0b100101) << left;
    // A perfect split, its sides' sums over their rows plus the prior's: S is 0, each side's 60 rows sum to +-60.
    EXPECT_NEAR(c.gain, 2 * 60.0 * 60.0 / (60.0 + vorrel::kCategoryGainPrior), 1e-9);
    // Bins below the minimum row count are not ranked: they stay right.
    h[0].count = static_cast<int>(vorrel::kMinCategoryRows) - 1;
    h[0].sum = h[0].count * 5.0;
    const vorrel::SplitCandidate d = vorrel::best_category_split(h.data(), 7, 120, S, Q, false, 5);
    EXPECT_EQ(d.left_bins[0] & 1U, 0U);
}

TEST(CategorySplit, EqualsThePlainSearchWithTiedAndSmallCategories) {
    // Histograms whose categories often tie on their smoothed mean, some
    // below the minimum row count, with and without missing rows, weighted or not: the set, its
    // missing side and its gain are the plain search's, bit for bit.
    std::mt19937 rng(11);
    int found = 0;
    for (int trial = 0; trial < 400; ++trial) {
        const int categories = 1 + static_cast<int>(rng() % (trial % 4 == 0 ? 200 : 12));
        const int m = categories + 1;
        const bool weighted = trial % 3 == 0;
        std::vector<vorrel::HistSlot> h(static_cast<std::size_t>(m));
        double S = 0.0, Q = 0.0;
        long long n = 0;
        for (int b = 0; b < m; ++b) {
            vorrel::HistSlot& slot = h[static_cast<std::size_t>(b)];
            const bool missing_slot = b == m - 1;
            if (missing_slot && trial % 2 == 0) continue;
            // Smoothed means from a few values, reached by different counts,
            // weights and sums: categories that tie without being alike.
            slot.count = static_cast<int>(rng() % 3 == 0 ? rng() % 10 : 10 + rng() % 6);
            const double mean = 0.5 * static_cast<double>(static_cast<int>(rng() % 5) - 2);
            const double weight = weighted ? 0.5 * static_cast<double>(1 + rng() % 8) : slot.count;
            slot.sum = mean * (weight + vorrel::kCategorySmoothing);
            slot.sumsq = weighted ? weight : std::abs(slot.sum) * 2.0 + slot.count;
            S += slot.sum;
            Q += slot.sumsq;
            n += slot.count;
        }
        const int L = 1 + trial % 7;
        const vorrel::SplitCandidate got = vorrel::best_category_split(h.data(), m, n, S, Q, weighted, L);
        const vorrel::SplitCandidate want = tree_reference::best_category_split_plain(h.data(), m, n, S, Q, weighted, L);
        ASSERT_EQ(got.found, want.found) << trial;
        if (!want.found) continue;
        ++found;
        EXPECT_EQ(got.left_bins, want.left_bins) << trial;
        EXPECT_EQ(got.missing_left, want.missing_left) << trial;
        EXPECT_EQ(got.gain, want.gain) << trial;
    }
    EXPECT_GT(found, 200);
}

TEST(CategoryTrees, RowsGoWherePredictionSendsTheirValues) {
    // Trees grown over categorical columns route their rows by codes; every
    // row's leaf as grown must be the leaf prediction finds from its value,
    // and each leaf's value the mean of its rows. Cases: few levels; many
    // levels sharing bins (more categories than bins, so many codes share the
    // missing slot's neighbours); codes with gaps; missing values; weights.
    struct Case {
        const char* name;
        int levels;
        int n_bins;
        int code_step;  // categories are 0, step, 2 * step, ...
        int missing_every;
        bool weighted;
    };
    const Case cases[] = {
        {"few levels", 4, 255, 1, 0, false},
        {"shared bins", 300, 32, 1, 0, false},
        {"codes with gaps and missing values", 30, 255, 7, 5, false},
        {"shared bins, missing values, weights", 120, 16, 3, 9, true},
    };
    for (const Case& c : cases) {
        LevelData d = level_data(4000, c.levels, 17);
        MatrixXd X = d.X;
        for (Eigen::Index r = 0; r < X.rows(); ++r) {
            X(r, 0) *= c.code_step;
            if (c.missing_every > 0 && r % c.missing_every == 0) X(r, 0) = kNaN;
        }
        VectorXd w = VectorXd::Ones(X.rows());
        for (Eigen::Index r = 0; r < X.rows(); ++r) w[r] = 0.5 + static_cast<double>(r % 4);
        vorrel::Binner b = categorical_binner({0}, &d.y);
        b.fit(X, c.n_bins);
        const quarvo::BinMatrix codes = b.transform(X);
        vorrel::TreeParams p = tree_reference::params(32, 5, 6, vorrel::SplitStrategy::Best, 1);
        if (c.weighted) p.weights = &w;
        for (const int threads : {1, 2}) {
            p.n_threads = threads;
            const vorrel::GrownTree grown = vorrel::grow_tree(X, codes, b, {0, 1}, {}, d.y, p);
            ASSERT_FALSE(grown.tree.category_sets.empty()) << c.name;
            ASSERT_EQ(grown.tree.apply(X), grown.leaf_of_row) << c.name << ", " << threads << " threads";
            // Each leaf's value: its rows' (weighted) mean target, summed in row order.
            const auto leaves = static_cast<std::size_t>(grown.tree.n_leaves);
            std::vector<double> sum(leaves, 0.0), weight(leaves, 0.0);
            for (Eigen::Index r = 0; r < X.rows(); ++r) {
                const auto leaf = static_cast<std::size_t>(grown.leaf_of_row[r]);
                sum[leaf] += c.weighted ? w[r] * d.y[r] : d.y[r];
                weight[leaf] += c.weighted ? w[r] : 1.0;
            }
            int checked = 0;
            for (const vorrel::TreeNode& node : grown.tree.nodes) {
                if (!node.is_leaf) continue;
                const auto leaf = static_cast<std::size_t>(node.leaf_id);
                EXPECT_EQ(node.value, sum[leaf] / weight[leaf]) << c.name << ", leaf " << leaf;
                ++checked;
            }
            EXPECT_EQ(checked, grown.tree.n_leaves) << c.name;
        }
    }
}

TEST(CategoryTrees, GrowPredictAndSaveBySets) {
    const LevelData d = level_data(3000, 40, 3);
    MatrixXd X = d.X;
    for (Eigen::Index r = 0; r < X.rows(); r += 11) X(r, 0) = kNaN;
    vorrel::Binner b = categorical_binner({0});
    b.fit(X, 255);
    const quarvo::BinMatrix codes = b.transform(X);
    vorrel::TreeParams p = tree_reference::params(16, 5, 4, vorrel::SplitStrategy::Best, 1);
    const std::vector<int> features = {0, 1};
    vorrel::GrownTree first;
    for (const int threads : {1, 2, 3}) {
        p.n_threads = threads;
        vorrel::GrownTree grown = vorrel::grow_tree(X, codes, b, features, {}, d.y, p);
        ASSERT_FALSE(grown.tree.category_sets.empty());
        // Every row's leaf as grown is the leaf prediction finds.
        EXPECT_EQ(grown.tree.apply(X), grown.leaf_of_row);
        if (threads == 1) {
            first = std::move(grown);
            continue;
        }
        EXPECT_EQ(grown.leaf_of_row, first.leaf_of_row);
        EXPECT_EQ(grown.tree.category_sets, first.tree.category_sets);
    }
    // The root separates levels by their effect, not by their codes: its
    // left levels are no run of consecutive codes, and their mean effect
    // differs from the others' by more than a standard deviation's worth.
    const vorrel::TreeNode& root = first.tree.nodes[0];
    ASSERT_EQ(root.feature, 0);
    ASSERT_GE(root.category_set, 0);
    const std::vector<std::uint64_t>& set = first.tree.category_sets[static_cast<std::size_t>(root.category_set)];
    double left_sum = 0, right_sum = 0;
    int n_left = 0, changes = 0;
    for (int l = 0; l < 40; ++l) {
        const bool left = vorrel::category_goes_left(set, root.missing_left, l);
        if (l > 0 && left != vorrel::category_goes_left(set, root.missing_left, l - 1)) ++changes;
        (left ? left_sum : right_sum) += d.effect[static_cast<std::size_t>(l)];
        n_left += left ? 1 : 0;
    }
    ASSERT_GT(n_left, 0);
    ASSERT_LT(n_left, 40);
    EXPECT_GT(changes, 2);
    EXPECT_GT(std::abs(left_sum / n_left - right_sum / (40 - n_left)), 1.0);

    // A boosted model with categorical splits saves and loads to the bit.
    quarvo::QuarvoConfig cfg;
    cfg.n_rounds = 30;
    cfg.d_geom_threshold = 2;
    cfg.categorical_features = {0};
    quarvo::QuarvoRegressor model(cfg);
    model.fit(X, d.y);
    quarvo::QuarvoRegressor loaded(cfg);
    quarvo::import_state(loaded, quarvo::export_state(model));
    const VectorXd a = model.predict(X);
    const VectorXd c = loaded.predict(X);
    for (Eigen::Index r = 0; r < a.size(); ++r) ASSERT_EQ(a[r], c[r]) << r;
    bool any_set = false;
    for (const auto& wl : loaded.trees) any_set = any_set || !wl.tree.category_sets.empty();
    EXPECT_TRUE(any_set);
}

// Prediction walks trees that split by category sets as it walks the others
// (packed in blocks of rows, alone among them or mixed with trees of
// thresholds only, which may take the shallow-tree kernels): the same leaf
// for every row as the plain walk, the same additions in tree order, at 1, 2
// and 4 threads on every kernel. Values: codes in and out of the sets, codes
// past a set's words, fractions, negative values, -0.0, infinities, NaN.
TEST(CategoryTrees, ForestWalkWithSetsMatchesThePlainWalk) {
    std::vector<vorrel::PartitionTree> trees;
    for (const int levels : {5, 70, 300}) {  // one, two and five words per set
        LevelData d = level_data(3000, levels, 23 + static_cast<unsigned>(levels));
        MatrixXd X(d.X.rows(), 4);
        X.leftCols(2) = d.X;
        std::mt19937 rng(static_cast<unsigned>(levels));
        std::normal_distribution<double> normal;
        for (Eigen::Index r = 0; r < X.rows(); ++r) {
            X(r, 2) = normal(rng);
            X(r, 3) = static_cast<double>(rng() % 9);  // a second categorical column
            if (r % 13 == 0) X(r, 0) = kNaN;
        }
        VectorXd y = d.y + 0.3 * X.col(2) + 0.2 * X.col(3);
        vorrel::Binner b = categorical_binner({0, 3}, &y);
        b.fit(X, 64);
        const quarvo::BinMatrix codes = b.transform(X);
        for (const int depth : {1, 3, 4, 6}) {
            vorrel::TreeParams p = tree_reference::params(2 << depth, 5, depth, vorrel::SplitStrategy::Best, depth);
            trees.push_back(vorrel::grow_tree(X, codes, b, {0, 1, 2, 3}, {}, y, p).tree);
            y = y - 0.5 * y.mean() * VectorXd::Ones(y.size()) + 0.05 * X.col(2);
        }
        // Numeric trees between them: the heap and packed walks of threshold trees.
        vorrel::Binner numeric;
        numeric.one_bin_per_value = true;
        numeric.missing_slot = true;
        numeric.fit(X.rightCols(2), 32);
        const quarvo::BinMatrix numeric_codes = numeric.transform(X.rightCols(2));
        const MatrixXd X_numeric = X.rightCols(2);
        const vorrel::TreeParams shallow_params = tree_reference::params(8, 5, 3, vorrel::SplitStrategy::Best, 1);
        vorrel::PartitionTree shallow =
            vorrel::grow_tree(X_numeric, numeric_codes, numeric, {0, 1}, {}, y, shallow_params).tree;
        // (Columns 0 and 1 of the numeric fit are columns 2 and 3 of X.)
        for (vorrel::TreeNode& node : shallow.nodes) {
            if (!node.is_leaf) node.feature += 2;
        }
        shallow.n_features = 4;
        trees.push_back(std::move(shallow));
    }
    for (const vorrel::PartitionTree& tree : trees) ASSERT_EQ(vorrel::checked_tree_depth(tree, ""), tree.depth);
    const auto sets_in = [](const vorrel::PartitionTree& t) { return t.has_category_sets(); };
    ASSERT_TRUE(std::any_of(trees.begin(), trees.end(), sets_in));
    ASSERT_FALSE(std::all_of(trees.begin(), trees.end(), sets_in));
    std::vector<vorrel::WalkKernel> kernels;
    for (auto k : {vorrel::WalkKernel::kAuto, vorrel::WalkKernel::kPortable}) {
        if (vorrel::walk_kernel_available(k)) kernels.push_back(k);
    }
    std::mt19937_64 rng(91);
    const double inf = std::numeric_limits<double>::infinity();
    const double specials[] = {-0.0, 0.0, -1.0, 2.5, 63.0, 64.0, 127.0, 299.0, 300.0, 320.0, 1e300, inf, -inf, kNaN};
    for (const int n_rows : {5000, 129, 64, 63, 1}) {
        MatrixXd X(n_rows, 4);
        for (Eigen::Index r = 0; r < X.rows(); ++r) {
            X(r, 0) = static_cast<double>(rng() % 320);
            X(r, 1) = std::normal_distribution<double>()(rng);
            X(r, 2) = std::normal_distribution<double>()(rng);
            X(r, 3) = static_cast<double>(rng() % 12);
            for (Eigen::Index j = 0; j < 4; ++j) {
                if (rng() % 6 == 0 && (r < 2000 || j != 2)) X(r, j) = specials[rng() % std::size(specials)];
            }
        }
        for (const bool mixed : {true, false}) {
            std::vector<vorrel::ScaledTree> scaled;
            for (std::size_t t = 0; t < trees.size(); ++t) {
                if (mixed || trees[t].has_category_sets()) {
                    scaled.push_back({&trees[t], 0.1 + 0.03 * static_cast<double>(t)});
                }
            }
            VectorXd plain = VectorXd::Constant(n_rows, 0.5);
            tree_reference::accumulate_trees_plain(scaled, X, plain);
            for (const vorrel::WalkKernel kernel : kernels) {
                vorrel::set_walk_kernel(kernel);
                for (const int threads : {1, 2, 4}) {
                    VectorXd fast = VectorXd::Constant(n_rows, 0.5);
                    vorrel::accumulate_trees(scaled, X, fast, threads);
                    for (Eigen::Index i = 0; i < fast.size(); ++i) {
                        ASSERT_EQ(std::memcmp(&fast[i], &plain[i], sizeof(double)), 0)
                            << "rows " << n_rows << " row " << i << " mixed " << mixed << " threads " << threads;
                    }
                }
            }
            vorrel::set_walk_kernel(vorrel::WalkKernel::kAuto);
        }
    }
}
