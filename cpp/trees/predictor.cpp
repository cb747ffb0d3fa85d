#include "trees/predictor.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUARVO_WIDE_WALK 1
#endif

#include "concurrency/parallel_for.hpp"

namespace vorrel {

namespace {

// Rows per block: the block's rows (at most kRowBlock x d values, row-major
// for the packed walk, column-major for the heap walk) and scores stay in the
// first-level cache while every tree walks them.
constexpr std::ptrdiff_t kRowBlock = 128;
// Fewest rows a thread is given: below this the pool costs more than it saves.
constexpr std::ptrdiff_t kRowsPerThread = 2048;

// Walks every tree over the rows of one block. `rows` holds the block
// row-major (d values per row); out[r] gains each tree's scaled leaf value.
template <bool kMaybeMissing>
void walk_block(const std::vector<ScaledTree>& trees, const double* rows, std::ptrdiff_t n_rows, std::ptrdiff_t d,
                double* out) {
    for (const ScaledTree& st : trees) {
        const TreeNode* nodes = st.tree->nodes.data();
        const int depth = st.tree->depth;
        const double scale = st.scale;
        for (std::ptrdiff_t r = 0; r < n_rows; ++r) {
            const double* x = rows + r * d;
            int v = 0;
            for (int s = 0; s < depth; ++s) {
                const TreeNode& node = nodes[v];
                const double value = x[node.feature];
                bool left = node.threshold >= value;
                if (kMaybeMissing) left |= (value != value) & node.missing_left;
                const int children[2] = {node.right, node.left};
                v = children[left];
            }
            out[r] += scale * nodes[v].value;
        }
    }
}

// walk_block for ensembles with category sets: each node tested by its
// tree (a threshold or a category set).
void walk_block_with_sets(const std::vector<ScaledTree>& trees, const double* rows, std::ptrdiff_t n_rows,
                          std::ptrdiff_t d, double* out) {
    for (const ScaledTree& st : trees) {
        const PartitionTree& tree = *st.tree;
        const TreeNode* nodes = tree.nodes.data();
        const double scale = st.scale;
        for (std::ptrdiff_t r = 0; r < n_rows; ++r) {
            const double* x = rows + r * d;
            int v = 0;
            for (int s = 0; s < tree.depth; ++s) {
                const TreeNode& node = nodes[v];
                v = tree.sends_left(node, x[node.feature]) ? node.left : node.right;
            }
            out[r] += scale * nodes[v].value;
        }
    }
}

// A node of the packed walk: 16 bytes, so that a block's walk over the
// whole ensemble streams a third of the bytes the fitted node array holds.
// An internal node's children are adjacent (left at `first`, right at
// first + 1); a leaf is its own left child (threshold +inf, missing values
// left), so a fixed number of steps ends on it from any shallower depth.
struct PackedNode {
    double threshold;
    std::int32_t feature;
    std::uint32_t next;  // first child | missing_left << 31
};
constexpr std::uint32_t kMissingLeftBit = 1u << 31;

// The ensemble re-laid out for the walk: per tree, its packed nodes (root
// first, children adjacent) and, per packed node, the leaf value there. A
// node that splits by a category set holds ~column as its feature and the
// set's number in `sets` (its tree's own set) as its threshold.
struct PackedEnsemble {
    std::vector<PackedNode> nodes;
    std::vector<double> values;
    std::vector<std::size_t> start;  // tree t's nodes: [start[t], start[t + 1])
    std::vector<const std::vector<std::uint64_t>*> sets;
};

PackedEnsemble pack(const std::vector<ScaledTree>& trees) {
    PackedEnsemble p;
    std::size_t total = 0;
    for (const ScaledTree& st : trees) total += st.tree->nodes.size();
    p.nodes.resize(total);
    p.values.assign(total, 0.0);
    p.start.reserve(trees.size() + 1);
    std::vector<int> order;  // packed position -> node of the fitted array
    std::size_t base = 0;
    for (const ScaledTree& st : trees) {
        p.start.push_back(base);
        const std::vector<TreeNode>& nodes = st.tree->nodes;
        order.assign(1, 0);
        // Breadth first: each internal node's two children take the next two positions.
        for (std::size_t i = 0; i < order.size(); ++i) {
            const TreeNode& nd = nodes[static_cast<std::size_t>(order[i])];
            PackedNode& out = p.nodes[base + i];
            if (nd.is_leaf) {
                out = {std::numeric_limits<double>::infinity(), 0,
                       static_cast<std::uint32_t>(i) | kMissingLeftBit};
                p.values[base + i] = nd.value;
                continue;
            }
            const auto first = static_cast<std::uint32_t>(order.size());
            out = {nd.threshold, nd.feature, first | (nd.missing_left ? kMissingLeftBit : 0u)};
            if (nd.category_set >= 0) {
                out.threshold = static_cast<double>(p.sets.size());
                out.feature = ~nd.feature;
                p.sets.push_back(&st.tree->category_sets[static_cast<std::size_t>(nd.category_set)]);
            }
            order.push_back(nd.left);
            order.push_back(nd.right);
        }
        base += order.size();
    }
    p.start.push_back(base);
    return p;
}

// One tree of the packed walk over a block's rows: `depth` steps from the
// root (kDepth > 0: that many, unrolled; 0: the tree's own count); kSets:
// the tree has nodes that split by a category set (those of `p`).
template <int kDepth, bool kMaybeMissing, bool kSets>
void walk_packed_tree(const PackedEnsemble& p, const PackedNode* nodes, const double* values, int depth,
                      double scale, const double* rows, std::ptrdiff_t n_rows, std::ptrdiff_t d, double* out) {
    const int steps = kDepth > 0 ? kDepth : depth;
    // The next node of a row with values x at node v.
    const auto step = [&](std::uint32_t v, const double* x) {
        const PackedNode& node = nodes[v];
        bool left;
        if (kSets && node.feature < 0) {
            left = category_goes_left(*p.sets[static_cast<std::size_t>(node.threshold)],
                                      (node.next & kMissingLeftBit) != 0, x[~node.feature]);
        } else {
            const double value = x[node.feature];
            left = node.threshold >= value;
            if (kMaybeMissing) left |= (value != value) & ((node.next & kMissingLeftBit) != 0);
        }
        return (node.next & ~kMissingLeftBit) + static_cast<std::uint32_t>(!left);
    };
    // Four rows at a time, their walks interleaved (each a chain of
    // dependent loads), then the rest one by one.
    std::ptrdiff_t r = 0;
    for (; r + 4 <= n_rows; r += 4) {
        const double* x = rows + r * d;
        std::uint32_t v0 = 0, v1 = 0, v2 = 0, v3 = 0;
        for (int s = 0; s < steps; ++s) {
            v0 = step(v0, x);
            v1 = step(v1, x + d);
            v2 = step(v2, x + 2 * d);
            v3 = step(v3, x + 3 * d);
        }
        out[r] += scale * values[v0];
        out[r + 1] += scale * values[v1];
        out[r + 2] += scale * values[v2];
        out[r + 3] += scale * values[v3];
    }
    for (; r < n_rows; ++r) {
        const double* x = rows + r * d;
        std::uint32_t v = 0;
        for (int s = 0; s < steps; ++s) v = step(v, x);
        out[r] += scale * values[v];
    }
}

// The walk of walk_packed_tree for a tree of `depth` levels: unrolled for
// the common depths.
template <bool kMaybeMissing, bool kSets>
auto packed_tree_walk(int depth) {
    switch (depth) {
        case 2: return &walk_packed_tree<2, kMaybeMissing, kSets>;
        case 3: return &walk_packed_tree<3, kMaybeMissing, kSets>;
        case 4: return &walk_packed_tree<4, kMaybeMissing, kSets>;
        case 6: return &walk_packed_tree<6, kMaybeMissing, kSets>;
        default: return &walk_packed_tree<0, kMaybeMissing, kSets>;
    }
}

// Tree t of the packed ensemble over a block's rows (row-major).
template <bool kMaybeMissing>
void walk_packed_tree_at(const std::vector<ScaledTree>& trees, const PackedEnsemble& p, std::size_t t,
                         const double* rows, std::ptrdiff_t n_rows, std::ptrdiff_t d, double* out) {
    const PartitionTree& tree = *trees[t].tree;
    const int depth = tree.depth;
    const auto walk = tree.has_category_sets() ? packed_tree_walk<kMaybeMissing, true>(depth)
                                               : packed_tree_walk<kMaybeMissing, false>(depth);
    walk(p, p.nodes.data() + p.start[t], p.values.data() + p.start[t], depth, trees[t].scale, rows, n_rows, d, out);
}

// walk_block on the packed ensemble: the same leaf for every row, the same
// additions in the same order.
template <bool kMaybeMissing>
void walk_packed_block(const std::vector<ScaledTree>& trees, const PackedEnsemble& p, const double* rows,
                       std::ptrdiff_t n_rows, std::ptrdiff_t d, double* out) {
    for (std::size_t t = 0; t < trees.size(); ++t) {
        walk_packed_tree_at<kMaybeMissing>(trees, p, t, rows, n_rows, d, out);
    }
}

// ---------------------------------------------------------------------------
// The heap walk of shallow trees (depth at most kMaxHeapDepth): each tree is
// re-laid out as the complete tree of its depth D, the 2^D - 1 internal nodes
// in heap order (node k's children at 2k + 1 and 2k + 2) and its 2^D leaves.
// A leaf reached above depth D becomes an internal node that sends every row
// left (threshold +inf, missing values left, exactly what the packed walk
// does with a leaf as its own left child) and its value fills the leaves
// below it. A row's leaf then follows from the outcomes at every node, which
// are each one pass of comparisons over a column of the block: the block is
// held column-major for this walk, and the passes run a vector of rows at a
// time. Every row still reaches the leaf the packed walk reaches and gains
// scale * value, a product and then a sum, in tree order.

constexpr int kMaxHeapDepth = 4;

// One tree in heap form, its arrays in the HeapEnsemble.
struct HeapTree {
    const double* thresholds;    // 2^D - 1, heap order
    const std::int32_t* features;  // per node: the column it tests
    const double* leaves;          // heap_leaf_count(D) values
    std::uint32_t missing_left;   // bit k: node k sends missing values left
};

// Leaf values kept per tree: 16 for depth 4, otherwise 8, the 2^D leaves
// repeated, so that the low bits of a row's final heap position (1-based,
// in [2^D, 2^(D+1))) pick its leaf with one mask and, for D <= 3, one
// 8-wide permutation.
constexpr int heap_leaf_count(int depth) { return depth == 4 ? 16 : 8; }

struct HeapEnsemble {
    std::vector<double> thresholds;
    std::vector<std::int32_t> features;
    std::vector<double> leaves;
    // Per tree: where its nodes and leaves start, and its missing-value directions.
    std::vector<std::size_t> node_start;
    std::vector<std::size_t> leaf_start;
    std::vector<std::uint32_t> missing_left;
    HeapTree tree(std::size_t h) const {
        return {thresholds.data() + node_start[h], features.data() + node_start[h], leaves.data() + leaf_start[h],
                missing_left[h]};
    }
};

// The heap depth of a tree: its own, and 1 for a single leaf.
int heap_depth(const PartitionTree& tree) { return std::max(tree.depth, 1); }

// Appends `tree` in heap form of depth `depth` to h.
void add_heap_tree(const PartitionTree& tree, int depth, HeapEnsemble& h) {
    const int n_internal = (1 << depth) - 1;
    const int n_leaves = 1 << depth;
    const std::size_t nodes0 = h.thresholds.size();
    const std::size_t leaves0 = h.leaves.size();
    h.node_start.push_back(nodes0);
    h.leaf_start.push_back(leaves0);
    h.thresholds.resize(nodes0 + static_cast<std::size_t>(n_internal));
    h.features.resize(nodes0 + static_cast<std::size_t>(n_internal));
    h.leaves.resize(leaves0 + static_cast<std::size_t>(heap_leaf_count(depth)));
    std::uint32_t missing_left = 0;
    // at[k]: the fitted node at heap position k (a leaf repeats below itself).
    std::vector<int> at(static_cast<std::size_t>(n_internal + n_leaves));
    at[0] = 0;
    for (int k = 0; k < n_internal + n_leaves; ++k) {
        const TreeNode& nd = tree.nodes[static_cast<std::size_t>(at[static_cast<std::size_t>(k)])];
        if (k >= n_internal) {
            // As in the packed walk, `depth` steps that end on an internal node take value 0.
            const double value = nd.is_leaf ? nd.value : 0.0;
            for (int i = k - n_internal; i < heap_leaf_count(depth); i += n_leaves) {
                h.leaves[leaves0 + static_cast<std::size_t>(i)] = value;
            }
            continue;
        }
        const std::size_t slot = nodes0 + static_cast<std::size_t>(k);
        if (nd.is_leaf) {
            h.thresholds[slot] = std::numeric_limits<double>::infinity();
            h.features[slot] = 0;
            missing_left |= 1u << k;
            at[static_cast<std::size_t>(2 * k + 1)] = at[static_cast<std::size_t>(k)];
            at[static_cast<std::size_t>(2 * k + 2)] = at[static_cast<std::size_t>(k)];
        } else {
            h.thresholds[slot] = nd.threshold;
            h.features[slot] = nd.feature;
            if (nd.missing_left) missing_left |= 1u << k;
            at[static_cast<std::size_t>(2 * k + 1)] = nd.left;
            at[static_cast<std::size_t>(2 * k + 2)] = nd.right;
        }
    }
    h.missing_left.push_back(missing_left);
}

// The heap walk of one tree over the rows [0, n_rows) of a column-major
// block: out[r] += scale * the value of the leaf row r reaches. It reads and
// writes whole vectors of rows, up to n_rows rounded up to the vector width
// (the block and out hold kRowBlock rows; the rows past n_rows are unused).
//
// Per node k, one comparison of a vector of rows against the threshold
// records where each row goes: bit k + 1 of its word `right` is set when it
// goes right, i.e. when !(threshold >= x) and not (x is NaN and node k sends
// missing values left); !(threshold >= x) is _CMP_NGE_UQ, true for NaN.
// Then a row's 1-based heap position p (1 at the root) becomes 2p + bit p of
// `right` at each level, D times; the low bits of the final p pick its leaf
// from the tree's leaves, held in registers. The product by scale and the sum
// are separate instructions (no fused multiply-add), as in the packed walk.
using HeapWalk = void (*)(const HeapTree&, const double*, std::ptrdiff_t, double, double*);

#if defined(QUARVO_WIDE_WALK)
// GCC 12 takes the undefined placeholder inside its own AVX-512 intrinsics
// for an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Eight rows at a time; a leaf picked by one permutation of the tree's 8
// leaf values (two registers of them for depth 4).
template <int D, bool kMaybeMissing>
__attribute__((target("avx512f"))) void heap_walk_avx512(const HeapTree& t, const double* block,
                                                         std::ptrdiff_t n_rows, double scale, double* out) {
    constexpr int kNodes = (1 << D) - 1;
    __m512d threshold[kNodes];
    __m512i bit[kNodes];
    __mmask8 missing_left[kNodes];
    const double* col[kNodes];
#pragma GCC unroll 16
    for (int k = 0; k < kNodes; ++k) {
        threshold[k] = _mm512_set1_pd(t.thresholds[k]);
        bit[k] = _mm512_set1_epi64(std::int64_t{1} << (k + 1));
        missing_left[k] = ((t.missing_left >> k) & 1u) != 0 ? 0xFF : 0;
        col[k] = block + static_cast<std::ptrdiff_t>(t.features[k]) * kRowBlock;
    }
    const __m512d leaves_lo = _mm512_loadu_pd(t.leaves);
    const __m512d leaves_hi = D == 4 ? _mm512_loadu_pd(t.leaves + 8) : leaves_lo;
    const __m512d s = _mm512_set1_pd(scale);
    const __m512i one = _mm512_set1_epi64(1);
    for (std::ptrdiff_t g = 0; g < n_rows; g += 8) {
        __m512i right = _mm512_setzero_si512();
#pragma GCC unroll 16
        for (int k = 0; k < kNodes; ++k) {
            const __m512d x = _mm512_loadu_pd(col[k] + g);
            __mmask8 goes_right = _mm512_cmp_pd_mask(threshold[k], x, _CMP_NGE_UQ);
            if (kMaybeMissing) goes_right &= ~_mm512_mask_cmp_pd_mask(missing_left[k], x, x, _CMP_UNORD_Q);
            right = _mm512_mask_or_epi64(right, goes_right, right, bit[k]);
        }
        __m512i p = one;
#pragma GCC unroll 4
        for (int level = 0; level < D; ++level) {
            p = _mm512_or_si512(_mm512_slli_epi64(p, 1), _mm512_and_si512(_mm512_srlv_epi64(right, p), one));
        }
        const __m512d value =
            D == 4 ? _mm512_permutex2var_pd(leaves_lo, p, leaves_hi) : _mm512_permutexvar_pd(p, leaves_lo);
        _mm512_storeu_pd(out + g, _mm512_add_pd(_mm512_loadu_pd(out + g), _mm512_mul_pd(s, value)));
    }
}

// Four of the tree's leaf values (one register) permuted by 32-bit lane
// indices.
__attribute__((target("avx2"))) inline __m256d pick_of_four(__m256d four, __m256i lanes) {
    return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(four), lanes));
}

// Four rows at a time; a leaf picked from registers of four leaf values each:
// bits 0-1 of p by a permutation within each, bits 2 and 3 by blends.
template <int D, bool kMaybeMissing>
__attribute__((target("avx2"))) void heap_walk_avx2(const HeapTree& t, const double* block, std::ptrdiff_t n_rows,
                                                    double scale, double* out) {
    constexpr int kNodes = (1 << D) - 1;
    __m256d threshold[kNodes];
    __m256i bit[kNodes];
    __m256d missing_left[kNodes];
    const double* col[kNodes];
#pragma GCC unroll 16
    for (int k = 0; k < kNodes; ++k) {
        threshold[k] = _mm256_set1_pd(t.thresholds[k]);
        bit[k] = _mm256_set1_epi64x(std::int64_t{1} << (k + 1));
        missing_left[k] = _mm256_castsi256_pd(_mm256_set1_epi64x(((t.missing_left >> k) & 1u) != 0 ? -1 : 0));
        col[k] = block + static_cast<std::ptrdiff_t>(t.features[k]) * kRowBlock;
    }
    // Leaf values in fours: p & 15 of depth 4 picks among four fours, p & 7
    // of depth 3 between two; below depth 3 the leaves repeat every four
    // values, so p & 3 picks from the first.
    __m256d fours[4];
    for (int i = 0; i < 4; ++i) fours[i] = _mm256_loadu_pd(t.leaves + (D == 4 ? 4 * i : 4 * (i % 2)));
    const __m256d s = _mm256_set1_pd(scale);
    const __m256i one = _mm256_set1_epi64x(1);
    const __m256i three = _mm256_set1_epi64x(3);
    const __m256i high_one = _mm256_set1_epi64x(std::int64_t{1} << 32);
    for (std::ptrdiff_t g = 0; g < n_rows; g += 4) {
        __m256i right = _mm256_setzero_si256();
#pragma GCC unroll 16
        for (int k = 0; k < kNodes; ++k) {
            const __m256d x = _mm256_loadu_pd(col[k] + g);
            __m256d goes_right = _mm256_cmp_pd(threshold[k], x, _CMP_NGE_UQ);
            if (kMaybeMissing) {
                goes_right = _mm256_andnot_pd(_mm256_and_pd(_mm256_cmp_pd(x, x, _CMP_UNORD_Q), missing_left[k]),
                                              goes_right);
            }
            right = _mm256_or_si256(right, _mm256_and_si256(_mm256_castpd_si256(goes_right), bit[k]));
        }
        __m256i p = one;
#pragma GCC unroll 4
        for (int level = 0; level < D; ++level) {
            p = _mm256_or_si256(_mm256_slli_epi64(p, 1), _mm256_and_si256(_mm256_srlv_epi64(right, p), one));
        }
        // Row i's double (p & 3) of a four: its 32-bit lanes 2(p & 3) and 2(p & 3) + 1.
        const __m256i twice = _mm256_slli_epi64(_mm256_and_si256(p, three), 1);
        const __m256i lanes = _mm256_add_epi64(_mm256_or_si256(twice, _mm256_slli_epi64(twice, 32)), high_one);
        __m256d value;
        if (D <= 2) {
            value = pick_of_four(fours[0], lanes);
        } else {
            // blendv takes the second operand where the sign bit is set: bit 2 of p moved there.
            const __m256d bit2 = _mm256_castsi256_pd(_mm256_slli_epi64(p, 61));
            value = _mm256_blendv_pd(pick_of_four(fours[0], lanes), pick_of_four(fours[1], lanes), bit2);
            if (D == 4) {
                const __m256d upper =
                    _mm256_blendv_pd(pick_of_four(fours[2], lanes), pick_of_four(fours[3], lanes), bit2);
                value = _mm256_blendv_pd(value, upper, _mm256_castsi256_pd(_mm256_slli_epi64(p, 60)));
            }
        }
        _mm256_storeu_pd(out + g, _mm256_add_pd(_mm256_loadu_pd(out + g), _mm256_mul_pd(s, value)));
    }
}
#pragma GCC diagnostic pop
#endif

// The heap walks of one instruction set: [depth - 1][block may hold NaN].
struct HeapWalks {
    HeapWalk walk[kMaxHeapDepth][2];
};

bool kernel_runs(WalkKernel kernel) {
    switch (kernel) {
        case WalkKernel::kAuto:
        case WalkKernel::kPortable: return true;
#if defined(QUARVO_WIDE_WALK)
        case WalkKernel::kAvx512: return __builtin_cpu_supports("avx512f");
        case WalkKernel::kAvx2: return __builtin_cpu_supports("avx2");
#else
        default: return false;
#endif
    }
    return false;
}

// The kernel a test asked for (kAuto unless one did).
std::atomic<int> g_walk_kernel{static_cast<int>(WalkKernel::kAuto)};

// The heap walks accumulate_trees runs (those asked for, or the widest this
// processor runs), or nullptr for none: without vector instructions the
// packed walk, one row at a time, is the faster for every tree.
const HeapWalks* heap_walks_in_use() {
#if defined(QUARVO_WIDE_WALK)
    static const HeapWalks avx512 = {{{heap_walk_avx512<1, false>, heap_walk_avx512<1, true>},
                                      {heap_walk_avx512<2, false>, heap_walk_avx512<2, true>},
                                      {heap_walk_avx512<3, false>, heap_walk_avx512<3, true>},
                                      {heap_walk_avx512<4, false>, heap_walk_avx512<4, true>}}};
    static const HeapWalks avx2 = {{{heap_walk_avx2<1, false>, heap_walk_avx2<1, true>},
                                    {heap_walk_avx2<2, false>, heap_walk_avx2<2, true>},
                                    {heap_walk_avx2<3, false>, heap_walk_avx2<3, true>},
                                    {heap_walk_avx2<4, false>, heap_walk_avx2<4, true>}}};
    static const WalkKernel widest = kernel_runs(WalkKernel::kAvx512) ? WalkKernel::kAvx512
                                     : kernel_runs(WalkKernel::kAvx2) ? WalkKernel::kAvx2
                                                                      : WalkKernel::kPortable;
    WalkKernel kernel = static_cast<WalkKernel>(g_walk_kernel.load(std::memory_order_relaxed));
    if (kernel == WalkKernel::kAuto) kernel = widest;
    if (kernel == WalkKernel::kAvx512) return &avx512;
    if (kernel == WalkKernel::kAvx2) return &avx2;
#endif
    return nullptr;
}

// Fewest rows for which packing the ensemble pays for itself.
constexpr Eigen::Index kPackedRows = 64;

}  // namespace

bool walk_kernel_available(WalkKernel kernel) { return kernel_runs(kernel); }

void set_walk_kernel(WalkKernel kernel) {
    if (!kernel_runs(kernel)) throw std::invalid_argument("set_walk_kernel: this processor does not run that kernel");
    g_walk_kernel.store(static_cast<int>(kernel), std::memory_order_relaxed);
}

void accumulate_trees(const std::vector<ScaledTree>& trees, const MatrixXd& X, Eigen::Ref<VectorXd> out, int n_threads) {
    if (out.size() != X.rows()) throw std::invalid_argument("accumulate_trees: output length differs from X rows");
    int max_feature = -1;
    for (const ScaledTree& st : trees) {
        if (!st.tree->fitted) throw std::runtime_error("PartitionTree not fitted");
        for (const TreeNode& node : st.tree->nodes) max_feature = std::max(max_feature, node.feature);
    }
    if (X.cols() <= max_feature) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) + " columns, but a tree splits on column " +
                                    std::to_string(max_feature));
    }
    if (trees.empty()) return;
    const Eigen::Index n = X.rows();
    const std::ptrdiff_t d = X.cols();
    const bool with_sets = std::any_of(trees.begin(), trees.end(),
                                       [](const ScaledTree& st) { return st.tree->has_category_sets(); });
    // Blocks of at least kPackedRows rows walk the shallow trees without
    // category sets in heap form (on the block column-major), the others
    // packed (on the block row-major); each row still gains the trees' values
    // in tree order.
    const HeapWalks* heap_walks = heap_walks_in_use();
    const bool blocked = n >= kPackedRows;
    HeapEnsemble heap;
    std::vector<int> heap_depths(trees.size(), 0);  // 0: the packed walk
    bool any_packed = false;
    if (blocked) {
        for (std::size_t t = 0; t < trees.size(); ++t) {
            const int depth = heap_depth(*trees[t].tree);
            if (heap_walks != nullptr && depth <= kMaxHeapDepth && !trees[t].tree->has_category_sets()) {
                heap_depths[t] = depth;
                add_heap_tree(*trees[t].tree, depth, heap);
            } else {
                any_packed = true;
            }
        }
    }
    const bool any_heap = !heap.node_start.empty();
    PackedEnsemble packed_ensemble;
    const PackedEnsemble* packed = nullptr;
    if (blocked && any_packed) {
        packed_ensemble = pack(trees);
        packed = &packed_ensemble;
    }
    const auto walk_mixed = [&](std::ptrdiff_t first, std::ptrdiff_t last) {
        // The block column-major, each column kRowBlock values from a 64-byte boundary.
        std::vector<double> columns_store(static_cast<std::size_t>(kRowBlock * d + 8), 0.0);
        double* columns = columns_store.data();
        while (reinterpret_cast<std::uintptr_t>(columns) % 64 != 0) ++columns;
        std::vector<double> rows_major(packed != nullptr ? static_cast<std::size_t>(kRowBlock * d) : 0);
        alignas(64) double acc[kRowBlock];
        for (std::ptrdiff_t b = first; b < last; b += kRowBlock) {
            const std::ptrdiff_t rows = std::min(last, b + kRowBlock) - b;
            bool missing = false;
            for (std::ptrdiff_t j = 0; j < d; ++j) {
                const double* col = X.data() + j * n + b;
                double* to = columns + j * kRowBlock;
                for (std::ptrdiff_t r = 0; r < rows; ++r) {
                    const double x = col[r];
                    missing |= x != x;
                    to[r] = x;
                }
                // Rows past the end of a short block: finite, their sums unused.
                for (std::ptrdiff_t r = rows; r < kRowBlock; ++r) to[r] = 0.0;
            }
            if (packed != nullptr) {
                for (std::ptrdiff_t j = 0; j < d; ++j) {
                    for (std::ptrdiff_t r = 0; r < rows; ++r) {
                        rows_major[static_cast<std::size_t>(r * d + j)] = columns[j * kRowBlock + r];
                    }
                }
            }
            std::memcpy(acc, out.data() + b, static_cast<std::size_t>(rows) * sizeof(double));
            for (std::ptrdiff_t r = rows; r < kRowBlock; ++r) acc[r] = 0.0;
            std::size_t h = 0;
            for (std::size_t t = 0; t < trees.size(); ++t) {
                const int depth = heap_depths[t];
                if (depth > 0) {
                    heap_walks->walk[depth - 1][missing](heap.tree(h++), columns, rows, trees[t].scale, acc);
                    continue;
                }
                if (missing) {
                    walk_packed_tree_at<true>(trees, *packed, t, rows_major.data(), rows, d, acc);
                } else {
                    walk_packed_tree_at<false>(trees, *packed, t, rows_major.data(), rows, d, acc);
                }
            }
            std::memcpy(out.data() + b, acc, static_cast<std::size_t>(rows) * sizeof(double));
        }
    };
    if (any_heap) {
        parallel_for(static_cast<std::ptrdiff_t>(n), n_threads, kRowsPerThread, walk_mixed);
        return;
    }
    const auto walk = [&](std::ptrdiff_t first, std::ptrdiff_t last) {
        std::vector<double> block(static_cast<std::size_t>(kRowBlock * d));
        for (std::ptrdiff_t b = first; b < last; b += kRowBlock) {
            const std::ptrdiff_t rows = std::min(last, b + kRowBlock) - b;
            bool missing = false;
            for (std::ptrdiff_t j = 0; j < d; ++j) {
                const double* col = X.data() + j * n + b;
                for (std::ptrdiff_t r = 0; r < rows; ++r) {
                    const double x = col[r];
                    missing |= x != x;
                    block[static_cast<std::size_t>(r * d + j)] = x;
                }
            }
            if (packed != nullptr) {
                if (missing) {
                    walk_packed_block<true>(trees, *packed, block.data(), rows, d, out.data() + b);
                } else {
                    walk_packed_block<false>(trees, *packed, block.data(), rows, d, out.data() + b);
                }
            } else if (with_sets) {
                walk_block_with_sets(trees, block.data(), rows, d, out.data() + b);
            } else if (missing) {
                walk_block<true>(trees, block.data(), rows, d, out.data() + b);
            } else {
                walk_block<false>(trees, block.data(), rows, d, out.data() + b);
            }
        }
    };
    parallel_for(static_cast<std::ptrdiff_t>(n), n_threads, kRowsPerThread, walk);
}

void accumulate_trees_by_codes(const std::vector<ScaledTree>& trees, const Binner& binner, const BinMatrix& codes,
                               const EdgeBits& bits, const std::vector<Eigen::Index>& rows, Eigen::Ref<VectorXd> out,
                               int n_threads) {
    if (out.size() != static_cast<Eigen::Index>(rows.size())) {
        throw std::invalid_argument("accumulate_trees_by_codes: out has another length than rows");
    }
    if (bits.n_rows != codes.rows() || bits.has_missing.size() != static_cast<std::size_t>(codes.cols()) ||
        std::any_of(rows.begin(), rows.end(), [&](Eigen::Index r) { return r < 0 || r >= codes.rows(); })) {
        throw std::invalid_argument("accumulate_trees_by_codes: rows, codes and edge bits do not match");
    }
    const Eigen::Index width = codes.cols();
    // Per internal node of every tree: 1 left, 0 right, 2 left exactly on
    // the code's lower edge (leaves keep an unused table).
    std::vector<std::size_t> first_table(trees.size() + 1, 0);
    for (std::size_t t = 0; t < trees.size(); ++t) first_table[t + 1] = first_table[t] + trees[t].tree->nodes.size();
    std::vector<std::array<std::uint8_t, 256>> tables(first_table.back());
    for (std::size_t t = 0; t < trees.size(); ++t) {
        const std::vector<TreeNode>& nodes = trees[t].tree->nodes;
        for (std::size_t v = 0; v < nodes.size(); ++v) {
            const TreeNode& node = nodes[v];
            if (node.is_leaf) continue;
            if (node.category_set >= 0 || node.feature < 0 || node.feature >= width) {
                throw std::logic_error("accumulate_trees_by_codes: a split the codes cannot decide");
            }
            tables[first_table[t] + v] = binner.code_route_table(node.feature, node.threshold, node.missing_left, bits);
        }
    }
    // A row at a time through every tree, its additions in tree order; rows
    // are independent, so the result does not depend on the thread count.
    parallel_for(static_cast<std::ptrdiff_t>(rows.size()), n_threads, kRowsPerThread,
                 [&](std::ptrdiff_t i0, std::ptrdiff_t i1) {
                     for (std::ptrdiff_t i = i0; i < i1; ++i) {
                         const Eigen::Index r = rows[static_cast<std::size_t>(i)];
                         const std::uint8_t* row_codes = codes.data() + r * width;
                         const std::size_t word = static_cast<std::size_t>(r) >> 6;
                         const std::size_t shift = static_cast<std::size_t>(r) & 63;
                         double acc = out[i];
                         for (std::size_t t = 0; t < trees.size(); ++t) {
                             const TreeNode* nodes = trees[t].tree->nodes.data();
                             const std::array<std::uint8_t, 256>* table = tables.data() + first_table[t];
                             std::size_t v = 0;
                             while (!nodes[v].is_leaf) {
                                 const TreeNode& node = nodes[v];
                                 const auto f = static_cast<std::size_t>(node.feature);
                                 const std::uint8_t go = table[v][row_codes[f]];
                                 const std::uint64_t edge = (bits.column(f)[word] >> shift) & 1U;
                                 const bool left = (go & 1U) != 0 || ((go >> 1) & edge) != 0;
                                 v = static_cast<std::size_t>(left ? node.left : node.right);
                             }
                             acc += trees[t].scale * nodes[v].value;
                         }
                         out[i] = acc;
                     }
                 });
}

}  // namespace vorrel
