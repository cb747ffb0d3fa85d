// Per-partition generative models fitted on whitened rows, and synthetic-row
// generation from them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "concurrency/thread_pool.hpp"
#include "expansion/generation_strategy.hpp"

namespace vorrel {

// The fitted model of one partition. Fields a strategy does not use stay empty;
// n_samples == 0 marks a partition without rows (and without a model).
struct PartitionKDEParams {
    int partition_id = -1;
    int n_samples = 0;
    std::vector<double> dim_std;        // sqrt(population variance + 1e-8) per continuous column
    std::vector<double> laplace_scale;  // Laplace: max(1.4826 * MAD, 1e-8) per column
    VectorXd laplace_center;            // Laplace: column means
    MatrixXd kde_cholesky;              // MultivariateKDE: lower factor of the kernel covariance
    MatrixXd samples;                   // the partition's continuous rows, training order
    std::vector<std::vector<double>> copula_quantiles;  // UnivariateCopula: quantile table per column
    std::vector<std::vector<double>> copula_levels;     // UnivariateCopula: levels of those quantiles
    MatrixXd copula_cholesky;                           // UnivariateCopula: lower factor of the score correlation
    std::vector<std::vector<std::pair<int, double>>> category_freqs;  // per categorical column, ascending codes
    double bandwidth = 1.0;  // n^(-1/(d+4))
    GenerationStrategy strategy = GenerationStrategy::Auto;  // resolved strategy
};

class Expander {
public:
    std::vector<PartitionKDEParams> params;  // indexed by partition id
    std::vector<int> continuous_cols;
    std::vector<int> categorical_cols;
    int n_cols = 0;
    int n_continuous = 0;
    bool fitted = false;
    PoolSlot pool;  // kept between preparations

    // Fits one record per partition id 0 .. max(partition_ids). With n_threads >= 2
    // the partitions are fitted on `pool`. Each partition's bandwidth factor
    // is n^(-1/(d+4)). On failure the expander is left exactly as it was.
    void prepare(const MatrixXd& X, const VectorXi& partition_ids, const std::vector<int>& continuous_cols,
                 const std::vector<int>& categorical_cols, GenerationStrategy strategy, int n_threads);

    // Fits the model of one partition from its continuous rows X_cont (n x d) and
    // categorical rows X_cat (n x c); n >= 1. Deterministic, draws nothing.
    PartitionKDEParams fit_partition(const MatrixXd& X_cont, const MatrixXd& X_cat, int partition_id,
                                     GenerationStrategy strategy) const;

    // Draws budgets[c] rows from partition c, partitions in id order, one pcg64 per
    // partition seeded from `seed` and c. Result: sum(budgets) x n_cols.
    MatrixXd generate(const VectorXi& budgets, int seed) const;

    // MultivariateKDE when n >= max(15, 2d), otherwise Epanechnikov.
    static GenerationStrategy auto_select_strategy(int n, int d);
};

}  // namespace vorrel
