// Quantile binner: maps float64 features to 8-bit bin codes so that trees
// can search splits over bin histograms.
#pragma once

#include <vector>

#include "common.hpp"

namespace vorrel {

// Largest bin budget whose codes still fit in a byte.
constexpr int kMaxBins = 256;

class Binner {
public:
    int n_bins = 32;
    std::vector<std::vector<double>> edges;
    std::vector<bool> is_binary;
    bool fitted = false;

    // Fits every column; returns a copy of the binary-column flags.
    std::vector<bool> fit(const MatrixXd& X, int n_bins);
    BinMatrix transform(const MatrixXd& X) const;
    double get_threshold(int feature, int bin) const;
};

}  // namespace vorrel
