// Shared dense types and the 64-bit linear congruential step used by the
// deterministic draws of the booster, the trees and the selection shortcuts.
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quarvo {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;

// Bin codes: one row per data row, all codes of a row contiguous.
using BinMatrix = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A read-only matrix of doubles in either storage order (a MatrixXd, or a
// caller's row-major buffer mapped with strides), read where a copy of the
// whole matrix would cost more than the strided reads.
using DataView = Eigen::Ref<const MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;

// True when no entry is NaN or infinite (x - x is NaN exactly for those).
// No early exit: the loop vectorizes.
inline bool all_finite(const double* data, Eigen::Index size) {
    int bad = 0;
    for (Eigen::Index i = 0; i < size; ++i) {
        const double d = data[i] - data[i];
        bad |= static_cast<int>(d != d);
    }
    return bad == 0;
}
inline bool all_finite(const MatrixXd& X) { return all_finite(X.data(), X.size()); }
inline bool all_finite(const VectorXd& v) { return all_finite(v.data(), v.size()); }

constexpr std::uint64_t kLcgMultiplier = 6364136223846793005ULL;
constexpr std::uint64_t kLcgIncrement = 1442695040888963407ULL;

// s <- s * 6364136223846793005 + 1442695040888963407 (mod 2^64); returns the new state.
inline std::uint64_t lcg_step(std::uint64_t& s) {
    s = s * kLcgMultiplier + kLcgIncrement;
    return s;
}

// Advances the state and returns a draw below m: (s >> 33) mod m.
inline std::uint64_t lcg_below(std::uint64_t& s, std::uint64_t m) {
    lcg_step(s);
    return (s >> 33) % m;
}

// Draws k entries of `pool` without replacement, in draw order: a partial
// Fisher-Yates shuffle where step i swaps entry i with entry
// i + lcg_below(s, size - i). Used by the row cap and the held-out rows.
inline std::vector<Eigen::Index> lcg_draw(std::vector<Eigen::Index> pool, std::size_t k, std::uint64_t& s) {
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t j = i + static_cast<std::size_t>(lcg_below(s, static_cast<std::uint64_t>(pool.size() - i)));
        std::swap(pool[i], pool[j]);
    }
    pool.resize(k);
    return pool;
}

// Seed offsets such as random_state + round wrap around like two's complement
// instead of overflowing.
inline int wrap_add(int a, int b) {
    return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Sign-extends a 32-bit seed into the 64-bit state space.
inline std::uint64_t seed_bits(long long v) { return static_cast<std::uint64_t>(v); }

}  // namespace quarvo

namespace vorrel {
using quarvo::BinMatrix;
using quarvo::DataView;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;
}  // namespace vorrel
