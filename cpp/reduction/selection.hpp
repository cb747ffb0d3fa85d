// Per-partition representative selection: farthest-point sampling from a
// central row, and seeded uniform random subsets.
#pragma once

#include <vector>

#include "common.hpp"

namespace vorrel {

// Farthest-point sampling started from the first row nearest the column means.
// Returns k local row indices in selection order; 0..n-1 ascending when k >= n.
std::vector<int> centroid_fps(const MatrixXd& X, int k);

// Farthest-point sampling started from a medoid: the exact medoid for up to
// 200 rows, otherwise the medoid of the rows nearest the column means.
std::vector<int> medoid_fps(const MatrixXd& X, int k);

// The k rows with the smallest pcg64 keys (one uniform draw per row, in row
// order), ordered by key. Only n is read from X. 0..n-1 ascending when k >= n.
std::vector<int> stratified_select(const MatrixXd& X, int k, unsigned long long seed);

// Number of rows among which medoid_fps searches for its start row: all n rows
// up to 200, then floor(sqrt(n)) but at least 30.
int medoid_candidate_count(int n);

}  // namespace vorrel
