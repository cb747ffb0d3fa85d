// The generative model a partition's synthetic rows are drawn from.
#pragma once

#include <optional>
#include <string>

namespace vorrel {

// Values are stored in configurations and per-partition records: never renumber.
enum class GenerationStrategy : int {
    Epanechnikov = 0,
    MultivariateKDE = 1,
    BootstrapNoise = 2,
    UnivariateCopula = 3,
    Auto = 4,
    SimplexMixup = 5,
    Laplace = 6,
};

// The strategy named by an option text (exact, case-sensitive match), if any.
inline std::optional<GenerationStrategy> lookup_generation_strategy(const std::string& s) {
    if (s == "epanechnikov" || s == "Epanechnikov") return GenerationStrategy::Epanechnikov;
    if (s == "multivariate_kde" || s == "MultivariateKDE") return GenerationStrategy::MultivariateKDE;
    if (s == "bootstrap" || s == "BootstrapNoise") return GenerationStrategy::BootstrapNoise;
    if (s == "copula" || s == "UnivariateCopula") return GenerationStrategy::UnivariateCopula;
    if (s == "auto" || s == "Auto") return GenerationStrategy::Auto;
    if (s == "simplex_mixup" || s == "SimplexMixup") return GenerationStrategy::SimplexMixup;
    if (s == "laplace" || s == "Laplace") return GenerationStrategy::Laplace;
    return std::nullopt;
}

}  // namespace vorrel
