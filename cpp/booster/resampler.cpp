// Rebuilds the boosting training set between rounds.
#include <stdexcept>

#include "booster/quarvo_base.hpp"

namespace quarvo {

QuarvoBase::ResampleResult QuarvoBase::do_resample(const MatrixXd&, const VectorXd&, int,
                                                   std::shared_ptr<vorrel::Vorrel>&) {
    throw std::runtime_error(
        "geometry-aware resampling is not available yet; set d_geom_threshold to at least the number of features");
}

}  // namespace quarvo
