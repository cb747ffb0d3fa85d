#include "trees/predictor.hpp"

#include <algorithm>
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
            if (missing) {
                walk_block<true>(trees, block.data(), rows, d, out.data() + b);
            } else {
                walk_block<false>(trees, block.data(), rows, d, out.data() + b);
            }
        }
    };
    parallel_for(static_cast<std::ptrdiff_t>(n), n_threads, kRowsPerThread, walk);
}

}  // namespace vorrel
