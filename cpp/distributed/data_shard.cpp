/*
 * Holds one share of a boosting training set as bin codes and answers a driver's messages with
 * integer sums that add up exactly across shards. The constructor checks, codes and divides the
 * rows into a training and a held-out side; absorb can merge shards before the first message.
 * Round advances scores and computes gradients, Level routes rows down the growing trees and
 * returns histograms, and Leaves, Select or Round settle rows in leaves. Magnitude bounds go out
 * first, and later messages name the grids to sum on. A Level reply numbers the slots that the
 * next message must resolve, tracked in last_slots_ and kept_.
 */
#include "distributed/data_shard.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "distributed/protocol.hpp"
#include "distributed/wire.hpp"
#include "losses/regression.hpp"
#include "trees/histogram.hpp"

namespace quarvo {

namespace {

// A missing value's flag, and the flag of a value equal to its bin's lower
// code edge (the one value of the bin a threshold at that edge sends left).
constexpr std::uint8_t kMissing = 2;
constexpr std::uint8_t kAtLowerEdge = 1;

// std::upper_bound's index of the first edge above x, found without a
// branch on the values (the codes of many rows are not predictable).
std::ptrdiff_t first_edge_above(const double* e, std::ptrdiff_t m, double x) {
    // The final read below needs one element, so an empty range is answered here.
    if (m == 0) return 0;
    const double* base = e;
    std::ptrdiff_t len = m;
    // Edges from base + len onward are above x, and base moves only to an edge that is not. With
    // edges 1, 3, 5 and x = 3, base moves to the edge 3 and stays, and the return adds one: index
    // 2, the edge 5. NaN must be handled by the caller, as it would give 0.
    while (len > 1) {
        const std::ptrdiff_t half = len / 2;
        base = base[half] <= x ? base + half : base;
        len -= half;
    }
    return (base - e) + (*base <= x ? 1 : 0);
}

// The code of a missing value in a column of these edges: one above its
// last value bin (the binner's missing slot), within a byte.
std::size_t missing_code_of(const std::vector<double>& edges) {
    // Four edges make three value bins, codes 0 to 2, and missing values take 3. A column with
    // kMaxBins value bins has no code to spare: its missing values share the last bin's code and
    // are told apart by kMissing. The edges must not be empty, or the subtraction wraps;
    // binner_from_bytes refuses such a column.
    return std::min<std::size_t>(edges.size() - 1, vorrel::kMaxBins - 1);
}

// The largest |w_i v_i| (|v_i| without weights: w empty).
double max_abs_weighted(const Eigen::Ref<const VectorXd>& v, const VectorXd& w) {
    double bound = 0.0;
    // std::max keeps the old bound when the new term is NaN, so NaN does not show in the result;
    // round reports the finiteness of the gradients separately. No rows give 0.
    for (Eigen::Index i = 0; i < v.size(); ++i) bound = std::max(bound, std::abs(w.size() ? w[i] * v[i] : v[i]));
    return bound;
}

// The exact sum of w_i v_i (v_i without weights) on the grid 2^grid.
ExactInt grid_sum(const Eigen::Ref<const VectorXd>& v, const VectorXd& w, int grid) {
    const double inv = grid_inverse_unit(grid);
    ExactInt s = 0;
    // Terms become integers before they are added, so the total does not depend on row order or on
    // how rows are divided among shards, provided the shards use the same grid.
    for (Eigen::Index i = 0; i < v.size(); ++i) s += to_grid(w.size() ? w[i] * v[i] : v[i], inv);
    return s;
}

// The SplitMix64 step, relying on unsigned wraparound. Changing a constant changes which rows are
// held out for a given seed.
std::uint64_t mix64(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

// Depends on the row's global position, the seed and the fraction alone, so a row lands on the
// same side however the data is sharded. A fraction of 0 holds out nothing, since the draw is
// never below 0.
bool held_out_row(std::int64_t row, int random_state, double fraction) {
    // The seed is mixed before the row number is combined with it and the result mixed again, so
    // that neighbouring rows and nearby seeds give unrelated draws.
    const std::uint64_t h = mix64(mix64(seed_bits(random_state) ^ 0x5851F42D4C957F2DULL) ^ static_cast<std::uint64_t>(row));
    // The top 53 bits as a uniform double in [0, 1).
    return static_cast<double>(h >> 11) * 0x1p-53 < fraction;
}

// Writes the bin count, the column count and then one edge array per column; binner_from_bytes
// must read them in this order.
std::string binner_bytes(const vorrel::Binner& bins) {
    if (!bins.fitted) throw std::invalid_argument("distributed fit: the bin mapper is not fitted");
    WireWriter w;
    w.put(static_cast<std::int32_t>(bins.n_bins));
    w.put(static_cast<std::uint64_t>(bins.edges.size()));
    for (const std::vector<double>& e : bins.edges) w.put_array(e);
    return w.take();
}

vorrel::Binner binner_from_bytes(const std::string& bytes) {
    WireReader r(bytes);
    vorrel::Binner bins;
    bins.n_bins = r.get<std::int32_t>();
    const auto d = r.get<std::uint64_t>();
    // Checked before the resize below: a column count above the message's byte count cannot be
    // genuine and could ask for an enormous allocation.
    if (d > bytes.size()) throw std::invalid_argument("distributed fit: a message is truncated");
    bins.edges.resize(static_cast<std::size_t>(d));
    for (std::vector<double>& e : bins.edges) {
        e = r.get_array<double>();
        // Later code relies on these limits: missing_code_of subtracts one from the edge count,
        // and codes are stored in a byte. Equal neighbouring edges pass, and so do the NaN edges
        // of a column without values, as no comparison with NaN is true.
        if (e.empty() || e.size() > static_cast<std::size_t>(vorrel::kMaxBins) + 1 ||
            !std::is_sorted(e.begin(), e.end())) {
            throw std::invalid_argument("distributed fit: a column's bin edges are not ascending");
        }
    }
    if (!r.at_end()) throw std::invalid_argument("distributed fit: a bin mapper message has trailing bytes");
    // These members are not part of the message; they get fixed values here.
    bins.is_binary.assign(bins.edges.size(), false);
    bins.one_bin_per_value = true;
    bins.missing_slot = true;
    bins.fitted = true;
    return bins;
}

// The rows of one side (training or held out), coded.
struct DataShard::Rows {
    // Both matrices must be stored row by row: level finds the value of row r and column j at r *
    // d + j of the raw data.
    BinMatrix codes;
    BinMatrix flags;  // kMissing, kAtLowerEdge per value
    MatrixXd Y;       // encoded targets
    VectorXd w;       // weights (empty: unweighted)
    MatrixXd F;       // raw scores
    // Per output: the slot of the last reply each row is in (-1: the row has
    // reached its leaf), and its leaf.
    std::vector<std::vector<std::int32_t>> slot;
    std::vector<std::vector<std::int32_t>> leaf;
    VectorXd losses;  // the rows' losses at F, kept from a Round to the next sums
};

// Defined after Rows, because a unique_ptr needs the complete type to delete it.
DataShard::~DataShard() = default;

// Checks the input, then copies what it needs as codes, targets and weights. A shard may have no
// rows. Whether it is weighted follows from the pointer and not from the number of weights, so an
// empty shard of a weighted fit still matches its peers in absorb. Positions give the rows' global
// numbers; without them the rows are numbered from first_row.
DataShard::DataShard(const QuarvoConfig& cfg, bool classifier, int n_outputs, const std::string& binner,
                     const MatrixXd& X, const VectorXd& y, const VectorXd* w, std::int64_t first_row,
                     const std::vector<std::int64_t>* positions)
    : cfg_(cfg), K_(n_outputs), weighted_(w != nullptr), bins_(binner_from_bytes(binner)), bins_bytes_(binner) {
    if (n_outputs < 1) throw std::invalid_argument("distributed fit: n_outputs must be >= 1");
    loss_ = make_loss(cfg_, classifier, n_outputs);
    // Points into loss_ and owns nothing. Null means leaf values need no curvature; round then
    // leaves the curvature bounds out of its reply.
    newton_ = loss_->newton_from_sums() ? loss_.get() : nullptr;
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    if (static_cast<std::size_t>(d) != bins_.edges.size()) {
        throw std::invalid_argument("distributed fit: X has " + std::to_string(d) + " columns, the bin mapper " +
                                    std::to_string(bins_.edges.size()));
    }
    if (y.size() != n) throw std::invalid_argument("distributed fit: y and X have different row counts");
    if (positions != nullptr && static_cast<Eigen::Index>(positions->size()) != n) {
        throw std::invalid_argument("distributed fit: one position per row is needed");
    }
    if (w != nullptr && w->size() != n) {
        throw std::invalid_argument("distributed fit: sample_weight and X have different row counts");
    }
    if (!all_finite(y)) throw std::invalid_argument("distributed fit: y must be finite");
    // NaN is allowed in X, where it marks a missing value, but not in y.
    if (X.array().isInf().any()) throw std::invalid_argument("distributed fit: X must not contain infinity");
    if (w != nullptr) {
        for (Eigen::Index i = 0; i < n; ++i) {
            // Negating the comparison refuses NaN together with zero and negative weights.
            if (!((*w)[i] > 0.0) || std::isinf((*w)[i])) {
                throw std::invalid_argument("distributed fit: sample weights must be finite and > 0");
            }
        }
    }
    if (n > 0) loss_->check_targets(y);

    std::vector<int> features(static_cast<std::size_t>(d));
    for (int j = 0; j < static_cast<int>(d); ++j) features[static_cast<std::size_t>(j)] = j;
    slot_counts_ = vorrel::histogram_layout(bins_, features);
    slot_offsets_.assign(static_cast<std::size_t>(d) + 1, 0);
    for (std::size_t j = 0; j < static_cast<std::size_t>(d); ++j) {
        // Running sums place the columns' slots one after another: counts 4, 3, 5 give offsets 0,
        // 4, 7, 12, so code 2 of the second column is slot 6 of 12.
        slot_offsets_[j + 1] = slot_offsets_[j] + static_cast<std::size_t>(slot_counts_[j]);
    }
    total_slots_ = slot_offsets_.back();
    for (std::size_t j = 0; j < static_cast<std::size_t>(d); ++j) {
        // The largest code a value of the column takes: the missing code.
        if (missing_code_of(bins_.edges[j]) >= static_cast<std::size_t>(slot_counts_[j])) {
            throw std::logic_error("distributed fit: a column's codes exceed its histogram slots");
        }
    }

    std::vector<Eigen::Index> train_rows, val_rows;
    for (Eigen::Index i = 0; i < n; ++i) {
        // The global position decides the side, not the local index i; otherwise the held-out set
        // would change with the sharding.
        const std::int64_t at = positions != nullptr ? (*positions)[static_cast<std::size_t>(i)] : first_row + i;
        const bool held = cfg_.early_stopping && held_out_row(at, cfg_.random_state, cfg_.validation_fraction);
        (held ? val_rows : train_rows).push_back(i);
    }
    // Builds one side from the listed rows, in list order, and fills that side's plain targets
    // through y_side. Run once for the training rows and once for the held-out rows.
    const auto make_rows = [&](const std::vector<Eigen::Index>& rows, VectorXd& y_side) {
        auto side = std::make_unique<Rows>();
        const auto m = static_cast<Eigen::Index>(rows.size());
        side->codes.resize(m, d);
        side->flags.resize(m, d);
        for (Eigen::Index j = 0; j < d; ++j) {
            const std::vector<double>& e = bins_.edges[static_cast<std::size_t>(j)];
            const auto edges = static_cast<std::ptrdiff_t>(e.size());
            const auto missing_code = static_cast<std::uint8_t>(missing_code_of(e));
            // The last value bin: four edges give 2. The clamp keeps a column with a single edge
            // at code 0.
            const std::ptrdiff_t top = std::max<std::ptrdiff_t>(edges - 2, 0);
            for (Eigen::Index i = 0; i < m; ++i) {
                const double x = X(rows[static_cast<std::size_t>(i)], j);
                if (std::isnan(x)) {
                    side->codes(i, j) = missing_code;
                    side->flags(i, j) = kMissing;
                    continue;
                }
                const std::ptrdiff_t p = first_edge_above(e.data(), edges, x);
                // p - 1 is the bin whose lower edge is at or below x. With edges 0, 1, 2, 3: x = 1
                // gives p = 2 and code 1 with the edge flag, 1.5 gives code 1 without it, -5 is
                // raised to code 0 and 9 is lowered to code 2. Values outside the edges thus join
                // the outermost bins.
                const std::ptrdiff_t code = std::clamp<std::ptrdiff_t>(p - 1, 0, top);
                side->codes(i, j) = static_cast<std::uint8_t>(code);
                side->flags(i, j) = x == e[static_cast<std::size_t>(code)] ? kAtLowerEdge : 0;
            }
        }
        y_side.resize(m);
        for (Eigen::Index i = 0; i < m; ++i) y_side[i] = y[rows[static_cast<std::size_t>(i)]];
        side->Y = loss_->encode_targets(y_side);
        if (w != nullptr) {
            side->w.resize(m);
            for (Eigen::Index i = 0; i < m; ++i) side->w[i] = (*w)[rows[static_cast<std::size_t>(i)]];
        }
        // Scores start at zero until a Round message brings initial values. Slot -1 with leaf 0
        // means that no row is waiting to be routed.
        side->F = MatrixXd::Zero(m, K_);
        side->slot.assign(static_cast<std::size_t>(K_), std::vector<std::int32_t>(static_cast<std::size_t>(m), -1));
        side->leaf.assign(static_cast<std::size_t>(K_), std::vector<std::int32_t>(static_cast<std::size_t>(m), 0));
        return side;
    };
    train_ = make_rows(train_rows, y_);
    val_ = make_rows(val_rows, y_val_);
    G_ = MatrixXd::Zero(y_.size(), K_);
    sum_grid_.assign(static_cast<std::size_t>(K_), 0);
    sq_grid_.assign(static_cast<std::size_t>(K_), 0);
    kept_.resize(static_cast<std::size_t>(K_));
    // No reply has been sent yet, so a message that resolves slots now must bring an empty list.
    last_slots_.assign(static_cast<std::size_t>(K_), 0);
}

// Counts the per-row arrays, not the bin edges, kept histograms or work buffers. An unweighted
// training row with 10 columns and one output takes 20 bytes of codes and flags and 8 each for
// encoded target, score, slot with leaf, gradient and plain target: 60 in total, before any
// losses.
std::size_t DataShard::bytes_held() const {
    std::size_t total = 0;
    for (const Rows* side : {train_.get(), val_.get()}) {
        const auto n = static_cast<std::size_t>(side->codes.rows());
        total += 2 * side->codes.size() + 8 * (side->Y.size() + side->w.size() + side->F.size() + side->losses.size());
        total += 8 * n * static_cast<std::size_t>(K_);  // slot and leaf
    }
    return total + 8 * static_cast<std::size_t>(G_.size() + y_.size() + y_val_.size());
}

namespace {

template <class M>
void append_rows(M& to, const M& from) {
    if (from.rows() == 0) return;
    const Eigen::Index n = to.rows();
    to.conservativeResize(n + from.rows(), from.cols());
    to.bottomRows(from.rows()) = from;
}

}  // namespace

// Appends the other shards' rows after this shard's own, in list order, and leaves the others
// without rows. The whole list is checked before anything moves, so a refused join changes no
// shard.
void DataShard::absorb(const std::vector<DataShard*>& others) {
    for (const DataShard* other : others) {
        if (other == this || started_ || other->started_) {
            throw std::logic_error("distributed fit: shards join before the first message, once");
        }
        // (Edges compared as bytes: a column without values has NaN edges.)
        if (other->K_ != K_ || other->weighted_ != weighted_ || other->bins_bytes_ != bins_bytes_) {
            throw std::invalid_argument("distributed fit: shards of different fits cannot join");
        }
    }
    // Every side's arrays grow once, to their joined size.
    for (const bool held : {false, true}) {
        Rows& to = held ? *val_ : *train_;
        Eigen::Index total = to.codes.rows();
        for (const DataShard* other : others) total += (held ? *other->val_ : *other->train_).codes.rows();
        const Eigen::Index first = to.codes.rows();
        const Eigen::Index d = to.codes.cols();
        // conservativeResize keeps the rows already present and leaves the new ones unset; the
        // loop below fills them up to total.
        to.codes.conservativeResize(total, d);
        to.flags.conservativeResize(total, d);
        to.Y.conservativeResize(total, K_);
        to.F.conservativeResize(total, K_);
        if (weighted_) to.w.conservativeResize(total);
        VectorXd& y_to = held ? y_val_ : y_;
        y_to.conservativeResize(total);
        Eigen::Index at = first;
        for (DataShard* other : others) {
            Rows& from = held ? *other->val_ : *other->train_;
            const Eigen::Index m = from.codes.rows();
            if (m == 0) continue;
            to.codes.middleRows(at, m) = from.codes;
            to.flags.middleRows(at, m) = from.flags;
            to.Y.middleRows(at, m) = from.Y;
            to.F.middleRows(at, m) = from.F;
            if (weighted_) to.w.segment(at, m) = from.w;
            y_to.segment(at, m) = held ? other->y_val_ : other->y_;
            at += m;
            // Released as soon as they are copied, so that the duplicates of several shards do not
            // pile up in memory.
            from.codes.resize(0, d);
            from.flags.resize(0, d);
            from.Y.resize(0, K_);
            from.F.resize(0, K_);
            from.w.resize(0);
            (held ? other->y_val_ : other->y_).resize(0);
            for (auto& v : from.slot) v.clear();
            for (auto& v : from.leaf) v.clear();
        }
        // Rebuilt for the joined row count in the state the constructor gives. No losses need
        // joining, since none exist before the first message.
        for (int k = 0; k < K_; ++k) {
            to.slot[static_cast<std::size_t>(k)].assign(static_cast<std::size_t>(total), -1);
            to.leaf[static_cast<std::size_t>(k)].assign(static_cast<std::size_t>(total), 0);
        }
    }
    // Gradients are not carried over either: a Round message computes them before they are needed.
    G_ = MatrixXd::Zero(y_.size(), K_);
    for (DataShard* other : others) other->G_.resize(0, K_);
}

std::string DataShard::handle(const std::string& message) {
    // Set before the message is read, so that even a refused message rules out a later absorb.
    started_ = true;
    if (message.empty()) throw std::invalid_argument("distributed fit: an empty message");
    // The first byte holds the message kind. The handlers that take the message read that byte
    // again to step over it, and a value matching no case falls through to the throw below.
    switch (static_cast<ShardMessage>(message[0])) {
        case ShardMessage::Summary:
            return summary();
        case ShardMessage::Totals:
            return totals(message);
        case ShardMessage::Round:
            return round(message);
        case ShardMessage::Level:
            return level(message);
        case ShardMessage::Losses:
            return losses(message);
        case ShardMessage::Leaves:
            return leaves(message);
        case ShardMessage::Select:
            return select(message);
    }
    throw std::invalid_argument("distributed fit: an unknown message");
}

// Sends the weighting flag, both row counts, a bound on the weighted encoded targets per output
// and a bound on the weights. From such bounds a grid can be chosen that suits the terms of
// several shards.
std::string DataShard::summary() const {
    WireWriter out;
    out.put(static_cast<std::uint8_t>(weighted_));
    out.put(static_cast<std::int64_t>(train_->codes.rows()));
    out.put(static_cast<std::int64_t>(val_->codes.rows()));
    for (int k = 0; k < K_; ++k) out.put(max_abs_weighted(train_->Y.col(k), train_->w));
    // Starts at 1 because an unweighted row counts as weight 1. Weights of at most 0.25 therefore
    // still report 1, and a largest weight of 3.5 reports 3.5.
    double w_bound = 1.0;
    for (const Rows* side : {train_.get(), val_.get()}) {
        if (weighted_ && side->w.size() > 0) w_bound = std::max(w_bound, side->w.maxCoeff());
    }
    out.put(w_bound);
    return out.take();
}

// Sums the targets over the training rows, but the weights over the two sides separately, training
// first. The message supplies one target grid per output and a single weight grid.
std::string DataShard::totals(const std::string& message) const {
    WireReader in(message);
    in.get<std::uint8_t>();
    const std::vector<std::int32_t> target_grid = in.get_array<std::int32_t>();
    const auto weight_grid = in.get<std::int32_t>();
    if (target_grid.size() != static_cast<std::size_t>(K_)) throw std::invalid_argument("distributed fit: bad Totals");
    WireWriter out;
    for (int k = 0; k < K_; ++k) out.put(grid_sum(train_->Y.col(k), train_->w, target_grid[static_cast<std::size_t>(k)]));
    for (const Rows* side : {train_.get(), val_.get()}) {
        // The weight sum (without weights, the row count).
        out.put(weighted_ ? grid_sum(side->w, VectorXd(), weight_grid)
                          : static_cast<ExactInt>(side->Y.rows()) * to_grid(1.0, grid_inverse_unit(weight_grid)));
    }
    return out.take();
}

namespace {

// Every row's score advances by its leaf's scaled value, as the in-memory
// loop advances it.
void advance_scores(const std::vector<std::int32_t>& leaf, Eigen::Ref<VectorXd> F, const std::vector<double>& values,
                    double lr) {
    for (std::size_t r = 0; r < leaf.size(); ++r) {
        // The root step of level sets leaves to -1, so this also stops a row that was never
        // settled in a leaf of the tree.
        if (leaf[r] < 0 || static_cast<std::size_t>(leaf[r]) >= values.size()) {
            throw std::invalid_argument("distributed fit: a leaf out of range");
        }
        F[static_cast<Eigen::Index>(r)] += lr * values[static_cast<std::size_t>(leaf[r])];
    }
}

}  // namespace

// The parts are read and applied in a fixed order: initial scores, finished trees, Huber
// threshold, then gradients and losses. The last two therefore see the scores and threshold of the
// new round.
std::string DataShard::round(const std::string& message) {
    WireReader in(message);
    in.get<std::uint8_t>();
    const auto has_init = in.get<std::uint8_t>();
    if (has_init) {
        const std::vector<double> init = in.get_array<double>();
        if (init.size() != static_cast<std::size_t>(K_)) throw std::invalid_argument("distributed fit: bad Round");
        // Held-out rows get the same starting scores as training rows, or their losses would not
        // be comparable.
        for (Rows* side : {train_.get(), val_.get()}) {
            for (int k = 0; k < K_; ++k) side->F.col(k).setConstant(init[static_cast<std::size_t>(k)]);
        }
    }
    const auto has_finish = in.get<std::uint8_t>();
    if (has_finish) {
        for (int k = 0; k < K_; ++k) {
            const std::vector<std::int32_t> resolve = in.get_array<std::int32_t>();
            const std::vector<double> values = in.get_array<double>();
            const auto lr = in.get<double>();
            const auto kk = static_cast<std::size_t>(k);
            // Rows still in a slot take their leaf (the others took it with a
            // Leaves or Select message).
            if (values.empty() || resolve.size() != last_slots_[kk]) {
                throw std::invalid_argument("distributed fit: a finished tree does not match the last reply");
            }
            resolve_leaves(kk, resolve, static_cast<std::int32_t>(values.size()));
            for (Rows* side : {train_.get(), val_.get()}) advance_scores(side->leaf[kk], side->F.col(k), values, lr);
            // A finished tree needs no more parent histograms; the next root starts afresh.
            kept_[kk].clear();
        }
    }
    if (in.get<std::uint8_t>()) {
        // The round's Huber threshold, found over every shard's rows.
        const auto delta = in.get<double>();
        const auto* huber = dynamic_cast<const HuberLoss*>(loss_.get());
        if (huber == nullptr) throw std::invalid_argument("distributed fit: a threshold for a loss without one");
        // Has to happen before the gradient call below, which works with this round's threshold.
        huber->set_round_delta(delta);
    }
    const auto gradients = in.get<std::uint8_t>();
    const auto want_losses = in.get<std::uint8_t>();
    WireWriter out;
    if (gradients) {
        if (G_.rows() > 0) loss_->gradient_rows(train_->Y, train_->F, G_, 0, G_.rows());
        // One flag covers this shard's outputs. If any shard reports a non-finite value, the
        // driver can have every shard zero its gradients with the next root message.
        out.put(static_cast<std::uint8_t>(all_finite(G_)));
        for (int k = 0; k < K_; ++k) {
            // Bounds of the histogram terms: w t (t) and, without weights, t * t.
            double q_bound = 0.0;
            // With weights, the second histogram term is the weight itself, whose bound summary
            // already sends, so 0 goes out here.
            if (!weighted_) {
                for (Eigen::Index i = 0; i < G_.rows(); ++i) q_bound = std::max(q_bound, G_(i, k) * G_(i, k));
            }
            out.put(max_abs_weighted(G_.col(k), train_->w));
            out.put(q_bound);
            if (newton_ != nullptr) {
                double h_bound = 0.0;
                for (Eigen::Index i = 0; i < G_.rows(); ++i) {
                    // Curvature is bounded by absolute value, as the grid must hold either sign.
                    // The same function and arguments are used again when leaves sums it.
                    const double h = newton_->row_curvature(train_->Y(i, k), train_->F(i, k), G_(i, k));
                    h_bound = std::max(h_bound, std::abs(weighted_ ? train_->w[i] * h : h));
                }
                out.put(h_bound);
            }
        }
    }
    if (want_losses) {
        // Held-out rows come first, the order in which losses and level also send the sums. The
        // losses are stored because their grid can be chosen only after the bounds are known, in a
        // later message.
        for (Rows* side : {val_.get(), train_.get()}) {
            const VectorXd& y_side = side == val_.get() ? y_val_ : y_;
            side->losses = side->F.rows() > 0 ? loss_->row_losses(y_side, side->F) : VectorXd();
            out.put(max_abs_weighted(side->losses, side->w));
        }
    }
    return out.take();
}

// Settles the rows still in a slot. Entries are negative and encode leaf numbers as -leaf - 1: -1
// is leaf 0 and -3 is leaf 2. The caller must have checked that the list covers the last reply's
// slots. Rows that reached a leaf earlier keep it.
void DataShard::resolve_leaves(std::size_t k, const std::vector<std::int32_t>& resolve, std::int32_t n_leaves) {
    for (Rows* side : {train_.get(), val_.get()}) {
        std::vector<std::int32_t>& slot = side->slot[k];
        std::vector<std::int32_t>& leaf = side->leaf[k];
        for (std::size_t r = 0; r < slot.size(); ++r) {
            if (slot[r] < 0) continue;
            const std::int32_t m = resolve[static_cast<std::size_t>(slot[r])];
            // An entry of 0 or more names a node that is still open, which no row may be left in
            // at this point.
            if (m >= 0 || -m - 1 >= n_leaves) throw std::invalid_argument("distributed fit: a row without a leaf");
            leaf[r] = -m - 1;
            slot[r] = -1;
        }
    }
}

// Helps a driver find exact quantiles over several shards without moving rows. order_key turns a
// value into 64 bits, a query gives the leading bits known so far, and the reply counts the
// matching training rows by the next byte. Eight such steps fix a whole key. Scores and leaves are
// those of output 0.
std::string DataShard::select(const std::string& message) {
    WireReader in(message);
    in.get<std::uint8_t>();
    // 0: the targets; 1: the residuals, by leaf; 2: the absolute residuals.
    const auto source = in.get<std::uint8_t>();
    if (source > 2) throw std::invalid_argument("distributed fit: bad Select");
    const bool residuals = source == 1;
    std::int32_t n_groups = 1;
    if (residuals) {
        n_groups = in.get<std::int32_t>();
        // Present when rows still have to be settled in the finished tree before they can be
        // grouped by leaf. Later Select messages for that tree can leave it out.
        if (in.get<std::uint8_t>()) {
            const std::vector<std::int32_t> resolve = in.get_array<std::int32_t>();
            if (resolve.size() != last_slots_[0]) throw std::invalid_argument("distributed fit: bad Select");
            resolve_leaves(0, resolve, n_groups);
        }
    }
    const std::vector<SelectQuery> queries = in.get_array<SelectQuery>();
    const double inv_w = grid_inverse_unit(in.get<std::int32_t>());
    if (n_groups < 1) throw std::invalid_argument("distributed fit: bad Select");
    // Queries are listed by group, so a row is tested against the queries of its own leaf and no
    // others.
    std::vector<std::vector<std::size_t>> by_group(static_cast<std::size_t>(n_groups));
    for (std::size_t q = 0; q < queries.size(); ++q) {
        const SelectQuery& query = queries[q];
        // Whole bytes up to 56 leave one more byte to count and keep the shift by 56 - bits from
        // going negative.
        if (query.group < 0 || query.group >= n_groups || query.bits < 0 || query.bits > 56 || query.bits % 8 != 0) {
            throw std::invalid_argument("distributed fit: a Select query out of range");
        }
        by_group[static_cast<std::size_t>(query.group)].push_back(q);
    }
    std::vector<std::int64_t> counts(256 * queries.size(), 0);
    std::vector<ExactInt> weights(weighted_ ? 256 * queries.size() : 0, 0);
    const std::vector<std::int32_t>& leaf = train_->leaf[0];
    for (Eigen::Index r = 0; r < y_.size(); ++r) {
        const double v = source == 0 ? y_[r] : source == 1 ? y_[r] - train_->F(r, 0) : std::abs(y_[r] - train_->F(r, 0));
        const std::uint64_t key = order_key(v);
        // A leaf of -1 turns into a huge unsigned number here and is caught by the test below.
        const std::size_t g = residuals ? static_cast<std::size_t>(leaf[static_cast<std::size_t>(r)]) : 0;
        if (g >= by_group.size()) throw std::invalid_argument("distributed fit: a row without a leaf");
        for (const std::size_t q : by_group[g]) {
            const SelectQuery& query = queries[q];
            // Example with 8 bits and prefix 0xC0: a key starting 0xC0, 0x3F matches and is
            // counted in cell 63 of the query's 256. With no bits known every key matches, and the
            // test is skipped because shifting a 64-bit value by 64 is undefined.
            if (query.bits > 0 && (key >> (64 - query.bits)) != query.prefix) continue;
            const std::size_t at = 256 * q + static_cast<std::size_t>((key >> (56 - query.bits)) & 255U);
            counts[at] += 1;
            if (weighted_) weights[at] += to_grid(train_->w[r], inv_w);
        }
    }
    WireWriter out;
    // Counts for the queries in message order, then the weight sums in the same layout; without
    // weights the second block is empty.
    out.put_raw(counts.data(), counts.size());
    out.put_raw(weights.data(), weights.size());
    return out.take();
}

// Settles the remaining rows of each output and returns, per leaf, the gradient sum and then the
// curvature sum. It has to run before the Round message that finishes the tree, because that one
// advances the scores at which the gradients were taken.
std::string DataShard::leaves(const std::string& message) {
    WireReader in(message);
    in.get<std::uint8_t>();
    WireWriter out;
    for (int k = 0; k < K_; ++k) {
        const auto kk = static_cast<std::size_t>(k);
        const std::vector<std::int32_t> resolve = in.get_array<std::int32_t>();
        const auto n_leaves = in.get<std::int32_t>();
        const double inv_g = grid_inverse_unit(in.get<std::int32_t>());
        const double inv_h = grid_inverse_unit(in.get<std::int32_t>());
        if (n_leaves < 1 || resolve.size() != last_slots_[kk]) {
            throw std::invalid_argument("distributed fit: bad Leaves");
        }
        resolve_leaves(kk, resolve, n_leaves);
        std::vector<ExactInt> g_sum(static_cast<std::size_t>(n_leaves), 0), h_sum(static_cast<std::size_t>(n_leaves), 0);
        const std::vector<std::int32_t>& leaf = train_->leaf[kk];
        for (Eigen::Index i = 0; i < G_.rows(); ++i) {
            const auto l = static_cast<std::size_t>(leaf[static_cast<std::size_t>(i)]);
            const double weight = weighted_ ? train_->w[i] : 1.0;
            const double g = G_(i, k);
            // Losses without curvature add zeros, so the reply has the same shape for every loss.
            const double h = newton_ != nullptr ? newton_->row_curvature(train_->Y(i, k), train_->F(i, k), g) : 0.0;
            g_sum[l] += to_grid(weight * g, inv_g);
            h_sum[l] += to_grid(weight * h, inv_h);
        }
        out.put_raw(g_sum.data(), g_sum.size());
        out.put_raw(h_sum.data(), h_sum.size());
    }
    return out.take();
}

// Sums the losses stored by the last Round that asked for them. It does not recompute them, and
// before such a Round both sums are zero.
std::string DataShard::losses(const std::string& message) const {
    WireReader in(message);
    in.get<std::uint8_t>();
    const auto val_grid = in.get<std::int32_t>();
    const auto train_grid = in.get<std::int32_t>();
    WireWriter out;
    out.put(grid_sum(val_->losses, val_->w, val_grid));
    out.put(grid_sum(train_->losses, train_->w, train_grid));
    return out.take();
}

// Grows the trees of all outputs by one depth. Per output it moves the rows from the last reply's
// slots to new ones, totals the new slots, makes the wanted histograms and appends totals and
// histograms to the reply. A root message puts every row in slot 0; a later one brings, per
// output, where the old slots go and how the open nodes split.
std::string DataShard::level(const std::string& message) {
    WireReader in(message);
    in.get<std::uint8_t>();
    const auto root = in.get<std::uint8_t>();
    WireWriter out;
    const Eigen::Index n = train_->codes.rows();
    const Eigen::Index d = train_->codes.cols();
    std::vector<std::uint8_t> want_root(static_cast<std::size_t>(K_), 0);
    if (root) {
        for (int k = 0; k < K_; ++k) {
            // Grids arrive with the root and stay for the whole tree. Histograms of different
            // depths are subtracted from each other, which is valid only in the same units.
            sum_grid_[static_cast<std::size_t>(k)] = in.get<std::int32_t>();
            sq_grid_[static_cast<std::size_t>(k)] = in.get<std::int32_t>();
            want_root[static_cast<std::size_t>(k)] = in.get<std::uint8_t>();
        }
        // Must precede the loop below, which turns the gradients into the grid terms used
        // throughout the tree.
        if (in.get<std::uint8_t>()) G_.setZero();  // a shard's gradients were not all finite
        // Loss sums can travel with the root step instead of in a message of their own; they then
        // open the reply.
        if (in.get<std::uint8_t>()) {
            const auto val_grid = in.get<std::int32_t>();
            const auto train_grid = in.get<std::int32_t>();
            out.put(grid_sum(val_->losses, val_->w, val_grid));
            out.put(grid_sum(train_->losses, train_->w, train_grid));
        }
    }
    const std::uint8_t* codes = train_->codes.data();

    for (int k = 0; k < K_; ++k) {
        const auto kk = static_cast<std::size_t>(k);
        const double inv_s = grid_inverse_unit(sum_grid_[kk]);
        const double inv_q = grid_inverse_unit(sq_grid_[kk]);
        const double* g = G_.col(k).data();
        const double* w = weighted_ ? train_->w.data() : nullptr;
        // The row's two grid terms: (t, t * t), or (w * t, w) with weights.
        const auto grid_terms = [&](Eigen::Index r, std::int64_t& s, std::int64_t& q) {
            const double t = g[r];
            if (w != nullptr) {
                s = to_grid(w[r] * t, inv_s);
                q = to_grid(w[r], inv_q);
            } else {
                s = to_grid(t, inv_s);
                q = to_grid(t * t, inv_q);
            }
        };
        // With one output the round's terms are made once, at the root, and
        // read by every depth (several outputs make them as they go).
        const bool kept_terms = K_ == 1;
        if (root && kept_terms) {
            // Two numbers per row, side by side: the first term at 2r and the second at 2r + 1.
            // They stay valid through the tree because gradients and grids are replaced only on
            // the way to a new root.
            terms_.resize(2 * static_cast<std::size_t>(n));
            for (Eigen::Index r = 0; r < n; ++r) grid_terms(r, terms_[2 * r], terms_[2 * r + 1]);
        }
        // Taken after the resize above, which may move the buffer.
        const std::int64_t* made = terms_.data();
        const auto terms = [&](Eigen::Index r, std::int64_t& s, std::int64_t& q) {
            if (kept_terms) {
                s = made[2 * r];
                q = made[2 * r + 1];
            } else {
                grid_terms(r, s, q);
            }
        };
        // Every code of column j is below its slot count (checked when the
        // rows were coded), so a code indexes the column's slots directly.
        // Rows are added in runs of kRunTerms into 64-bit slots, each run then
        // carried into the 128-bit histogram: the same exact sums, with
        // narrower additions in the hot loop.
        std::vector<RunSlot>& run = run_slots_;
        // The buffer is a member so that its memory is reused between calls. fill expects it
        // zeroed and leaves it zeroed.
        run.assign(total_slots_, RunSlot{});
        std::vector<RunSlot*> column(static_cast<std::size_t>(d));
        for (Eigen::Index j = 0; j < d; ++j) {
            column[static_cast<std::size_t>(j)] = run.data() + slot_offsets_[static_cast<std::size_t>(j)];
        }
        // Makes one histogram over all columns from the listed rows, or from rows 0 to count - 1
        // when the list is null. With a count of 0 the histogram is simply zero.
        const auto fill = [&](const std::int32_t* rows, std::size_t count, std::vector<ExactSlot>& hist) {
            hist.assign(total_slots_, ExactSlot{});
            RunSlot* const* base = column.data();
            for (std::size_t first = 0; first < count; first += kRunTerms) {
                // The last run may be shorter. Raising kRunTerms is safe only while a run's terms
                // cannot overflow a 64-bit slot.
                const std::size_t last = std::min(count, first + kRunTerms);
                for (std::size_t i = first; i < last; ++i) {
                    const Eigen::Index r = rows != nullptr ? rows[i] : static_cast<Eigen::Index>(i);
                    std::int64_t s, q;
                    terms(r, s, q);
                    const std::uint8_t* c = codes + r * d;
                    for (Eigen::Index j = 0; j < d; ++j) {
                        RunSlot& slot = base[j][c[j]];
                        slot.count += 1;
                        slot.sum += s;
                        slot.sumsq += q;
                    }
                }
                // Here k counts slots and hides the output index of the enclosing loop.
                for (std::size_t k = 0; k < total_slots_; ++k) {
                    hist[k].count += run[k].count;
                    hist[k].sum += run[k].sum;
                    hist[k].sumsq += run[k].sumsq;
                    run[k] = RunSlot{};
                }
            }
        };
        std::size_t n_slots = 0;
        // Totals of every slot of this reply (training rows).
        std::vector<std::int64_t> count;
        std::vector<ExactInt> sum, sumsq;
        std::vector<std::uint8_t> want;  // per slot of this reply: its histogram is made
        // (A slot whose histogram is made takes its sums from the histogram.)
        const auto add_to_totals = [&](Eigen::Index r, std::int32_t p) {
            count[static_cast<std::size_t>(p)] += 1;
            if (want[static_cast<std::size_t>(p)]) return;
            std::int64_t s, q;
            terms(r, s, q);
            sum[static_cast<std::size_t>(p)] += s;
            sumsq[static_cast<std::size_t>(p)] += q;
        };
        // Filled for left children alone; a right child looks up its left sibling's entry.
        std::vector<std::int32_t> parent_of_slot;  // per slot: the kept slot whose histogram is its parent's
        if (root) {
            n_slots = 1;
            want.assign(1, want_root[kk]);
            parent_of_slot.assign(1, -1);
            count.assign(1, 0);
            sum.assign(1, 0);
            sumsq.assign(1, 0);
            for (Rows* side : {train_.get(), val_.get()}) {
                std::fill(side->slot[kk].begin(), side->slot[kk].end(), 0);
                // Leaf -1 marks a row not yet settled in this tree, which later range checks rely
                // on. Held-out rows start at the root too.
                std::fill(side->leaf[kk].begin(), side->leaf[kk].end(), -1);
            }
            for (Eigen::Index r = 0; r < n; ++r) add_to_totals(r, 0);
        } else {
            // Such an output adds nothing to the reply, and its last_slots_ entry stays as it was,
            // so a later Leaves, Select or Round still resolves against its own last reply.
            if (!in.get<std::uint8_t>()) continue;  // this output's tree is complete
            const std::vector<std::int32_t> resolve = in.get_array<std::int32_t>();
            const std::vector<SplitOrder> orders = in.get_array<SplitOrder>();
            const auto n_frontier = static_cast<std::int32_t>(orders.size());
            // Every row's slot is one of the last reply's.
            if (resolve.size() != last_slots_[kk]) {
                throw std::invalid_argument("distributed fit: the slots resolved are not the last reply's");
            }
            // Per order and code, where a row goes: left (bins up to the
            // boundary lie below the threshold), right, or, for the code a
            // missing value takes and for codes above the boundary whose lower
            // edge is the threshold (a value equal to it goes left), by the
            // row's flags. Most rows are routed by their code alone.
            constexpr std::uint8_t kRight = 0, kLeft = 1, kByFlags = 2, kEdgeLeft = 4;
            std::vector<std::array<std::uint8_t, 256>> route(orders.size());
            for (std::size_t m = 0; m < orders.size(); ++m) {
                const SplitOrder& o = orders[m];
                // A negative feature marks a node that is not split here and needs no table. One
                // that is too large is refused below, before any row is routed.
                if (o.feature < 0 || o.feature >= d) continue;
                const std::vector<double>& e = bins_.edges[static_cast<std::size_t>(o.feature)];
                for (int c = 0; c < 256; ++c) {
                    route[m][static_cast<std::size_t>(c)] = c <= o.boundary ? kLeft : kRight;
                    // With edges 0, 1, 2, 3, boundary 0 and threshold 1, code 0 goes left and code
                    // 2 right. Code 1 holds values from 1 up to 2: exactly 1 goes left and 1.5
                    // goes right, which the code alone cannot tell.
                    if (c > o.boundary && static_cast<std::size_t>(c) < e.size() && e[static_cast<std::size_t>(c)] == o.threshold) {
                        route[m][static_cast<std::size_t>(c)] = kByFlags | kEdgeLeft;
                    }
                }
                // Adds the bit instead of overwriting the entry, because real values may share
                // this code and still need their own direction.
                route[m][missing_code_of(e)] |= kByFlags;
            }
            // Negative entries are leaves and pass. The rest are used as indices into the orders,
            // so they are checked before the loops below.
            for (const std::int32_t m : resolve) {
                if (m >= n_frontier) throw std::invalid_argument("distributed fit: a slot resolves past the frontier");
            }
            for (const SplitOrder& o : orders) {
                if (o.feature >= d || (o.feature >= 0 && (o.boundary < 0 || o.boundary >= 255))) {
                    throw std::invalid_argument("distributed fit: a split order out of range");
                }
            }
            // Two slots per open node, even for one that stays whole, so that slot / 2 is the node
            // and slot ^ 1 the sibling.
            n_slots = 2 * orders.size();
            count.assign(n_slots, 0);
            sum.assign(n_slots, 0);
            sumsq.assign(n_slots, 0);
            want.assign(n_slots, 0);
            parent_of_slot.assign(n_slots, -1);
            // Example: resolve -1, 0, 1, -2 sends old slots 0 and 3 to leaves 0 and 1 and opens
            // slots 1 and 2 as nodes 0 and 1. New slot 0 then has parent 1 and new slot 2 has
            // parent 2.
            for (std::size_t p = 0; p < resolve.size(); ++p) {
                if (resolve[p] >= 0) {
                    parent_of_slot[2 * static_cast<std::size_t>(resolve[p])] = static_cast<std::int32_t>(p);
                }
            }
            for (std::size_t m = 0; m < orders.size(); ++m) {
                // Histograms are made for both children or for neither, as one of the pair may be
                // derived from the other.
                if (orders[m].feature >= 0 && orders[m].want_children) want[2 * m] = want[2 * m + 1] = 1;
            }
            // Routes each side's rows: a row of a slot resolved to a leaf
            // stops there; the others go to their frontier node's children
            // (slot 2m left, 2m + 1 right; 2m whole for a node that stays),
            // a training row adding its terms to its new slot's totals.
            for (Rows* side : {train_.get(), val_.get()}) {
                const bool training = side == train_.get();
                std::vector<std::int32_t>& slot = side->slot[kk];
                std::vector<std::int32_t>& leaf = side->leaf[kk];
                const std::uint8_t* side_codes = side->codes.data();
                const std::uint8_t* side_flags = side->flags.data();
                for (std::size_t r = 0; r < slot.size(); ++r) {
                    const std::int32_t p = slot[r];
                    // The row reached its leaf at an earlier depth.
                    if (p < 0) continue;
                    const std::int32_t m = resolve[static_cast<std::size_t>(p)];
                    if (m < 0) {
                        leaf[r] = -m - 1;
                        slot[r] = -1;
                        continue;
                    }
                    const SplitOrder& o = orders[static_cast<std::size_t>(m)];
                    int side_of_row = 0;
                    if (o.feature >= 0) {
                        const std::size_t at = r * static_cast<std::size_t>(d) + static_cast<std::size_t>(o.feature);
                        const std::uint8_t how = route[static_cast<std::size_t>(m)][side_codes[at]];
                        bool left = (how & kLeft) != 0;
                        if (how & kByFlags) {
                            const std::uint8_t f = side_flags[at];
                            // Missing comes first: where a missing value shares its code with real
                            // values, the edge rule must not decide for it.
                            if (f & kMissing) {
                                left = o.missing_left != 0;
                            } else if (how & kEdgeLeft) {
                                left = (f & kAtLowerEdge) != 0;
                            }
                        }
                        side_of_row = left ? 0 : 1;
                    }
                    // The old number is overwritten in place. This is sound because the loop
                    // visits a row once per message, so old and new numbering never mix.
                    slot[r] = 2 * m + side_of_row;
                    // Held-out rows are routed so that their scores can advance later, but they
                    // must not influence the splits.
                    if (training) add_to_totals(static_cast<Eigen::Index>(r), slot[r]);
                }
            }
        }
        const std::vector<std::int32_t>& slot = train_->slot[kk];
        // Histograms: of the root from every row; of a pair of children,
        // the one with fewer rows here from its rows and the other as the
        // parent's minus it (exact in integers).
        std::vector<std::vector<ExactSlot>> hists(n_slots);
        if (root) {
            if (want[0]) fill(nullptr, static_cast<std::size_t>(n), hists[0]);
        } else {
            std::vector<std::uint8_t> filled(n_slots, 0);
            for (std::size_t m = 0; 2 * m < n_slots; ++m) {
                if (!want[2 * m]) continue;
                const std::int32_t parent = parent_of_slot[2 * m];
                // The parent's histogram is absent if it was not requested in the last reply; then
                // both children are built from their rows.
                const bool have_parent = parent >= 0 && static_cast<std::size_t>(parent) < kept_[kk].size() &&
                                         !kept_[kk][static_cast<std::size_t>(parent)].empty();
                // Example: with 700 rows left and 300 right, the right child is built from its 300
                // rows and the left one is the parent minus it. On a tie the left child is built.
                // The choice is local, so shards may differ in it and still return the same exact
                // kind of result.
                const std::size_t smaller = count[2 * m + 1] < count[2 * m] ? 2 * m + 1 : 2 * m;
                filled[smaller] = 1;
                if (!have_parent) filled[smaller ^ 1] = 1;
            }
            // Rows of the filled slots, grouped by slot (ascending within each).
            std::vector<std::size_t> start(n_slots + 1, 0);
            // The first half of a counting sort: where each slot's rows begin. Slots not being
            // filled take no room, so counts 5 and 2 with only the second filled give 0, 0, 2.
            for (std::size_t p = 0; p < n_slots; ++p) start[p + 1] = start[p] + (filled[p] ? static_cast<std::size_t>(count[p]) : 0);
            std::vector<std::int32_t> rows(start.back());
            std::vector<std::size_t> at(start.begin(), start.end() - 1);
            for (Eigen::Index r = 0; r < n; ++r) {
                const std::int32_t p = slot[static_cast<std::size_t>(r)];
                if (p >= 0 && filled[static_cast<std::size_t>(p)]) rows[at[static_cast<std::size_t>(p)]++] = static_cast<std::int32_t>(r);
            }
            for (std::size_t p = 0; p < n_slots; ++p) {
                // A filled slot without rows passes a count of 0 and gets a zero histogram, which
                // the subtraction below can still use.
                if (filled[p]) fill(rows.data() + start[p], start[p + 1] - start[p], hists[p]);
            }
            // Needs its own pass after the fills: the sibling's histogram has to be complete.
            // Clearing the lowest bit of p gives the left slot, where the parent is recorded, and
            // p ^ 1 is the sibling.
            for (std::size_t p = 0; p < n_slots; ++p) {
                if (!want[p] || filled[p]) continue;
                const std::vector<ExactSlot>& parent = kept_[kk][static_cast<std::size_t>(parent_of_slot[p & ~std::size_t{1}])];
                hists[p].resize(total_slots_);
                subtract_slots(parent.data(), hists[p ^ 1].data(), hists[p].data(), total_slots_);
            }
        }
        // A histogram's first column holds every row of its slot once.
        for (std::size_t p = 0; p < n_slots; ++p) {
            if (!want[p]) continue;
            // Adding up the first column's slots is cheaper than a second pass over the rows, and
            // add_to_totals skipped these slots for that reason.
            for (int b = 0; b < slot_counts_[0]; ++b) {
                sum[p] += hists[p][static_cast<std::size_t>(b)].sum;
                sumsq[p] += hists[p][static_cast<std::size_t>(b)].sumsq;
            }
        }
        // Totals for all slots come before any histogram, so their place in the reply does not
        // depend on which histograms were wanted.
        for (std::size_t p = 0; p < n_slots; ++p) {
            out.put(count[p]);
            out.put(sum[p]);
            out.put(sumsq[p]);
        }
        // Of a pair of children only the left one's histogram is sent: the
        // driver derives the right one from the parent's.
        for (std::size_t p = 0; p < n_slots; ++p) {
            if (want[p] && (root || p % 2 == 0)) out.put_raw(hists[p].data(), total_slots_);
        }
        // Right children are kept although they are not sent, since either child may be a parent
        // at the next depth. The slot count is what the next message's resolve list must match.
        kept_[kk] = std::move(hists);
        last_slots_[kk] = n_slots;
    }
    if (!in.at_end()) throw std::invalid_argument("distributed fit: a Level message has trailing bytes");
    return out.take();
}

}  // namespace quarvo
