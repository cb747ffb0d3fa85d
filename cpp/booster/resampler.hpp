// Counts and configuration of one resampling, separated from the orchestration
// so that each rule can be checked on its own.
#pragma once

#include "booster/quarvo_config.hpp"
#include "common.hpp"
#include "partitioning/vorrel_config.hpp"

namespace quarvo {

// Partitioning-model configuration built from the booster's fields for `round`.
vorrel::VorrelConfig resample_vorrel_config(const QuarvoConfig& cfg, int round);

// Real rows to keep out of n, given the noise modulation and the (absolute) targets.
int resample_keep_count(const QuarvoConfig& cfg, const VectorXd& y, double noise_modulation);

// Synthetic rows to ask for, given n input rows and n_red kept rows.
int resample_expand_count(const QuarvoConfig& cfg, int n, int n_red, double noise_modulation);

}  // namespace quarvo
