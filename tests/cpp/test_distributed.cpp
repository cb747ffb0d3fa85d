// The distributed fit: the same model whatever the split of the rows between
// shards and the order of their replies, and the in-memory plain fit's
// trees when one shard holds every row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "booster/model_io.hpp"
#include "booster/quarvo_base.hpp"
#include "distributed/data_shard.hpp"
#include "distributed/distributed_fit.hpp"
#include "distributed/exact_sums.hpp"
#include "fixtures.hpp"

using namespace quarvo;

namespace {

// Row i of X, y and w belong together. When w has size 0, distributed_state passes a null weight
// pointer to the shards.
struct Table {
    MatrixXd X;
    VectorXd y;
    VectorXd w;  // empty: unweighted
};

// Needs at least four columns, since the target reads columns 0 to 3. The noise has its own seed,
// so it is not the same stream as X.
Table friedman(int n, int d, std::uint64_t seed, bool with_nan = false) {
    Table t;
    t.X = fixtures::random_uniform(n, d, seed);
    // Few-valued and repeated columns exercise one bin per value and
    // values equal to a code edge.
    for (int i = 0; i < n; ++i) t.X(i, 1) = std::round(t.X(i, 1) * 4.0);
    t.y.resize(n);
    const MatrixXd noise = fixtures::random_normal(n, 1, seed + 1);
    for (int i = 0; i < n; ++i) {
        t.y[i] = 10.0 * std::sin(3.0 * t.X(i, 0) * t.X(i, 2)) + 5.0 * t.X(i, 1) + 2.0 * t.X(i, 3) + noise(i, 0);
    }
    // The NaNs go in after the target is computed, so y stays finite while column 3 is missing in
    // rows 0, 7, 14 and so on.
    if (with_nan) {
        for (int i = 0; i < n; i += 7) t.X(i, 3) = std::nan("");
    }
    return t;
}

// The geometry threshold is set far above the column counts used here, because the distributed fit
// refuses a config where it is 0, as RefusesWhatItCannotTrain shows.
QuarvoConfig plain_config(int n_rounds = 20) {
    QuarvoConfig cfg;
    cfg.n_rounds = n_rounds;
    cfg.d_geom_threshold = 1000;
    cfg.max_depth = 4;
    cfg.learning_rate = 0.1;
    cfg.n_bins = 64;
    return cfg;
}

// The binner has to be configured before it is fitted. The tests fit it on the whole table, so the
// bins cannot depend on how the rows are later cut.
vorrel::Binner binner_for(const MatrixXd& X, int n_bins) {
    vorrel::Binner bins;
    configure_distributed_binner(bins, 1);
    bins.fit(X, n_bins);
    return bins;
}

// The fit over shards holding rows [cuts[i], cuts[i + 1]); replies combined
// in reverse order when `reverse`.
std::string distributed_state(const QuarvoConfig& cfg, bool classifier, int K, const Table& t,
                              const std::vector<int>& cuts, bool reverse = false, int* messages = nullptr) {
    DistributedFit driver(cfg, classifier, K, binner_for(t.X, cfg.n_bins));
    // The shards receive the driver's binner as a string, so they encode their rows with the same
    // bins.
    const std::string bins = driver.shard_binner();
    std::vector<std::unique_ptr<DataShard>> shards;
    // Cuts 0, 300, 301, 900 make shards of 300, 1 and 599 rows. A repeated cut, as in 0, 0, 450,
    // makes a shard without rows.
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const int a = cuts[i], b = cuts[i + 1];
        const MatrixXd X = t.X.middleRows(a, b - a);
        const VectorXd y = t.y.segment(a, b - a);
        const VectorXd w = t.w.size() ? VectorXd(t.w.segment(a, b - a)) : VectorXd();
        // The last argument is the position of the shard's first row in the whole table. The
        // held-out choice depends on that position, so without it a row could change sides when
        // the cuts move.
        shards.push_back(std::make_unique<DataShard>(cfg, classifier, K, bins, X, y, t.w.size() ? &w : nullptr, a));
    }
    // The first call has no replies to pass. From then on each message goes to every shard, empty
    // ones included, and their replies produce the next message, until an empty message ends the
    // fit.
    std::string message = driver.next({});
    while (!message.empty()) {
        std::vector<std::string> replies;
        for (auto& s : shards) replies.push_back(s->handle(message));
        if (reverse) std::reverse(replies.begin(), replies.end());
        message = driver.next(replies);
    }
    if (messages != nullptr) *messages = driver.messages();
    // The model is returned in its exported form, so comparing two fits compares whole strings,
    // with no tolerance.
    return export_state(driver.model());
}

}  // namespace

TEST(ExactSums, OrderAndGroupingDoNotChangeTheTotal) {
    const MatrixXd v = fixtures::random_normal(1000, 1, 3);
    // The bound is taken over the full set before anything is converted, because the terms can be
    // added as integers only if they share one grid unit.
    double bound = 0.0;
    for (int i = 0; i < 1000; ++i) bound = std::max(bound, std::abs(v(i, 0) * 1e6));
    const int e = grid_exponent(bound);
    const double inv = grid_inverse_unit(e);
    // Integer addition gives the same total in any order or grouping, unlike addition of doubles.
    // The two halves, even and odd rows, play the part of two shards.
    ExactInt forward = 0, backward = 0, halves[2] = {0, 0};
    for (int i = 0; i < 1000; ++i) forward += to_grid(v(i, 0) * 1e6, inv);
    for (int i = 999; i >= 0; --i) backward += to_grid(v(i, 0) * 1e6, inv);
    for (int i = 0; i < 1000; ++i) halves[i % 2] += to_grid(v(i, 0) * 1e6, inv);
    EXPECT_TRUE(forward == backward);
    EXPECT_TRUE(forward == halves[0] + halves[1]);
    // One rounding of the exact total: within a few units of the double sum.
    double plain = 0.0;
    for (int i = 0; i < 1000; ++i) plain += v(i, 0) * 1e6;
    // Converting back needs the exponent that fixed the grid. Each term was rounded to the grid,
    // so the result is compared with the plain sum under a tolerance.
    EXPECT_NEAR(from_grid(forward, e), plain, 1e-6);
}

TEST(DistributedFit, SameModelForAnySplitOfTheRowsAndOrderOfReplies) {
    struct Case {
        const char* name;
        bool classifier;
        int K;
        bool weighted;
        bool early_stopping;
        bool nan;
        const char* loss;
    };
    // K is 1 for regression and for two classes, and the number of classes from three on. The
    // table mixes losses, weights, missing values and early stopping, so that the different kinds
    // of message are exercised.
    const Case cases[] = {
        {"squared error", false, 1, false, false, true, "auto"},
        {"weighted", false, 1, true, false, false, "auto"},
        {"early stopping", false, 1, false, true, false, "auto"},
        {"poisson, weighted, early stopping", false, 1, true, true, true, "poisson"},
        {"quantile", false, 1, false, false, true, "quantile"},
        {"absolute error, weighted", false, 1, true, false, false, "absolute_error"},
        {"huber, weighted, early stopping", false, 1, true, true, true, "huber"},
        {"two classes", true, 1, false, false, true, "auto"},
        {"three classes, weighted", true, 3, true, true, false, "auto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since the target is overwritten below.
        Table t = friedman(900, 5, 11, c.nan);
        if (std::string(c.loss) == "poisson") {
            // Turns the target into counts of 0 or more, as the Poisson loss needs: y = 10 becomes
            // floor(2.718 * 3) = 8.
            for (int i = 0; i < t.y.size(); ++i) t.y[i] = std::floor(std::exp(t.y[i] / 10.0) * 3.0);
        }
        if (c.classifier) {
            for (int i = 0; i < t.y.size(); ++i) {
                // Two classes split at 0. Three classes split at -3 and 3, so -5, 0 and 7 become
                // 0, 1 and 2.
                t.y[i] = c.K == 1 ? (t.y[i] > 0.0 ? 1.0 : 0.0) : (t.y[i] < -3.0 ? 0.0 : t.y[i] < 3.0 ? 1.0 : 2.0);
            }
        }
        if (c.weighted) {
            t.w.resize(t.y.size());
            // The weights cycle through 0.5, 0.75, 1, 1.25 and 1.5.
            for (int i = 0; i < t.w.size(); ++i) t.w[i] = 0.5 + (i % 5) * 0.25;
        }
        // Early stopping gets a much higher limit of rounds, so that the stopping rule has room to
        // act before the limit does.
        QuarvoConfig cfg = plain_config(c.early_stopping ? 200 : 15);
        cfg.loss = c.loss;
        cfg.early_stopping = c.early_stopping;
        cfg.n_iter_no_change = 3;
        // One shard with all rows is the reference for the other two splits.
        const std::string one = distributed_state(cfg, c.classifier, c.K, t, {0, 900});
        // Shards of 300, 1 and 599 rows, with the replies handed over in reverse.
        EXPECT_EQ(one, distributed_state(cfg, c.classifier, c.K, t, {0, 300, 301, 900}, true));
        // Shards of 0, 450, 449 and 1 rows: a shard without rows still has to answer and must not
        // change the model.
        EXPECT_EQ(one, distributed_state(cfg, c.classifier, c.K, t, {0, 0, 450, 899, 900}));
    }
}

TEST(DistributedFit, OneShardGrowsTheInMemoryTrees) {
    for (const char* loss : {"squared_error", "gamma", "huber"}) {
        SCOPED_TRACE(loss);
        Table t = friedman(2000, 6, 5, true);
        // The gamma loss needs a target above 0, which the exponential ensures.
        if (std::string(loss) == "gamma") t.y = (t.y / 10.0).array().exp();
        QuarvoConfig cfg = plain_config(30);
        cfg.loss = loss;
        QuarvoRegressor memory(cfg);
        memory.fit(t.X, t.y);
        DistributedFit driver(cfg, false, 1, binner_for(t.X, cfg.n_bins));
        // A single shard starting at position 0, without weights, sees the same rows as the
        // in-memory fit.
        DataShard shard(cfg, false, 1, driver.shard_binner(), t.X, t.y, nullptr, 0);
        std::string message = driver.next({});
        int steps = 0;
        while (!message.empty()) {
            message = driver.next({shard.handle(message)});
            ++steps;
        }
        // Summary, totals, then per round: the gradients, the root, one step per
        // depth and (gamma) the leaves' Newton step.
        // (Huber: eight steps for the initial median, and per round one more
        // Round and eight for the threshold.)
        const bool huber = std::string(loss) == "huber";
        // An upper limit, not an exact count. With depth 4 and 30 rounds it comes to 2 + 30 * 6 =
        // 182 steps for squared error, 2 + 30 * 7 = 212 for gamma and 10 + 30 * 15 = 460 for
        // huber.
        EXPECT_LE(steps, 2 + (huber ? 8 : 0) +
                             30 * (2 + cfg.max_depth + (std::string(loss) == "gamma" ? 1 : 0) + (huber ? 9 : 0)));
        const QuarvoBase& model = driver.model();
        // Stops here on a mismatch, because the loop below indexes both lists of trees by the same
        // i.
        ASSERT_EQ(model.trees.size(), memory.trees.size());
        EXPECT_NEAR(model.init_score, memory.init_score, 1e-12 * (1.0 + std::abs(memory.init_score)));
        for (std::size_t i = 0; i < model.trees.size(); ++i) {
            // Splits, covers and leaf numbers have to agree exactly, while leaf values get a
            // relative tolerance of 1e-9. A single different split would also shift the node
            // positions after it.
            const auto& a = model.trees[i].tree.nodes;
            const auto& b = memory.trees[i].tree.nodes;
            ASSERT_EQ(a.size(), b.size()) << "tree " << i;
            for (std::size_t v = 0; v < a.size(); ++v) {
                EXPECT_EQ(a[v].is_leaf, b[v].is_leaf);
                EXPECT_EQ(a[v].feature, b[v].feature);
                EXPECT_EQ(a[v].threshold, b[v].threshold);
                EXPECT_EQ(a[v].missing_left, b[v].missing_left);
                EXPECT_EQ(a[v].cover, b[v].cover);
                EXPECT_EQ(a[v].leaf_id, b[v].leaf_id);
                EXPECT_NEAR(a[v].value, b[v].value, 1e-9 * (1.0 + std::abs(b[v].value)));
            }
        }
        const VectorXd pa = model.predict(t.X), pb = memory.predict(t.X);
        EXPECT_LT((pa - pb).cwiseAbs().maxCoeff(), 1e-9 * (1.0 + pb.cwiseAbs().maxCoeff()));
    }
}

TEST(DistributedFit, RefusesWhatItCannotTrain) {
    const Table t = friedman(100, 5, 2);
    const vorrel::Binner bins = binner_for(t.X, 32);
    QuarvoConfig resampled = plain_config();
    // This config is refused by the constructor itself, before any shard exists.
    resampled.d_geom_threshold = 0;
    EXPECT_THROW(DistributedFit(resampled, false, 1, bins), std::invalid_argument);
    QuarvoConfig capped = plain_config();
    // The cap of 50 is below the 100 rows, but the driver does not know the row count when it is
    // built. It learns it from the first reply, so the constructor succeeds and the second call to
    // next throws.
    capped.max_resample_n = 50;
    DistributedFit capped_fit(capped, false, 1, bins);
    DataShard capped_shard(capped, false, 1, capped_fit.shard_binner(), t.X, t.y, nullptr, 0);
    EXPECT_THROW(capped_fit.next({capped_shard.handle(capped_fit.next({}))}), std::invalid_argument);
    QuarvoConfig cfg = plain_config();
    DistributedFit driver(cfg, false, 1, bins);
    MatrixXd X = t.X;
    // An infinite value is refused, although NaN is accepted as missing elsewhere in these tests.
    X(3, 1) = std::numeric_limits<double>::infinity();
    EXPECT_THROW(DataShard(cfg, false, 1, driver.shard_binner(), X, t.y, nullptr, 0), std::invalid_argument);
    // A binner string cut to 9 characters has to be rejected while the shard is being built.
    EXPECT_THROW(DataShard(cfg, false, 1, driver.shard_binner().substr(0, 9), t.X, t.y, nullptr, 0),
                 std::invalid_argument);
    DataShard shard(cfg, false, 1, driver.shard_binner(), t.X, t.y, nullptr, 0);
    // A bare one-byte message is refused with an exception instead of getting a reply.
    EXPECT_THROW(shard.handle(std::string(1, '\x04')), std::invalid_argument);
}

TEST(DistributedFit, HeldOutRowsDependOnThePositionAndSeedOnly) {
    int held = 0;
    // At a fraction of 0.1 about 10000 rows are expected, with a standard deviation near 95, so
    // the margin of 400 is over four deviations.
    for (std::int64_t i = 0; i < 100000; ++i) held += held_out_row(i, 7, 0.1);
    EXPECT_NEAR(held, 10000, 400);
    EXPECT_EQ(held_out_row(12345, 7, 0.1), held_out_row(12345, 7, 0.1));
    int differ = 0;
    // Two independent choices of half the rows would differ in about 500 of 1000 positions.
    // Requiring more than 300 shows that the seed matters without depending on the exact count.
    for (std::int64_t i = 0; i < 1000; ++i) differ += held_out_row(i, 7, 0.5) != held_out_row(i, 8, 0.5);
    EXPECT_GT(differ, 300);
}

TEST(DistributedFit, JoinedShardsAnswerAsTheirParts) {
    Table t = friedman(600, 4, 9);
    t.w = VectorXd::Constant(600, 1.5);
    // The weight changes at row 100, inside the first shard, so a mix-up of rows and weights
    // during the join could show in the model.
    t.w.head(100).setConstant(0.5);
    QuarvoConfig cfg = plain_config(8);
    // With early stopping the shards also keep held-out rows, so the join has to carry over both
    // kinds.
    cfg.early_stopping = true;
    // The reference fit uses the same cut at row 200 but leaves the two shards apart.
    const std::string parts = distributed_state(cfg, false, 1, t, {0, 200, 600});
    DistributedFit driver(cfg, false, 1, binner_for(t.X, cfg.n_bins));
    const std::string bins = driver.shard_binner();
    const VectorXd w0 = t.w.head(200), w1 = t.w.tail(400);
    DataShard joined(cfg, false, 1, bins, t.X.topRows(200), t.y.head(200), &w0, 0);
    // The second shard keeps its true starting position of 200, so its held-out rows are chosen as
    // in the reference fit.
    DataShard rest(cfg, false, 1, bins, t.X.bottomRows(400), t.y.tail(400), &w1, 200);
    // Has to come before the first message. The rows of rest move into joined, leaving rest with
    // neither training nor held-out rows.
    joined.absorb({&rest});
    EXPECT_EQ(rest.training_rows() + rest.held_out_rows(), 0);
    std::string message = driver.next({});
    while (!message.empty()) message = driver.next({joined.handle(message)});
    EXPECT_EQ(parts, export_state(driver.model()));
    // Once the fit has run, a further absorb, here of the emptied shard, is a logic error.
    EXPECT_THROW(joined.absorb({&rest}), std::logic_error);
}

TEST(DistributedFit, QuantileLeavesAreTheQuantilesOfTheirRows) {
    // The quantile losses' leaves (and initial score) are order statistics of
    // their rows' residuals, found byte by byte: exactly the in-memory rule
    // applied to the rows each leaf holds.
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted ? "weighted" : "unweighted");
        Table t = friedman(1500, 4, 21, true);
        if (weighted) {
            t.w.resize(t.y.size());
            for (int i = 0; i < t.w.size(); ++i) t.w[i] = 0.5 + (i % 3) * 0.5;
        }
        // A single round with a learning rate of 1 leaves the leaf values unscaled, so they can be
        // compared directly with quantiles of the residuals.
        QuarvoConfig cfg = plain_config(1);
        cfg.loss = "quantile";
        cfg.quantile = 0.8;
        cfg.learning_rate = 1.0;
        cfg.max_depth = 3;
        const std::string state = distributed_state(cfg, false, 1, t, {0, 700, 1500});
        QuarvoRegressor model(cfg);
        // Rebuilds a usable model from the exported string, which gives access to its initial
        // score and tree.
        import_state(model, state);
        std::vector<std::pair<double, double>> all;
        std::vector<double> plain(t.y.data(), t.y.data() + t.y.size());
        for (int i = 0; i < t.y.size(); ++i) all.emplace_back(t.y[i], weighted ? t.w[i] : 1.0);
        // Compared without a tolerance: the initial score is the quantile of the raw target, found
        // by the weighted or the plain rule.
        EXPECT_EQ(model.init_score, weighted ? weighted_quantile_of(all, 0.8) : quantile_of(plain, 0.8));
        const vorrel::PartitionTree& tree = model.trees[0].tree;
        std::vector<std::vector<double>> residuals(static_cast<std::size_t>(tree.n_leaves));
        std::vector<std::vector<std::pair<double, double>>> items(static_cast<std::size_t>(tree.n_leaves));
        for (int i = 0; i < t.y.size(); ++i) {
            int v = 0;
            while (!tree.nodes[static_cast<std::size_t>(v)].is_leaf) {
                const vorrel::TreeNode& node = tree.nodes[static_cast<std::size_t>(v)];
                // Follows the row down with the library's own routing rule, so that a NaN in
                // column 3 takes the side the tree chose for missing values.
                v = vorrel::goes_left(node, t.X(i, node.feature)) ? node.left : node.right;
            }
            const auto l = static_cast<std::size_t>(tree.nodes[static_cast<std::size_t>(v)].leaf_id);
            // The only tree was fitted after the initial score, so its residuals are the target
            // minus that score. Rows are grouped by leaf_id, not by node position.
            residuals[l].push_back(t.y[i] - model.init_score);
            items[l].emplace_back(t.y[i] - model.init_score, weighted ? t.w[i] : 1.0);
        }
        for (const vorrel::TreeNode& node : tree.nodes) {
            if (!node.is_leaf) continue;
            const auto l = static_cast<std::size_t>(node.leaf_id);
            // Both lists were filled for each row, and the weighted flag picks the rule. With
            // weights 0.5, 1 and 1.5 the weighted quantile can differ from the plain one.
            EXPECT_EQ(node.value, weighted ? weighted_quantile_of(items[l], 0.8) : quantile_of(residuals[l], 0.8));
        }
    }
}
