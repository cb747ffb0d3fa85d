// The optimised tree kernels against their plain versions: bit for bit, at
// every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "fixtures.hpp"
#include "trees/binner.hpp"
#include "trees/forest.hpp"
#include "trees/histogram.hpp"
#include "trees/partition_tree.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(Kernels, HistogramsMatchThePlainFillAtEveryThreadCount) {
    MatrixXd X = fixtures::random_normal(20000, 9, 31);
    X.col(4) = (X.col(4).array() * 1.5).round().matrix();
    for (int i = 0; i < X.rows(); i += 13) X(i, 2) = std::nan("");
    vorrel::Binner binner;
    binner.one_bin_per_value = true;
    binner.missing_slot = true;
    binner.fit(X, 64);
    const quarvo::BinMatrix codes = binner.transform(X);
    const VectorXd target = fixtures::random_normal(20000, 1, 32).col(0);
    // Every row, then a sparse ascending subset.
    std::vector<int> all = fixtures::all_rows(20000);
    std::vector<int> some;
    for (int i = 0; i < 20000; i += 3) some.push_back(i);
    for (const std::vector<int>* rows : {&all, &some}) {
        vorrel::NodeHistograms plain;
        vorrel::fill_histograms_plain(*rows, codes, target, 64, plain);
        for (int threads : {1, 2, 3, 5}) {
            vorrel::NodeHistograms fast;
            vorrel::fill_histograms(*rows, codes, target, 64, threads, fast);
            ASSERT_EQ(fast.slots.size(), plain.slots.size());
            EXPECT_TRUE(same_bits(fast.total_sum, plain.total_sum));
            EXPECT_TRUE(same_bits(fast.total_sumsq, plain.total_sumsq));
            for (size_t s = 0; s < plain.slots.size(); ++s) {
                ASSERT_TRUE(same_bits(fast.slots[s].sum, plain.slots[s].sum)) << "slot " << s << " threads " << threads;
                ASSERT_TRUE(same_bits(fast.slots[s].sumsq, plain.slots[s].sumsq));
                ASSERT_EQ(fast.slots[s].count, plain.slots[s].count);
            }
        }
    }
}

TEST(Kernels, FlatForestMatchesTreeByTreePrediction) {
    const MatrixXd X = fixtures::random_normal(3000, 5, 41);
    std::vector<vorrel::PartitionTree> trees(12);
    std::vector<const vorrel::PartitionTree*> pointers;
    std::vector<double> scales;
    VectorXd target = X.col(0).array().sin().matrix() + X.col(1).cwiseProduct(X.col(2));
    for (size_t t = 0; t < trees.size(); ++t) {
        vorrel::VorrelConfig cfg;
        cfg.n_partitions = 2 << (1 + t % 4);
        cfg.max_depth = 1 + static_cast<int>(t % 4);  // trees of several depths, some not complete
        cfg.min_samples_leaf = 5 + static_cast<int>(t) * 40;
        cfg.auto_tune = false;
        cfg.split_strategy = vorrel::SplitStrategy::Random;
        cfg.random_state = static_cast<int>(t);
        vorrel::Binner b;
        b.fit(X, 32);
        std::vector<int> features(5);
        std::iota(features.begin(), features.end(), 0);
        trees[t].build(X, b.transform(X), features, {}, target, cfg);
        pointers.push_back(&trees[t]);
        scales.push_back(0.1 + 0.05 * static_cast<double>(t));
        target = target * 0.9;
    }
    MatrixXd X_new = fixtures::random_normal(2500, 5, 42);
    for (int i = 0; i < X_new.rows(); i += 7) X_new(i, static_cast<Eigen::Index>(i % 5)) = std::nan("");
    VectorXd plain = VectorXd::Constant(X_new.rows(), 0.25);
    vorrel::accumulate_trees_plain(pointers, scales, X_new, plain);
    vorrel::FlatForest forest;
    for (size_t t = 0; t < trees.size(); ++t) forest.add_tree(trees[t], scales[t]);
    for (int threads : {1, 2, 4}) {
        VectorXd fast = VectorXd::Constant(X_new.rows(), 0.25);
        forest.accumulate(X_new, fast, threads);
        for (Eigen::Index i = 0; i < fast.size(); ++i) ASSERT_TRUE(same_bits(fast[i], plain[i])) << "row " << i;
    }
    // Fewer columns than the trees split on is refused, not read past.
    VectorXd out = VectorXd::Zero(10);
    EXPECT_THROW(forest.accumulate(MatrixXd::Zero(10, 2), out, 1), std::invalid_argument);
}
