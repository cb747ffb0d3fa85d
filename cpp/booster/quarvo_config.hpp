// The booster's parameter record. A plain value type: nothing is validated
// on assignment; each consumer handles the values it reads.
#pragma once

#include <string>

namespace quarvo {

struct QuarvoConfig {
    int n_rounds = 1000;
    double learning_rate = 0.2;
    int max_depth = 3;
    int min_samples_leaf = 5;
    double reduce_ratio = 0.7;
    double expand_ratio = 0.0;
    double y_weight = 0.2;
    bool adaptive_y_weight = true;
    int refit_interval = 20;
    bool auto_noise = true;
    bool noise_guard = true;
    double refit_noise_floor = 0.05;
    bool auto_expand = true;
    int min_train_samples = 5000;
    double bandwidth = -1.0;
    bool selective_target = false;
    int selective_k_pairs = -1;
    int d_geom_threshold = 0;
    double residual_correct_lambda = 0.0;
    bool blend_cross_term = false;
    bool syn_partition_correct = false;
    double y_geom_coupling = 0.0;
    int vorrel_min_samples_leaf = -1;
    int vorrel_n_partitions = -1;
    int n_bins = 64;
    std::string partitioner = "vorrel";
    std::string reduce_method = "variance";
    std::string generation_strategy = "epanechnikov";
    bool adaptive_reduce_ratio = false;
    int max_resample_n = -1;
    int random_state = 42;
    bool variance_weighted = true;
    // Worker threads of a fit or prediction; 0 = automatic (OMP_NUM_THREADS
    // when set, otherwise the CPUs this process may run on). A run-time
    // setting: results are identical for every value.
    int n_threads = 0;
    // Early stopping: hold out validation_fraction of the (capped) rows,
    // score them every round, stop when the validation loss has not improved
    // by tol for n_iter_no_change rounds and keep the trees up to the best
    // round. Off by default.
    bool early_stopping = false;
    double validation_fraction = 0.1;
    int n_iter_no_change = 10;
    double tol = 1e-7;
};

}  // namespace quarvo
