// Per-column standardisation of the feature matrix and its inverse.
#pragma once

#include <vector>

#include "common.hpp"

namespace vorrel {

// Learns a mean and a population standard deviation per column. Columns are
// centred and scaled independently; they are not decorrelated. The categorical
// mask is kept alongside the statistics but does not change any computation.
class Whitener {
public:
    VectorXd mean;
    VectorXd scale;
    std::vector<bool> cat_mask;
    bool fitted = false;

    // Throws std::invalid_argument when the mask length differs from X's
    // column count; the whitener is then left unchanged.
    Whitener& fit(const MatrixXd& X, const std::vector<bool>& cat_mask);

    // (X - mean) / scale per column. X must have the fitted column count.
    MatrixXd transform(const MatrixXd& X) const;
    // The same values written over X (no second matrix is held).
    void transform_in_place(MatrixXd& X) const;

    // Z * scale + mean per column. Z must have the fitted column count.
    MatrixXd inverse_transform(const MatrixXd& Z) const;

private:
    void require_fitted_columns(const MatrixXd& M) const;
};

}  // namespace vorrel
