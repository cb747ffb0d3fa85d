/*
 * Fits a partition tree to standardised rows, then answers queries from the stored result: leaf
 * lookup, row selection and synthetic rows. Fitting standardises the data, splits the columns into
 * two-valued and binned ones, derives a target from the features, optionally blends in a label and
 * grows the tree. Refitting keeps the matrix, the bins and the unblended target, so it repeats
 * just the blend and the tree growth. The generative models are built on demand from the
 * standardised rows and partition ids, and a flag records whether they still match. Fitting must
 * come first: the queries throw until it has succeeded once.
 */
#include "partitioning/vorrel.hpp"

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>

#include "partitioning/geometric_targets.hpp"

namespace vorrel {

namespace {

// Above this many columns the pairwise target (quadratic in d) gives way to the sum target.
constexpr Eigen::Index kPairwiseColumnLimit = 50;

// A null label means "no label" and passes.
void check_label_length(const VectorXd* y, Eigen::Index n) {
    if (y != nullptr && y->size() != n) {
        throw std::invalid_argument("label has " + std::to_string(y->size()) + " entries but the model has " +
                                    std::to_string(n) + " rows");
    }
}

}  // namespace

Vorrel::Vorrel(VorrelConfig cfg) : config(std::move(cfg)) {}

void Vorrel::require_fitted() const {
    if (!fitted) throw std::runtime_error("Vorrel not fitted");
}

VectorXd Vorrel::geometric_target(const MatrixXd& Z) const {
    switch (config.partitioner) {
        case 1:
            return compute_lumo_target(Z);
        case 2:
            return compute_sum_target(Z);
        case 3:
            return compute_pyramid_target(Z);
        default:
            // Also reached by the default partitioner 0. At 50 columns the pairwise target sums
            // 1225 products per row; from 51 columns on, the row sum is used.
            return Z.cols() <= kPairwiseColumnLimit ? compute_pairwise_target(Z) : compute_sum_target(Z);
    }
}

TreeParams Vorrel::tree_params() const {
    TreeParams p;
    p.max_leaves = config.n_partitions;
    p.min_samples_leaf = config.min_samples_leaf;
    // Auto-tuning replaces both configured limits, so n_partitions and min_samples_leaf count only
    // when it is off.
    if (config.auto_tune) {
        std::tie(p.max_leaves, p.min_samples_leaf) =
            auto_tune_params(static_cast<int>(X_z.rows()), static_cast<int>(X_z.cols()), true);
    }
    p.max_depth = config.max_depth;
    p.n_threads = config.n_threads;
    p.random_state = config.random_state;
    p.split_strategy = config.split_strategy;
    // The partitions are what the model uses of its tree, never the gains.
    p.exact_gains = false;
    return p;
}

bool Vorrel::grow_partitions(const VectorXd& t) {
    GrownTree grown = grow_tree(X_z, X_binned, binner, continuous_features, binary_features, t, tree_params());
    tree = std::move(grown.tree);
    // Must run before the ids are moved below. Sizes are compared first because Eigen requires
    // equal lengths for !=, and on a first fit partition_ids is still empty.
    const bool changed = grown.leaf_of_row.size() != partition_ids.size() || grown.leaf_of_row != partition_ids;
    partition_ids = std::move(grown.leaf_of_row);
    return changed;
}

void Vorrel::ensure_expander() const {
    require_fitted();
    if (expander_current_) return;
    std::vector<int> all_columns(static_cast<size_t>(X_z.cols()));
    std::iota(all_columns.begin(), all_columns.end(), 0);
    expander.prepare(X_z, partition_ids, all_columns, {}, config.generation_strategy,
                     config.n_threads);
    // Set only once prepare() has returned, so a throw there leaves the flag false and the next
    // call prepares again.
    expander_current_ = true;
}

Vorrel& Vorrel::fit(const DataView& X, std::optional<VectorXd> y, std::optional<std::vector<std::string>>) {
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    if (n < 2) throw std::invalid_argument("Need at least 2 samples");
    if (d < 1) throw std::invalid_argument("Need at least 1 feature");
    // The argument checks precede any write to a member, so a rejected call leaves an earlier fit
    // intact.
    check_label_length(y ? &*y : nullptr, n);
    expander_current_ = false;

    // The rows become the model's own matrix, standardised in place: X is
    // read once, in either storage order, and no second copy is held.
    X_z = X;
    // The copy has to be taken before transform_in_place() overwrites X_z, since reduce() and
    // augment() return rows in input units.
    if (config.keep_training_rows) {
        X_train = X_z;
    } else {
        X_train.resize(0, 0);
    }
    whitener.fit(X_z, std::vector<bool>(static_cast<size_t>(d), false));
    whitener.transform_in_place(X_z);

    // Two-valued columns go to the binary split search, the others are
    // binned; the tree cuts them at quantiles of their distinct values.
    binner = Binner();
    binner.threshold_rule = ThresholdRule::DistinctValueQuantiles;
    binner.n_threads = config.n_threads;
    const std::vector<bool> is_binary = binner.fit(X_z, config.n_bins);
    // Both lists are rebuilt in ascending order. With three columns of which column 1 is
    // two-valued, they become {0, 2} and {1}, and column 1 of X_binned then codes column 2 of X_z.
    continuous_features.clear();
    binary_features.clear();
    for (Eigen::Index j = 0; j < d; ++j) {
        (is_binary[static_cast<size_t>(j)] ? binary_features : continuous_features).push_back(static_cast<int>(j));
    }
    X_binned = binner.transform(X_z, continuous_features);

    geom_target = geometric_target(X_z);
    // Blending works on a copy: geom_target stays label-free, so each refit blends from the same
    // base instead of piling labels up.
    VectorXd t = geom_target;
    if (y && config.y_weight > 0) t = blend_target(t, *y, static_cast<double>(config.y_weight), config.blend_cross_term);

    grow_partitions(t);
    expander_current_ = false;
    fitted = true;
    return *this;
}

Vorrel& Vorrel::refit(std::optional<VectorXd> y, double y_weight) { return refit(y ? &*y : nullptr, y_weight); }

Vorrel& Vorrel::refit(const VectorXd* y, double y_weight) {
    if (!fitted) throw std::runtime_error("Vorrel::refit() called before fit()");
    check_label_length(y, X_z.rows());
    // Zero is a real weight, not a request for the default. With 0.5 configured, -1 gives 0.5,
    // while 0 ignores the label and grows on the geometric target alone.
    const double w = y_weight >= 0 ? y_weight : static_cast<double>(config.y_weight);
    const VectorXd* t = &geom_target;
    if (y && w > 0) {
        blend_target_into(geom_target, *y, w, config.blend_cross_term, blended_target_);
        t = &blended_target_;
    }
    // X_z does not change in a refit, so unchanged partition ids keep already prepared models
    // valid.
    if (grow_partitions(*t)) expander_current_ = false;
    return *this;
}

void Vorrel::require_training_rows() const {
    require_fitted();
    if (!config.keep_training_rows) {
        throw std::runtime_error("Vorrel was fitted with keep_training_rows = false and holds no training rows");
    }
}

// Takes rows in input units and scales them with the training mean and deviation, not their own,
// so they meet the tree's cuts on the scale it was grown on.
VectorXi Vorrel::apply(const MatrixXd& X) const {
    require_fitted();
    return tree.apply(whitener.transform(X));
}

MatrixXd Vorrel::to_z(const MatrixXd& X) const {
    require_fitted();
    return whitener.transform(X);
}

// Matching is exact and case-sensitive; any other spelling throws.
ReductionMethod Vorrel::parse_reduction_method(const std::string& s) {
    if (s == "centroid_fps" || s == "CentroidFPS") return ReductionMethod::CentroidFPS;
    if (s == "medoid_fps" || s == "MedoidFPS") return ReductionMethod::MedoidFPS;
    if (s == "variance" || s == "variance_ordered" || s == "VarianceOrdered") return ReductionMethod::VarianceOrdered;
    if (s == "stratified" || s == "Stratified") return ReductionMethod::Stratified;
    if (s == "orthant_stratified" || s == "OrthantStratified") return ReductionMethod::OrthantStratified;
    throw std::invalid_argument("Unknown reduction method: " + s);
}

GenerationStrategy Vorrel::parse_generation_strategy(const std::string& s) {
    if (const auto strategy = lookup_generation_strategy(s)) return *strategy;
    throw std::invalid_argument("Unknown generation strategy: " + s);
}

// Works on X_z alone, so it is available even when no training rows are kept. A given n wins over
// ratio, and with neither, half the rows are requested.
std::vector<int> Vorrel::reduce_indices(std::optional<int> n, std::optional<double> ratio, const std::string& method,
                                        bool variance_weighted, std::optional<int> partition_limit) const {
    require_fitted();
    const auto N = static_cast<int>(X_z.rows());
    int k;
    if (n) {
        k = *n;
    } else if (ratio) {
        // Clamp before converting so that a huge or NaN ratio cannot overflow the int.
        const double wanted = std::round(static_cast<double>(N) * *ratio);
        // With 101 rows, ratio 0.25 gives 25.25, rounded to 25, and ratio 0.004 rounds to 0 and
        // becomes 1. NaN and negative ratios fail the comparison and also give 1.
        k = wanted >= 1.0 ? static_cast<int>(std::min(wanted, static_cast<double>(N))) : 1;
    } else {
        k = N / 2;
    }
    k = std::min(std::max(k, 1), N);
    const ReductionMethod m = parse_reduction_method(method);
    // The namespace qualifier is needed because the member reduce() hides the free function of
    // that name.
    return vorrel::reduce(X_z, partition_ids, k, m, variance_weighted, partition_limit, config.random_state,
                          config.n_threads);
}

MatrixXd Vorrel::reduce(std::optional<int> n, std::optional<double> ratio, const std::string& method,
                        bool variance_weighted, std::optional<int> partition_limit) const {
    require_training_rows();
    const std::vector<int> idx = reduce_indices(n, ratio, method, variance_weighted, partition_limit);
    return X_train(idx, Eigen::all);
}

MatrixXd Vorrel::expand(int n, bool variance_weighted, std::optional<float>, const std::string&, bool,
                        std::optional<int>) const {
    ensure_expander();
    const VectorXi budgets = compute_budgets(partition_ids, n, 0, variance_weighted, X_z, false);
    // Rows are generated in standardised space and mapped back to input units. Each call passes
    // the same configured seed.
    return whitener.inverse_transform(expander.generate(budgets, config.random_state));
}

MatrixXd Vorrel::augment(int n, bool variance_weighted, std::optional<int> random_state) const {
    // Checked before expand() so that a model without stored rows fails before any generation
    // work.
    require_training_rows();
    const MatrixXd synthetic = expand(n, variance_weighted, std::nullopt, "auto", false, random_state);
    // Sized by the rows actually generated rather than by n, so the two blocks fill the matrix
    // exactly.
    MatrixXd out(X_train.rows() + synthetic.rows(), X_train.cols());
    out.topRows(X_train.rows()) = X_train;
    out.bottomRows(synthetic.rows()) = synthetic;
    return out;
}

}  // namespace vorrel
