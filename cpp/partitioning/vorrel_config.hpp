// Parameter record of the partitioning model.
#pragma once

#include <string>

#include "expansion/generation_strategy.hpp"
#include "trees/splitting.hpp"

namespace vorrel {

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
