// Small data generators shared by the C++ tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "common.hpp"
#include "pcg_draws.hpp"

namespace fixtures {

// n x d standard normal values from a seeded pcg64.
inline Eigen::MatrixXd random_normal(int n, int d, std::uint64_t seed) {
    pcg64 engine = vorrel::make_pcg64(seed);
    vorrel::NormalSource normal;
    Eigen::MatrixXd X(n, d);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < d; ++j) X(i, j) = normal(engine);
    return X;
}

// n x d values uniform on [-1, 1) from a seeded pcg64.
inline Eigen::MatrixXd random_uniform(int n, int d, std::uint64_t seed) {
    pcg64 engine = vorrel::make_pcg64(seed);
    Eigen::MatrixXd X(n, d);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < d; ++j) X(i, j) = 2.0 * vorrel::uniform01(engine) - 1.0;
    return X;
}

// A one-column matrix holding `v`.
inline Eigen::MatrixXd column(const std::vector<double>& v) {
    return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

inline Eigen::MatrixXd column(std::initializer_list<double> v) { return column(std::vector<double>(v)); }

// Row indices 0 .. n - 1, the row set of a tree's root.
inline std::vector<int> all_rows(Eigen::Index n) {
    std::vector<int> rows(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = static_cast<int>(i);
    return rows;
}

}  // namespace fixtures
