// Inverse-distance-weighted nearest-neighbour targets for query rows.
#pragma once

#include "common.hpp"

namespace quarvo {

// Neighbours per query and the largest reference set searched in full.
constexpr int kKnnNeighbours = 3;
constexpr int kKnnReferenceCap = 5000;

// Gives each row of Q the weighted mean of the targets t of its (up to) 3
// nearest rows of R by Euclidean distance, weights 1 / (distance + 1e-10).
// Among equal distances the lower reference index ranks first. Above 5000
// reference rows a fixed 5000-row subset (a function of the row count only)
// is searched instead. `scratch` is reusable storage for the query-by-reference
// distance matrix; its contents carry no meaning between calls.
// An empty Q gives an empty result. Throws std::invalid_argument when t's
// length differs from R's row count, when Q and R differ in column count, or
// when R is empty while Q is not.
// Queries are handled in tiles of rows on n_threads threads; the result does
// not depend on n_threads.
VectorXd knn_assign_targets(const MatrixXd& Q, const MatrixXd& R, const VectorXd& t, MatrixXd& scratch,
                            int n_threads = 1);

// The same for several target columns at once: one neighbour search per
// query, each column of T averaged with the same neighbours and weights.
// Column c of the result equals knn_assign_targets(Q, R, T.col(c), ...).
MatrixXd knn_assign_target_columns(const MatrixXd& Q, const MatrixXd& R, const MatrixXd& T, MatrixXd& scratch,
                                   int n_threads = 1);

}  // namespace quarvo
