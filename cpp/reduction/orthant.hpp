// Label-aware global selection: rows are grouped by the orthant they occupy
// around the column medians and each orthant keeps rows spread along its
// centroid-distance ranking.
#pragma once

#include <vector>

#include "common.hpp"

namespace vorrel {

// Selects about n_select rows of X (1 when n_select <= 0, at most n), with
// budgets proportional to orthant size times the target's median absolute
// deviation inside the orthant. Returns row indices in ascending order.
// Throws std::invalid_argument when y and X disagree in length.
std::vector<int> orthant_stratified(const MatrixXd& X, const VectorXd& y, int n_select, int seed);

}  // namespace vorrel
