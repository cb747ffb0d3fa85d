// Growth of a tree: breadth-first over a queue of nodes, each node's split
// found from its histograms and made on the raw values.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "trees/grower.hpp"

#include "concurrency/parallel_for.hpp"
#include "trees/histogram.hpp"

namespace vorrel {

namespace {

// A node of the level being grown (all nodes of one depth, in growth order).
struct LevelNode {
    LevelNode(int node_, int depth_, std::vector<int> rows_) : node(node_), depth(depth_), rows(std::move(rows_)) {}

    int node;
    int depth;
    std::vector<int> rows;  // ascending; after a split, the left rows
    bool searched = false;  // the split below has been looked for
    bool split = false;     // found, and both sides keep min_samples_leaf rows
    SplitCandidate chosen;
    std::vector<int> right_rows;
    // Monotonic constraints: the bounds of the node's values.
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
    // Interaction constraints: the sets that hold every column split on above.
    std::vector<int> sets;
};

// What every node's split search reads.
struct GrowthInputs {
    const MatrixXd& X;
    const BinMatrix& codes;
    const Binner& bins;
    const std::vector<int>& continuous_features;
    const std::vector<int>& binary_features;
    const VectorXd& target;
    const TreeParams& params;
    int min_samples_leaf;
    std::vector<int> slot_counts;  // histogram_layout of the continuous features
    // Monotonic constraints: per histogram position, its column's direction
    // (empty without constraints).
    std::vector<int> direction;
    // Interaction constraints: per set, whether it holds each histogram
    // position's column (empty without constraints).
    std::vector<std::vector<char>> set_positions;
};

// The positions a node with interaction sets `sets` may split on.
std::vector<char> allowed_positions(const GrowthInputs& in, const std::vector<int>& sets) {
    std::vector<char> allowed(in.continuous_features.size(), 0);
    for (int s : sets) {
        const std::vector<char>& holds = in.set_positions[static_cast<std::size_t>(s)];
        for (std::size_t j = 0; j < allowed.size(); ++j) allowed[j] = static_cast<char>(allowed[j] | holds[j]);
    }
    return allowed;
}

// Below this many slot updates (rows x histogram columns) a level's nodes are
// searched on the calling thread: a pool round trip costs more.
constexpr long long kParallelLevelUpdates = 1 << 16;

// Stable partition of R by col[row] <= threshold (NaN goes left only when
// missing_left), without a branch per row: the left rows are compacted into R
// itself, the right rows into `spill`. Returns the left count; R's tail
// beyond it is stale.
std::size_t partition_rows(std::vector<int>& R, const double* col, double threshold, bool missing_left,
                           std::vector<int>& spill) {
    int* left = R.data();
    int* right = spill.data();
    std::size_t n_left = 0;
    std::size_t n_right = 0;
    for (std::size_t i = 0, n = R.size(); i < n; ++i) {
        const int r = R[i];
        const double x = col[r];
        const bool goes_left = (x <= threshold) | ((x != x) & missing_left);
        left[n_left] = r;
        right[n_right] = r;
        n_left += goes_left ? 1 : 0;
        n_right += goes_left ? 0 : 1;
    }
    return n_left;
}

// Looks for the node's split (the best histogram boundary against the best
// binary split, the histogram one winning ties) and partitions its rows by
// it: on success item.rows keeps the left rows and item.right_rows gets the
// right ones; otherwise the rows are left as they were. `spill` must hold at
// least the node's row count.
void search_split(LevelNode& item, const GrowthInputs& in, NodeHistograms& hist, std::vector<int>& spill) {
    std::vector<int>& R = item.rows;
    const int L = in.min_samples_leaf;
    const std::uint64_t seed = static_cast<std::uint64_t>(static_cast<std::int64_t>(in.params.random_state)) ^
                               static_cast<std::uint64_t>(static_cast<std::int64_t>(item.depth) * 40503LL) ^
                               static_cast<std::uint64_t>(static_cast<std::int64_t>(item.node) * 2654435761LL);
    const VectorXd* weights = in.params.weights;
    if (weights != nullptr) {
        fill_weighted_histograms(R, in.codes, in.target, *weights, in.slot_counts, hist);
    } else {
        fill_histograms(R, in.codes, in.target, in.slot_counts, hist);
    }
    NodeConstraints constraints;
    constraints.weighted = weights != nullptr;
    std::vector<char> allowed;
    const bool constrained = !in.direction.empty() || !in.set_positions.empty() || weights != nullptr;
    if (!in.direction.empty()) {
        constraints.direction = &in.direction;
        constraints.lower = item.lower;
        constraints.upper = item.upper;
    }
    if (!in.set_positions.empty()) {
        allowed = allowed_positions(in, item.sets);
        constraints.allowed = &allowed;
    }
    const SplitCandidate c = best_histogram_split(hist, R.size(), in.continuous_features, in.bins, L,
                                                  in.params.split_strategy, seed, constrained ? &constraints : nullptr);
    const SplitCandidate b = best_binary_split(R, in.X, in.binary_features, in.target);
    item.searched = true;
    const SplitCandidate* chosen = nullptr;
    if (c.found && (!b.found || b.gain <= c.gain)) {
        chosen = &c;
    } else if (b.found && (!c.found || b.gain > c.gain)) {
        chosen = &b;
    }
    if (chosen == nullptr) return;
    const std::size_t n_left =
        partition_rows(R, in.X.col(chosen->feature).data(), chosen->threshold, chosen->missing_left, spill);
    const std::size_t n_right = R.size() - n_left;
    if (static_cast<long long>(n_left) >= L && static_cast<long long>(n_right) >= L) {
        item.split = true;
        item.chosen = *chosen;
        item.right_rows.assign(spill.begin(), spill.begin() + static_cast<std::ptrdiff_t>(n_right));
        R.resize(n_left);
    } else {
        // Both sides are ascending: merging them restores the node's row order.
        std::vector<int> left_rows(R.begin(), R.begin() + static_cast<std::ptrdiff_t>(n_left));
        std::merge(left_rows.begin(), left_rows.end(), spill.begin(),
                   spill.begin() + static_cast<std::ptrdiff_t>(n_right), R.begin());
    }
}

// Searches the nodes level[k] for k in `picked`, on up to n_threads threads:
// each node on one thread, whole, so its sums are those of a search on the
// calling thread. Threads get contiguous runs of nodes with about equal row
// counts; the calling thread's run uses its own buffers `hist` and `spill`.
void search_level(std::vector<LevelNode>& level, const std::vector<std::size_t>& picked, const GrowthInputs& in,
                  int n_threads, NodeHistograms& hist, std::vector<int>& spill) {
    long long total = 0;
    for (const std::size_t k : picked) total += static_cast<long long>(level[k].rows.size());
    const long long updates = total * static_cast<long long>(in.codes.cols() + 1);
    const int chunks = picked.size() < 2 || updates < kParallelLevelUpdates
                           ? 1
                           : static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(n_threads, 1)),
                                                                    picked.size()));
    // Chunk c searches picked[bounds[c] .. bounds[c + 1]).
    std::vector<std::size_t> bounds(static_cast<std::size_t>(chunks) + 1, picked.size());
    bounds[0] = 0;
    {
        long long seen = 0;
        int c = 1;
        for (std::size_t i = 0; i < picked.size() && c < chunks; ++i) {
            seen += static_cast<long long>(level[picked[i]].rows.size());
            const std::size_t remaining_nodes = picked.size() - (i + 1);
            if (seen * chunks >= total * c || remaining_nodes == static_cast<std::size_t>(chunks - c)) {
                bounds[static_cast<std::size_t>(c++)] = i + 1;
            }
        }
    }
    const auto run = [&](std::ptrdiff_t c0, std::ptrdiff_t c1) {
        NodeHistograms own_hist;
        std::vector<int> own_spill;
        NodeHistograms& h = c0 == 0 ? hist : own_hist;
        std::vector<int>& sp = c0 == 0 ? spill : own_spill;
        for (std::ptrdiff_t c = c0; c < c1; ++c) {
            for (std::size_t i = bounds[static_cast<std::size_t>(c)]; i < bounds[static_cast<std::size_t>(c) + 1];
                 ++i) {
                LevelNode& item = level[picked[i]];
                if (sp.size() < item.rows.size()) sp.resize(item.rows.size());
                search_split(item, in, h, sp);
            }
        }
    };
    parallel_for(chunks, n_threads, 1, run);
}

}  // namespace

std::pair<int, int> auto_tune_params(int n, int d, bool flag) {
    long long msl;
    if (flag) {
        msl = (80LL * d > 17) ? (80LL * d) / 3 : 5;
    } else {
        msl = static_cast<long long>(d) + 2;
        const double root = std::sqrt(static_cast<double>(n));
        if (root > static_cast<double>(msl)) msl = static_cast<long long>(root);
    }
    long long parts = (3LL * n) / (2 * msl);
    parts = std::clamp<long long>(parts, 30, 1500);
    return {static_cast<int>(parts), static_cast<int>(msl)};
}

GrownTree grow_tree(const MatrixXd& X, const BinMatrix& codes, const Binner& bins,
                    const std::vector<int>& continuous_features, const std::vector<int>& binary_features,
                    const VectorXd& target, const TreeParams& params) {
    const auto n = static_cast<int>(X.rows());
    if (target.size() != X.rows()) throw std::invalid_argument("PartitionTree: target length differs from X rows");
    if (params.weights != nullptr && params.weights->size() != X.rows()) {
        throw std::invalid_argument("PartitionTree: weight count differs from X rows");
    }
    if (codes.rows() != X.rows() || codes.cols() != static_cast<Eigen::Index>(continuous_features.size())) {
        throw std::invalid_argument("PartitionTree: binned matrix does not match X and the continuous features");
    }
    if (!bins.fitted || static_cast<Eigen::Index>(bins.edges.size()) != X.cols()) {
        throw std::invalid_argument("PartitionTree: the bin mapper was not fitted on X's columns");
    }
    for (int f : continuous_features) {
        if (f < 0 || f >= X.cols()) throw std::invalid_argument("PartitionTree: feature index out of range");
    }
    for (int f : binary_features) {
        if (f < 0 || f >= X.cols()) throw std::invalid_argument("PartitionTree: feature index out of range");
    }
    GrownTree grown;
    PartitionTree& tree = grown.tree;
    std::vector<TreeNode>& nodes = tree.nodes;
    tree.n_features = static_cast<int>(X.cols());
    const int P = params.max_leaves;
    // A leaf size below 1 would let empty children through the size rule.
    const int L = std::max(params.min_samples_leaf, 1);

    std::vector<double>& feature_importances = tree.feature_importances;
    feature_importances.assign(static_cast<size_t>(tree.n_features), 0.0);
    // Every internal node has two non-empty children, so no tree has more than 2n nodes.
    const long long budget_nodes = 2LL * std::max(P, 0);
    nodes.reserve(static_cast<size_t>(std::min<long long>(budget_nodes, 2LL * n + 1)));
    nodes.emplace_back();

    VectorXi& result = grown.leaf_of_row;
    result = VectorXi::Constant(n, -1);
    int leaf_counter = 0;
    int depth = 0;
    double total_gain = 0.0;
    GrowthInputs inputs{X, codes, bins, continuous_features, binary_features, target, params, L,
                        histogram_layout(bins, continuous_features), {}, {}};
    const bool monotonic = params.monotonic != nullptr &&
                           std::any_of(params.monotonic->begin(), params.monotonic->end(), [](int v) { return v != 0; });
    if (monotonic) {
        if (params.monotonic->size() != static_cast<std::size_t>(X.cols())) {
            throw std::invalid_argument("PartitionTree: one monotonic direction per column is needed");
        }
        for (int f : continuous_features) inputs.direction.push_back((*params.monotonic)[static_cast<std::size_t>(f)]);
    }
    const bool interactions = params.interaction_sets != nullptr;
    if (interactions) {
        for (const std::vector<int>& set : *params.interaction_sets) {
            std::vector<char> holds(continuous_features.size(), 0);
            for (std::size_t j = 0; j < continuous_features.size(); ++j) {
                holds[j] = static_cast<char>(std::find(set.begin(), set.end(), continuous_features[j]) != set.end());
            }
            inputs.set_positions.push_back(std::move(holds));
        }
    }
    // Reused by the nodes searched on the calling thread.
    NodeHistograms hist;
    std::vector<int> spill(static_cast<size_t>(n));

    // Breadth first, first in first out: the nodes of one depth in growth
    // order, then their children. Node k of a level of m nodes may split
    // while leaves + waiting nodes + 1 stay below P, that is while
    // leaf_counter + m + (splits among nodes 0 .. k-1) < P, where leaf_counter
    // counts the leaves before the level. The nodes that pass this whatever
    // their predecessors do (leaf_counter + m + k < P) are searched first,
    // together; the others at their turn.
    std::vector<LevelNode> level;
    {
        std::vector<int> all(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) all[static_cast<size_t>(i)] = i;
        level.emplace_back(0, 0, std::move(all));
        if (interactions) {
            level.back().sets.resize(params.interaction_sets->size());
            for (std::size_t k = 0; k < level.back().sets.size(); ++k) level.back().sets[k] = static_cast<int>(k);
        }
    }
    // The mean target of rows R (0 for none), weighted with the row weights.
    const VectorXd* weights = params.weights;
    const auto mean_of = [&](const std::vector<int>& R) {
        double sum = 0.0;
        if (weights != nullptr) {
            double total = 0.0;
            for (int r : R) {
                sum += (*weights)[r] * target[r];
                total += (*weights)[r];
            }
            return total > 0.0 ? sum / total : 0.0;
        }
        for (int r : R) sum += target[r];
        return R.empty() ? 0.0 : sum / static_cast<double>(R.size());
    };
    // (A node searched already holds its left rows in `rows`, its right ones in `right_rows`.)
    const auto may_grow = [&](const LevelNode& item) {
        return static_cast<long long>(item.rows.size() + item.right_rows.size()) >= 2LL * L &&
               item.depth < params.max_depth;
    };
    std::vector<std::size_t> picked;
    while (!level.empty()) {
        const long long before = static_cast<long long>(leaf_counter) + static_cast<long long>(level.size());
        picked.clear();
        for (std::size_t k = 0; k < level.size(); ++k) {
            if (may_grow(level[k]) && before + static_cast<long long>(k) < P) picked.push_back(k);
        }
        search_level(level, picked, inputs, params.n_threads, hist, spill);

        std::vector<LevelNode> next;
        long long splits = 0;
        for (LevelNode& item : level) {
            const int v = item.node;
            const int h = item.depth;
            nodes[static_cast<size_t>(v)].cover = static_cast<int>(item.rows.size() + item.right_rows.size());
            if (may_grow(item) && before + splits < P) {
                if (!item.searched) search_split(item, inputs, hist, spill);
                if (item.split) {
                    const SplitCandidate& chosen = item.chosen;
                    TreeNode& node = nodes[static_cast<size_t>(v)];
                    node.feature = chosen.feature;
                    node.threshold = chosen.threshold;
                    node.is_binary_split = chosen.is_binary;
                    node.missing_left = chosen.missing_left;
                    node.gain = chosen.gain;
                    const int left_index = static_cast<int>(nodes.size());
                    node.left = left_index;
                    node.right = left_index + 1;
                    feature_importances[static_cast<size_t>(chosen.feature)] += chosen.gain;
                    total_gain += chosen.gain;
                    nodes.emplace_back();
                    nodes.emplace_back();
                    // The children's bounds: the parent's, split at the midpoint
                    // of the two sides' clamped means on a constrained column.
                    double left_lower = item.lower, left_upper = item.upper;
                    double right_lower = item.lower, right_upper = item.upper;
                    const int dir = monotonic ? (*params.monotonic)[static_cast<std::size_t>(chosen.feature)] : 0;
                    if (dir != 0) {
                        const double vl = std::clamp(mean_of(item.rows), item.lower, item.upper);
                        const double vr = std::clamp(mean_of(item.right_rows), item.lower, item.upper);
                        const double mid = 0.5 * vl + 0.5 * vr;
                        if (dir > 0) {
                            left_upper = mid;
                            right_lower = mid;
                        } else {
                            left_lower = mid;
                            right_upper = mid;
                        }
                    }
                    std::vector<int> child_sets;
                    for (int set : item.sets) {
                        const auto& columns = (*params.interaction_sets)[static_cast<std::size_t>(set)];
                        if (std::find(columns.begin(), columns.end(), chosen.feature) != columns.end()) {
                            child_sets.push_back(set);
                        }
                    }
                    next.emplace_back(left_index, h + 1, std::move(item.rows));
                    next.back().lower = left_lower;
                    next.back().upper = left_upper;
                    next.back().sets = child_sets;
                    next.emplace_back(left_index + 1, h + 1, std::move(item.right_rows));
                    next.back().lower = right_lower;
                    next.back().upper = right_upper;
                    next.back().sets = std::move(child_sets);
                    ++splits;
                    continue;
                }
            }
            TreeNode& leaf = nodes[static_cast<size_t>(v)];
            leaf.is_leaf = true;
            leaf.left = leaf.right = v;
            leaf.leaf_id = leaf_counter++;
            depth = std::max(depth, h);
            const std::vector<int>& R = item.rows;
            if (weights != nullptr) {
                leaf.value = mean_of(R);
            } else {
                double sum = 0.0;
                for (int r : R) sum += target[r];
                leaf.value = R.empty() ? 0.0 : sum / static_cast<double>(R.size());
            }
            if (monotonic) {
                leaf.value = std::clamp(leaf.value, item.lower, item.upper);
                grown.leaf_lower.push_back(item.lower);
                grown.leaf_upper.push_back(item.upper);
            }
            for (int r : R) result[r] = leaf.leaf_id;
        }
        level = std::move(next);
    }

    tree.n_leaves = leaf_counter;
    tree.depth = depth;
    if (total_gain > 0.0) {
        for (double& imp : feature_importances) imp /= total_gain;
    }
    tree.fitted = true;
    return grown;
}

}  // namespace vorrel
