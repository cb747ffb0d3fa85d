// Prepares the label and weight of a partitioning-model refit and runs the refit.
#pragma once

#include <vector>

#include "config/quarvo_config.hpp"
#include "common.hpp"
#include "partitioning/vorrel.hpp"

namespace quarvo {

// Effective label weight (optionally scaled by |corr(geometry, y)|, appended to the
// traces), optional selective geometric target, optional label-geometry coupling,
// then `model.refit`. Returns the weight handed to the refit.
double refit_partitioning_model(vorrel::Vorrel& model, const VectorXd& y, const QuarvoConfig& cfg,
                                std::vector<double>& rho_trace, std::vector<double>& yw_eff_trace);

}  // namespace quarvo
