// Adjustments of the targets given to synthetic rows by nearest-neighbour assignment.
#pragma once

#include "common.hpp"
#include "partitioning/vorrel.hpp"

namespace quarvo {

// Shifts the synthetic targets of each partition so that their mean equals the
// mean target of the kept real rows of that partition.
void syn_partition_correction(const vorrel::Vorrel& model, VectorXd& y_syn, const MatrixXd& X_syn,
                              const VectorXi& red_idx, const VectorXd& y_red);

// Adds, per partition, the value of a one-split stump fitted on the whitened
// training rows (with ridge shrinkage `lambda` in the leaf values).
void residual_correction(const MatrixXd& X_z, const VectorXd& y, const VectorXi& partition_ids, double lambda,
                         const MatrixXd& Z_syn, const VectorXi& P_syn, VectorXd& y_syn);

}  // namespace quarvo
