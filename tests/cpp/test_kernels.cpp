// The optimised tree kernels against their plain versions: bit for bit, at
// every thread count.
#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numeric>
#include <random>
#include <vector>

#include "fixtures.hpp"
#include "trees/binner.hpp"
#include "trees/fast_histogram.hpp"
#include "trees/histogram.hpp"
#include "trees/partition_tree.hpp"
#include "trees/predictor.hpp"
#include "trees/splitting.hpp"
#include "tree_reference.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

// Compares the tree kernels with plain reference fills and predictions, or with a tree grown from
// the same parameters before the thread count is changed. Each test builds seeded data, fits a
// Binner with a missing slot, turns the matrix into codes and passes those to the kernels, so the
// fit must come before the transform and the histogram layout. Doubles are compared through their
// bytes: 0.0 and -0.0 count as different, while a NaN equals a NaN with the same bits, so even a
// change in summation order that alters the last bit fails. The tests share no state.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// The Random search's draw over the run of admissible boundaries is the
// plain list's draw: the same boundary, its left sums, and the same state,
// over columns of every fill (empty slots at the ends and inside, rows
// missing or not, leaf sizes from 1 to past half the rows, none admissible).
TEST(Kernels, RandomDrawMatchesThePlainListOfBoundaries) {
    std::mt19937_64 rng(5);
    int drawn = 0;
    int none = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const int m = 2 + static_cast<int>(rng() % 40);
        std::vector<vorrel::HistSlot> h(static_cast<std::size_t>(m));
        const int occupancy = static_cast<int>(rng() % 4);  // 0: a few slots hold rows .. 3: most do
        long long n_rows = 0;
        for (int b = 0; b < m; ++b) {
            if (static_cast<int>(rng() % 4) > occupancy) continue;
            h[static_cast<std::size_t>(b)].count = 1 + static_cast<int>(rng() % 9);
            h[static_cast<std::size_t>(b)].sum = static_cast<double>(static_cast<int>(rng() % 201) - 100) / 7.0;
            h[static_cast<std::size_t>(b)].sumsq = static_cast<double>(rng() % 100) / 3.0;
            n_rows += h[static_cast<std::size_t>(b)].count;
        }
        const long long n_missing = h[static_cast<std::size_t>(m - 1)].count;
        const long long L = 1 + static_cast<long long>(rng() % static_cast<std::uint64_t>(n_rows / 2 + 3));
        const auto admissible = [&](long long n_l) { return n_l >= L && n_rows - n_l >= L; };
        std::uint64_t seed = rng();
        std::uint64_t plain_state = seed;
        const int want = tree_reference::random_boundary_plain(h.data(), m, n_rows, n_missing, plain_state, admissible);
        long long n_l = 0;
        double S_l = 0.0;
        double Q_l = 0.0;
        for (int s = 0; s <= want; ++s) {
            n_l += h[static_cast<std::size_t>(s)].count;
            S_l += h[static_cast<std::size_t>(s)].sum;
            Q_l += h[static_cast<std::size_t>(s)].sumsq;
        }
        // The run's end found from the top (every row is in one of the m
        // slots here) and by going on to it.
        for (const bool every_row_counted : {true, false}) {
            std::uint64_t state = seed;
            int got = -1;
            long long got_n = -1;
            double got_S = 0.0;
            double got_Q = 0.0;
            int visits = 0;
            vorrel::for_each_boundary(h.data(), m, n_rows, n_missing, vorrel::SplitStrategy::Random, state, false,
                                      every_row_counted, admissible,
                                      [&](int b, long long n, double S, double Q) {
                                          ++visits;
                                          got = b;
                                          got_n = n;
                                          got_S = S;
                                          got_Q = Q;
                                      });
            ASSERT_EQ(state, plain_state) << trial << " " << every_row_counted;
            ASSERT_EQ(got, want) << trial << " " << every_row_counted;
            if (want < 0) {
                EXPECT_EQ(visits, 0) << trial;
                continue;
            }
            EXPECT_EQ(got_n, n_l) << trial;
            EXPECT_TRUE(same_bits(got_S, S_l)) << trial;
            EXPECT_TRUE(same_bits(got_Q, Q_l)) << trial;
        }
        ++(want < 0 ? none : drawn);
    }
    EXPECT_GT(drawn, 1500);
    EXPECT_GT(none, 50);
}

// Columns with their own slot counts (a few-valued column, a column with
// NaN), and columns all alike (continuous data, the layout filled by
// multiplication).
TEST(Kernels, HistogramsMatchThePlainFill) {
    for (const bool mixed : {true, false}) {
        MatrixXd X = fixtures::random_normal(20000, 9, 31);
        if (mixed) {
            // Rounding leaves only a few whole numbers in this column, far fewer than the 64 bins
            // asked for, so its slot count falls below that of the continuous columns.
            X.col(4) = (X.col(4).array() * 1.5).round().matrix();
            for (int i = 0; i < X.rows(); i += 13) X(i, 2) = std::nan("");
        }
        vorrel::Binner binner;
        binner.one_bin_per_value = true;
        binner.missing_slot = true;
        binner.fit(X, 64);
        const quarvo::BinMatrix codes = binner.transform(X);
        const VectorXd target = fixtures::random_normal(20000, 1, 32).col(0);
        // Every row, then a sparse ascending subset.
        std::vector<int> all = fixtures::all_rows(20000);
        // Both row lists are ascending. Floating-point sums depend on the order of addition, so
        // the two fills can agree bit for bit only if they add the rows of a slot in the same
        // order.
        std::vector<int> some;
        for (int i = 0; i < 20000; i += 3) some.push_back(i);
        for (const std::vector<int>* rows : {&all, &some}) {
            vorrel::NodeHistograms plain;
            tree_reference::fill_histograms_plain(*rows, codes, target, 64, plain);
            vorrel::NodeHistograms fast;
            // Filled twice into the same buffers: the second fill starts from zero.
            const std::vector<int> layout = vorrel::histogram_layout(binner, tree_reference::all_features(X));
            for (int pass = 0; pass < 2; ++pass) vorrel::fill_histograms(*rows, codes, target, layout, fast);
            EXPECT_TRUE(same_bits(fast.total_sum, plain.total_sum));
            EXPECT_TRUE(same_bits(fast.total_sumsq, plain.total_sumsq));
            // Each column holds its own slots; the plain version's further slots stay empty.
            for (size_t j = 0; j < layout.size(); ++j) {
                ASSERT_EQ(fast.slot_count(j), layout[j]);
                for (int b = 0; b < vorrel::histogram_slots(64); ++b) {
                    const vorrel::HistSlot& p = plain.feature(j)[b];
                    // The plain fill gives each feature the full width for 64 bins, while the fast
                    // one gives column j just layout[j] slots. Leaving the iteration here keeps
                    // the read of fast below inside that column.
                    if (b >= layout[j]) {
                        ASSERT_EQ(p.count, 0) << "feature " << j << " slot " << b;
                        continue;
                    }
                    const vorrel::HistSlot& f = fast.feature(j)[b];
                    ASSERT_TRUE(same_bits(f.sum, p.sum)) << "feature " << j << " slot " << b;
                    ASSERT_TRUE(same_bits(f.sumsq, p.sumsq)) << "feature " << j << " slot " << b;
                    ASSERT_EQ(f.count, p.count) << "feature " << j << " slot " << b;
                }
            }
            // Confirms that the data really produces both kinds of layout. Without this check, a
            // change to the fixtures or the binner could leave one fill path untested while the
            // comparisons above still pass.
            const bool uniform = std::all_of(layout.begin(), layout.end(), [&](int c) { return c == layout[0]; });
            EXPECT_EQ(uniform, !mixed);
        }
    }
}

// Trees grown with their levels' nodes searched on several threads equal the
// trees grown on one, node for node and bit for bit, for both owners' shapes:
// shallow booster trees and deep, leaf-budgeted partition trees.
TEST(Kernels, GrowerIsTheSameAtEveryThreadCount) {
    MatrixXd X = fixtures::random_normal(12000, 6, 51);  // levels above the parallel crossover
    for (int i = 0; i < X.rows(); i += 17) X(i, 1) = std::nan("");
    X.col(4) = (X.col(4).array() > 0.3).cast<double>();  // two-valued
    // The target is built from columns 0, 2 and 3 and leaves out column 1, which holds NaN. A
    // single NaN in the target would spread into the sums of the nodes that hold its row.
    const VectorXd target = X.col(0).array().sin().matrix() + X.col(2).cwiseProduct(X.col(3)) +
                            0.1 * fixtures::random_normal(12000, 1, 52).col(0);
    vorrel::Binner b;
    b.one_bin_per_value = true;
    b.missing_slot = true;
    b.fit(X, 32);
    const quarvo::BinMatrix codes = b.transform(X);
    struct Shape {
        int leaves, leaf_rows, depth;
        vorrel::SplitStrategy strategy;
    };
    // The limits bind differently in each shape. Depth 3 allows at most 8 leaves, so the budget of
    // 16 is out of reach, whereas depths 10 and 12 would allow 1024 and 4096 leaves, far above the
    // budgets of 40 and 300.
    for (const Shape& shape : {Shape{16, 5, 3, vorrel::SplitStrategy::Random}, Shape{40, 20, 10, vorrel::SplitStrategy::Best},
                               Shape{300, 3, 12, vorrel::SplitStrategy::Random}}) {
        vorrel::TreeParams p = tree_reference::params(shape.leaves, shape.leaf_rows, shape.depth, shape.strategy, 9);
        const vorrel::GrownTree one = vorrel::grow_tree(X, codes, b, tree_reference::all_features(X), {}, target, p);
        for (int threads : {2, 3, 4}) {
            // Nothing but the thread count changes between the reference tree and this one, so any
            // difference comes from how the work is divided.
            p.n_threads = threads;
            const vorrel::GrownTree many = vorrel::grow_tree(X, codes, b, tree_reference::all_features(X), {}, target, p);
            // The sizes must agree before the loop indexes both node arrays with the same k; the
            // assertion leaves the test if they do not.
            ASSERT_EQ(many.tree.nodes.size(), one.tree.nodes.size()) << threads;
            for (size_t k = 0; k < one.tree.nodes.size(); ++k) {
                const vorrel::TreeNode& u = one.tree.nodes[k];
                const vorrel::TreeNode& w = many.tree.nodes[k];
                ASSERT_TRUE(u.feature == w.feature && same_bits(u.threshold, w.threshold) && u.left == w.left &&
                            u.right == w.right && u.missing_left == w.missing_left && same_bits(u.value, w.value) &&
                            u.cover == w.cover && u.leaf_id == w.leaf_id)
                    << "node " << k << " threads " << threads;
            }
            EXPECT_EQ(many.leaf_of_row, one.leaf_of_row);
            for (size_t f = 0; f < one.tree.feature_importances.size(); ++f) {
                EXPECT_TRUE(same_bits(many.tree.feature_importances[f], one.tree.feature_importances[f]));
            }
        }
        EXPECT_LE(one.tree.n_leaves, shape.leaves);
    }
}

TEST(Kernels, ForestWalkMatchesTreeByTreePrediction) {
    const MatrixXd X = fixtures::random_normal(3000, 5, 41);
    // The vector gets its final size here because scaled keeps pointers to its elements. Adding
    // trees later could reallocate the storage and leave those pointers dangling.
    std::vector<vorrel::PartitionTree> trees(13);
    std::vector<vorrel::ScaledTree> scaled;
    VectorXd target = X.col(0).array().sin().matrix() + X.col(1).cwiseProduct(X.col(2));
    MatrixXd X_train = X;
    for (int i = 0; i < X_train.rows(); i += 11) X_train(i, 3) = std::nan("");  // learned missing directions
    vorrel::Binner b;
    b.one_bin_per_value = true;
    b.missing_slot = true;
    b.fit(X_train, 32);
    const quarvo::BinMatrix codes = b.transform(X_train);
    for (size_t t = 0; t < trees.size(); ++t) {
        // Trees of several depths (those the walk unrolls and others), some not complete; the last a single leaf.
        constexpr int kDepths[] = {1, 2, 3, 4, 6, 5};
        // Trees 0 to 11 go through the six depths twice, and tree 12 gets depth 0, which leaves
        // just the root.
        const int depth = t + 1 == trees.size() ? 0 : kDepths[t % 6];
        // The leaf budget is twice the 2^depth leaves a binary tree of that depth can have, so it
        // never stops growth. The row minimum does: tree 11 has depth 5 and needs 445 rows per
        // leaf, so 3000 rows allow at most 6 of its 32 possible leaves.
        trees[t] = vorrel::grow_tree(X_train, codes, b, tree_reference::all_features(X_train), {}, target,
                                     tree_reference::params(2 << depth, 5 + static_cast<int>(t) * 40, depth,
                                                            vorrel::SplitStrategy::Random, static_cast<int>(t)))
                       .tree;
        // Every tree gets its own scale, from 0.1 to 0.7, so pairing a tree with the wrong scale
        // changes the prediction.
        scaled.push_back({&trees[t], 0.1 + 0.05 * static_cast<double>(t)});
        target = target * 0.9;
    }
    // Rows with NaN in some blocks only, and blocks shorter than a full one.
    for (const int n_rows : {2500, 100, 64, 63, 1}) {
        MatrixXd X_new = fixtures::random_normal(n_rows, 5, 42);
        // The steps of 7 move the NaN through all five columns: rows 0, 7, 14, 21 and 28 get it in
        // columns 0, 2, 4, 1 and 3. In the 2500-row case, the rows from 1200 on have none.
        for (int i = 0; i < X_new.rows() && i < 1200; i += 7) X_new(i, static_cast<Eigen::Index>(i % 5)) = std::nan("");
        // Infinities take the side their comparison gives, as any value.
        for (int i = 3; i < X_new.rows(); i += 13) {
            // The sign alternates because the step of 13 is odd: row 3 gets plus infinity, row 16
            // minus infinity. Where both loops reach a row, such as row 42, they pick the same
            // column and the infinity replaces the NaN.
            X_new(i, static_cast<Eigen::Index>(i % 5)) = (i % 2 ? 1.0 : -1.0) * std::numeric_limits<double>::infinity();
        }
        // Both outputs start at 0.25 rather than zero, which shows that the trees are added to
        // what the vector already holds. A kernel that overwrote its output would fail.
        VectorXd plain = VectorXd::Constant(X_new.rows(), 0.25);
        tree_reference::accumulate_trees_plain(scaled, X_new, plain);
        for (int threads : {1, 2, 4}) {
            VectorXd fast = VectorXd::Constant(X_new.rows(), 0.25);
            vorrel::accumulate_trees(scaled, X_new, fast, threads);
            for (Eigen::Index i = 0; i < fast.size(); ++i) ASSERT_TRUE(same_bits(fast[i], plain[i])) << "row " << i;
        }
    }
    // Fewer columns than the trees split on is refused, not read past.
    VectorXd out = VectorXd::Zero(10);
    // The target contains the product of columns 1 and 2, which gives the trees reason to split
    // beyond the two columns passed here.
    EXPECT_THROW(vorrel::accumulate_trees(scaled, MatrixXd::Zero(10, 2), out, 1), std::invalid_argument);
}

// Every walk kernel (the vector ones this processor runs and the portable
// one) against the plain walk, bit for bit, at 1, 2 and 4 threads: hand-built
// trees of depths 0 to 6 with leaves at several depths, alone and mixed with
// deeper trees; values equal to thresholds, signed zeros, infinities and NaN
// (in every block, in some blocks only, or in none) with missing values sent
// both ways; row counts on and off the vector width and the row block, in
// one chunk and in several.
TEST(Kernels, ShallowTreeWalkMatchesThePlainWalk) {
    struct Case {
        int n_rows;
        std::vector<int> depths;  // three trees of each, interleaved
        int nan_every;            // a NaN in every nan_every-th cell (0: none)
        int nan_rows;             // ... of the first nan_rows rows
    };
    const Case cases[] = {
        {64, {1, 2, 3, 4}, 0, 0},               // shallow trees only, no NaN
        {65, {3, 0, 1}, 7, 65},                 // a single leaf among them
        {127, {4, 2, 6, 3}, 5, 127},            // mixed with a deeper tree
        {129, {1, 2, 3, 4, 5, 6, 0}, 11, 129},  // every depth, a one-row second block
        {1000, {3}, 13, 300},                   // NaN in the first blocks only
        {1000, {6, 5}, 9, 1000},                // deeper trees only
        {300, {2, 4}, 0, 0},
        {63, {3, 1}, 3, 63},                    // too few rows for the blocked walks
        {5000, {3, 4, 2, 5}, 17, 2600},         // chunks of several threads, NaN in some
        {5003, {3}, 0, 0},
    };
    const std::vector<double> thresholds = {-1.5, -0.25, 0.0, 0.5, 1.0, 2.75};
    const double inf = std::numeric_limits<double>::infinity();
    const double specials[] = {-0.0, 0.0, inf, -inf, -1.5, 0.5, 2.75};
    std::vector<vorrel::WalkKernel> kernels;
    for (auto k : {vorrel::WalkKernel::kAuto, vorrel::WalkKernel::kAvx512, vorrel::WalkKernel::kAvx2,
                   vorrel::WalkKernel::kPortable}) {
        if (vorrel::walk_kernel_available(k)) kernels.push_back(k);
    }
    std::mt19937_64 rng(77);
    constexpr int d = 6;
    for (const Case& c : cases) {
        std::vector<vorrel::PartitionTree> trees;
        for (int rep = 0; rep < 3; ++rep) {
            for (const int depth : c.depths) {
                trees.push_back(tree_reference::random_shaped_tree(depth, d, thresholds, rng));
            }
        }
        std::vector<vorrel::ScaledTree> scaled;
        for (size_t t = 0; t < trees.size(); ++t) {
            ASSERT_EQ(vorrel::checked_tree_depth(trees[t], ""), trees[t].depth);
            scaled.push_back({&trees[t], 0.1 + 0.07 * static_cast<double>(t)});
        }
        MatrixXd X = fixtures::random_normal(c.n_rows, d, 43 + static_cast<std::uint64_t>(c.n_rows));
        for (Eigen::Index i = 0; i < X.rows(); ++i) {
            for (Eigen::Index j = 0; j < d; ++j) {
                const std::uint64_t u = rng() % 8;
                if (u < 3) X(i, j) = specials[rng() % std::size(specials)];
                const Eigen::Index cell = i * d + j;
                if (c.nan_every > 0 && i < c.nan_rows && cell % c.nan_every == 0) X(i, j) = std::nan("");
            }
        }
        const VectorXd start = fixtures::random_normal(c.n_rows, 1, 44).col(0);
        VectorXd plain = start;
        tree_reference::accumulate_trees_plain(scaled, X, plain);
        for (const vorrel::WalkKernel kernel : kernels) {
            vorrel::set_walk_kernel(kernel);
            for (int threads : {1, 2, 4}) {
                VectorXd fast = start;
                vorrel::accumulate_trees(scaled, X, fast, threads);
                for (Eigen::Index i = 0; i < fast.size(); ++i) {
                    ASSERT_TRUE(same_bits(fast[i], plain[i]))
                        << "rows " << c.n_rows << " row " << i << " kernel " << static_cast<int>(kernel)
                        << " threads " << threads;
                }
            }
        }
        vorrel::set_walk_kernel(vorrel::WalkKernel::kAuto);
    }
}

// The fixed-run fill is a plain weighted (or unweighted) row-order fill of
// each run, the runs added in run order, whatever the thread count; with one
// run it is the row-order fill itself.
TEST(Kernels, FixedRunFillMatchesRunByRunPlainSums) {
    MatrixXd X = fixtures::random_normal(40000, 5, 61);
    for (int i = 0; i < X.rows(); i += 19) X(i, 3) = std::nan("");
    vorrel::Binner binner;
    binner.one_bin_per_value = true;
    binner.missing_slot = true;
    binner.fit(X, 32);
    const quarvo::BinMatrix codes = binner.transform(X);
    const VectorXd target = fixtures::random_normal(40000, 1, 62).col(0);
    const VectorXd weights = (fixtures::random_uniform(40000, 1, 63).col(0).array() * 2.0 + 0.1).matrix();
    const std::vector<int> layout = vorrel::histogram_layout(binner, tree_reference::all_features(X));
    std::vector<int> all = fixtures::all_rows(40000);
    std::vector<int> few(all.begin(), all.begin() + 900);  // a single run
    for (const std::vector<int>* rows : {&all, &few}) {
        for (const VectorXd* w : {static_cast<const VectorXd*>(nullptr), &weights}) {
            // The number of runs follows from the row count and the layout, not from the threads,
            // and this is what lets the result stay the same at every thread count. The arguments
            // have to match what the kernel uses, or the expected sums are grouped differently and
            // round differently.
            const std::size_t runs = vorrel::fixed_run_count(rows->size(), layout.size() + 1);
            // Makes sure the long list is really cut into several runs and the short one is not,
            // so both cases are covered.
            EXPECT_EQ(runs > 1, rows == &all);
            // The plain version: each run in row order, then the runs in order.
            vorrel::NodeHistograms expected;
            for (std::size_t c = 0; c < runs; ++c) {
                // Multiplying before dividing gives adjoining ranges that cover every row once,
                // even when the division is uneven: 10 rows in 3 runs would give 0 to 3, 3 to 6
                // and 6 to 10.
                const std::size_t b0 = rows->size() * c / runs, b1 = rows->size() * (c + 1) / runs;
                const std::vector<int> run(rows->begin() + static_cast<std::ptrdiff_t>(b0),
                                           rows->begin() + static_cast<std::ptrdiff_t>(b1));
                vorrel::NodeHistograms part;
                if (w != nullptr) {
                    vorrel::fill_weighted_histograms(run, codes, target, *w, layout, part);
                } else {
                    vorrel::fill_histograms(run, codes, target, layout, part);
                }
                // The first run is copied, which gives expected its slots for the loop below.
                // Adding it to zeros instead could also turn a sum of -0.0 into 0.0 and break the
                // bit comparison.
                if (c == 0) {
                    expected = part;
                    continue;
                }
                // The runs are added strictly from first to last, as floating-point addition is
                // not associative and another grouping may change the last bits.
                for (std::size_t s = 0; s < expected.slots.size(); ++s) {
                    expected.slots[s].sum += part.slots[s].sum;
                    expected.slots[s].sumsq += part.slots[s].sumsq;
                    expected.slots[s].count += part.slots[s].count;
                }
                expected.total_sum += part.total_sum;
                expected.total_sumsq += part.total_sumsq;
            }
            for (int threads : {1, 2, 3}) {
                vorrel::FastHistograms got;
                std::vector<vorrel::NodeHistograms> partials;
                vorrel::fill_fixed_run_histograms(*rows, codes, target, w, layout, threads, got, partials);
                ASSERT_EQ(got.hist.slots.size(), expected.slots.size());
                ASSERT_TRUE(same_bits(got.hist.total_sum, expected.total_sum));
                ASSERT_TRUE(same_bits(got.hist.total_sumsq, expected.total_sumsq));
                for (std::size_t s = 0; s < expected.slots.size(); ++s) {
                    ASSERT_TRUE(same_bits(got.hist.slots[s].sum, expected.slots[s].sum)) << s << " " << threads;
                    ASSERT_TRUE(same_bits(got.hist.slots[s].sumsq, expected.slots[s].sumsq)) << s;
                    ASSERT_EQ(got.hist.slots[s].count, expected.slots[s].count) << s;
                }
                // This is the number of rows, not the sum of the weights, in the weighted case
                // too.
                EXPECT_EQ(got.n_rows, rows->size());
            }
        }
    }
}

// A large node alone on its level (the root here) splits in steps taken by
// whichever thread is free (a row-order pass for its exact gain and its
// leaf children's sums, partition pieces joined in order): the tree is the
// one grown on one thread, node for node and bit for bit, and, for numeric
// columns with exact gains, the plain grower's. Cases: leaf children (side
// sums in the pass) or deeper trees, rows routed by values, by codes and
// edge bits or by a categorical column's set, exact gains or not, weights.
TEST(Kernels, NodeAloneSplitInStepsIsTheSameAtEveryThreadCount) {
    const int n = 20000;  // past the size from which a node alone is split in steps
    MatrixXd X = fixtures::random_normal(n, 4, 81);
    for (int i = 0; i < n; i += 13) X(i, 2) = std::nan("");
    for (int i = 0; i < n; ++i) X(i, 3) = static_cast<double>(i % 37);  // categories when categorical
    const VectorXd noise = fixtures::random_normal(n, 1, 82).col(0);
    VectorXd target(n);
    for (int i = 0; i < n; ++i) {
        target[i] = std::sin(X(i, 0)) + X(i, 1) * (std::isnan(X(i, 2)) ? 1.0 : X(i, 2)) +
                    1.5 * static_cast<double>((i % 37) * 7 % 5) + 0.1 * noise[i];  // by category, in no order
    }
    const VectorXd weights = (fixtures::random_uniform(n, 1, 83).col(0).array() + 0.25).matrix();
    struct Case {
        const char* name;
        int depth;
        bool by_codes;
        bool categorical;
        bool exact_gains;
        bool weighted;
    };
    const Case cases[] = {
        {"leaf children, by values", 1, false, false, true, false},
        {"leaf children, by codes", 1, true, false, true, false},
        {"leaf children, no exact gains", 1, false, false, false, false},
        {"leaf children, weighted", 1, false, false, true, true},
        {"depth 3, by codes", 3, true, false, true, false},
        {"leaf children, categorical", 1, false, true, true, false},
        {"depth 3, categorical", 3, false, true, true, false},
    };
    for (const Case& c : cases) {
        vorrel::Binner b;
        b.one_bin_per_value = true;
        b.missing_slot = true;
        if (c.categorical) b.categorical_columns = {3};
        b.fit(X, 64);
        const quarvo::BinMatrix codes = b.transform(X);
        // (Edge bits exist for continuously coded columns only.)
        const vorrel::EdgeBits bits = c.by_codes ? b.edge_bits(X, codes) : vorrel::EdgeBits{};
        ASSERT_TRUE(!c.by_codes || bits.routable()) << c.name;
        const std::vector<int> features = tree_reference::all_features(X);
        vorrel::TreeParams p = tree_reference::params(8, 5, c.depth, vorrel::SplitStrategy::Best, 5);
        p.exact_gains = c.exact_gains;
        p.weights = c.weighted ? &weights : nullptr;
        p.edge_bits = c.by_codes ? &bits : nullptr;
        const vorrel::GrownTree one = vorrel::grow_tree(X, codes, b, features, {}, target, p);
        ASSERT_GE(one.tree.n_leaves, 2) << c.name;
        if (c.categorical) {
            ASSERT_FALSE(one.tree.category_sets.empty()) << c.name;
        }
        if (!c.categorical && !c.weighted && c.exact_gains) {
            const vorrel::GrownTree plain = tree_reference::grow_tree_plain(X, codes, b, features, {}, target, p);
            ASSERT_EQ(plain.tree.nodes.size(), one.tree.nodes.size()) << c.name;
            for (std::size_t k = 0; k < one.tree.nodes.size(); ++k) {
                const vorrel::TreeNode& u = plain.tree.nodes[k];
                const vorrel::TreeNode& w = one.tree.nodes[k];
                ASSERT_TRUE(u.feature == w.feature && same_bits(u.threshold, w.threshold) &&
                            u.missing_left == w.missing_left && same_bits(u.value, w.value) && u.cover == w.cover)
                    << c.name << " node " << k;
            }
            // (The plain grower keeps the gains in the importances only.)
            for (std::size_t f = 0; f < one.tree.feature_importances.size(); ++f) {
                EXPECT_TRUE(same_bits(plain.tree.feature_importances[f], one.tree.feature_importances[f])) << c.name;
            }
            EXPECT_EQ(plain.leaf_of_row, one.leaf_of_row) << c.name;
        }
        for (const int threads : {2, 3, 4}) {
            p.n_threads = threads;
            const vorrel::GrownTree many = vorrel::grow_tree(X, codes, b, features, {}, target, p);
            ASSERT_EQ(many.tree.nodes.size(), one.tree.nodes.size()) << c.name << " " << threads;
            for (std::size_t k = 0; k < one.tree.nodes.size(); ++k) {
                const vorrel::TreeNode& u = one.tree.nodes[k];
                const vorrel::TreeNode& w = many.tree.nodes[k];
                ASSERT_TRUE(u.feature == w.feature && same_bits(u.threshold, w.threshold) && u.left == w.left &&
                            u.right == w.right && u.missing_left == w.missing_left && same_bits(u.value, w.value) &&
                            (same_bits(u.gain, w.gain) || !c.exact_gains) && u.cover == w.cover &&
                            u.category_set == w.category_set)
                    << c.name << " node " << k << " threads " << threads;
            }
            EXPECT_EQ(many.tree.category_sets, one.tree.category_sets) << c.name << " " << threads;
            EXPECT_EQ(many.leaf_of_row, one.leaf_of_row) << c.name << " " << threads;
            // (Without exact gains a certified split keeps the gain of its fast sums.)
            for (std::size_t f = 0; f < one.tree.feature_importances.size() && c.exact_gains; ++f) {
                EXPECT_TRUE(same_bits(many.tree.feature_importances[f], one.tree.feature_importances[f])) << c.name;
            }
        }
    }
}

// Weighted and constrained trees (fixed-run fills, subtraction, the search
// with constraints) are the same at every thread count, node for node.
TEST(Kernels, WeightedAndConstrainedTreesAreTheSameAtEveryThreadCount) {
    MatrixXd X = fixtures::random_normal(60000, 6, 71);  // root and first levels of several runs
    for (int i = 0; i < X.rows(); i += 23) X(i, 1) = std::nan("");
    const VectorXd target = X.col(0).array().sin().matrix() + X.col(2).cwiseProduct(X.col(3)) +
                            0.1 * fixtures::random_normal(60000, 1, 72).col(0);
    const VectorXd weights = (fixtures::random_uniform(60000, 1, 73).col(0).array() + 0.25).matrix();
    vorrel::Binner b;
    b.one_bin_per_value = true;
    b.missing_slot = true;
    b.fit(X, 64);
    const quarvo::BinMatrix codes = b.transform(X);
    // One entry for each of the six columns; the nonzero ones fall on columns 0 and 3, which both
    // feed the target, so the constraint bears on splits the trees want to make.
    const std::vector<int> directions{1, 0, 0, -1, 0, 0};
    // The sets overlap in feature 2. Features 2 and 3, whose product is in the target, share the
    // second set, while 0 and 3 have no set in common.
    const std::vector<std::vector<int>> sets{{0, 1, 2}, {2, 3}, {4, 5}};
    for (int variant = 0; variant < 3; ++variant) {
        // The parameters are built anew for each variant, so no weights or constraints carry over
        // from the one before. They hold pointers to the vectors above, which must outlive the
        // calls to grow_tree.
        vorrel::TreeParams p = tree_reference::params(64, 20, 6, vorrel::SplitStrategy::Random, 4);
        if (variant == 0) p.weights = &weights;
        if (variant == 1) p.monotonic = &directions;
        if (variant == 2) {
            p.weights = &weights;
            p.interaction_sets = &sets;
        }
        const vorrel::GrownTree one = vorrel::grow_tree(X, codes, b, tree_reference::all_features(X), {}, target, p);
        // A tree that hardly splits would be equal at any thread count and prove little, so the
        // reference must have more than 20 of the 64 leaves allowed.
        ASSERT_GT(one.tree.n_leaves, 20) << variant;
        for (int threads : {2, 3}) {
            p.n_threads = threads;
            const vorrel::GrownTree many = vorrel::grow_tree(X, codes, b, tree_reference::all_features(X), {}, target, p);
            ASSERT_EQ(many.tree.nodes.size(), one.tree.nodes.size()) << variant << " " << threads;
            for (size_t k = 0; k < one.tree.nodes.size(); ++k) {
                const vorrel::TreeNode& u = one.tree.nodes[k];
                const vorrel::TreeNode& w = many.tree.nodes[k];
                // The gain is compared as well, so a split found with a slightly different score
                // fails even when the chosen feature and threshold are the same.
                ASSERT_TRUE(u.feature == w.feature && same_bits(u.threshold, w.threshold) && u.left == w.left &&
                            u.right == w.right && u.missing_left == w.missing_left && same_bits(u.value, w.value) &&
                            same_bits(u.gain, w.gain) && u.cover == w.cover)
                    << "variant " << variant << " node " << k << " threads " << threads;
            }
            EXPECT_EQ(many.leaf_of_row, one.leaf_of_row);
        }
    }
}
