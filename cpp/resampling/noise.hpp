// How much of a target's variance the geometry of the rows explains.
#pragma once

#include "common.hpp"

namespace quarvo {

class NoiseNeighbours;

// Neighbours averaged per row for N rows under the caller's cap: up to 3 below
// 120 rows, N / 30 from there on, never more than N - 1 or k_cap. A result of 0
// or less means no neighbour smoothing is possible.
int noise_neighbour_count(int N, int k_cap);

// Smooths y over each row's nearest neighbours in X and compares the variance
// of the smoothed values with that of y: 1 for a target the geometry explains,
// 0 for noise. Above 500 rows a sample of 500 query rows is drawn by shuffling
// the row indices (portable::shuffle, GCC's std::shuffle draws) with an
// std::mt19937 seeded with `seed`.
// Throws std::invalid_argument when y's length differs from X's row count.
// Query blocks run on n_threads threads; each query's neighbours are found in
// one scan over the rows that rejects most of them with a single comparison.
// The result does not depend on n_threads. With an `index` built over this
// same X, the neighbours come from it instead (the same rows in the same
// order, so the same result), and rows queried again cost nothing.
double estimate_noise_modulation(const MatrixXd& X, const VectorXd& y, int k_cap, int seed, int n_threads = 1,
                                 NoiseNeighbours* index = nullptr);

}  // namespace quarvo
