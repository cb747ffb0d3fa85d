// Growth of a tree: breadth-first over a queue of nodes, each node's split
// found from its histograms and made on the raw values. A node's histograms
// are filled from its rows (split across threads when large) or, for the
// larger of two siblings, derived as the parent's minus the smaller
// sibling's; the split search certifies its choice against the row-order
// sums (certified_split.hpp), so the tree is the same whatever the threads.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "trees/grower.hpp"

#include <memory>

#include "concurrency/parallel_for.hpp"
#include "trees/certified_split.hpp"
#include "trees/fast_histogram.hpp"
#include "trees/histogram.hpp"

namespace vorrel {

namespace {

// A node's chosen split, kept between its search and the partition of its
// rows: the split, how its rows are routed, and whether the row-order sums of
// its column (which give its exact gain) are still to be taken.
struct PlannedSplit {
    // By value (ValueRule), by code and edge bit (CodeRule) or by code
    // alone (CodeTableRule, a categorical split).
    enum class Route { Value, Code, CodeTable };
    SplitCandidate split;
    ScoredCandidate candidate;  // the certified boundary, for its row-order gain
    bool sum_column = false;    // that boundary's column still to be summed in row order
    std::size_t prefix_rows = 0;  // rows whose row-order sums the fill kept: the pass starts after them
    Route route = Route::Value;
    std::size_t route_position = 0;  // histogram column of the split's feature (routes by code)
    std::array<std::uint8_t, 256> table{};  // the code routes' table
};

// A node of the level being grown (all nodes of one depth, in growth order;
// below the root they come in sibling pairs, left then right).
struct LevelNode {
    LevelNode(int node_, int depth_, std::vector<int> rows_, int parent_hist_)
        : node(node_), depth(depth_), rows(std::move(rows_)), parent_hist(parent_hist_) {}

    int node;
    int depth;
    std::vector<int> rows;  // ascending; after a split, the left rows
    int parent_hist;        // the parent's histograms among the kept ones, or -1
    std::unique_ptr<FastHistograms> hist;  // this node's, once filled or derived
    bool derive = false;    // hist is to be derived as parent minus sibling
    bool searched = false;  // the split below has been looked for
    bool split = false;     // found, and both sides keep min_samples_leaf rows
    SplitCandidate chosen;
    std::vector<std::uint64_t> category_set;  // a categorical split's set (see category_set_of)
    std::vector<int> right_rows;
    PlannedSplit plan;  // once searched, when a split was found
    // Monotonic constraints: the bounds of the node's values.
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
    // Interaction constraints: the sets that hold every column split on above.
    std::vector<int> sets;
    // After a split summed by its partition (SideSums): each side's target
    // sum, as mean_of adds it.
    bool sides_summed = false;
    double left_sum = 0.0;
    double right_sum = 0.0;
    // For a child of such a split: its rows' target sum, as mean_of adds it.
    bool sum_known = false;
    double row_sum = 0.0;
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
    // Weighted or constrained trees: histograms filled in fixed runs of rows
    // (fill_fixed_run_histograms) or derived by subtraction, and searched
    // with the constraints, without a certificate: their sums are the same at
    // every thread count, not the row-order ones. The others take the
    // certified search, whose choice is the row-order search's.
    bool fixed_runs = false;
    // Histogram positions of categorical columns (Binner::is_categorical):
    // split by category sets (best_category_split), never at a threshold.
    std::vector<std::size_t> category_positions;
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

// Fills a node's histograms from its rows: fixed runs for a weighted or
// constrained tree, the certified search's fill otherwise.
void fill_node_histograms(const GrowthInputs& in, const std::vector<int>& rows, int n_threads, FastHistograms& out,
                          std::vector<NodeHistograms>& partials) {
    if (in.fixed_runs) {
        fill_fixed_run_histograms(rows, in.codes, in.target, in.params.weights, in.slot_counts, n_threads, out,
                                  partials);
    } else {
        fill_fast_histograms(rows, in.codes, in.target, in.slot_counts, n_threads, out, partials);
    }
}

// The split of a node of a weighted or constrained tree: the best boundary of
// its histograms (item.hist, ready; weighted when the rows are) within the
// node's constraints.
SplitCandidate constrained_split(const LevelNode& item, const GrowthInputs& in, std::uint64_t seed) {
    const NodeHistograms& hist = item.hist->hist;
    NodeConstraints constraints;
    constraints.weighted = in.params.weights != nullptr;
    std::vector<char> allowed;
    if (!in.direction.empty()) {
        constraints.direction = &in.direction;
        constraints.lower = item.lower;
        constraints.upper = item.upper;
    }
    if (!in.set_positions.empty()) {
        allowed = allowed_positions(in, item.sets);
        constraints.allowed = &allowed;
    }
    if (in.category_positions.empty()) {
        return best_histogram_split(hist, item.rows.size(), in.continuous_features, in.bins, in.min_samples_leaf,
                                    in.params.split_strategy, seed, &constraints);
    }
    // Categorical columns are searched by sets, the others at thresholds; a
    // set replaces the best threshold only on a strictly greater gain.
    std::vector<char> numeric = allowed.empty() ? std::vector<char>(in.continuous_features.size(), 1) : allowed;
    for (const std::size_t j : in.category_positions) numeric[j] = 0;
    constraints.allowed = &numeric;
    SplitCandidate best = best_histogram_split(hist, item.rows.size(), in.continuous_features, in.bins,
                                               in.min_samples_leaf, in.params.split_strategy, seed, &constraints);
    for (const std::size_t j : in.category_positions) {
        if (!allowed.empty() && !allowed[j]) continue;
        SplitCandidate c = best_category_split(hist.feature(j), in.slot_counts[j],
                                               static_cast<long long>(item.rows.size()), hist.total_sum,
                                               hist.total_sumsq, constraints.weighted, in.min_samples_leaf);
        if (c.found && c.gain > best.gain) {
            c.feature = in.continuous_features[j];
            best = c;
        }
    }
    return best;
}

// The histogram column (position in continuous_features) of a feature.
std::size_t position_of(const GrowthInputs& in, int feature) {
    return static_cast<std::size_t>(
        std::find(in.continuous_features.begin(), in.continuous_features.end(), feature) -
        in.continuous_features.begin());
}

// Where a categorical split sends each code of its column (1 left, 0
// right), for a column of `n_bins` category bins (Binner::edges size - 1):
// a bin as left_bins says; the missing code n_bins (missing values, and
// every value no category of the fit has) and any code beyond it as missing
// values go. A value codes to its category's bin, whose bit category_set_of
// copies from left_bins into the category's place in the set, or to the
// missing code, and the set sends every such value where missing values go:
// the table routes a row as category_goes_left routes its value.
std::array<std::uint8_t, 256> category_route_table(const std::array<std::uint64_t, 4>& left_bins, bool missing_left,
                                                   int n_bins) {
    std::array<std::uint8_t, 256> table;
    for (int b = 0; b < 256; ++b) {
        const bool left = b < n_bins ? ((left_bins[static_cast<std::size_t>(b) >> 6] >> (b & 63)) & 1U) != 0
                                        : missing_left;
        table[static_cast<std::size_t>(b)] = left ? 1 : 0;
    }
    return table;
}

// The category set of a categorical split (see category_goes_left): the
// codes whose bin goes left, and the codes no row of the fit had where
// missing values go.
std::vector<std::uint64_t> category_set_of(const std::vector<std::int16_t>& table,
                                           const std::array<std::uint64_t, 4>& left_bins, bool missing_left) {
    std::vector<std::uint64_t> set((table.size() + 63) / 64, 0);
    for (std::size_t code = 0; code < set.size() * 64; ++code) {
        const int b = code < table.size() ? table[code] : -1;
        const bool left = b >= 0 ? ((left_bins[static_cast<std::size_t>(b) >> 6] >> (b & 63)) & 1U) != 0 : missing_left;
        if (left) set[code >> 6] |= std::uint64_t{1} << (code & 63);
    }
    return set;
}

// One thread's buffers for the searches it runs.
struct SearchBuffers {
    std::vector<int> spill;
    CertifiedSearchScratch scratch;
};

// The buffers of a node split by split_alone: its left and right rows as
// the pieces write them (kept at their largest size), each piece's left
// count, and the row-order sums of its chosen column.
struct AloneBuffers {
    std::vector<int> left;
    std::vector<int> right;
    std::vector<std::size_t> piece_left;
    NodeHistograms exact;
};

// Histogram buffers of one build, recycled from node to node.
struct HistogramStore {
    std::vector<std::unique_ptr<FastHistograms>> spare;
    std::vector<NodeHistograms> partials;  // extra runs of a row-split fill

    std::unique_ptr<FastHistograms> take() {
        if (spare.empty()) return std::make_unique<FastHistograms>();
        std::unique_ptr<FastHistograms> h = std::move(spare.back());
        spare.pop_back();
        return h;
    }
    void give(std::unique_ptr<FastHistograms> h) {
        if (h) spare.push_back(std::move(h));
    }
};

// Row lists of finished nodes, kept for their capacity while all kept lists
// together hold at most kSpareRowsPerRow times the tree's rows.
struct SpareRows {
    static constexpr std::size_t kSpareRowsPerRow = 1;
    std::vector<std::vector<int>> lists;
    std::size_t capacity = 0;

    std::vector<int> take() {
        if (lists.empty()) return {};
        std::vector<int> v = std::move(lists.back());
        lists.pop_back();
        capacity -= v.capacity();
        return v;
    }
    void give(std::vector<int>&& v, std::size_t n_rows) {
        if (v.capacity() == 0 || capacity + v.capacity() > kSpareRowsPerRow * n_rows) return;
        v.clear();
        capacity += v.capacity();
        lists.push_back(std::move(v));
    }
};

}  // namespace

struct GrowthWorkspace::Buffers {
    // Chunk c of a level's search uses search[c]; the nodes searched on the
    // calling thread outside those chunks use search[0].
    std::vector<SearchBuffers> search;
    HistogramStore store;
    SpareRows rows;
    AloneBuffers alone;
};

GrowthWorkspace::GrowthWorkspace() = default;
GrowthWorkspace::~GrowthWorkspace() = default;
GrowthWorkspace::GrowthWorkspace(GrowthWorkspace&&) noexcept = default;
GrowthWorkspace& GrowthWorkspace::operator=(GrowthWorkspace&&) noexcept = default;

namespace {

// Cuts items 0 .. n-1 into `runs` contiguous runs of about equal total
// size(i), each run holding at least one item (runs <= n): run c is
// [bounds[c], bounds[c + 1]).
template <class Size>
std::vector<std::size_t> balanced_runs(std::size_t n, int runs, const Size& size) {
    std::vector<std::size_t> bounds(static_cast<std::size_t>(runs) + 1, n);
    bounds[0] = 0;
    long long total = 0;
    for (std::size_t i = 0; i < n; ++i) total += static_cast<long long>(size(i));
    long long seen = 0;
    int c = 1;
    for (std::size_t i = 0; i < n && c < runs; ++i) {
        seen += static_cast<long long>(size(i));
        const std::size_t remaining = n - (i + 1);
        if (seen * runs >= total * c || remaining == static_cast<std::size_t>(runs - c)) {
            bounds[static_cast<std::size_t>(c++)] = i + 1;
        }
    }
    return bounds;
}

// Below this many slot updates (rows x histogram columns) a level's nodes are
// searched on the calling thread: a pool round trip costs more.
constexpr long long kParallelLevelUpdates = 1 << 16;

// From this many rows, a node alone on its level, grown on several threads,
// has its partition cut into steps (split_alone): a row-order pass and
// pieces of about kPartitionPieceRows rows, at most kMaxPartitionPieces.
constexpr long long kTwoPassRows = 1 << 14;
constexpr std::size_t kPartitionPieceRows = 1 << 13;
constexpr std::size_t kMaxPartitionPieces = 64;

// A level's histograms are kept for its children's subtraction while all
// kept histograms take at most this many bytes; beyond, children are filled
// from their rows.
constexpr std::size_t kKeptHistogramBytes = std::size_t{1} << 28;

// How many rows ahead a pass over a node's rows asks for a row's data.
constexpr std::size_t kPrefetchRows = 16;

// Whether row r goes left at a split, from its value: x <= threshold, or
// missing and missing_left.
struct ValueRule {
    const double* col;
    double threshold;
    std::size_t nan_left;  // 1 when missing values go left

    std::size_t operator()(int r) const {
        const double x = col[r];
        // Flags as integers: a compare-and-branch here would mispredict on
        // about every other row.
        return static_cast<std::size_t>(x <= threshold) | (static_cast<std::size_t>(x != x) & nan_left);
    }

    void prefetch(int r) const { __builtin_prefetch(col + r); }
};

// The same decision from the row's code and its edge bit
// (Binner::code_route_table): 1 left, 0 right, 2 left when the value equals
// its bin's lower edge.
struct CodeRule {
    const std::uint8_t* codes;  // the column's first code; a row's is stride codes further per row
    Eigen::Index stride;
    const std::uint8_t* table;
    const std::uint64_t* edge;  // the column's edge bits

    std::size_t operator()(int r) const {
        const std::uint8_t v = table[codes[static_cast<Eigen::Index>(r) * stride]];
        const auto bit = static_cast<std::size_t>((edge[static_cast<std::size_t>(r) >> 6] >> (r & 63)) & 1U);
        return static_cast<std::size_t>(v & 1U) | (static_cast<std::size_t>(v >> 1) & bit);
    }

    void prefetch(int r) const { __builtin_prefetch(codes + static_cast<Eigen::Index>(r) * stride); }
};

// The same decision from the row's code alone, through a table of 0 (right)
// or 1 (left) per code: a categorical split (category_route_table).
struct CodeTableRule {
    const std::uint8_t* codes;  // the column's first code; a row's is stride codes further per row
    Eigen::Index stride;
    const std::uint8_t* table;

    std::size_t operator()(int r) const { return table[codes[static_cast<Eigen::Index>(r) * stride]]; }

    void prefetch(int r) const { __builtin_prefetch(codes + static_cast<Eigen::Index>(r) * stride); }
};

// Stable partition of rows, one at a time, by `goes_left` (a ValueRule, a
// CodeRule or a CodeTableRule), without a branch per row: left rows to
// `left`, right rows to `right`. `left` may be the array being read (row i is read before position
// i is written).
template <class Rule>
struct RowSplitter {
    Rule goes_left;
    int* left;
    int* right;
    std::size_t n_left = 0;
    std::size_t n_right = 0;

    // Returns 1 when r went left.
    std::size_t add(int r) {
        const std::size_t l = goes_left(r);
        left[n_left] = r;
        right[n_right] = r;
        n_left += l;
        n_right += l ^ 1;
        return l;
    }
};

// A partition that sums nothing beside.
struct NoSideSums {
    void add(int, std::size_t) {}
    void prefetch(int) const {}
};

// The target summed over each side of a partition in the order its rows
// arrive, from 0.0: for rows taken in ascending order these are the sums
// mean_of gives each child, bit for bit. A row adds +0.0 to the side it
// does not go to (branch-free); that changes nothing, since a sum that
// starts at +0.0 is never -0.0 and x + 0.0 == x for every other x.
struct SideSums {
    const double* y;
    double left = 0.0;
    double right = 0.0;

    void add(int r, std::size_t went_left) {
        std::uint64_t bits;
        std::memcpy(&bits, y + r, sizeof bits);
        const std::uint64_t keep = std::uint64_t{0} - static_cast<std::uint64_t>(went_left);
        const std::uint64_t to_left = bits & keep;
        const std::uint64_t to_right = bits & ~keep;
        double l;
        double rr;
        std::memcpy(&l, &to_left, sizeof l);
        std::memcpy(&rr, &to_right, sizeof rr);
        left += l;
        right += rr;
    }

    void prefetch(int r) const { __builtin_prefetch(y + r); }
};

// The n rows at `rows` through a RowSplitter, each side summed into `sides`.
// Returns the left count.
template <class Rule, class Sides = NoSideSums>
std::size_t partition_into(const int* rows, std::size_t n, const Rule& rule, int* left, int* right, Sides&& sides = {}) {
    RowSplitter<Rule> split{rule, left, right};
    // Rows far apart miss the cache one by one: each row's data is then
    // asked for kPrefetchRows rows ahead.
    const std::size_t ahead = is_sparse(rows, n) && n > kPrefetchRows ? n - kPrefetchRows : 0;
    std::size_t i = 0;
    for (; i < ahead; ++i) {
        rule.prefetch(rows[i + kPrefetchRows]);
        sides.prefetch(rows[i + kPrefetchRows]);
        const int r = rows[i];
        sides.add(r, split.add(r));
    }
    for (; i < n; ++i) {
        const int r = rows[i];
        sides.add(r, split.add(r));
    }
    return split.n_left;
}

// partition_into over n rows, summing in the same pass, in row order, the
// GainSums of histogram column `position` over the rows after the first
// `start` (`exact` laid out, holding the sums over the rows before: zero for
// none): the sums fill_histogram_columns gives the column's slots and the
// totals S and Q.
template <class Rule, class Sides>
std::size_t partition_summing_into(const int* rows, std::size_t start, std::size_t n, const Rule& rule, int* left,
                                   int* right, const BinMatrix& codes, std::size_t position, const VectorXd& target,
                                   NodeHistograms& exact, Sides& sides) {
    // The first rows are only partitioned.
    RowSplitter<Rule> split{rule, left, right};
    for (std::size_t i = 0; i < start; ++i) {
        const int r = rows[i];
        sides.add(r, split.add(r));
    }
    GainSums sums(codes, target, position, exact);
    for (std::size_t i = start; i < n; ++i) {
        const int r = rows[i];
        sides.add(r, split.add(r));
        sums.add(r);
    }
    sums.finish();
    return split.n_left;
}

// Row-order sums over the n rows at `rows`, without moving them: with
// Column, the GainSums of histogram column `position` over the rows after the
// first `start` (added to `exact` as partition_summing_into adds them); with
// Sides, each side's target (`rule` telling the side) as a partition by the
// same rule sums it into `sides`.
template <bool Column, bool Sides, class Rule>
void sum_rows_in_order(const int* rows, std::size_t start, std::size_t n, const Rule& rule, const BinMatrix& codes,
                       std::size_t position, const VectorXd& target, NodeHistograms& exact, SideSums& sides) {
    static_assert(Column || Sides, "nothing to sum");
    if constexpr (!Column) {
        for (std::size_t i = 0; i < n; ++i) sides.add(rows[i], rule(rows[i]));
    } else {
        GainSums sums(codes, target, position, exact);
        if constexpr (Sides) {
            for (std::size_t i = 0; i < start; ++i) sides.add(rows[i], rule(rows[i]));
        }
        for (std::size_t i = start; i < n; ++i) {
            const int r = rows[i];
            if constexpr (Sides) sides.add(r, rule(r));
            sums.add(r);
        }
        sums.finish();
    }
}

std::uint64_t node_seed(const GrowthInputs& in, const LevelNode& item) {
    return vorrel::node_seed(in.params.random_state, item.depth, item.node);
}

// Routes the rows of a node's planned split: `f` is called with its rule (a
// ValueRule, a CodeRule or a CodeTableRule).
template <class F>
void with_rule(const PlannedSplit& plan, const GrowthInputs& in, const F& f) {
    const auto position = static_cast<Eigen::Index>(plan.route_position);
    switch (plan.route) {
        case PlannedSplit::Route::CodeTable:
            f(CodeTableRule{in.codes.data() + position, in.codes.cols(), plan.table.data()});
            return;
        case PlannedSplit::Route::Code:
            f(CodeRule{in.codes.data() + position, in.codes.cols(), plan.table.data(),
                       in.params.edge_bits->column(static_cast<std::size_t>(plan.split.feature))});
            return;
        case PlannedSplit::Route::Value:
            f(ValueRule{in.X.col(plan.split.feature).data(), plan.split.threshold,
                        plan.split.missing_left ? std::size_t{1} : std::size_t{0}});
            return;
    }
}

// Looks for the node's split (the best histogram boundary against the best
// binary split, the histogram one winning ties) from its histograms
// (item.hist, ready) and plans it in item.plan: true when there is one to
// partition the rows by. The histogram boundary and its gain are those of
// the search on row-order histograms (certified_histogram_split), the gain
// once plan.sum_column's pass has summed its column (see PlannedSplit).
bool choose_split(LevelNode& item, const GrowthInputs& in, SearchBuffers& buffers) {
    const std::vector<int>& R = item.rows;
    CertifiedSearchScratch& scratch = buffers.scratch;
    CertifiedChoice choice;
    if (in.fixed_runs) {
        choice.split = constrained_split(item, in, node_seed(in, item));
        choice.gain_known = true;
    } else {
        choice = certify_histogram_split(*item.hist, R, in.codes, in.target, in.slot_counts, in.continuous_features,
                                         in.bins, in.min_samples_leaf, in.params.split_strategy, node_seed(in, item),
                                         scratch);
    }
    SplitCandidate& c = choice.split;
    // A certified choice still needs its row-order gain (unless the tree
    // keeps no exact gains and no binary split competes): summed with the
    // partition when no binary split competes, here otherwise.
    const bool exact_gain = in.params.exact_gains || !in.binary_features.empty();
    const bool sum_while_partitioning = c.found && !choice.gain_known && in.binary_features.empty() &&
                                        in.params.exact_gains;
    // Rows whose row-order sums the fill kept (its first run): the pass
    // over the chosen column starts after them.
    const std::size_t prefix_rows = item.hist ? item.hist->prefix_rows : 0;
    if (c.found && !choice.gain_known && !sum_while_partitioning && exact_gain) {
        continue_histogram_column(item.hist->prefix, prefix_rows, R.data(), R.size(), in.codes, in.target,
                                  in.slot_counts, static_cast<std::size_t>(choice.candidate.position), scratch.exact);
        c.gain = row_order_gain(choice.candidate, scratch.exact, R.size());
    }
    const SplitCandidate b = best_binary_split(R, in.X, in.binary_features, in.target);
    item.searched = true;
    const SplitCandidate* chosen = nullptr;
    if (c.found && (!b.found || b.gain <= c.gain)) {
        chosen = &c;
    } else if (b.found && (!c.found || b.gain > c.gain)) {
        chosen = &b;
    }
    if (chosen == nullptr) return false;
    PlannedSplit& plan = item.plan;
    plan.split = *chosen;
    plan.candidate = choice.candidate;
    // (Only without binary columns: the histogram split is then the chosen one.)
    plan.sum_column = sum_while_partitioning;
    plan.prefix_rows = prefix_rows;
    if (chosen->categorical) {
        // The split's category set is the node's once the split is kept; the
        // rows go by their codes, as the set routes their values
        // (category_route_table).
        item.category_set = category_set_of(in.bins.category_bins[static_cast<std::size_t>(chosen->feature)],
                                            chosen->left_bins, chosen->missing_left);
        plan.route = PlannedSplit::Route::CodeTable;
        plan.route_position = position_of(in, chosen->feature);
        plan.table = category_route_table(
            chosen->left_bins, chosen->missing_left,
            static_cast<int>(in.bins.edges[static_cast<std::size_t>(chosen->feature)].size()) - 1);
    } else if (in.params.edge_bits != nullptr) {
        plan.route = PlannedSplit::Route::Code;
        plan.route_position = position_of(in, chosen->feature);
        plan.table = in.bins.code_route_table(chosen->feature, chosen->threshold, chosen->missing_left,
                                              *in.params.edge_bits);
    } else {
        plan.route = PlannedSplit::Route::Value;
    }
    return true;
}

// Whether a split of this node sums each side's target as it partitions:
// children that cannot split again become leaves whose value is their mean
// target, and the sums spare a pass over the leaves' rows. (Unweighted
// trees: a weighted leaf's mean weighs its rows.)
bool sums_sides(const LevelNode& item, const GrowthInputs& in) {
    return in.params.weights == nullptr && item.depth + 1 >= in.params.max_depth;
}

// Partitions a planned node's rows in one pass on the calling thread: the
// left rows compacted into item.rows, the right ones to `right` (room for
// all the rows), the chosen column summed in row order in the same pass
// when its sums are due (into `exact`, the gain then set from them), each
// side's target summed when sums_sides. Returns the left count.
std::size_t partition_alone(LevelNode& item, const GrowthInputs& in, int* right, NodeHistograms& exact) {
    std::vector<int>& R = item.rows;
    PlannedSplit& plan = item.plan;
    const auto position = static_cast<std::size_t>(plan.candidate.position);
    std::size_t n_left = 0;
    const auto partition = [&](auto& sides) {
        with_rule(plan, in, [&](const auto& rule) {
            if (plan.sum_column) {
                // The kept sums over the first rows (none: zeros), then the rest while partitioning.
                continue_histogram_column(item.hist->prefix, plan.prefix_rows, R.data(), plan.prefix_rows, in.codes,
                                          in.target, in.slot_counts, position, exact);
                n_left = partition_summing_into(R.data(), plan.prefix_rows, R.size(), rule, R.data(), right,
                                                in.codes, position, in.target, exact, sides);
            } else {
                n_left = partition_into(R.data(), R.size(), rule, R.data(), right, sides);
            }
        });
    };
    item.sides_summed = false;
    if (sums_sides(item, in)) {
        SideSums sides{in.target.data()};
        partition(sides);
        item.sides_summed = true;
        item.left_sum = sides.left;
        item.right_sum = sides.right;
    } else {
        NoSideSums none;
        partition(none);
    }
    if (plan.sum_column) plan.split.gain = row_order_gain(plan.candidate, exact, R.size());
    return n_left;
}

// Keeps a partitioned node's split when both sides hold at least L rows: the
// node's rows keep the n_left left ones, its right_rows get the others (at
// `right`, which may be right_rows' own storage). Otherwise the node's rows
// are restored and it has no right rows.
void keep_split(LevelNode& item, std::size_t n_left, const int* right, int L) {
    std::vector<int>& R = item.rows;
    const std::size_t n_right = R.size() - n_left;
    if (static_cast<long long>(n_left) >= L && static_cast<long long>(n_right) >= L) {
        item.split = true;
        item.chosen = item.plan.split;
        if (right == item.right_rows.data()) {
            item.right_rows.resize(n_right);
        } else {
            item.right_rows.assign(right, right + n_right);
        }
        R.resize(n_left);
    } else {
        // Both sides are ascending: merging them restores the node's row order.
        std::vector<int> left_rows(R.begin(), R.begin() + static_cast<std::ptrdiff_t>(n_left));
        std::merge(left_rows.begin(), left_rows.end(), right, right + n_right, R.begin());
        item.right_rows.clear();
    }
}

// The node's split searched and made on the calling thread, whole: on
// success item.rows keeps the left rows and item.right_rows gets the right
// ones; otherwise the rows are left as they were.
void search_split(LevelNode& item, const GrowthInputs& in, SearchBuffers& buffers) {
    if (!choose_split(item, in, buffers)) return;
    std::vector<int>& spill = buffers.spill;
    if (spill.size() < item.rows.size()) spill.resize(item.rows.size());
    const std::size_t n_left = partition_alone(item, in, spill.data(), buffers.scratch.exact);
    keep_split(item, n_left, spill.data(), in.min_samples_leaf);
}

// Gives the nodes level[k], k in `picked`, their histograms: where the
// parent's are kept, the smaller sibling of a pair (the left one on equal
// row counts) is filled from its rows and the larger is marked to be derived
// by subtraction; every other node is filled. Fills of large nodes split
// their rows across the threads, one node after the other; the smaller fills
// run a node per thread (the largest first, on whichever thread is free),
// each in row order.
void prepare_histograms(std::vector<LevelNode>& level, const std::vector<std::size_t>& picked,
                        const std::vector<std::unique_ptr<FastHistograms>>& kept, const GrowthInputs& in,
                        int n_threads, HistogramStore& store) {
    std::vector<std::size_t> to_fill;
    const auto smaller_of_pair = [&](std::size_t k) {
        const std::size_t left = k & ~std::size_t{1};
        return level[left].rows.size() <= level[left + 1].rows.size() ? left : left + 1;
    };
    const long long columns = static_cast<long long>(in.codes.cols()) + 1;
    // A subtraction touches every slot, a fill only the node's rows (after
    // clearing the slots): a certified tree fills a node whose rows cost
    // fewer updates than its slots, so small nodes of wide histograms (few
    // rows, many bins) are not derived. Fixed-run trees keep the
    // subtraction, whose sums are theirs.
    long long slots = 0;
    for (const int c : in.slot_counts) slots += c;
    const auto cheaper_to_fill = [&](const LevelNode& item) {
        return !in.fixed_runs && static_cast<long long>(item.rows.size()) * columns < slots;
    };
    for (const std::size_t k : picked) {
        LevelNode& item = level[k];
        if (item.hist) continue;
        if (item.parent_hist >= 0 && kept[static_cast<std::size_t>(item.parent_hist)] && !cheaper_to_fill(item)) {
            const std::size_t s = smaller_of_pair(k);
            if (s != k) {
                item.derive = true;
                item.hist = store.take();
            }
            if (!level[s].hist) {
                level[s].hist = store.take();
                to_fill.push_back(s);
            }
        } else {
            item.hist = store.take();
            to_fill.push_back(k);
        }
    }
    std::vector<std::size_t> small;
    for (const std::size_t k : to_fill) {
        LevelNode& item = level[k];
        const long long updates = static_cast<long long>(item.rows.size()) * columns;
        if (n_threads >= 2 && updates >= 2 * kRowSplitUpdatesPerThread) {
            fill_node_histograms(in, item.rows, n_threads, *item.hist,
                                 store.partials);
        } else {
            small.push_back(k);
        }
    }
    long long small_updates = 0;
    for (const std::size_t k : small) small_updates += static_cast<long long>(level[k].rows.size()) * columns;
    const int threads = small_updates < kParallelLevelUpdates ? 1 : n_threads;
    // The largest first, each taken by whichever thread is free (nodes of
    // a level differ widely in size).
    if (threads > 1) {
        std::stable_sort(small.begin(), small.end(),
                         [&](std::size_t a, std::size_t b) { return level[a].rows.size() > level[b].rows.size(); });
    }
    parallel_for_claimed(static_cast<std::ptrdiff_t>(small.size()), threads, [&](int, std::ptrdiff_t i) {
        std::vector<NodeHistograms> unused;
        LevelNode& item = level[small[static_cast<std::size_t>(i)]];
        fill_node_histograms(in, item.rows, 1, *item.hist, unused);
    });
}

// The histograms of a node marked to be derived: parent minus sibling.
void derive_histograms(std::vector<LevelNode>& level, std::size_t k,
                       const std::vector<std::unique_ptr<FastHistograms>>& kept) {
    LevelNode& item = level[k];
    if (!item.derive || !item.hist) return;
    const LevelNode& sibling = level[k ^ std::size_t{1}];
    subtract_histograms(*kept[static_cast<std::size_t>(item.parent_hist)], *sibling.hist, item.rows.size(),
                        *item.hist);
    item.derive = false;
}

// A large node searched alone (a level's only node: the root, or a node
// searched at its turn) on n_threads threads: its split chosen, then its
// partition cut into steps that whichever thread is free takes: a pass over
// its rows in row order that takes the sums due (its chosen column's, for the
// exact gain, and each side's, for leaf children), which moves no row and
// goes first, and pieces of about kPartitionPieceRows rows, each writing its
// left and right rows to own buffers from the piece's start. The pieces'
// lists are then copied into the node's, in order: the lists one pass gives.
// On one thread the pass alone would hold the other threads idle (it must
// run in row order), and a row-split fill leaves about half the rows to it.
void split_alone(LevelNode& item, const GrowthInputs& in, int n_threads, GrowthWorkspace::Buffers& buffers) {
    std::vector<SearchBuffers>& per_chunk = buffers.search;
    if (!choose_split(item, in, per_chunk[0])) return;
    std::vector<int>& R = item.rows;
    const std::size_t n = R.size();
    const PlannedSplit& plan = item.plan;
    const bool sides = sums_sides(item, in);
    const bool pass = plan.sum_column || sides;
    AloneBuffers& own = buffers.alone;
    if (own.left.size() < n) own.left.resize(n);
    if (own.right.size() < n) own.right.resize(n);
    const std::size_t pieces = std::clamp<std::size_t>(n / kPartitionPieceRows, 1, kMaxPartitionPieces);
    std::vector<std::size_t>& piece_left = own.piece_left;
    piece_left.resize(pieces);
    const auto position = static_cast<std::size_t>(plan.candidate.position);
    SideSums side_sums{in.target.data()};
    // Step 0 the row-order pass (when due), then the pieces in row order.
    const std::size_t first_piece = pass ? 1 : 0;
    parallel_for_claimed(static_cast<std::ptrdiff_t>(first_piece + pieces), n_threads, [&](int, std::ptrdiff_t step) {
        with_rule(plan, in, [&](const auto& rule) {
            if (static_cast<std::size_t>(step) < first_piece) {
                if (plan.sum_column) {
                    // The kept sums over the first rows (none: zeros), then the rest.
                    continue_histogram_column(item.hist->prefix, plan.prefix_rows, R.data(), plan.prefix_rows, in.codes,
                                              in.target, in.slot_counts, position, own.exact);
                    if (sides) {
                        sum_rows_in_order<true, true>(R.data(), plan.prefix_rows, n, rule, in.codes, position,
                                                      in.target, own.exact, side_sums);
                    } else {
                        sum_rows_in_order<true, false>(R.data(), plan.prefix_rows, n, rule, in.codes, position,
                                                       in.target, own.exact, side_sums);
                    }
                } else {
                    sum_rows_in_order<false, true>(R.data(), 0, n, rule, in.codes, position, in.target, own.exact,
                                                   side_sums);
                }
                return;
            }
            const std::size_t p = static_cast<std::size_t>(step) - first_piece;
            const std::size_t first = n * p / pieces;
            const std::size_t last = n * (p + 1) / pieces;
            piece_left[p] = partition_into(R.data() + first, last - first, rule, own.left.data() + first,
                                           own.right.data() + first);
        });
    });
    item.sides_summed = sides;
    item.left_sum = side_sums.left;
    item.right_sum = side_sums.right;
    if (plan.sum_column) item.plan.split.gain = row_order_gain(plan.candidate, own.exact, n);
    // The pieces joined: their lists copied, piece after piece, into the
    // node's rows (no longer read) and right rows.
    std::size_t n_left = 0;
    for (std::size_t p = 0; p < pieces; ++p) n_left += piece_left[p];
    item.right_rows.clear();
    item.right_rows.reserve(n - n_left);
    std::size_t left_end = 0;
    for (std::size_t p = 0; p < pieces; ++p) {
        const auto first = static_cast<std::ptrdiff_t>(n * p / pieces);
        const auto last = static_cast<std::ptrdiff_t>(n * (p + 1) / pieces);
        const auto nl = static_cast<std::ptrdiff_t>(piece_left[p]);
        std::copy(own.left.begin() + first, own.left.begin() + first + nl,
                  R.begin() + static_cast<std::ptrdiff_t>(left_end));
        item.right_rows.insert(item.right_rows.end(), own.right.begin() + first,
                               own.right.begin() + first + (last - first - nl));
        left_end += static_cast<std::size_t>(nl);
    }
    keep_split(item, n_left, item.right_rows.data(), in.min_samples_leaf);
}

// Searches the nodes level[k] for k in `picked` (their histograms prepared),
// on up to n_threads threads: each node on one thread, whole, the largest
// first, each thread taking the next node once it is free; thread c uses
// per_chunk[c] (one per thread, made by the caller). A large node alone on
// its level is split by split_alone. A node's search never depends on which
// thread ran it.
void search_level(std::vector<LevelNode>& level, const std::vector<std::size_t>& picked,
                  const std::vector<std::unique_ptr<FastHistograms>>& kept, const GrowthInputs& in, int n_threads,
                  GrowthWorkspace::Buffers& buffers) {
    std::vector<SearchBuffers>& per_chunk = buffers.search;
    if (picked.size() == 1 && n_threads >= 2 && !in_parallel_region() &&
        static_cast<long long>(level[picked[0]].rows.size()) >= kTwoPassRows) {
        derive_histograms(level, picked[0], kept);
        split_alone(level[picked[0]], in, n_threads, buffers);
        return;
    }
    long long total = 0;
    for (const std::size_t k : picked) total += static_cast<long long>(level[k].rows.size());
    const long long updates = total * static_cast<long long>(in.codes.cols() + 1);
    const int threads = picked.size() < 2 || updates < kParallelLevelUpdates ? 1 : std::max(n_threads, 1);
    if (per_chunk.size() < static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(threads),
                                                                          picked.size()))) {
        throw std::logic_error("search_level: fewer search buffers than threads");
    }
    std::vector<std::size_t> order(picked);
    if (threads > 1) {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return level[a].rows.size() > level[b].rows.size(); });
    }
    parallel_for_claimed(static_cast<std::ptrdiff_t>(order.size()), threads, [&](int task, std::ptrdiff_t i) {
        const std::size_t k = order[static_cast<std::size_t>(i)];
        derive_histograms(level, k, kept);
        search_split(level[k], in, per_chunk[static_cast<std::size_t>(task)]);
    });
}

}  // namespace

std::uint64_t node_seed(int random_state, int depth, int node) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(random_state)) ^
           static_cast<std::uint64_t>(static_cast<std::int64_t>(depth) * 40503LL) ^
           static_cast<std::uint64_t>(static_cast<std::int64_t>(node) * 2654435761LL);
}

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
    // Routed by codes, the tree never reads X: the codes give the rows and
    // the bin mapper the columns.
    const EdgeBits* edge_bits = params.edge_bits;
    const Eigen::Index n_rows = edge_bits != nullptr ? codes.rows() : X.rows();
    const Eigen::Index n_columns = edge_bits != nullptr ? static_cast<Eigen::Index>(bins.edges.size()) : X.cols();
    const auto n = static_cast<int>(n_rows);
    if (target.size() != n_rows) throw std::invalid_argument("PartitionTree: target length differs from X rows");
    if (params.weights != nullptr && params.weights->size() != n_rows) {
        throw std::invalid_argument("PartitionTree: weight count differs from X rows");
    }
    if (codes.rows() != n_rows || codes.cols() != static_cast<Eigen::Index>(continuous_features.size())) {
        throw std::invalid_argument("PartitionTree: binned matrix does not match X and the continuous features");
    }
    if (!bins.fitted || static_cast<Eigen::Index>(bins.edges.size()) != n_columns) {
        throw std::invalid_argument("PartitionTree: the bin mapper was not fitted on X's columns");
    }
    for (int f : continuous_features) {
        if (f < 0 || f >= n_columns) throw std::invalid_argument("PartitionTree: feature index out of range");
    }
    for (int f : binary_features) {
        if (f < 0 || f >= n_columns) throw std::invalid_argument("PartitionTree: feature index out of range");
    }
    if (edge_bits != nullptr &&
        (!bins.code_routable() || !binary_features.empty() || edge_bits->n_rows != n_rows ||
         edge_bits->has_missing.size() != static_cast<std::size_t>(n_columns) || !edge_bits->routable())) {
        throw std::invalid_argument("PartitionTree: rows can be routed by their codes only with the edge bits of "
                                    "every continuously coded column");
    }
    GrownTree grown;
    PartitionTree& tree = grown.tree;
    std::vector<TreeNode>& nodes = tree.nodes;
    tree.n_features = static_cast<int>(n_columns);
    const int P = params.max_leaves;
    // A leaf size below 1 would let empty children through the size rule.
    const int L = std::max(params.min_samples_leaf, 1);

    std::vector<double>& feature_importances = tree.feature_importances;
    feature_importances.assign(static_cast<size_t>(tree.n_features), 0.0);
    // Every internal node has two non-empty children, so no tree has more than 2n nodes.
    const long long budget_nodes = 2LL * std::max(P, 0);
    nodes.reserve(static_cast<size_t>(std::min<long long>(budget_nodes, 2LL * n + 1)));
    nodes.emplace_back();

    GrowthWorkspace local_workspace;
    GrowthWorkspace& workspace = params.workspace != nullptr ? *params.workspace : local_workspace;
    if (!workspace.buffers) workspace.buffers = std::make_unique<GrowthWorkspace::Buffers>();
    GrowthWorkspace::Buffers& kept_buffers = *workspace.buffers;
    VectorXi& result = grown.leaf_of_row;
    result = std::move(workspace.leaf_of_row);
    result.resize(n);
    result.setConstant(-1);
    int leaf_counter = 0;
    int depth = 0;
    double total_gain = 0.0;
    GrowthInputs inputs{X, codes, bins, continuous_features, binary_features, target, params, L,
                        histogram_layout(bins, continuous_features), {}, {}, false};
    const bool monotonic = params.monotonic != nullptr &&
                           std::any_of(params.monotonic->begin(), params.monotonic->end(), [](int v) { return v != 0; });
    if (monotonic) {
        if (params.monotonic->size() != static_cast<std::size_t>(n_columns)) {
            throw std::invalid_argument("PartitionTree: one monotonic direction per column is needed");
        }
        for (int f : continuous_features) inputs.direction.push_back((*params.monotonic)[static_cast<std::size_t>(f)]);
    }
    const bool interactions = params.interaction_sets != nullptr;
    // The binary-column search (best_binary_split) scores unweighted sums
    // and knows no constraint: refuse what it would silently ignore.
    if (!binary_features.empty() && (params.weights != nullptr || monotonic || interactions)) {
        throw std::invalid_argument("PartitionTree: binary features cannot be split with row weights or constraints");
    }
    if (interactions) {
        for (const std::vector<int>& set : *params.interaction_sets) {
            std::vector<char> holds(continuous_features.size(), 0);
            for (std::size_t j = 0; j < continuous_features.size(); ++j) {
                holds[j] = static_cast<char>(std::find(set.begin(), set.end(), continuous_features[j]) != set.end());
            }
            inputs.set_positions.push_back(std::move(holds));
        }
    }
    const VectorXd* weights = params.weights;
    for (std::size_t j = 0; j < continuous_features.size(); ++j) {
        if (bins.is_categorical(continuous_features[j])) inputs.category_positions.push_back(j);
    }
    if (!inputs.category_positions.empty() && monotonic) {
        for (const std::size_t j : inputs.category_positions) {
            if (inputs.direction[j] != 0) {
                throw std::invalid_argument("PartitionTree: a categorical column cannot carry a monotonic constraint");
            }
        }
    }
    inputs.fixed_runs = monotonic || interactions || weights != nullptr || !inputs.category_positions.empty();
    std::vector<SearchBuffers>& search_buffers = kept_buffers.search;
    // One per search run (at most one per thread), made before any is referenced.
    const std::size_t runs = static_cast<std::size_t>(std::max(params.n_threads, 1));
    if (search_buffers.size() < runs) search_buffers.resize(runs);
    // Reused by the nodes searched on the calling thread.
    SearchBuffers& buffers = search_buffers[0];
    if (buffers.spill.size() < static_cast<size_t>(n)) buffers.spill.resize(static_cast<size_t>(n));
    HistogramStore& store = kept_buffers.store;
    SpareRows& spare_rows = kept_buffers.rows;
    // Histograms of the previous level's nodes that split, for their
    // children's subtraction (null where not kept).
    std::vector<std::unique_ptr<FastHistograms>> kept;

    // Breadth first, first in first out: the nodes of one depth in growth
    // order, then their children. Node k of a level of m nodes may split
    // while leaves + waiting nodes + 1 stay below P, that is while
    // leaf_counter + m + (splits among nodes 0 .. k-1) < P, where leaf_counter
    // counts the leaves before the level. The nodes that pass this whatever
    // their predecessors do (leaf_counter + m + k < P) are searched first,
    // together; the others at their turn.
    std::vector<LevelNode> level;
    {
        std::vector<int> all = spare_rows.take();
        all.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) all[static_cast<size_t>(i)] = i;
        level.emplace_back(0, 0, std::move(all), -1);
        if (interactions) {
            level.back().sets.resize(params.interaction_sets->size());
            for (std::size_t k = 0; k < level.back().sets.size(); ++k) level.back().sets[k] = static_cast<int>(k);
        }
    }
    // The mean target of rows R (0 for none), weighted with the row weights.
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
        prepare_histograms(level, picked, kept, inputs, params.n_threads, store);
        // Each node's right rows go into a kept list (no allocation once it
        // is large enough).
        for (LevelNode& item : level) item.right_rows = spare_rows.take();
        search_level(level, picked, kept, inputs, params.n_threads, kept_buffers);

        std::vector<LevelNode> next;
        std::vector<std::unique_ptr<FastHistograms>> next_kept;
        std::size_t kept_bytes = 0;
        long long splits = 0;
        std::vector<std::size_t> finals;  // the level's nodes that became leaves
        long long leaf_rows = 0;   // rows of leaves whose sum is still to take
        long long final_rows = 0;  // rows of all the level's leaves
        for (LevelNode& item : level) {
            const int v = item.node;
            const int h = item.depth;
            nodes[static_cast<size_t>(v)].cover = static_cast<int>(item.rows.size() + item.right_rows.size());
            if (may_grow(item) && before + splits < P) {
                if (!item.searched) {
                    // Reached only when the leaf budget let it through at its
                    // turn: filled from its rows, in row order.
                    if (!item.hist) {
                        item.hist = store.take();
                        std::vector<NodeHistograms> unused;
                        fill_node_histograms(inputs, item.rows, 1, *item.hist, unused);
                    }
                    search_level(level, {static_cast<std::size_t>(&item - level.data())}, kept, inputs,
                                 params.n_threads, kept_buffers);
                }
                if (item.split) {
                    const SplitCandidate& chosen = item.chosen;
                    TreeNode& node = nodes[static_cast<size_t>(v)];
                    node.feature = chosen.feature;
                    node.threshold = chosen.categorical ? 0.0 : chosen.threshold;
                    node.is_binary_split = chosen.is_binary;
                    node.missing_left = chosen.missing_left;
                    if (chosen.categorical) {
                        node.category_set = static_cast<int>(tree.category_sets.size());
                        tree.category_sets.push_back(std::move(item.category_set));
                    }
                    const int left_index = static_cast<int>(nodes.size());
                    node.left = left_index;
                    node.right = left_index + 1;
                    node.gain = chosen.gain;
                    feature_importances[static_cast<size_t>(chosen.feature)] += chosen.gain;
                    total_gain += chosen.gain;
                    nodes.emplace_back();
                    nodes.emplace_back();
                    int parent_hist = -1;
                    const std::size_t bytes = item.hist ? item.hist->hist.slots.size() * sizeof(HistSlot) : 0;
                    if (item.hist && kept_bytes + bytes <= kKeptHistogramBytes) {
                        kept_bytes += bytes;
                        parent_hist = static_cast<int>(next_kept.size());
                        next_kept.push_back(std::move(item.hist));
                    }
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
                    next.emplace_back(left_index, h + 1, std::move(item.rows), parent_hist);
                    next.back().lower = left_lower;
                    next.back().upper = left_upper;
                    next.back().sets = child_sets;
                    next.back().sum_known = item.sides_summed;
                    next.back().row_sum = item.left_sum;
                    next.emplace_back(left_index + 1, h + 1, std::move(item.right_rows), parent_hist);
                    next.back().lower = right_lower;
                    next.back().upper = right_upper;
                    next.back().sets = std::move(child_sets);
                    next.back().sum_known = item.sides_summed;
                    next.back().row_sum = item.right_sum;
                    ++splits;
                    continue;
                }
            }
            TreeNode& leaf = nodes[static_cast<size_t>(v)];
            leaf.is_leaf = true;
            leaf.left = leaf.right = v;
            leaf.leaf_id = leaf_counter++;
            if (monotonic) {
                grown.leaf_lower.push_back(item.lower);
                grown.leaf_upper.push_back(item.upper);
            }
            depth = std::max(depth, h);
            finals.push_back(static_cast<std::size_t>(&item - level.data()));
            if (!item.sum_known) leaf_rows += static_cast<long long>(item.rows.size());
            final_rows += static_cast<long long>(item.rows.size());
        }
        // The level's leaves: each one's mean in its row order (from the sum
        // its parent's partition took, where it did), on any thread; threads
        // get contiguous runs of leaves with about equal row counts to sum.
        const int leaf_runs = leaf_rows < kParallelLevelUpdates
                                  ? 1
                                  : static_cast<int>(std::min<std::size_t>(
                                        static_cast<std::size_t>(std::max(params.n_threads, 1)), finals.size()));
        const std::vector<std::size_t> leaf_bounds = balanced_runs(finals.size(), leaf_runs, [&](std::size_t i) {
            const LevelNode& item = level[finals[i]];
            return item.sum_known ? std::size_t{0} : item.rows.size();
        });
        parallel_for(leaf_runs, params.n_threads, 1, [&](std::ptrdiff_t c0, std::ptrdiff_t c1) {
            for (std::size_t i = leaf_bounds[static_cast<std::size_t>(c0)]; i < leaf_bounds[static_cast<std::size_t>(c1)];
                 ++i) {
                const LevelNode& item = level[finals[i]];
                TreeNode& leaf = nodes[static_cast<size_t>(item.node)];
                leaf.value = item.sum_known ? item.row_sum / static_cast<double>(item.rows.size()) : mean_of(item.rows);
                if (monotonic) leaf.value = std::clamp(leaf.value, item.lower, item.upper);
            }
        });
        // Each row's leaf: thread c writes the rows of its own range of row
        // indices (the leaves' rows interleave in `result`; split by leaf, two
        // threads would keep writing the same cache lines).
        parallel_for(n, final_rows < kParallelLevelUpdates ? 1 : params.n_threads, kParallelLevelUpdates / 8,
                     [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
                         for (const std::size_t f : finals) {
                             const LevelNode& item = level[f];
                             const int id = nodes[static_cast<size_t>(item.node)].leaf_id;
                             const auto begin = std::lower_bound(item.rows.begin(), item.rows.end(), r0);
                             const auto end = std::lower_bound(begin, item.rows.end(), r1);
                             for (auto it = begin; it != end; ++it) result[*it] = id;
                         }
                     });
        for (LevelNode& item : level) {
            store.give(std::move(item.hist));
            // Left only by the level's leaves (a split node's lists moved to its children).
            spare_rows.give(std::move(item.rows), static_cast<std::size_t>(n));
            spare_rows.give(std::move(item.right_rows), static_cast<std::size_t>(n));
        }
        for (auto& h : kept) store.give(std::move(h));
        kept = std::move(next_kept);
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
