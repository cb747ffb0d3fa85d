#include "trees/predictor.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "concurrency/parallel_for.hpp"

namespace vorrel {

namespace {

// Rows per block: the block's rows (row-major, at most kRowBlock x d values)
// and scores stay in the first-level cache while every tree walks them.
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
// first, children adjacent) and, per packed node, the leaf value there.
struct PackedEnsemble {
    std::vector<PackedNode> nodes;
    std::vector<double> values;
    std::vector<std::size_t> start;  // tree t's nodes: [start[t], start[t + 1])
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
            order.push_back(nd.left);
            order.push_back(nd.right);
        }
        base += order.size();
    }
    p.start.push_back(base);
    return p;
}

// One tree of the packed walk over a block's rows: `depth` steps from the
// root (kDepth > 0: that many, unrolled; 0: the tree's own count).
template <int kDepth, bool kMaybeMissing>
void walk_packed_tree(const PackedNode* nodes, const double* values, int depth, double scale, const double* rows,
                      std::ptrdiff_t n_rows, std::ptrdiff_t d, double* out) {
    const int steps = kDepth > 0 ? kDepth : depth;
    for (std::ptrdiff_t r = 0; r < n_rows; ++r) {
        const double* x = rows + r * d;
        std::uint32_t v = 0;
        for (int s = 0; s < steps; ++s) {
            const PackedNode& node = nodes[v];
            const double value = x[node.feature];
            bool left = node.threshold >= value;
            if (kMaybeMissing) left |= (value != value) & ((node.next & kMissingLeftBit) != 0);
            v = (node.next & ~kMissingLeftBit) + static_cast<std::uint32_t>(!left);
        }
        out[r] += scale * values[v];
    }
}

// The walk of walk_packed_tree for a tree of `depth` levels: unrolled for
// the common depths.
template <bool kMaybeMissing>
auto packed_tree_walk(int depth) {
    switch (depth) {
        case 2: return &walk_packed_tree<2, kMaybeMissing>;
        case 3: return &walk_packed_tree<3, kMaybeMissing>;
        case 4: return &walk_packed_tree<4, kMaybeMissing>;
        case 6: return &walk_packed_tree<6, kMaybeMissing>;
        default: return &walk_packed_tree<0, kMaybeMissing>;
    }
}

// walk_block on the packed ensemble: the same leaf for every row, the same
// additions in the same order.
template <bool kMaybeMissing>
void walk_packed_block(const std::vector<ScaledTree>& trees, const PackedEnsemble& p, const double* rows,
                       std::ptrdiff_t n_rows, std::ptrdiff_t d, double* out) {
    for (std::size_t t = 0; t < trees.size(); ++t) {
        const int depth = trees[t].tree->depth;
        packed_tree_walk<kMaybeMissing>(depth)(p.nodes.data() + p.start[t], p.values.data() + p.start[t], depth,
                                               trees[t].scale, rows, n_rows, d, out);
    }
}

// Fewest rows for which packing the ensemble pays for itself.
constexpr Eigen::Index kPackedRows = 64;

}  // namespace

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
    PackedEnsemble packed_ensemble;
    const PackedEnsemble* packed = nullptr;
    if (n >= kPackedRows && !with_sets) {
        packed_ensemble = pack(trees);
        packed = &packed_ensemble;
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
            if (with_sets) {
                walk_block_with_sets(trees, block.data(), rows, d, out.data() + b);
            } else if (packed != nullptr) {
                if (missing) {
                    walk_packed_block<true>(trees, *packed, block.data(), rows, d, out.data() + b);
                } else {
                    walk_packed_block<false>(trees, *packed, block.data(), rows, d, out.data() + b);
                }
            } else if (missing) {
                walk_block<true>(trees, block.data(), rows, d, out.data() + b);
            } else {
                walk_block<false>(trees, block.data(), rows, d, out.data() + b);
            }
        }
    };
    parallel_for(static_cast<std::ptrdiff_t>(n), n_threads, kRowsPerThread, walk);
}

}  // namespace vorrel
