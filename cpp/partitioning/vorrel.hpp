// The partitioning model: standardises the data, grows a partition tree on a
// synthetic geometric target and prepares per-partition generative models.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "expansion/expander.hpp"
#include "partitioning/vorrel_config.hpp"
#include "partitioning/whitener.hpp"
#include "reduction/reduce.hpp"
#include "trees/binner.hpp"
#include "trees/grower.hpp"
#include "trees/partition_tree.hpp"

namespace vorrel {

// Summary of one partition of a fitted model.
struct PartitionInfo {
    int id = 0;
    int size = 0;
    double mean_abs_z = 0.0;
    double norm_variance = 0.0;
};

class Vorrel {
public:
    VorrelConfig config;
    Whitener whitener;
    // Codes the continuous columns of X_z for the split search; the tree cuts
    // at quantiles of their distinct values (ThresholdRule::DistinctValueQuantiles).
    Binner binner;
    PartitionTree tree;
    // Per-partition generative models. Prepared on first use after a fit, or
    // after a refit that changed the partitions: sets large enough to need no
    // synthetic rows never pay for them. Call ensure_expander() before reading.
    mutable Expander expander;
    MatrixXd X_z;
    MatrixXd X_train;
    VectorXi partition_ids;
    bool fitted = false;
    BinMatrix X_binned;  // codes of continuous_features, in that order
    std::vector<int> continuous_features;
    std::vector<int> binary_features;
    VectorXd geom_target;

    explicit Vorrel(VorrelConfig cfg);

    // `feature_types` is accepted for interface compatibility and has no effect.
    Vorrel& fit(const DataView& X, std::optional<VectorXd> y = std::nullopt,
                std::optional<std::vector<std::string>> feature_types = std::nullopt);
    // Regrows the partitions for a new label; a negative weight selects the configured one.
    Vorrel& refit(std::optional<VectorXd> y, double y_weight);
    // The same for a label the caller keeps (null: none), read in place.
    Vorrel& refit(const VectorXd* y, double y_weight);

    // Prepares the generative models for the current partitions unless they
    // already are.
    void ensure_expander() const;

    VectorXi apply(const MatrixXd& X) const;
    MatrixXd to_z(const MatrixXd& X) const;

    static ReductionMethod parse_reduction_method(const std::string& s);
    static GenerationStrategy parse_generation_strategy(const std::string& s);

    std::vector<int> reduce_indices(std::optional<int> n, std::optional<double> ratio, const std::string& method,
                                    bool variance_weighted, std::optional<int> partition_limit) const;
    MatrixXd reduce(std::optional<int> n, std::optional<double> ratio, const std::string& method,
                    bool variance_weighted, std::optional<int> partition_limit) const;

    // Synthetic rows in the input feature space. Only `n` and `variance_weighted`
    // shape the result: the strategy and seed are those the model was built with.
    MatrixXd expand(int n, bool variance_weighted, std::optional<float> bandwidth = std::nullopt,
                    const std::string& strategy = "auto", bool flag = false,
                    std::optional<int> random_state = std::nullopt) const;
    // The training matrix with `expand(n, ...)` rows appended.
    MatrixXd augment(int n, bool variance_weighted, std::optional<int> random_state = std::nullopt) const;

    std::vector<PartitionInfo> get_partitions() const;
    std::vector<int> unique_partitions() const;
    VectorXd compute_novelty(const MatrixXd& X) const;
    static std::pair<int, int> recommend_params(const MatrixXd& X);

private:
    void require_fitted() const;
    // reduce() and augment() return training rows, which the model keeps
    // only when config.keep_training_rows is set.
    void require_training_rows() const;
    VectorXd geometric_target(const MatrixXd& Z) const;
    TreeParams tree_params() const;
    // Grows the partition tree on target t and records every row's
    // partition; true when some row's partition changed.
    bool grow_partitions(const VectorXd& t);
    // The blended target of the last refit, its storage kept for the next.
    VectorXd blended_target_;
    // True while `expander` matches the current partitions.
    mutable bool expander_current_ = false;
};

}  // namespace vorrel
