// Nearest rows for the noise estimate from a k-d tree built once per fit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common.hpp"
#include "portable_algorithms.hpp"

namespace quarvo {

// A distance and the row it belongs to.
struct NoiseCandidate {
    double dist;
    int row;
};

// The k + 1 nearest rows of one query, kept as a max-heap while the rows are
// offered in index order. The heap operations are those portable::partial_sort
// performs over the row indices 0 .. N - 1 (make_heap over the first k + 1,
// then for each later row that is strictly nearer than the heap's top: the
// top is replaced and sifted down, then sort_heap), so the selection and the
// order among equal distances are exactly those of a full partial sort.
// Most rows are rejected by one comparison with the current top.
class NearestRows {
public:
    void reset(int k_plus_one) {
        size_ = k_plus_one;
        heap_.clear();
        heap_.reserve(static_cast<std::size_t>(k_plus_one) + 1);
        worst_ = 0.0;
    }
    void offer(int row, double dist) {
        if (static_cast<int>(heap_.size()) < size_) {
            heap_.push_back(NoiseCandidate{dist, row});
            if (static_cast<int>(heap_.size()) == size_) {
                portable::make_heap(heap_.begin(), heap_.end(), nearer);
                worst_ = heap_.front().dist;
            }
            return;
        }
        if (!(dist < worst_)) return;
        heap_.push_back(NoiseCandidate{dist, row});
        portable::pop_heap(heap_.begin(), heap_.end(), nearer);
        heap_.pop_back();
        worst_ = heap_.front().dist;
    }
    // The selected rows, nearest first.
    const std::vector<NoiseCandidate>& sorted() {
        portable::sort_heap(heap_.begin(), heap_.end(), nearer);
        return heap_;
    }

private:
    static bool nearer(const NoiseCandidate& a, const NoiseCandidate& b) { return a.dist < b.dist; }
    int size_ = 0;
    std::vector<NoiseCandidate> heap_;
    double worst_ = 0.0;
};

// Rows of X whose distance columns the noise estimate's scan computes together.
constexpr Eigen::Index kNoiseRowTile = 4096;
// Queries whose distance columns it computes together.
constexpr int kNoiseQueryBlock = 64;
// Above this many rows the noise estimate samples this many query rows.
constexpr int kNoiseQueryCap = 500;

// The scan's matrix product for one tile: rows [i0, i0 + rows) of X against
// queries [q0, q0 + width) of Xq, into the top left corner of D (one column
// per query). The whole of X when the tile holds all of its rows.
inline void noise_tile_product(MatrixXd& D, const MatrixXd& X, Eigen::Index i0, Eigen::Index rows,
                               const MatrixXd& Xq, int q0, int width) {
    if (rows == X.rows()) {
        D.leftCols(width).noalias() = X * Xq.middleRows(q0, width).transpose();
    } else {
        D.topLeftCorner(rows, width).noalias() = X.middleRows(i0, rows) * Xq.middleRows(q0, width).transpose();
    }
}

// The rows of one matrix in a k-d tree, for the noise estimate's neighbour
// search. A query's neighbours come out exactly as the tiled scan of
// estimate_noise_modulation finds them: the same distance values, bit for
// bit (the norm expansion with each product computed in the summation order
// the scan's matrix product uses for that row and query block), the same
// rows and the same order. The tree only decides which rows need a distance
// at all: a subtree is skipped when its cell lies farther than the current
// last neighbour, with a margin larger than the rounding error of the
// expanded distances, and a row is skipped when a single-precision sum of its
// squared differences, allowing for its rounding, is out of reach. A query
// whose selected distances are not all distinct (or whose last one ties with
// the next row) is answered by a scan over all rows, so ties resolve as the
// scan resolves them.
//
// The matrix is held by reference: it must outlive the index and stay
// unchanged. Neighbour lists are remembered per row, so a row queried again
// (the query sample changes with every refit, the rows do not) costs nothing.
// The index's single-precision filter: the sums of squared differences
// between the leaf_rows() rows of a leaf block (column after column, each
// column's leaf_rows() values together) and a query, into out. wide() gives
// portable()'s sums bit for bit with wider registers where the processor
// has them (wide_available()); the index uses it then.
namespace noise_filter {
int leaf_rows();
void portable(const float* block, const float* qf, int d, float* out);
bool wide_available();
void wide(const float* block, const float* qf, int d, float* out);
}  // namespace noise_filter

class NoiseNeighbours {
public:
    // Indexes the rows of X. Whether the products can be reproduced is
    // checked here, on probe matrices of the scan's exact shapes; when they
    // cannot, usable() is false and callers scan.
    explicit NoiseNeighbours(const MatrixXd& X);

    bool usable() const { return usable_; }
    // True when this index was built over X (the same object and shape).
    bool indexes(const MatrixXd& X) const;

    // Makes room for the lists of the given query sample (the scan's
    // blocks of kNoiseQueryBlock queries, in this order) with k + 1 rows
    // each; lists of an earlier neighbour count are dropped. Call before
    // nearest(), not concurrently with it.
    void prepare(int k, const std::vector<int>& queries);

    // The k + 1 nearest rows of row `query`, nearest first, as the scan
    // ranks them with the query in a block of `block_width` queries. Safe to
    // call concurrently for distinct rows of the prepared sample. Requires
    // usable().
    const int* nearest(int query, int block_width, double query_norm);
    // The index of the leaf a row's values fall in, descending by the split
    // values (ties to the right): rows of nearby leaves are near each other,
    // so queries taken in this order find the index's blocks still cached.
    int leaf_of(int row) const;

    // The squared distance the index assigns to (row, query) for a query in a
    // block of `block_width` queries: the value the scan computes.
    double distance_between(int row, int query, int block_width, double query_norm) const;


private:
    struct Node {
        int begin = 0;  // range of tree positions
        int end = 0;
        int left = -1;  // children, -1 for a leaf
        int right = -1;
        int block = -1;  // a leaf's block in leaf_columns_
        int split = 0;   // the column an inner node splits on, and where
        double split_value = 0.0;
    };
    // How the scan's matrix product sums one row's products with a query.
    enum class SumOrder : std::uint8_t { Sequential, EvenOdd };

    const MatrixXd* X_ = nullptr;
    int n_ = 0;
    int d_ = 0;
    bool usable_ = false;
    VectorXd x_norms_;  // squared norms of the rows, as the scan computes them
    double max_norm_ = 0.0;
    // Per leaf, its rows' values column by column, padded to a fixed row
    // count with far-away values, for the filter that runs before the
    // exact distance.
    std::vector<float> leaf_columns_;
    std::vector<int> rows_;       // tree position -> row
    std::vector<Node> nodes_;
    std::vector<double> root_lo_;  // the root's box
    std::vector<double> root_hi_;
    double max_abs_ = 0.0;
    // Per query block width (the full one and the last one): each row's sum order.
    int widths_[2] = {0, 0};
    std::vector<SumOrder> order_[2];
    // Remembered neighbour lists per block width, k + 1 rows each, for the
    // rows queried so far (a slot per queried row, not per row).
    int memo_k_ = -1;
    // Block widths whose sum orders agree share one memo.
    int memo_slot_[2] = {0, 1};
    std::unordered_map<int, int> memo_slot_of_row_[2];  // queried row -> its slot
    std::vector<int> memo_[2];
    std::vector<std::uint8_t> known_[2];
    std::vector<double> memo_norm_[2];  // the query norm a list was found with

    int build(int begin, int end, std::vector<std::pair<double, int>>& keyed);
    bool probe_sum_orders();
    double distance(const double* row_values, int row, const double* q, double query_norm, SumOrder order) const;
    struct Query;
    void search(int node, double bound, Query& query) const;
    // Brings the query's filter limit up to date with its heap's top.
    void refresh_limit(Query& query) const;
    // Bound on the filter sums of rows that can still enter a list whose
    // last distance is `worst`.
    double filter_limit(double worst, double margin, double query_norm) const;
    void scan(int query, const std::vector<SumOrder>& order, double query_norm, int* out) const;
};

}  // namespace quarvo
