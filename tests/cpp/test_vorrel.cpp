/*
 * Exercises the Vorrel model end to end: fit, refit, partition lookup, row reduction, synthetic
 * rows and novelty scores. Tests share two helpers, random_matrix for seeded data and small_config
 * for a fixed configuration, so models built from equal inputs can be compared exactly. A typical
 * test fits one or more models, changes one factor (label weight, thread count, storage order) and
 * compares partition ids, targets or generated rows. Several tests read or overwrite public
 * members such as partition_ids and expander.params, so they depend on how the model keeps its
 * state as well as on its results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "fixtures.hpp"
#include "partitioning/geometric_targets.hpp"
#include "partitioning/vorrel.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;
using vorrel::GenerationStrategy;
using vorrel::ReductionMethod;
using vorrel::Vorrel;
using vorrel::VorrelConfig;

namespace {

// Columns with different means and spreads, so that standardisation matters.
MatrixXd random_matrix(int n, int d, unsigned seed) {
    // Column j is multiplied by j + 1 and then shifted by j: column 0 stays as drawn, column 2 is
    // tripled and moved up by 2. The same n, d and seed must give the same matrix, since tests
    // compare models fitted on it.
    MatrixXd X = fixtures::random_normal(n, d, seed);
    for (int j = 0; j < d; ++j) X.col(j) = X.col(j) * (j + 1) + VectorXd::Constant(n, j);
    return X;
}

// Auto-tuning is off so that the explicit limits hold: FitFillsTheModel relies on there being at
// most 12 partitions. Only the thread count varies between callers; a test that needs another
// setting edits the returned copy.
VorrelConfig small_config(int threads = 4) {
    VorrelConfig c;
    c.random_state = 7;
    c.y_weight = 0.3f;
    c.n_threads = threads;
    c.auto_tune = false;
    c.n_partitions = 12;
    c.min_samples_leaf = 10;
    return c;
}

// Gives the message of the exception f throws, or an empty string when it returns normally. The
// exception type is lost here, so tests that care about it use EXPECT_THROW as well. Anything not
// derived from std::exception passes through and fails the test.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Vorrel, LifecycleErrors) {
    Vorrel m(small_config());
    const MatrixXd one_row(1, 0);
    EXPECT_EQ(error_of([&] { m.fit(one_row); }), "Need at least 2 samples");  // rows are checked first
    // Two rows satisfy the sample check, so the missing columns are what gets reported.
    EXPECT_EQ(error_of([&] { m.fit(MatrixXd(2, 0)); }), "Need at least 1 feature");
    EXPECT_THROW(m.fit(MatrixXd(1, 0)), std::invalid_argument);
    EXPECT_EQ(error_of([&] { m.refit(std::nullopt, -1.0); }), "Vorrel::refit() called before fit()");
    const MatrixXd X = random_matrix(10, 2, 1);
    const std::string not_fitted = "Vorrel not fitted";
    EXPECT_EQ(error_of([&] { m.apply(X); }), not_fitted);
    EXPECT_EQ(error_of([&] { m.to_z(X); }), not_fitted);
    EXPECT_EQ(error_of([&] { m.get_partitions(); }), not_fitted);
    EXPECT_EQ(error_of([&] { m.compute_novelty(X); }), not_fitted);
    EXPECT_EQ(error_of([&] { m.reduce_indices(3, std::nullopt, "no such method", true, std::nullopt); }),
              not_fitted);  // the fitted check comes before the method text
    EXPECT_EQ(error_of([&] { m.expand(5, true); }), not_fitted);
    EXPECT_EQ(error_of([&] { m.augment(5, true); }), not_fitted);
    // Unlike the calls above, unique_partitions() does not throw on an unfitted model; it reports
    // no partitions.
    EXPECT_TRUE(m.unique_partitions().empty());
    EXPECT_FALSE(m.fitted);

    m.fit(X);
    EXPECT_THROW(m.refit(VectorXd::Zero(9), 0.5), std::invalid_argument);  // label length
    // Three labels for ten rows: fit must refuse a wrong label count just as refit does.
    EXPECT_THROW(Vorrel(small_config()).fit(X, VectorXd::Zero(3)), std::invalid_argument);
}

TEST(Vorrel, Parsers) {
    const std::pair<const char*, ReductionMethod> reductions[] = {
        {"centroid_fps", ReductionMethod::CentroidFPS},  {"CentroidFPS", ReductionMethod::CentroidFPS},
        {"medoid_fps", ReductionMethod::MedoidFPS},      {"MedoidFPS", ReductionMethod::MedoidFPS},
        {"variance", ReductionMethod::VarianceOrdered},  {"variance_ordered", ReductionMethod::VarianceOrdered},
        {"VarianceOrdered", ReductionMethod::VarianceOrdered},
        {"stratified", ReductionMethod::Stratified},     {"Stratified", ReductionMethod::Stratified},
        {"orthant_stratified", ReductionMethod::OrthantStratified},
        {"OrthantStratified", ReductionMethod::OrthantStratified},
    };
    for (const auto& [text, value] : reductions) EXPECT_EQ(Vorrel::parse_reduction_method(text), value) << text;
    // Names match exactly: a different case, a trailing blank or a mere prefix is refused. The
    // message repeats the text unchanged, trailing blank included.
    for (const char* bad : {"Variance", "", "variance ", "centroid"}) {
        EXPECT_EQ(error_of([&] { Vorrel::parse_reduction_method(bad); }),
                  std::string("Unknown reduction method: ") + bad);
    }
    const std::pair<const char*, GenerationStrategy> strategies[] = {
        {"epanechnikov", GenerationStrategy::Epanechnikov},   {"Epanechnikov", GenerationStrategy::Epanechnikov},
        {"multivariate_kde", GenerationStrategy::MultivariateKDE},
        {"MultivariateKDE", GenerationStrategy::MultivariateKDE},
        {"bootstrap", GenerationStrategy::BootstrapNoise},    {"BootstrapNoise", GenerationStrategy::BootstrapNoise},
        {"copula", GenerationStrategy::UnivariateCopula},     {"UnivariateCopula", GenerationStrategy::UnivariateCopula},
        {"auto", GenerationStrategy::Auto},                   {"Auto", GenerationStrategy::Auto},
        {"simplex_mixup", GenerationStrategy::SimplexMixup},  {"SimplexMixup", GenerationStrategy::SimplexMixup},
        {"laplace", GenerationStrategy::Laplace},             {"Laplace", GenerationStrategy::Laplace},
    };
    for (const auto& [text, value] : strategies) EXPECT_EQ(Vorrel::parse_generation_strategy(text), value) << text;
    // The accepted names are not formed by one rule: "variance_ordered" is a valid reduction, but
    // "bootstrap_noise" is not a valid strategy, whose short form is just "bootstrap".
    for (const char* bad : {"bootstrap_noise", "EPANECHNIKOV", "kde"}) {
        EXPECT_EQ(error_of([&] { Vorrel::parse_generation_strategy(bad); }),
                  std::string("Unknown generation strategy: ") + bad);
    }
}

TEST(Vorrel, FitFillsTheModel) {
    MatrixXd X = random_matrix(200, 4, 2);
    for (int i = 0; i < 200; ++i) X(i, 3) = i % 2;  // a two-valued column
    Vorrel m(small_config());
    m.fit(X);
    EXPECT_TRUE(m.fitted);
    EXPECT_EQ(m.binary_features, std::vector<int>{3});
    EXPECT_EQ(m.continuous_features, (std::vector<int>{0, 1, 2}));
    // Only the continuous columns are binned, so the two-valued column 3 is left out and three of
    // the four columns remain.
    EXPECT_EQ(m.X_binned.cols(), 3);
    EXPECT_TRUE(m.X_z.isApprox(m.whitener.transform(X)));
    EXPECT_EQ(m.X_train, X);
    EXPECT_TRUE(m.geom_target.isApprox(vorrel::compute_pairwise_target(m.X_z)));
    // Sending the training rows through the fitted model must land each one in the partition
    // recorded for it during the fit.
    EXPECT_EQ(m.apply(X), m.partition_ids);
    EXPECT_LE(m.partition_ids.maxCoeff() + 1, 12);
    EXPECT_FALSE(m.expander.fitted);  // prepared on first use
    m.ensure_expander();
    EXPECT_TRUE(m.expander.fitted);
    // The expander holds one parameter set per partition id, with ids counted from 0, hence the
    // largest id plus one.
    EXPECT_EQ(static_cast<int>(m.expander.params.size()), m.partition_ids.maxCoeff() + 1);
    EXPECT_TRUE(m.to_z(X.topRows(3)).isApprox(m.X_z.topRows(3)));
}

TEST(Vorrel, GeometricTargetFollowsThePartitioner) {
    struct Case {
        int partitioner;
        int d;
        // The function that should have produced geom_target for this partitioner and width.
        VectorXd (*target)(const MatrixXd&);
    };
    // Partitioner 0 depends on the width: pairwise up to 50 columns, sum from 51. The unlisted
    // number 9 is not an error and gets the pairwise target at 4 columns.
    const Case cases[] = {
        {0, 50, vorrel::compute_pairwise_target}, {0, 51, vorrel::compute_sum_target},
        {1, 4, vorrel::compute_lumo_target},      {2, 4, vorrel::compute_sum_target},
        {3, 4, vorrel::compute_pyramid_target},   {9, 4, vorrel::compute_pairwise_target},
    };
    for (const Case& c : cases) {
        VorrelConfig cfg = small_config(1);
        cfg.partitioner = c.partitioner;
        Vorrel m(cfg);
        m.fit(random_matrix(60, c.d, 3));
        // The expected target is computed from the standardised rows X_z; using the raw rows would
        // give different values.
        EXPECT_TRUE(m.geom_target.isApprox(c.target(m.X_z))) << c.partitioner << " d=" << c.d;
    }
}

TEST(Vorrel, LabelBlendAndRefitWeights) {
    const MatrixXd X = random_matrix(300, 3, 4);
    VectorXd y = X.col(0).array().square();
    VorrelConfig zero_weight = small_config();
    zero_weight.y_weight = 0.0f;
    Vorrel plain(small_config()), blended(small_config()), ignored(zero_weight);
    plain.fit(X);
    blended.fit(X, y);
    ignored.fit(X, y);
    EXPECT_EQ(ignored.partition_ids, plain.partition_ids);  // y_weight 0: geometry alone
    // Shows that the labels really move the partitions at weight 0.3. Without this, the refit
    // checks below could pass even if y had no effect.
    EXPECT_NE(blended.partition_ids, plain.partition_ids);
    EXPECT_EQ(blended.geom_target, plain.geom_target);      // stored before blending

    // refit(y, -1) uses the configured weight, refit(y, 0) ignores y.
    Vorrel m(small_config());
    m.fit(X);
    m.refit(y, -1.0);
    EXPECT_EQ(m.partition_ids, blended.partition_ids);
    // This refit follows a weighted one and still returns to the plain partitions, so an earlier
    // blend must not leak into a later refit.
    m.refit(y, 0.0);
    EXPECT_EQ(m.partition_ids, plain.partition_ids);
}

TEST(Vorrel, RefitPreparesTheExpanderOnlyWhenPartitionsChange) {
    const MatrixXd X = random_matrix(300, 3, 5);
    const VectorXd y = X.col(1).array().abs();
    Vorrel m(small_config());
    m.fit(X);
    m.ensure_expander();
    m.expander.params[0].bandwidth = -123.0;  // marker that a new preparation would overwrite
    m.refit(std::nullopt, -1.0);                // same target, same partitions
    m.ensure_expander();
    EXPECT_EQ(m.expander.params[0].bandwidth, -123.0);
    m.refit(y, 0.9);
    // The right-hand side is a vector of 300 entries equal to -1, so this asserts that the ids are
    // not all -1.
    ASSERT_NE(m.partition_ids, m.apply(X) * 0 - VectorXi::Ones(300));  // sanity: ids are real
    // After a refit that moved rows, the parameters still describe the old partitions. Code that
    // reads expander.params directly has to call ensure_expander() first.
    EXPECT_EQ(m.expander.params[0].bandwidth, -123.0);  // not before it is needed
    m.ensure_expander();
    EXPECT_NE(m.expander.params[0].bandwidth, -123.0);
}

TEST(Vorrel, LazyExpanderGeneratesWhatAnEagerOneDoes) {
    // Synthetic rows after refits that did and did not change the partitions,
    // from a model that prepared its generative models at every step and from
    // one that prepared them only when asked for rows.
    const MatrixXd X = random_matrix(400, 3, 8);
    const VectorXd y = X.col(0).array() * X.col(2).array();
    Vorrel eager(small_config()), lazy(small_config());
    eager.fit(X);
    lazy.fit(X);
    eager.ensure_expander();
    // The repeated 0.9 gives a refit that leaves the partitions alone; the changes to 0.0 and 0.5
    // give refits that can move them.
    const double weights[] = {0.9, 0.9, 0.0, 0.5};
    for (double w : weights) {
        eager.refit(y, w);
        eager.ensure_expander();
        // No ensure_expander() for this model: expand() itself has to notice outdated parameters
        // and prepare them.
        lazy.refit(y, w);
        const MatrixXd a = eager.expand(150, true);
        const MatrixXd b = lazy.expand(150, true);
        // Stops the test on a size mismatch, because Eigen's == requires operands of equal
        // dimensions.
        ASSERT_EQ(a.rows(), b.rows());
        EXPECT_TRUE(a == b) << "weight " << w;
    }
}

TEST(Vorrel, ResultsDoNotDependOnThreadCount) {
    const MatrixXd X = random_matrix(400, 4, 6);
    const VectorXd y = X.col(0).array() * X.col(1).array();
    for (auto strategy : {GenerationStrategy::Epanechnikov, GenerationStrategy::MultivariateKDE,
                          GenerationStrategy::UnivariateCopula}) {
        VorrelConfig c1 = small_config(1), c4 = small_config(4);
        // Both configurations get the same strategy, leaving the thread count as their only
        // difference.
        c1.generation_strategy = c4.generation_strategy = strategy;
        Vorrel a(c1), b(c4);
        a.fit(X, y);
        b.fit(X, y);
        EXPECT_EQ(a.partition_ids, b.partition_ids);
        // Exact equality, not a tolerance: neither the random draws nor the order of
        // floating-point sums may depend on how work is split among threads.
        EXPECT_EQ(a.expand(150, true), b.expand(150, true));
        for (const char* method : {"variance", "stratified", "centroid_fps", "medoid_fps"}) {
            EXPECT_EQ(a.reduce_indices(120, std::nullopt, method, true, std::nullopt),
                      b.reduce_indices(120, std::nullopt, method, true, std::nullopt))
                << method;
        }
    }
}

TEST(Vorrel, FitReadsAViewInEitherStorageOrder) {
    // The model standardises its own copy of the rows: a row-major view of
    // the same values gives the same model as the column-major matrix.
    const MatrixXd X = random_matrix(500, 5, 9);
    const VectorXd y = X.col(0).array() * X.col(2).array();
    // The assignment copies by coordinates, so rows(i, j) equals X(i, j) while the memory order is
    // transposed. Code that walked the raw data assuming column order would read other values.
    const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows = X;
    Vorrel a(small_config()), b(small_config());
    a.fit(X, y);
    b.fit(vorrel::DataView(rows), y);
    EXPECT_TRUE(a.X_z == b.X_z);
    EXPECT_EQ(a.partition_ids, b.partition_ids);
    EXPECT_TRUE(a.geom_target == b.geom_target);
    EXPECT_EQ(a.reduce_indices(100, std::nullopt, "variance", true, std::nullopt),
              b.reduce_indices(100, std::nullopt, "variance", true, std::nullopt));
}

TEST(Vorrel, ReduceIndicesCounts) {
    const MatrixXd X = random_matrix(10, 2, 7);
    VorrelConfig c = small_config();
    c.n_partitions = 1;  // one partition, so the count is not raised by per-partition minimums
    Vorrel m(c);
    m.fit(X);
    struct Case {
        std::optional<int> n;
        std::optional<double> ratio;
        size_t expected;
    };
    // With 10 rows, ratio 0.25 asks for 2.5 and gets 3, and giving neither argument keeps half.
    // Results are held between 1 and the row count: 0 and ratio -2 give 1, 50 gives 10. Ratio 1e30
    // asks for far more than an integer can hold, so it has to be limited before any conversion.
    const Case cases[] = {{std::nullopt, 0.25, 3},  {std::nullopt, std::nullopt, 5}, {0, std::nullopt, 1},
                          {50, std::nullopt, 10},    {std::nullopt, 1e30, 10},         {std::nullopt, -2.0, 1}};
    for (const Case& k : cases) {
        const auto idx = m.reduce_indices(k.n, k.ratio, "centroid_fps", false, std::nullopt);
        EXPECT_EQ(idx.size(), k.expected);
    }
    const MatrixXd rows = m.reduce(4, std::nullopt, "stratified", true, std::nullopt);
    const auto idx = m.reduce_indices(4, std::nullopt, "stratified", true, std::nullopt);
    // reduce() returns the original, unstandardised rows in the order reduce_indices() lists them.
    for (size_t i = 0; i < idx.size(); ++i) EXPECT_EQ(rows.row(static_cast<Eigen::Index>(i)), X.row(idx[i]));
    EXPECT_EQ(error_of([&] { m.reduce_indices(3, std::nullopt, "Variance", true, std::nullopt); }),
              "Unknown reduction method: Variance");
}

TEST(Vorrel, ExpandAndAugment) {
    const MatrixXd X = random_matrix(100, 3, 8);
    Vorrel m(small_config());
    m.fit(X);
    const MatrixXd S = m.expand(37, true);
    EXPECT_EQ(S.cols(), 3);
    // The number of synthetic rows may differ from the 37 requested, so later checks use S.rows().
    EXPECT_GT(S.rows(), 0);
    // Unconsulted arguments do not change the rows.
    EXPECT_EQ(m.expand(37, true, 0.5f, "laplace", true, 99), S);
    const MatrixXd A = m.augment(37, true, 5);
    // The result is the training rows followed by the same synthetic rows expand() gives for the
    // same request.
    EXPECT_EQ(A.rows(), 100 + S.rows());
    EXPECT_EQ(A.topRows(100), X);
    EXPECT_EQ(A.bottomRows(S.rows()), S);
    // Synthetic rows live in the input space: their spread resembles the data's.
    for (int j = 0; j < 3; ++j) {
        // The tolerance grows with the factor random_matrix applied to each column: 1.5, 3 and
        // 4.5.
        EXPECT_NEAR(S.col(j).mean(), X.col(j).mean(), 1.5 * (j + 1));
    }
}

TEST(Vorrel, Queries) {
    const MatrixXd X = random_matrix(120, 3, 9);
    Vorrel m(small_config());
    m.fit(X);
    const VectorXd novelty = m.compute_novelty(X.topRows(5));
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(novelty[i], 0.0, 1e-12);
    MatrixXd far = X.topRows(1);
    // Column 0 has factor 1 in random_matrix, so a shift of 1000 remains very large after
    // standardisation.
    far(0, 0) += 1e3;
    EXPECT_GT(m.compute_novelty(far)[0], 10.0);

    // Leaf ids {3, 0, 3, 5}: gaps appear as empty records.
    m.partition_ids = VectorXi::Constant(120, 3);
    m.partition_ids[1] = 0;
    m.partition_ids[3] = 5;
    EXPECT_EQ(m.unique_partitions(), (std::vector<int>{0, 3, 5}));
    const auto info = m.get_partitions();
    // Records are indexed by id, so their number is the largest id plus one, not the count of ids
    // in use.
    ASSERT_EQ(info.size(), 6u);
    EXPECT_EQ(info[1].size, 0);
    EXPECT_EQ(info[1].mean_abs_z, 0.0);
    EXPECT_EQ(info[0].size, 1);
    EXPECT_NEAR(info[0].norm_variance, 0.0, 1e-12);  // one row: one norm
    // All 120 rows except rows 1 and 3, which were reassigned above.
    EXPECT_EQ(info[3].size, 118);
    EXPECT_EQ(info[3].id, 3);
    // With auto this is a view into m.X_z, not a copy, so it must not be used after a refit or
    // another change to that matrix.
    const auto z1 = m.X_z.row(1);
    // Row 1 is the only member of partition 0, so the partition's mean is that row's mean absolute
    // value over its 3 columns.
    EXPECT_NEAR(info[0].mean_abs_z, z1.cwiseAbs().sum() / 3.0, 1e-12);

    EXPECT_EQ(Vorrel::recommend_params(X), vorrel::auto_tune_params(120, 3, true));
}
