// Counts and configuration of one resampling, separated from the orchestration
// so that each rule can be checked on its own.
#pragma once

#include <memory>

#include "booster/noise_neighbours.hpp"
#include "booster/quarvo_config.hpp"
#include "common.hpp"
#include "partitioning/vorrel_config.hpp"

namespace vorrel {
class Vorrel;
}

namespace quarvo {

// What the resamplings of one fit share: structures over the partitioning
// model's standardised rows, which stay the same from refit to refit. Built
// at first use; rebuilt if a different model comes along (the cache keeps the
// model it was built for alive, so that one can never be mistaken for another).
struct ResampleCache {
    std::shared_ptr<const vorrel::Vorrel> model;
    std::unique_ptr<NoiseNeighbours> noise_index;
};

// Rows from which the noise estimate's neighbours come from an index rather
// than a scan over all rows.
constexpr int kNoiseIndexMinRows = 2048;

// Partitioning-model configuration built from the booster's fields for `round`.
vorrel::VorrelConfig resample_vorrel_config(const QuarvoConfig& cfg, int round);

// Real rows to keep out of n, given the noise modulation and the (absolute) targets.
int resample_keep_count(const QuarvoConfig& cfg, const VectorXd& y, double noise_modulation);

// Synthetic rows to ask for, given n input rows and n_red kept rows.
int resample_expand_count(const QuarvoConfig& cfg, int n, int n_red, double noise_modulation);

}  // namespace quarvo
