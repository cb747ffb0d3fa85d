// Up-front refusal of configurations the fit cannot give a meaning to.
#pragma once

#include <Eigen/Core>

#include <string>
#include <utility>
#include <vector>

#include "config/quarvo_config.hpp"

namespace quarvo {

// Most synthetic feature values one resampling may generate:
// expand_ratio x rows x columns (2^28 doubles, 2 GiB).
constexpr double kMaxSyntheticValues = 268435456.0;

// Throws std::invalid_argument naming the field and its value when `cfg`
// holds a value the fit cannot use on an (n_rows x n_cols) training matrix
// (rows counted after the row cap):
// a NaN or infinity where the field gives it no meaning, a count outside its
// range, or a request for an absurd allocation. Values the fit clamps or
// treats as "off" are accepted. Runs before a fit changes anything.
void validate_config(const QuarvoConfig& cfg, Eigen::Index n_rows, Eigen::Index n_cols);

// Per field, in declaration order, what validate_config (and the loss)
// accept, as text: the estimators' table of parameter checks.
std::vector<std::pair<std::string, std::string>> config_check_descriptions();

}  // namespace quarvo
