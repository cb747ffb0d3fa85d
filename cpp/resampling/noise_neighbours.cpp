#include "resampling/noise_neighbours.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUARVO_AVX2_FILTER 1
#endif

#include "portable_algorithms.hpp"

namespace quarvo {

namespace {

constexpr int kLeafRows = 16;
// Rows of a node whose values choose the column it splits.
constexpr int kSpreadSample = 64;
// Padding rows of a leaf block: far enough that their filter sum exceeds any
// reachable distance, small enough that it stays finite.
constexpr float kFarAway = 1e18f;
// Larger values are not indexed: the single-precision filter would overflow.
constexpr double kMaxIndexedValue = 1e15;
// Relative rounding of a single-precision value, with room for the sums of
// up to kMaxColumns squared differences in single precision.
constexpr double kFloatUnit = 1.0 / 16777216.0;
constexpr double kFloatSumSlack = 1e-5;
// Above this many columns the index is not built: the tree would prune
// little, and the products may be summed in more than one block.
constexpr int kMaxColumns = 64;
// A subtree is skipped only when its cell lies farther than the current last
// neighbour by more than this share of the norms involved: far above the
// rounding error of an expanded squared distance in up to kMaxColumns
// columns, and of a cell's bound updated split by split down the tree (each
// a few hundred units in the last place of the norms at most).
constexpr double kMarginPerNorm = 1e-12;

// The two ways the scan's matrix product sums a row's products with a query:
// in column order from 0, or (for rows the product takes one packet at a
// time) even and odd columns of the first multiple of 8 apart, then joined
// and the rest added in order.
double dot_sequential(const double* a, const double* b, int d) {
    double acc = 0.0;
    for (int k = 0; k < d; ++k) acc = acc + a[k] * b[k];
    return acc;
}

double dot_even_odd(const double* a, const double* b, int d) {
    const int peeled = d & ~7;
    double even = 0.0;
    double odd = 0.0;
    for (int k = 0; k < peeled; k += 2) {
        even = even + a[k] * b[k];
        odd = odd + a[k + 1] * b[k + 1];
    }
    double acc = even + odd;
    for (int k = peeled; k < d; ++k) acc = acc + a[k] * b[k];
    return acc;
}

// Deterministic probe values in [-1, 1) with full mantissas.
void fill_probe(MatrixXd& M, std::uint64_t s) {
    for (Eigen::Index i = 0; i < M.size(); ++i) {
        s = s * kLcgMultiplier + kLcgIncrement;
        M.data()[i] = static_cast<double>(s >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }
}

}  // namespace

NoiseNeighbours::NoiseNeighbours(const MatrixXd& X)
    : X_(&X), n_(static_cast<int>(X.rows())), d_(static_cast<int>(X.cols())) {
    x_norms_ = X.rowwise().squaredNorm();
    if (n_ < 2 || d_ < 1 || d_ > kMaxColumns) return;
    max_norm_ = x_norms_.maxCoeff();
    max_abs_ = X.cwiseAbs().maxCoeff();
    if (!std::isfinite(max_norm_) || !(max_abs_ <= kMaxIndexedValue)) return;

    const int m = std::min(n_, kNoiseQueryCap);
    const int block = std::min(m, kNoiseQueryBlock);
    widths_[0] = block;
    widths_[1] = m - block * ((m - 1) / block);
    if (!probe_sum_orders()) return;
    if (order_[1] == order_[0]) memo_slot_[1] = 0;

    rows_.resize(static_cast<std::size_t>(n_));
    std::iota(rows_.begin(), rows_.end(), 0);
    nodes_.reserve(static_cast<std::size_t>(2 * (n_ / kLeafRows + 1)));
    // The root's box bounds every row: a query's first bound is its
    // distance to it.
    root_lo_.assign(static_cast<std::size_t>(d_), 0.0);
    root_hi_.assign(static_cast<std::size_t>(d_), 0.0);
    for (int j = 0; j < d_; ++j) {
        root_lo_[static_cast<std::size_t>(j)] = X.col(j).minCoeff();
        root_hi_[static_cast<std::size_t>(j)] = X.col(j).maxCoeff();
    }
    std::vector<std::pair<double, int>> keyed;
    build(0, n_, keyed);
    int n_blocks = 0;
    for (Node& node : nodes_) {
        if (node.left < 0) node.block = n_blocks++;
    }
    leaf_columns_.assign(static_cast<std::size_t>(n_blocks) * kLeafRows * static_cast<std::size_t>(d_), kFarAway);
    for (const Node& node : nodes_) {
        if (node.left >= 0) continue;
        float* block = &leaf_columns_[static_cast<std::size_t>(node.block) * kLeafRows * d_];
        for (int p = node.begin; p < node.end; ++p) {
            for (int j = 0; j < d_; ++j) {
                block[j * kLeafRows + (p - node.begin)] = static_cast<float>(X(rows_[static_cast<std::size_t>(p)], j));
            }
        }
    }
    usable_ = true;
}

bool NoiseNeighbours::indexes(const MatrixXd& X) const {
    return &X == X_ && X.rows() == n_ && X.cols() == d_;
}

// The scan's row tiles and query blocks have at most two sizes each. The
// product of each tile size with each block width is computed on probe
// matrices exactly as the scan computes it; every row position must match one
// of the two summation orders in every column, or the index is not used.
bool NoiseNeighbours::probe_sum_orders() {
    const Eigen::Index tile = n_ <= kNoiseRowTile ? n_ : kNoiseRowTile;
    const Eigen::Index n_tiles = (n_ + tile - 1) / tile;
    const Eigen::Index last_tile = n_ - tile * (n_tiles - 1);
    for (int w = 0; w < 2; ++w) {
        const int width = widths_[w];
        if (w == 1 && width == widths_[0]) {
            order_[1] = order_[0];
            break;
        }
        order_[w].assign(static_cast<std::size_t>(n_), SumOrder::Sequential);
        for (const Eigen::Index rows : {tile, last_tile}) {
            // One row more than the tile when the scan takes a slice of X.
            MatrixXd P(rows + (n_tiles > 1 ? 1 : 0), d_);
            MatrixXd Q(width + 1, d_);
            fill_probe(P, static_cast<std::uint64_t>(rows) * 7919u + static_cast<std::uint64_t>(width));
            fill_probe(Q, static_cast<std::uint64_t>(width) * 104729u + 1u);
            MatrixXd D(tile, widths_[0]);
            noise_tile_product(D, P, 0, rows, Q, 1, width);
            std::vector<SumOrder> classes(static_cast<std::size_t>(rows));
            std::vector<double> a(static_cast<std::size_t>(d_));
            std::vector<double> b(static_cast<std::size_t>(d_));
            for (Eigen::Index p = 0; p < rows; ++p) {
                for (int j = 0; j < d_; ++j) a[j] = P(p, j);
                bool sequential = true;
                bool even_odd = true;
                for (int c = 0; c < width; ++c) {
                    for (int j = 0; j < d_; ++j) b[j] = Q(1 + c, j);
                    const double v = D(p, c);
                    sequential = sequential && dot_sequential(a.data(), b.data(), d_) == v;
                    even_odd = even_odd && dot_even_odd(a.data(), b.data(), d_) == v;
                }
                if (!sequential && !even_odd) return false;
                classes[static_cast<std::size_t>(p)] = sequential ? SumOrder::Sequential : SumOrder::EvenOdd;
            }
            // Rows of every tile of this size take the probe's classes.
            for (Eigen::Index t = 0; t < n_tiles; ++t) {
                const Eigen::Index t_rows = std::min<Eigen::Index>(tile, n_ - t * tile);
                if (t_rows != rows) continue;
                for (Eigen::Index p = 0; p < rows; ++p) {
                    order_[w][static_cast<std::size_t>(t * tile + p)] = classes[static_cast<std::size_t>(p)];
                }
            }
            if (last_tile == tile) break;
        }
    }
    return true;
}

// The tree only orders the work of a search: whatever its cells, a query
// finds the same rows (its lists are exact, and settled by a full scan where
// distances tie). So a node splits its widest column as a sample of its
// rows measures it, near the median of its rows' values there.
int NoiseNeighbours::build(int begin, int end, std::vector<std::pair<double, int>>& keyed) {
    const int id = static_cast<int>(nodes_.size());
    nodes_.push_back(Node{begin, end, -1, -1});
    if (end - begin <= kLeafRows) return id;
    const MatrixXd& X = *X_;
    const int len = end - begin;
    const int samples = std::min(len, kSpreadSample);
    int split = 0;
    double widest = -1.0;
    for (int j = 0; j < d_; ++j) {
        const double* col = X.col(j).data();
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        for (int s = 0; s < samples; ++s) {
            const double v = col[rows_[static_cast<std::size_t>(begin + static_cast<long long>(s) * len / samples)]];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        if (hi - lo > widest) {
            widest = hi - lo;
            split = j;
        }
    }
    // Near the median, with a whole number of full leaves on the left.
    int mid = begin + (len / 2 + kLeafRows - 1) / kLeafRows * kLeafRows;
    if (mid >= end) mid = begin + kLeafRows;
    const double* col = X.col(split).data();
    keyed.resize(static_cast<std::size_t>(len));
    for (int p = begin; p < end; ++p) {
        const int r = rows_[static_cast<std::size_t>(p)];
        keyed[static_cast<std::size_t>(p - begin)] = {col[r], r};
    }
    std::nth_element(keyed.begin(), keyed.begin() + (mid - begin), keyed.end());
    for (int p = begin; p < end; ++p) rows_[static_cast<std::size_t>(p)] = keyed[static_cast<std::size_t>(p - begin)].second;
    const double split_value = keyed[static_cast<std::size_t>(mid - begin)].first;
    const int left = build(begin, mid, keyed);
    const int right = build(mid, end, keyed);
    Node& node = nodes_[static_cast<std::size_t>(id)];
    node.left = left;
    node.right = right;
    node.split = split;
    node.split_value = split_value;
    return id;
}

void NoiseNeighbours::prepare(int k, const std::vector<int>& queries) {
    if (!usable_) return;
    if (k != memo_k_) {
        memo_k_ = k;
        for (int w = 0; w < 2; ++w) {
            if (memo_slot_[w] == w) memo_slot_of_row_[w].clear();
            memo_[w].clear();
            known_[w].clear();
            memo_norm_[w].clear();
        }
    }
    const int m = static_cast<int>(queries.size());
    const int block = std::min(m, kNoiseQueryBlock);
    for (int q = 0; q < m; ++q) {
        const int width = std::min(block, m - (q / block) * block);
        const int ms = memo_slot_[width == widths_[0] ? 0 : 1];
        const int row = queries[static_cast<std::size_t>(q)];
        if (row < 0 || row >= n_) throw std::invalid_argument("NoiseNeighbours: query row out of range");
        if (!memo_slot_of_row_[ms].try_emplace(row, static_cast<int>(known_[ms].size())).second) continue;
        known_[ms].push_back(0);
        memo_norm_[ms].push_back(0.0);
    }
    for (int w = 0; w < 2; ++w) memo_[w].resize(known_[w].size() * static_cast<std::size_t>(k + 1), -1);
}

double NoiseNeighbours::distance(const double* row_values, int row, const double* q, double query_norm,
                                 SumOrder order) const {
    const double dot =
        order == SumOrder::Sequential ? dot_sequential(row_values, q, d_) : dot_even_odd(row_values, q, d_);
    const double d2 = (dot * -2.0 + query_norm) + x_norms_[row];
    return d2 < 0.0 ? 0.0 : d2;
}

double NoiseNeighbours::distance_between(int row, int query, int block_width, double query_norm) const {
    const int w = block_width == widths_[0] ? 0 : 1;
    std::vector<double> r(static_cast<std::size_t>(d_));
    std::vector<double> q(static_cast<std::size_t>(d_));
    for (int j = 0; j < d_; ++j) {
        r[j] = (*X_)(row, j);
        q[j] = (*X_)(query, j);
    }
    return distance(r.data(), row, q.data(), query_norm, order_[w][static_cast<std::size_t>(row)]);
}

// A row that can still enter the list has an exact distance within `margin`
// of `worst` or below; its single-precision values lie within kFloatUnit of
// its own (and the query's) norm, which moves the root of the filter sum by
// at most eps; the sum itself is rounded by less than kFloatSumSlack.
double NoiseNeighbours::filter_limit(double worst, double margin, double query_norm) const {
    const double eps = kFloatUnit * (std::sqrt(max_norm_) + std::sqrt(query_norm)) * 1.01 + 1e-30;
    const double root = std::sqrt(worst + margin) + eps;
    return root * root * (1.0 + kFloatSumSlack);
}

namespace {

bool heap_nearer(const NoiseCandidate& a, const NoiseCandidate& b) { return a.dist < b.dist; }

}  // namespace

// One query's search state.
struct NoiseNeighbours::Query {
    std::vector<double> q;      // the query's values
    std::vector<float> qf;      // the same in single precision, for the filter
    std::vector<double> off;    // the query's offsets from the current cell, per column
    std::vector<double> row_values;  // a candidate row's values
    double norm = 0.0;          // its squared norm as the scan computes it
    double margin = 0.0;
    const std::vector<SumOrder>* order = nullptr;
    std::vector<NoiseCandidate> heap;  // max-heap of the nearest rows so far
    int keep = 0;
    double limit = std::numeric_limits<double>::infinity();  // filter_limit of the heap's top
    double limit_for = -1.0;                                  // the top it was computed for

    bool full() const { return static_cast<int>(heap.size()) == keep; }
};

namespace noise_filter {

int leaf_rows() { return kLeafRows; }

void portable(const float* block, const float* qf, int d, float* out) {
#if defined(__SSE2__)
    static_assert(kLeafRows % 16 == 0, "the filter takes a leaf block sixteen rows at a time");
    for (int g = 0; g < kLeafRows; g += 16) {
        __m128 a0 = _mm_setzero_ps();
        __m128 a1 = _mm_setzero_ps();
        __m128 a2 = _mm_setzero_ps();
        __m128 a3 = _mm_setzero_ps();
        for (int j = 0; j < d; ++j) {
            const __m128 qj = _mm_set1_ps(qf[j]);
            const float* col = block + j * kLeafRows + g;
            const __m128 d0 = _mm_sub_ps(_mm_loadu_ps(col), qj);
            const __m128 d1 = _mm_sub_ps(_mm_loadu_ps(col + 4), qj);
            const __m128 d2 = _mm_sub_ps(_mm_loadu_ps(col + 8), qj);
            const __m128 d3 = _mm_sub_ps(_mm_loadu_ps(col + 12), qj);
            a0 = _mm_add_ps(a0, _mm_mul_ps(d0, d0));
            a1 = _mm_add_ps(a1, _mm_mul_ps(d1, d1));
            a2 = _mm_add_ps(a2, _mm_mul_ps(d2, d2));
            a3 = _mm_add_ps(a3, _mm_mul_ps(d3, d3));
        }
        _mm_storeu_ps(out + g, a0);
        _mm_storeu_ps(out + g + 4, a1);
        _mm_storeu_ps(out + g + 8, a2);
        _mm_storeu_ps(out + g + 12, a3);
    }
#else
    for (int i = 0; i < kLeafRows; ++i) out[i] = 0.0f;
    for (int j = 0; j < d; ++j) {
        const float* col = block + j * kLeafRows;
        for (int i = 0; i < kLeafRows; ++i) {
            const float diff = col[i] - qf[j];
            out[i] += diff * diff;
        }
    }
#endif
}

bool wide_available() {
#if defined(QUARVO_AVX2_FILTER)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

#if defined(QUARVO_AVX2_FILTER)
// Eight rows at a time: each row's sum takes the same single-precision
// operations in the same order as in portable() (a subtraction, a product,
// an addition per column; no fused multiply-add), so the sums are the same
// bit for bit.
__attribute__((target("avx2"))) void wide(const float* block, const float* qf, int d, float* out) {
    static_assert(kLeafRows % 16 == 0, "the filter takes a leaf block sixteen rows at a time");
    for (int g = 0; g < kLeafRows; g += 16) {
        __m256 a0 = _mm256_setzero_ps();
        __m256 a1 = _mm256_setzero_ps();
        for (int j = 0; j < d; ++j) {
            const __m256 qj = _mm256_set1_ps(qf[j]);
            const float* col = block + j * kLeafRows + g;
            const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(col), qj);
            const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(col + 8), qj);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(d0, d0));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(d1, d1));
        }
        _mm256_storeu_ps(out + g, a0);
        _mm256_storeu_ps(out + g + 8, a1);
    }
}
#else
void wide(const float* block, const float* qf, int d, float* out) { portable(block, qf, d, out); }
#endif

}  // namespace noise_filter

namespace {

using LeafFilter = void (*)(const float*, const float*, int, float*);

// The filter this processor runs fastest.
const LeafFilter kLeafFilter = noise_filter::wide_available() ? noise_filter::wide : noise_filter::portable;

// Whether any of a leaf block's filter sums passes the row-by-row test
// `double(sum) <= limit`: the limit is compared in single precision rounded
// upwards, which lets through every sum the row-by-row test lets through
// (and perhaps one more, which the row-by-row test then rejects).
bool any_within(const float* filter, double limit) {
    if (!(limit < static_cast<double>(std::numeric_limits<float>::max()))) return true;
    float f = static_cast<float>(limit);
    if (static_cast<double>(f) < limit) f = std::nextafter(f, std::numeric_limits<float>::infinity());
#if defined(__SSE2__)
    const __m128 lim = _mm_set1_ps(f);
    int mask = 0;
    for (int g = 0; g < kLeafRows; g += 4) mask |= _mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(filter + g), lim));
    return mask != 0;
#else
    for (int i = 0; i < kLeafRows; ++i) {
        if (filter[i] <= f) return true;
    }
    return false;
#endif
}

}  // namespace

void NoiseNeighbours::refresh_limit(Query& query) const {
    const double worst = query.heap.front().dist;
    if (worst != query.limit_for) {
        query.limit_for = worst;
        query.limit = filter_limit(worst, query.margin, query.norm);
    }
}

void NoiseNeighbours::search(int node, double bound, Query& query) const {
    std::vector<NoiseCandidate>& heap = query.heap;
    if (query.full() && bound * (1.0 - 1e-9) > heap.front().dist + query.margin) return;
    const Node& nd = nodes_[static_cast<std::size_t>(node)];
    if (nd.left < 0) {
        // A bound within rounding of each row's distance, so that only rows
        // that can enter the list get their exact distance.
        float filter[kLeafRows];
        kLeafFilter(&leaf_columns_[static_cast<std::size_t>(nd.block) * kLeafRows * d_], query.qf.data(), d_,
                    filter);
        if (query.full()) {
            // Most leaves hold no row within the limit: one comparison of
            // all their filter sums rejects them (the limit only falls while
            // the leaf's rows are offered, so none would pass later).
            refresh_limit(query);
            if (!any_within(filter, query.limit)) return;
        }
        for (int p = nd.begin; p < nd.end; ++p) {
            if (query.full()) {
                refresh_limit(query);
                if (static_cast<double>(filter[p - nd.begin]) > query.limit) continue;
            }
            const int row = rows_[static_cast<std::size_t>(p)];
            for (int j = 0; j < d_; ++j) query.row_values[static_cast<std::size_t>(j)] = (*X_)(row, j);
            const double dist = distance(query.row_values.data(), row, query.q.data(), query.norm,
                                         (*query.order)[static_cast<std::size_t>(row)]);
            if (!query.full()) {
                heap.push_back(NoiseCandidate{dist, row});
                std::push_heap(heap.begin(), heap.end(), heap_nearer);
            } else if (dist < heap.front().dist) {
                portable::pop_heap(heap.begin(), heap.end(), heap_nearer);
                heap.back() = NoiseCandidate{dist, row};
                std::push_heap(heap.begin(), heap.end(), heap_nearer);
            }
        }
        return;
    }
    // The child on the query's side first, under the parent's bound; then
    // the other one, whose cell lies beyond the split: its bound replaces
    // the query's offset along the split column by the distance to the split.
    const double diff = query.q[static_cast<std::size_t>(nd.split)] - nd.split_value;
    const bool left_first = diff < 0.0;
    search(left_first ? nd.left : nd.right, bound, query);
    double& off = query.off[static_cast<std::size_t>(nd.split)];
    const double old = off;
    const double far_bound = (bound - old * old) + diff * diff;
    off = diff;
    search(left_first ? nd.right : nd.left, far_bound, query);
    off = old;
}

void NoiseNeighbours::scan(int query, const std::vector<SumOrder>& order, double query_norm, int* out) const {
    const MatrixXd& X = *X_;
    std::vector<double> q(static_cast<std::size_t>(d_));
    std::vector<double> r(static_cast<std::size_t>(d_));
    for (int j = 0; j < d_; ++j) q[j] = X(query, j);
    NearestRows near;
    near.reset(memo_k_ + 1);
    for (int row = 0; row < n_; ++row) {
        for (int j = 0; j < d_; ++j) r[j] = X(row, j);
        near.offer(row, distance(r.data(), row, q.data(), query_norm, order[static_cast<std::size_t>(row)]));
    }
    int p = 0;
    for (const NoiseCandidate& c : near.sorted()) out[p++] = c.row;
}

int NoiseNeighbours::leaf_of(int row) const {
    int node = 0;
    while (nodes_[static_cast<std::size_t>(node)].left >= 0) {
        const Node& nd = nodes_[static_cast<std::size_t>(node)];
        node = (*X_)(row, nd.split) < nd.split_value ? nd.left : nd.right;
    }
    return node;
}

const int* NoiseNeighbours::nearest(int query, int block_width, double query_norm) {
    if (!usable_ || memo_k_ < 0) throw std::logic_error("NoiseNeighbours used before prepare()");
    const int w = block_width == widths_[0] ? 0 : 1;
    if (block_width != widths_[w]) throw std::invalid_argument("NoiseNeighbours: unexpected query block width");
    const int k1 = memo_k_ + 1;
    const int ms = memo_slot_[w];
    const auto prepared = memo_slot_of_row_[ms].find(query);
    if (prepared == memo_slot_of_row_[ms].end()) throw std::logic_error("NoiseNeighbours: query row not prepared");
    const auto slot = static_cast<std::size_t>(prepared->second);
    int* out = &memo_[ms][slot * static_cast<std::size_t>(k1)];
    if (known_[ms][slot] && memo_norm_[ms][slot] == query_norm) return out;

    const std::vector<SumOrder>& order = order_[w];
    const int keep = k1 + 1;  // one more, to see whether the last one ties with the next
    bool found = false;
    if (keep <= n_) {
        Query search_state;
        search_state.q.resize(static_cast<std::size_t>(d_));
        search_state.qf.resize(static_cast<std::size_t>(d_));
        search_state.off.resize(static_cast<std::size_t>(d_));
        search_state.row_values.resize(static_cast<std::size_t>(d_));
        double root_bound = 0.0;
        for (int j = 0; j < d_; ++j) {
            const double v = (*X_)(query, j);
            search_state.q[j] = v;
            search_state.qf[j] = static_cast<float>(v);
            // Offsets of the query from the root's box.
            search_state.off[j] = std::max({root_lo_[j] - v, v - root_hi_[j], 0.0});
            root_bound += search_state.off[j] * search_state.off[j];
        }
        search_state.norm = query_norm;
        search_state.margin = kMarginPerNorm * (1.0 + query_norm + max_norm_);
        search_state.order = &order;
        search_state.heap.reserve(static_cast<std::size_t>(keep));
        search_state.keep = keep;
        search(0, root_bound, search_state);
        std::vector<NoiseCandidate>& heap = search_state.heap;
        // Any valid heap gives the same list here: it is used only when its
        // distances are all distinct.
        portable::sort_heap(heap.begin(), heap.end(), heap_nearer);
        found = true;
        for (int p = 1; p < keep; ++p) {
            if (!(heap[p - 1].dist < heap[p].dist)) found = false;
        }
        if (found) {
            for (int p = 0; p < k1; ++p) out[p] = heap[static_cast<std::size_t>(p)].row;
        }
    }
    if (!found) scan(query, order, query_norm, out);
    memo_norm_[ms][slot] = query_norm;
    known_[ms][slot] = 1;
    return out;
}

}  // namespace quarvo
