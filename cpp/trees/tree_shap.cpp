#include "trees/tree_shap.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "concurrency/parallel_for.hpp"

namespace vorrel {

namespace {

// Rows per block: up to 256, fewer when their outputs would exceed 32768
// doubles (interaction values of many features). The block's rows and
// outputs stay in cache while every tree walks them, and a tree's tables stay
// in cache over the block.
constexpr std::ptrdiff_t kRowBlock = 256;
constexpr std::ptrdiff_t kBlockOutputs = 32768;
// Fewest rows a thread is given.
constexpr std::ptrdiff_t kRowsPerThread = 64;
// Longest path (distinct features) whose patterns are tabulated.
constexpr int kMaxTableConditions = 12;
// Most table entries (doubles) kept for one call, over all trees.
constexpr std::size_t kTableBudget = std::size_t{1} << 23;
constexpr std::size_t kNoTable = std::numeric_limits<std::size_t>::max();

// A leaf path's condition on one feature: hot for a row whose value x has
// lower < x <= upper, or is NaN when nan_hot. On a categorical column
// (codes >= 0, the index of its category set among the tree's path sets):
// hot for a whole-number code the set holds, and for NaN and every value
// the set does not cover when nan_hot.
struct Condition {
    int feature = 0;
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
    bool nan_hot = true;
    // Share of the training cover following the path at this feature's splits.
    double zero = 1.0;
    int codes = -1;
};

inline bool is_hot(const Condition& c, const std::vector<std::vector<std::uint64_t>>& sets, double x) {
    if (c.codes >= 0) return category_goes_left(sets[static_cast<std::size_t>(c.codes)], c.nan_hot, x);
    return x != x ? c.nan_hot : (c.lower < x) & (x <= c.upper);
}

struct LeafPath {
    std::size_t first = 0;  // into TreePaths::conditions
    int size = 0;
    double value = 0.0;  // scale * leaf value
    std::size_t table = kNoTable;  // into TreePaths::table
};

struct TreePaths {
    std::vector<Condition> conditions;
    // The category sets of the categorical conditions (see Condition::codes).
    std::vector<std::vector<std::uint64_t>> code_sets;
    std::vector<LeafPath> leaves;
    std::vector<double> table;
    int output = 0;
    double expected = 0.0;
};

// Scratch space for one path of up to m conditions.
struct Scratch {
    explicit Scratch(int m)
        : zero(static_cast<std::size_t>(m) + 1), one(zero.size()), pw(zero.size() + 1), phi(zero.size()),
          sub_zero(zero.size()), sub_one(zero.size()), sub_phi(zero.size()),
          matrix(zero.size() * zero.size()) {}
    std::vector<double> zero, one, pw, phi, sub_zero, sub_one, sub_phi, matrix;
};

// Shapley values phi[0 .. m) of the m conditions of a leaf path with value v,
// for the hot (1) and cold (0) conditions in `one` and their cover shares in
// `zero`: the path's polynomial weights (EXTEND of the algorithm, starting
// from the root's element of shares 1 and 1), then each condition unwound from
// them (UNWOUND PATH SUM). pw needs m + 1 entries.
void path_shap(const double* zero, const double* one, int m, double v, double* pw, double* phi) {
    pw[0] = 1.0;
    for (int k = 1; k <= m; ++k) {
        const double z = zero[k - 1];
        const double o = one[k - 1];
        const double denominator = static_cast<double>(k + 1);
        pw[k] = 0.0;
        for (int i = k - 1; i >= 0; --i) {
            pw[i + 1] += o * pw[i] * static_cast<double>(i + 1) / denominator;
            pw[i] = z * pw[i] * static_cast<double>(k - i) / denominator;
        }
    }
    const double m1 = static_cast<double>(m + 1);
    for (int e = 0; e < m; ++e) {
        const double z = zero[e];
        const double o = one[e];
        double total = 0.0;
        if (o != 0.0) {
            double next = pw[m];
            for (int j = m - 1; j >= 0; --j) {
                const double tmp = next * m1 / (static_cast<double>(j + 1) * o);
                total += tmp;
                next = pw[j] - tmp * z * (static_cast<double>(m - j) / m1);
            }
        } else if (z != 0.0) {
            for (int j = m - 1; j >= 0; --j) total += (pw[j] / z) / (static_cast<double>(m - j) / m1);
        }
        phi[e] = total * (o - z) * v;
    }
}

// Interaction values of a leaf path (m x m, row-major, into s.matrix) for the
// pattern in s.one and shares in s.zero: entry (k, e), e != k, is the Shapley
// value of condition e on the path without condition k, times
// (one[k] - zero[k]) / 2 (half the difference between k present and k
// absent); entry (k, k) is condition k's Shapley value minus the others of
// row k.
void path_interactions(int m, double v, Scratch& s) {
    path_shap(s.zero.data(), s.one.data(), m, v, s.pw.data(), s.phi.data());
    for (int k = 0; k < m; ++k) {
        int q = 0;
        for (int e = 0; e < m; ++e) {
            if (e == k) continue;
            s.sub_zero[static_cast<std::size_t>(q)] = s.zero[static_cast<std::size_t>(e)];
            s.sub_one[static_cast<std::size_t>(q)] = s.one[static_cast<std::size_t>(e)];
            ++q;
        }
        path_shap(s.sub_zero.data(), s.sub_one.data(), m - 1, v, s.pw.data(), s.sub_phi.data());
        const double half = (s.one[static_cast<std::size_t>(k)] - s.zero[static_cast<std::size_t>(k)]) / 2.0;
        double* row = s.matrix.data() + static_cast<std::ptrdiff_t>(k) * m;
        double diagonal = s.phi[static_cast<std::size_t>(k)];
        q = 0;
        for (int e = 0; e < m; ++e) {
            if (e == k) continue;
            const double value = s.sub_phi[static_cast<std::size_t>(q++)] * half;
            row[e] = value;
            diagonal -= value;
        }
        row[k] = diagonal;
    }
}

void check_covers(const PartitionTree& tree) {
    const std::vector<TreeNode>& nodes = tree.nodes;
    if (!tree.fitted || nodes.empty()) throw std::invalid_argument("explaining a tree that is not fitted");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const TreeNode& nd = nodes[i];
        if (nd.cover < 0) {
            throw std::invalid_argument(
                "the model's trees do not know their training cover (a model saved before state version 3): "
                "contributions need it; fit the model again");
        }
        if (!nd.is_leaf) {
            const int l = nodes[static_cast<std::size_t>(nd.left)].cover;
            const int r = nodes[static_cast<std::size_t>(nd.right)].cover;
            if (nd.cover == 0 || static_cast<long long>(l) + r != nd.cover) {
                throw std::invalid_argument("node " + std::to_string(i) +
                                            ": its cover is not the sum of its children's covers");
            }
        }
    }
}

// Depth-first collection of the leaf paths of `tree`; `path` holds the
// conditions from the root down to `node`, one per distinct feature in order
// of first use.
void collect_paths(const PartitionTree& tree, double scale, int node, std::vector<Condition>& path, TreePaths& out) {
    const TreeNode& nd = tree.nodes[static_cast<std::size_t>(node)];
    if (nd.is_leaf) {
        LeafPath leaf;
        leaf.first = out.conditions.size();
        leaf.size = static_cast<int>(path.size());
        leaf.value = scale * nd.value;
        out.leaves.push_back(leaf);
        out.conditions.insert(out.conditions.end(), path.begin(), path.end());
        return;
    }
    const double parent = static_cast<double>(nd.cover);
    for (const bool left : {true, false}) {
        const int child = left ? nd.left : nd.right;
        const double share = static_cast<double>(tree.nodes[static_cast<std::size_t>(child)].cover) / parent;
        const bool nan_follows = left ? nd.missing_left : !nd.missing_left;
        // A categorical node's branch: the codes it sends this way.
        int branch_codes = -1;
        if (nd.category_set >= 0) {
            std::vector<std::uint64_t> codes = tree.category_sets[static_cast<std::size_t>(nd.category_set)];
            if (!left) {
                for (std::uint64_t& word : codes) word = ~word;
            }
            branch_codes = static_cast<int>(out.code_sets.size());
            out.code_sets.push_back(std::move(codes));
        }
        std::size_t at = 0;
        while (at < path.size() && path[at].feature != nd.feature) ++at;
        if (at == path.size()) {
            Condition c;
            c.feature = nd.feature;
            if (branch_codes >= 0) {
                c.codes = branch_codes;
            } else if (left) {
                c.upper = nd.threshold;
            } else {
                c.lower = nd.threshold;
            }
            c.nan_hot = nan_follows;
            c.zero = share;
            path.push_back(c);
            collect_paths(tree, scale, child, path, out);
            path.pop_back();
        } else {
            const Condition saved = path[at];
            Condition& c = path[at];
            if (branch_codes >= 0 && c.codes >= 0) {
                // Both sets, each beyond its words as its missing direction.
                const std::vector<std::uint64_t>& a = out.code_sets[static_cast<std::size_t>(c.codes)];
                const std::vector<std::uint64_t>& b = out.code_sets[static_cast<std::size_t>(branch_codes)];
                std::vector<std::uint64_t> both(std::max(a.size(), b.size()));
                for (std::size_t w = 0; w < both.size(); ++w) {
                    const std::uint64_t wa = w < a.size() ? a[w] : (c.nan_hot ? ~std::uint64_t{0} : 0);
                    const std::uint64_t wb = w < b.size() ? b[w] : (nan_follows ? ~std::uint64_t{0} : 0);
                    both[w] = wa & wb;
                }
                c.codes = static_cast<int>(out.code_sets.size());
                out.code_sets.push_back(std::move(both));
            } else if (branch_codes >= 0 || c.codes >= 0) {
                throw std::invalid_argument("a tree splits column " + std::to_string(nd.feature) +
                                            " both by categories and at a threshold");
            } else if (left) {
                c.upper = std::min(c.upper, nd.threshold);
            } else {
                c.lower = std::max(c.lower, nd.threshold);
            }
            c.nan_hot = c.nan_hot && nan_follows;
            c.zero *= share;
            collect_paths(tree, scale, child, path, out);
            path[at] = saved;
        }
    }
}

// Table entries of one leaf: per pattern, m values (or m x m).
std::size_t table_entries(int m, bool interactions) {
    const std::size_t per = interactions ? static_cast<std::size_t>(m) * static_cast<std::size_t>(m)
                                         : static_cast<std::size_t>(m);
    return (std::size_t{1} << m) * per;
}

// Fills `scratch` zero/one for the leaf's conditions and pattern bits.
void load_pattern(const Condition* c, int m, std::uint32_t pattern, Scratch& s) {
    for (int e = 0; e < m; ++e) {
        s.zero[static_cast<std::size_t>(e)] = c[e].zero;
        s.one[static_cast<std::size_t>(e)] = ((pattern >> e) & 1U) != 0 ? 1.0 : 0.0;
    }
}

// The values of one leaf path for one pattern, into `dst`: m contributions, or m x m interactions.
void solve_leaf(const Condition* c, int m, double v, std::uint32_t pattern, bool interactions, Scratch& s,
                double* dst) {
    load_pattern(c, m, pattern, s);
    if (interactions) {
        path_interactions(m, v, s);
        std::copy(s.matrix.begin(), s.matrix.begin() + static_cast<std::ptrdiff_t>(m) * m, dst);
    } else {
        path_shap(s.zero.data(), s.one.data(), m, v, s.pw.data(), dst);
    }
}

// Every tree's leaf paths, expected value and (within the budget) tables.
std::vector<TreePaths> prepare(const std::vector<ExplainedTree>& trees, std::size_t n_outputs, const MatrixXd& X,
                               bool interactions, int n_threads, int& longest) {
    int max_feature = -1;
    for (const ExplainedTree& et : trees) {
        if (et.tree == nullptr) throw std::invalid_argument("explaining a missing tree");
        if (et.output < 0 || static_cast<std::size_t>(et.output) >= n_outputs) {
            throw std::invalid_argument("a tree adds to score column " + std::to_string(et.output) + " of " +
                                        std::to_string(n_outputs));
        }
        check_covers(*et.tree);
        for (const TreeNode& nd : et.tree->nodes) {
            if (!nd.is_leaf) max_feature = std::max(max_feature, nd.feature);
        }
    }
    if (X.cols() <= max_feature) {
        throw std::invalid_argument("X has " + std::to_string(X.cols()) + " columns, but a tree splits on column " +
                                    std::to_string(max_feature));
    }
    std::vector<TreePaths> paths(trees.size());
    for (std::size_t t = 0; t < trees.size(); ++t) {
        std::vector<Condition> path;
        collect_paths(*trees[t].tree, trees[t].scale, 0, path, paths[t]);
        paths[t].output = trees[t].output;
        paths[t].expected = node_expectations(*trees[t].tree, trees[t].scale)[0];
    }
    // Tables: a leaf's patterns are tabulated when they are fewer than the
    // rows, its path is short, and the budget allows; a tabulated value is the
    // one the row would have computed, so the choice changes nothing but time.
    longest = 0;
    std::size_t used = 0;
    const auto rows = static_cast<std::size_t>(X.rows());
    for (TreePaths& tp : paths) {
        std::size_t size = 0;
        for (LeafPath& leaf : tp.leaves) {
            longest = std::max(longest, leaf.size);
            if (leaf.size == 0 || leaf.size > kMaxTableConditions || (std::size_t{1} << leaf.size) > rows) continue;
            const std::size_t entries = table_entries(leaf.size, interactions);
            if (used + entries > kTableBudget) continue;
            leaf.table = size;
            size += entries;
            used += entries;
        }
        tp.table.resize(size);
    }
    const auto build = [&](std::ptrdiff_t first, std::ptrdiff_t last) {
        Scratch s(kMaxTableConditions);
        for (std::ptrdiff_t t = first; t < last; ++t) {
            TreePaths& tp = paths[static_cast<std::size_t>(t)];
            for (const LeafPath& leaf : tp.leaves) {
                if (leaf.table == kNoTable) continue;
                const int m = leaf.size;
                const std::size_t per = table_entries(m, interactions) >> m;
                const Condition* c = tp.conditions.data() + leaf.first;
                for (std::uint32_t pattern = 0; pattern < (std::uint32_t{1} << m); ++pattern) {
                    solve_leaf(c, m, leaf.value, pattern, interactions, s, tp.table.data() + leaf.table + pattern * per);
                }
            }
        }
    };
    parallel_for(static_cast<std::ptrdiff_t>(paths.size()), n_threads, 16, build);
    return paths;
}

template <bool kInteractions>
void explain(const std::vector<ExplainedTree>& trees, const std::vector<double>& base_scores, const MatrixXd& X,
             double* out, int n_threads) {
    if (base_scores.empty()) throw std::invalid_argument("explaining a model without score columns");
    const std::size_t K = base_scores.size();
    int longest = 0;
    const std::vector<TreePaths> paths = prepare(trees, K, X, kInteractions, n_threads, longest);
    // Expected value of each score column, summed in tree order.
    std::vector<double> bias(base_scores);
    for (const TreePaths& tp : paths) bias[static_cast<std::size_t>(tp.output)] += tp.expected;

    const std::ptrdiff_t n = X.rows();
    const std::ptrdiff_t d = X.cols();
    const std::ptrdiff_t width = d + 1;
    const std::ptrdiff_t per_output = kInteractions ? width * width : width;
    const std::ptrdiff_t per_row = static_cast<std::ptrdiff_t>(K) * per_output;
    const std::ptrdiff_t bias_at = kInteractions ? d * width + d : d;

    const std::ptrdiff_t block_rows = std::clamp<std::ptrdiff_t>(kBlockOutputs / per_row, 1, kRowBlock);
    const auto run = [&](std::ptrdiff_t first, std::ptrdiff_t last) {
        Scratch s(std::max(longest, 1));
        std::vector<double> block(static_cast<std::size_t>(block_rows * std::max<std::ptrdiff_t>(d, 1)));
        std::vector<double> solved(static_cast<std::size_t>(longest) * static_cast<std::size_t>(longest) + 1);
        for (std::ptrdiff_t b = first; b < last; b += block_rows) {
            const std::ptrdiff_t rows = std::min(last, b + block_rows) - b;
            for (std::ptrdiff_t j = 0; j < d; ++j) {
                const double* col = X.data() + j * n + b;
                for (std::ptrdiff_t r = 0; r < rows; ++r) block[static_cast<std::size_t>(r * d + j)] = col[r];
            }
            double* block_out = out + b * per_row;
            std::fill(block_out, block_out + rows * per_row, 0.0);
            for (const TreePaths& tp : paths) {
                const Condition* all = tp.conditions.data();
                for (std::ptrdiff_t r = 0; r < rows; ++r) {
                    const double* x = block.data() + r * d;
                    double* o = block_out + r * per_row + tp.output * per_output;
                    for (const LeafPath& leaf : tp.leaves) {
                        const int m = leaf.size;
                        if (m == 0) continue;
                        const Condition* c = all + leaf.first;
                        std::uint32_t pattern = 0;
                        for (int e = 0; e < m; ++e) {
                            pattern |= static_cast<std::uint32_t>(is_hot(c[e], tp.code_sets, x[c[e].feature])) << e;
                        }
                        const double* values;
                        if (leaf.table != kNoTable) {
                            const std::size_t per = kInteractions ? static_cast<std::size_t>(m) * m
                                                                  : static_cast<std::size_t>(m);
                            values = tp.table.data() + leaf.table + pattern * per;
                        } else {
                            solve_leaf(c, m, leaf.value, pattern, kInteractions, s, solved.data());
                            values = solved.data();
                        }
                        if (kInteractions) {
                            for (int k = 0; k < m; ++k) {
                                double* row = o + static_cast<std::ptrdiff_t>(c[k].feature) * width;
                                const double* v = values + static_cast<std::ptrdiff_t>(k) * m;
                                for (int e = 0; e < m; ++e) row[c[e].feature] += v[e];
                            }
                        } else {
                            for (int e = 0; e < m; ++e) o[c[e].feature] += values[e];
                        }
                    }
                }
            }
            for (std::ptrdiff_t r = 0; r < rows; ++r) {
                for (std::size_t k = 0; k < K; ++k) {
                    block_out[r * per_row + static_cast<std::ptrdiff_t>(k) * per_output + bias_at] += bias[k];
                }
            }
        }
    };
    parallel_for(n, n_threads, kRowsPerThread, run);
}

}  // namespace

std::vector<double> node_expectations(const PartitionTree& tree, double scale) {
    check_covers(tree);
    const std::vector<TreeNode>& nodes = tree.nodes;
    std::vector<double> e(nodes.size(), 0.0);
    // Children come after their parent: a backward pass sees them first.
    for (std::size_t i = nodes.size(); i-- > 0;) {
        const TreeNode& nd = nodes[i];
        if (nd.is_leaf) {
            e[i] = scale * nd.value;
        } else {
            const double l = static_cast<double>(nodes[static_cast<std::size_t>(nd.left)].cover);
            const double r = static_cast<double>(nodes[static_cast<std::size_t>(nd.right)].cover);
            e[i] = (l * e[static_cast<std::size_t>(nd.left)] + r * e[static_cast<std::size_t>(nd.right)]) /
                   static_cast<double>(nd.cover);
        }
    }
    return e;
}

void shap_contributions(const std::vector<ExplainedTree>& trees, const std::vector<double>& base_scores,
                        const MatrixXd& X, double* out, int n_threads) {
    explain<false>(trees, base_scores, X, out, n_threads);
}

void shap_interactions(const std::vector<ExplainedTree>& trees, const std::vector<double>& base_scores,
                       const MatrixXd& X, double* out, int n_threads) {
    explain<true>(trees, base_scores, X, out, n_threads);
}

}  // namespace vorrel
