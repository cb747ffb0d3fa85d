// Synthetic per-row targets computed from a standardised feature matrix Z
// (n rows, d columns), on which the partition tree is grown. Every target is
// returned z-scored. All functions are pure.
#pragma once

#include "common.hpp"

namespace vorrel {

// One scored feature pair (i < j) of the label-guided target.
struct PairScore {
    int i;
    int j;
    double score;
};

// v standardised by its mean and population standard deviation; a deviation
// below 1e-8 is replaced by 1.0, so a constant vector becomes all zeros.
VectorXd zscore(const VectorXd& v);

// zscore of the sum, over all column pairs j < k, of zscore(Z_j * Z_k).
VectorXd compute_pairwise_target(const MatrixXd& Z);

// zscore of the row sums.
VectorXd compute_sum_target(const MatrixXd& Z);

// zscore of the per-row sum over pairs j < k of |Z_ij| * |Z_ik|, in linear time.
VectorXd compute_lumo_target(const MatrixXd& Z);

// zscore of |row sum| - row sum of |Z_ij|: sign disagreement within a row.
VectorXd compute_pyramid_target(const MatrixXd& Z);

// Mixes zscore(geom) with the z-scored distance of the min-max scaled label
// from its median. Throws std::invalid_argument when the lengths differ.
VectorXd blend_target(const VectorXd& geom, const VectorXd& y, double y_weight, bool cross_term);
// The same written into `out` (resized to y's length), whose storage a caller
// may keep from call to call.
void blend_target_into(const VectorXd& geom, const VectorXd& y, double y_weight, bool cross_term, VectorXd& out);

// Number of pair products the label-guided target sums for d columns:
// k_pairs when positive, otherwise floor(d(d-1)/8) above 47 ordered pairs and
// 5 below; never more than the d(d-1)/2 pairs available (0 when d < 2).
int selective_pair_count(int d, int k_pairs);

// Pairwise target restricted to the pairs whose product correlates most with
// y. Throws std::invalid_argument when y's length differs from Z's row count.
VectorXd compute_selective_target(const MatrixXd& Z, const VectorXd& y, int k_pairs);

}  // namespace vorrel
