/*
 * Settles the label weight, may replace the model's geometric target and blend it into the label,
 * then refits. The order matters: the weight is measured against the target the model arrives
 * with, while the blend reads the one left after any replacement. Both use the same mean and
 * variance of y.
 */
#include "resampling/refit_target.hpp"

#include <cmath>
#include <stdexcept>

#include "partitioning/geometric_targets.hpp"

namespace quarvo {

namespace {

struct Moments {
    double mean = 0.0;
    double var = 0.0;  // population variance
};

// Divides by the row count, so the caller asks only for n >= 2.
Moments moments(const VectorXd& y) {
    const auto n = static_cast<double>(y.size());
    Moments m;
    for (Eigen::Index i = 0; i < y.size(); ++i) m.mean += y[i];
    m.mean /= n;
    for (Eigen::Index i = 0; i < y.size(); ++i) m.var += (y[i] - m.mean) * (y[i] - m.mean);
    m.var /= n;
    return m;
}

}  // namespace

double refit_partitioning_model(vorrel::Vorrel& model, const VectorXd& y, const QuarvoConfig& cfg,
                                std::vector<double>& rho_trace, std::vector<double>& yw_eff_trace) {
    const Eigen::Index n = y.size();
    if (model.geom_target.size() != n) {
        throw std::invalid_argument("refit label length differs from the partitioning model's rows");
    }
    double yw = cfg.y_weight;
    const double c = cfg.y_geom_coupling;
    // Mean and spread of y, shared by the adaptive weight and the coupling.
    const Moments m = (n >= 2 && (cfg.adaptive_y_weight || c > 0)) ? moments(y) : Moments{};

    if (cfg.adaptive_y_weight && n >= 2) {
        if (m.var > 1e-20) {
            const VectorXd& g = model.geom_target;
            double cov = 0.0;
            // g needs no centring, since the deviations of y sum to zero.
            for (Eigen::Index i = 0; i < n; ++i) cov += (y[i] - m.mean) * g[i];
            const double rho = cov / (static_cast<double>(n - 1) * std::sqrt(m.var));
            // rho can leave the range: y = {0, 2}, g = {-1, 1} gives 2 / (1 * 1) = 2. Such values,
            // and NaN, count as 1.
            const double a = (rho > -1.0 && rho < 1.0) ? std::abs(rho) : 1.0;
            rho_trace.push_back(a);
            yw = a * cfg.y_weight;
            yw_eff_trace.push_back(yw);
        }
    }

    if (cfg.selective_target) {
        model.geom_target = vorrel::compute_selective_target(model.X_z, y, cfg.selective_k_pairs);
    }

    if (c > 0 && n >= 2 && m.var > 1e-20) {
        const double sd = std::sqrt(m.var);
        const VectorXd& g = model.geom_target;
        VectorXd coupled(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            const double z = (y[i] - m.mean) / sd;
            // With c = 0.25, mean 10, sd 2, y = 14 and g = 0, z is 2, b is 1.5 and the label
            // becomes 13.
            const double b = c * g[i] + (1.0 - c) * z;
            coupled[i] = b * sd + m.mean;
        }
        model.refit(&coupled, yw);
    } else {
        model.refit(&y, yw);
    }
    return yw;
}

}  // namespace quarvo
