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
    // When set, a missing value (NaN) gets a code of its own: m - 1 for a
    // column with m edges, one above its last value bin, so a histogram keeps
    // missing rows apart (every column is then coded by the continuous rule;
    // a constant column's values all code 0). A column with NaN and 257 edges
    // loses its second-to-last edge to make room for the code. Without NaN
    // the codes of non-constant columns are those of the plain mode.
    bool missing_slot = false;
    // Threads of fit (one column per task) and transform (row blocks); the
    // results do not depend on it.
    int n_threads = 1;

    // Fits every column; returns a copy of the binary-column flags.
    std::vector<bool> fit(const MatrixXd& X, int n_bins);
    BinMatrix transform(const MatrixXd& X) const;
    double get_threshold(int feature, int bin) const;
};

}  // namespace vorrel
