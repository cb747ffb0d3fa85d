// Parameter record of the partitioning model.
#pragma once

#include <optional>
#include <string>

#include "trees/splitting.hpp"

namespace vorrel {

// Values are stored in configurations and per-partition records: never renumber.
enum class GenerationStrategy : int {
    Epanechnikov = 0,
    MultivariateKDE = 1,
    BootstrapNoise = 2,
    UnivariateCopula = 3,
    Auto = 4,
    SimplexMixup = 5,
    Laplace = 6,
};

// The strategy named by an option text (exact, case-sensitive match), if any.
inline std::optional<GenerationStrategy> lookup_generation_strategy(const std::string& s) {
    if (s == "epanechnikov" || s == "Epanechnikov") return GenerationStrategy::Epanechnikov;
    if (s == "multivariate_kde" || s == "MultivariateKDE") return GenerationStrategy::MultivariateKDE;
    if (s == "bootstrap" || s == "BootstrapNoise") return GenerationStrategy::BootstrapNoise;
    if (s == "copula" || s == "UnivariateCopula") return GenerationStrategy::UnivariateCopula;
    if (s == "auto" || s == "Auto") return GenerationStrategy::Auto;
    if (s == "simplex_mixup" || s == "SimplexMixup") return GenerationStrategy::SimplexMixup;
    if (s == "laplace" || s == "Laplace") return GenerationStrategy::Laplace;
    return std::nullopt;
}

struct VorrelConfig {
    int n_partitions = 50;
    int min_samples_leaf = 20;
    int max_depth = 10;
    int n_bins = 16;
    int n_threads = 4;
    int random_state = 0;
    float y_weight = 0.0f;
    bool blend_cross_term = false;
    bool auto_tune = true;
    SplitStrategy split_strategy = SplitStrategy::Best;
    int partitioner = 0;
    GenerationStrategy generation_strategy = GenerationStrategy::Epanechnikov;
    // The partitioning model keeps a copy of its training rows for reduce()
    // and augment(); an owner that never asks for rows (the booster) turns
    // this off to save a copy of the data.
    bool keep_training_rows = true;
};

}  // namespace vorrel
