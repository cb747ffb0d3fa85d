/*
 * Flattens fitted trees into shared node and value arrays, then adds their scaled predictions to
 * an output vector. Each added tree records its start offset, depth and scale, which the
 * accumulation reads to walk rows through the trees. A plain variant does the same sum by calling
 * each tree's own prediction.
 */
#include "trees/forest.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "concurrency/parallel_for.hpp"

namespace vorrel {

namespace {
constexpr std::ptrdiff_t kRowBlock = 256;
}

void FlatForest::add_tree(const PartitionTree& tree, double scale) {
    if (!tree.fitted) throw std::runtime_error("PartitionTree not fitted");
    const int base = static_cast<int>(nodes_.size());
    const auto n = static_cast<int>(tree.nodes.size());
    std::vector<int> level(static_cast<std::size_t>(n), 0);
    int depth = 0;
    for (int i = 0; i < n; ++i) {
        const TreeNode& src = tree.nodes[static_cast<std::size_t>(i)];
        Node node{};
        if (src.is_leaf) {
            node.threshold = 0.0;
            node.feature = 0;
            // A leaf is its own child on both sides, so steps taken after reaching it stay there.
            // Indices are relative to the tree's first node, not to the shared array.
            node.child[0] = node.child[1] = i;
            node.missing_left = false;
        } else {
            // Children come after their parent, so their level is set before use.
            node.threshold = src.threshold;
            node.feature = src.feature;
            // Slot 0 is right and slot 1 is left, matching the comparison result used as index in
            // accumulate.
            node.child[0] = src.right;
            node.child[1] = src.left;
            node.missing_left = src.missing_left;
            max_feature_ = std::max(max_feature_, src.feature);
            level[static_cast<std::size_t>(src.left)] = level[static_cast<std::size_t>(i)] + 1;
            level[static_cast<std::size_t>(src.right)] = level[static_cast<std::size_t>(i)] + 1;
            // Depth counts edges: a lone root gives 0, a root with two leaves 1.
            depth = std::max(depth, level[static_cast<std::size_t>(i)] + 1);
        }
        nodes_.push_back(node);
        values_.push_back(src.value);
    }
    offset_.push_back(base);
    depth_.push_back(depth);
    scale_.push_back(scale);
}

// Adds to what `out` already holds, so the caller sets the starting values.
void FlatForest::accumulate(const MatrixXd& X, VectorXd& out, int n_threads) const {
    if (X.cols() <= max_feature_) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) + " columns, but a tree splits on column " +
                                    std::to_string(max_feature_));
    }
    if (out.size() != X.rows()) throw std::invalid_argument("FlatForest: output length differs from X rows");
    const Eigen::Index n = X.rows();
    const double* data = X.data();
    const auto walk = [&](std::ptrdiff_t block_begin, std::ptrdiff_t block_end) {
        for (std::ptrdiff_t b = block_begin; b < block_end; b += kRowBlock) {
            const std::ptrdiff_t e = std::min(block_end, b + kRowBlock);
            // Each row receives its trees in the order they were added, so the block size does not
            // affect rounding.
            for (std::size_t t = 0; t < offset_.size(); ++t) {
                const Node* tree = nodes_.data() + offset_[t];
                const double* value = values_.data() + offset_[t];
                const int depth = depth_[t];
                const double scale = scale_[t];
                for (std::ptrdiff_t r = b; r < e; ++r) {
                    int v = 0;
                    // The step count is fixed per tree; rows that reach a leaf early idle on it.
                    for (int s = 0; s < depth; ++s) {
                        const Node& node = tree[v];
                        const double x = data[static_cast<Eigen::Index>(node.feature) * n + r];
                        // With threshold 2.5, x = 2.5 gives 1 (left) and x = 3 gives 0 (right).
                        // NaN fails the first comparison, so missing_left alone decides.
                        v = node.child[(node.threshold >= x) | ((x != x) & node.missing_left)];
                    }
                    out[r] += scale * value[v];
                }
            }
        }
    };
    parallel_for(static_cast<std::ptrdiff_t>(n), n_threads, 4 * kRowBlock, walk);
}

// `scales` needs an entry for every tree, and `out` must already have one element per row.
void accumulate_trees_plain(const std::vector<const PartitionTree*>& trees, const std::vector<double>& scales,
                            const MatrixXd& X, VectorXd& out) {
    VectorXd tmp;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        trees[t]->predict_into(X, tmp);
        out += scales[t] * tmp;
    }
}

}  // namespace vorrel
