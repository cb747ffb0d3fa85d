// Quantile binner: maps float64 features to 8-bit bin codes so that trees
// can search splits over bin histograms.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common.hpp"

namespace vorrel {

// Largest bin budget whose codes still fit in a byte.
constexpr int kMaxBins = 256;
// Largest category code a categorical column may hold.
constexpr int kMaxCategoryCode = (1 << 24) - 1;
// 64-bit words of a category set covering every code a column may hold.
constexpr std::size_t kMaxCategoryWords = (static_cast<std::size_t>(kMaxCategoryCode) + 1) / 64;
// Prior rows of a category's shrunk mean target (see Binner::category_target).
constexpr double kCategoryPriorRows = 10.0;

// Per column of a coded matrix: whether each row's value equals the lower
// edge of the bin it codes to (edges[code]), and whether the column holds a
// missing value. With the codes, they decide x <= t for every threshold t a
// tree cuts the column at (see code_route_table), so rows can be routed
// without their values, unless the column holds +inf.
struct EdgeBits {
    Eigen::Index n_rows = 0;
    std::size_t words = 0;             // 64-bit words per column
    std::vector<std::uint64_t> bits;   // column j's row r: bit r % 64 of word j * words + r / 64
    std::vector<char> has_missing;     // per column
    std::vector<char> has_infinity;    // per column: a value +inf (its rows cannot be routed by code)

    bool routable() const {
        return std::none_of(has_infinity.begin(), has_infinity.end(), [](char c) { return c != 0; });
    }

    const std::uint64_t* column(std::size_t j) const { return bits.data() + j * words; }
};

// Where a tree cuts a column between two of its bins.
enum class ThresholdRule {
    // At the code edge above the boundary, edges[b + 1]. A value codes to bin
    // b when edges[b] <= x < edges[b + 1], but a split sends a row left when
    // x <= threshold: the histogram counts a row equal to that edge right (it
    // codes one bin up) and the split sends it left. On columns with one bin
    // per value (see one_bin_per_value) the edges are midpoints no value
    // equals, so the rows sent left are exactly those counted left; on
    // many-valued columns (quantile edges that are data values) they are the
    // rows counted left plus those equal to the edge. The booster's trees use
    // it; the trees' node covers count the rows as sent, not as counted.
    CodeEdges,
    // At quantiles of the column's distinct values, kept beside the code
    // edges: edges [s0, s(round(q / k * (u - 1))) for q = 1 .. k] over the u
    // sorted distinct non-NaN values s, k = min(n_bins, u). Splits are scored
    // on the codes but cut at these values, so the rows sent left are those
    // at or below the distinct-value quantile, not always the rows the
    // histogram counted left. The partitioning model's trees use it.
    DistinctValueQuantiles,
};

// The bin mapper of one training matrix: it owns every column's edges and is
// the only source of the columns' codes and of the thresholds trees cut at.
class Binner {
public:
    int n_bins = 32;
    // Code edges per column: a value x codes to the bin b with
    // edges[b] <= x < edges[b + 1] (clamped to 0 .. m - 2).
    std::vector<std::vector<double>> edges;
    ThresholdRule threshold_rule = ThresholdRule::CodeEdges;
    // Under DistinctValueQuantiles: the split edges of every column (empty
    // for a column without a value). Unused under CodeEdges.
    std::vector<std::vector<double>> distinct_edges;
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
    // Columns whose values are category codes (whole numbers 0, 1, 2, ...;
    // NaN for a missing value), set before fit. Such a column gets one bin
    // per category seen, in code order, while there are at most n_bins of
    // them (and at most 255). With more, categories share bins: with a
    // category_target, the categories ordered by their mean target (shrunk
    // towards the overall mean as if kCategoryPriorRows rows at that mean
    // were added, so that a small category's mean is not taken at face
    // value) are cut into n_bins runs of about equal row counts, so that a
    // bin holds categories of about the same effect; without one, the
    // n_bins - 1 most frequent keep a bin each (the lower code first among
    // equal counts) and the others share the last one. Its edges are 0, 1,
    // ..., K for K bins (they only size its histograms; a tree splits it by
    // a set of categories, never at an edge), and a missing value codes to K.
    std::vector<int> categorical_columns;
    // The training target the categories of a many-level column are grouped
    // by (one entry per row of the matrix fitted; null: by frequency). Read
    // during fit only.
    const VectorXd* category_target = nullptr;
    // Per column: empty, or for a categorical column the bin of each code
    // below its size; -1 for a code no row of the fit had.
    std::vector<std::vector<std::int16_t>> category_bins;

    // Fits every column; returns a copy of the binary-column flags.
    std::vector<bool> fit(const DataView& X, int n_bins);
    BinMatrix transform(const DataView& X) const;
    // Codes of the listed columns of X (fitted on a matrix of X's width):
    // column j of the result codes column columns[j].
    BinMatrix transform(const DataView& X, const std::vector<int>& columns) const;
    // The edge bits of X, coded as `codes` (transform(X)). Only for columns
    // coded by the continuous rule (code_routable()).
    EdgeBits edge_bits(const DataView& X, const BinMatrix& codes) const;
    // True when every column is coded by the continuous rule with a missing
    // slot (no binary or categorical column), so that code_route_table
    // decides every split the booster's trees make.
    bool code_routable() const;
    // For a split of column `feature` at `threshold` (one of its edges, or
    // the largest double: every present value left), on rows whose edge bits
    // are `bits` (bits.routable()): per code, 1 when its rows go left, 0 when
    // they go right, 2 when they go left exactly if their value equals the
    // code's lower edge. Rows of the missing code go left by `missing_left`
    // when the column holds a missing value. Throws std::logic_error for a
    // threshold inside a bin.
    std::array<std::uint8_t, 256> code_route_table(int feature, double threshold, bool missing_left,
                                                   const EdgeBits& bits) const;
    double get_threshold(int feature, int bin) const;

    bool is_categorical(int feature) const {
        const auto f = static_cast<std::size_t>(feature);
        return f < category_bins.size() && !category_bins[f].empty();
    }

    // The edges a tree's boundary b on column `feature` cuts at: split edge
    // b + 1, by the threshold rule.
    const std::vector<double>& split_edges(int feature) const {
        const auto f = static_cast<std::size_t>(feature);
        return threshold_rule == ThresholdRule::CodeEdges ? edges[f] : distinct_edges[f];
    }
};

}  // namespace vorrel
