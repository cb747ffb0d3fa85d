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
    // When set, a column with 2 .. n_bins distinct values gets one bin per
    // value: its edges are the smallest value, the midpoints between
    // consecutive values and the largest value, and it is coded by the
    // continuous rule. A split at boundary b then has the midpoint above the
    // b-th value as threshold, so the rows a histogram counts left are exactly
    // the rows the threshold sends left. The booster's trees need this; the
    // partitioning model keeps quantile edges and binary columns.
    bool one_bin_per_value = false;
    // Threads of fit (one column per task) and transform (row blocks); the
    // results do not depend on it.
    int n_threads = 1;

    // Fits every column; returns a copy of the binary-column flags.
    std::vector<bool> fit(const MatrixXd& X, int n_bins);
    BinMatrix transform(const MatrixXd& X) const;
    double get_threshold(int feature, int bin) const;
};

}  // namespace vorrel
