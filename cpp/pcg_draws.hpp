// Draw procedures on a pcg64 engine, written out so that every platform
// produces the same variates from the same engine outputs.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <pcg_random.hpp>

namespace vorrel {

constexpr double kLargestBelowOne = 0.9999999999999999;

// Builds a pcg64 from a 64-bit seed, widened to the 128-bit state without sign extension.
inline pcg64 make_pcg64(std::uint64_t seed) { return pcg64(static_cast<pcg64::state_type>(seed)); }

// U(): one output scaled by 2^-64, kept strictly below 1.
inline double uniform01(pcg64& engine) {
    const std::uint64_t x = engine();
    double u = static_cast<double>(x) * 0x1p-64;
    if (u >= 1.0) u = kLargestBelowOne;
    return u;
}

// I(m): unbiased index in 0 .. m-1 by rejection; m >= 1.
inline std::uint64_t uniform_index(pcg64& engine, std::uint64_t m) {
    const std::uint64_t scaling = std::numeric_limits<std::uint64_t>::max() / m;
    const std::uint64_t limit = m * scaling;
    std::uint64_t x;
    do {
        x = engine();
    } while (x >= limit);
    return x / scaling;
}

// N(): polar-method standard normal; the second variate of a pair is cached.
class NormalSource {
public:
    double operator()(pcg64& engine) {
        if (has_cached) {
            has_cached = false;
            return cached;
        }
        double xi, eta, r2;
        do {
            xi = 2.0 * uniform01(engine) - 1.0;
            eta = 2.0 * uniform01(engine) - 1.0;
            r2 = xi * xi + eta * eta;
        } while (r2 > 1.0 || r2 == 0.0);
        const double f = std::sqrt((std::log(r2) * -2.0) / r2);
        cached = xi * f;
        has_cached = true;
        return eta * f;
    }

private:
    double cached = 0.0;
    bool has_cached = false;
};

}  // namespace vorrel
