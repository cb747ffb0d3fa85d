/*
 * Checks a configuration together with the row and column counts and throws std::invalid_argument
 * at the first broken rule, so later rules are not reached. Helpers turn a number into short text
 * and build the message from field, value and rule. A configuration that passes is left unchanged.
 * Some rules apply only while the option they belong to is on.
 */
#include "booster/config_check.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "concurrency/thread_count.hpp"
#include "trees/binner.hpp"
#include "trees/partition_tree.hpp"

namespace quarvo {

namespace {

std::string show(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // The fewest significant digits that read back as the same double, in
    // plain notation for exponents -4 .. 15 and scientific otherwise.
    char text[64];
    // 17 significant digits identify any finite double, so this start value is a sound fallback.
    // For 0.1 the first pass prints 1e-01, which reads back equal, and digits becomes 1.
    int digits = 17;
    for (int d = 1; d <= 17; ++d) {
        std::snprintf(text, sizeof text, "%.*e", d - 1, v);
        if (std::strtod(text, nullptr) == v) {
            digits = d;
            break;
        }
    }
    std::snprintf(text, sizeof text, "%.*e", digits - 1, v);
    // The exponent comes from the rounded text, so it belongs to the digits shown. 1500 gives
    // 1.5e+03, digits 2 and exponent 3, hence max(0, 2-1-3) = 0 decimals; 0.1 gives 1-1+1 = 1
    // decimal.
    const int exponent = std::atoi(std::strchr(text, 'e') + 1);
    if (exponent >= -4 && exponent < 16) {
        std::snprintf(text, sizeof text, "%.*f", std::max(0, digits - 1 - exponent), v);
    }
    return text;
}

[[noreturn]] void refuse(const char* field, const std::string& value, const std::string& rule) {
    throw std::invalid_argument(std::string(field) + "=" + value + " is invalid: " + rule);
}

void finite(const char* field, double v) {
    if (!std::isfinite(v)) refuse(field, show(v), "it must be a finite number");
}

// NaN and +inf are refused; -inf is accepted where "0 or less" switches the option off.
void finite_or_off(const char* field, double v) {
    if (std::isnan(v) || v == std::numeric_limits<double>::infinity()) {
        refuse(field, show(v), "it must be a finite number (0 or less switches it off)");
    }
}

}  // namespace

void validate_config(const QuarvoConfig& cfg, Eigen::Index n_rows, Eigen::Index n_cols) {
    if (n_rows > std::numeric_limits<int>::max()) {
        throw std::invalid_argument("X has " + std::to_string(n_rows) + " rows; at most 2147483647 are supported");
    }
    finite("learning_rate", cfg.learning_rate);
    // Range checks whose messages callers already know.
    if (cfg.max_depth > vorrel::kMaxTreeDepth) {
        throw std::invalid_argument("max_depth must be <= " + std::to_string(vorrel::kMaxTreeDepth));
    }
    if (cfg.min_samples_leaf < 1) throw std::invalid_argument("min_samples_leaf must be >= 1");
    if (cfg.n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
    if (cfg.n_bins > vorrel::kMaxBins) throw std::invalid_argument("n_bins must be <= 256");
    if (cfg.n_threads < 0) refuse("n_threads", std::to_string(cfg.n_threads), "n_threads must be >= 0 (0 = automatic)");
    if (cfg.n_threads > vorrel::kMaxThreads) {
        refuse("n_threads", std::to_string(cfg.n_threads), "n_threads must be <= " + std::to_string(vorrel::kMaxThreads));
    }
    finite("reduce_ratio", cfg.reduce_ratio);
    finite("expand_ratio", cfg.expand_ratio);
    finite("y_weight", cfg.y_weight);
    // A finite double such as 1e39 passes the check above but does not fit a float. NaN must be
    // gone by now, because this comparison is false for it.
    if (std::abs(cfg.y_weight) > FLT_MAX) {
        refuse("y_weight", show(cfg.y_weight), "it is used in single precision and must be at most 3.4e38 in magnitude");
    }
    if (std::isnan(cfg.refit_noise_floor)) refuse("refit_noise_floor", "nan", "it must be a number (+-inf allowed)");
    if (cfg.bandwidth == std::numeric_limits<double>::infinity()) {
        refuse("bandwidth", "inf", "it must be finite (0 or less means automatic)");
    }
    if (std::isnan(cfg.residual_correct_lambda)) {
        refuse("residual_correct_lambda", "nan", "it must be a number (0 or less switches it off)");
    }
    finite_or_off("y_geom_coupling", cfg.y_geom_coupling);
    // NaN is refused even with early stopping off, whereas the range rules below wait until it is
    // on: a fraction of 5 passes while the option is off.
    if (std::isnan(cfg.validation_fraction)) refuse("validation_fraction", "nan", "it must be between 0 and 1");
    if (std::isnan(cfg.tol)) refuse("tol", "nan", "it must be a finite number >= 0");
    if (cfg.early_stopping) {
        if (!(cfg.validation_fraction > 0.0 && cfg.validation_fraction < 1.0)) {
            refuse("validation_fraction", show(cfg.validation_fraction),
                   "with early stopping it must lie strictly between 0 and 1");
        }
        if (cfg.n_iter_no_change < 1) {
            refuse("n_iter_no_change", std::to_string(cfg.n_iter_no_change), "with early stopping it must be >= 1");
        }
        if (!std::isfinite(cfg.tol) || cfg.tol < 0) {
            refuse("tol", show(cfg.tol), "with early stopping it must be a finite number >= 0");
        }
    }

    // With 50 columns a threshold of 10 sets this flag and a threshold of 50 does not. Without it
    // the size limit below is skipped.
    const bool resample = cfg.d_geom_threshold < 1 || cfg.d_geom_threshold < n_cols;
    // Multiplying as doubles keeps large row and column counts from overflowing an integer. Under
    // the limit named in the message, 1000000 rows x 100 columns pass at a ratio of 2 (2e8) and
    // are refused at 3 (3e8).
    if (resample && cfg.expand_ratio > 0 &&
        cfg.expand_ratio * static_cast<double>(n_rows) * static_cast<double>(n_cols) > kMaxSyntheticValues) {
        refuse("expand_ratio", show(cfg.expand_ratio),
               "expand_ratio x rows x columns = " + show(cfg.expand_ratio * static_cast<double>(n_rows) *
                                                         static_cast<double>(n_cols)) +
                   " synthetic values exceeds the limit of 268435456 (2 GiB); lower expand_ratio or cap the rows "
                   "with max_resample_n");
    }
}

}  // namespace quarvo
