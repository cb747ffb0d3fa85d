/*
 * Drives a boosted fit whose rows stay on remote shards: it sends messages, combines the replies
 * and grows the trees without seeing a row. next() is a state machine in which phase_ records the
 * message in flight, an absorb_ method folds in its replies and a _message method writes the
 * following one. Shards report integer sums on a shared grid, so their bounds are gathered first,
 * turned into grid exponents and sent back before a sum is asked for. The trees of the running
 * round live in builds_, are grown level by level from combined histograms, and move into model_
 * through finish(). Reading order in the absorb_ methods has to match what the preceding message
 * requested.
 */
#include "distributed/distributed_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "booster/early_stopping.hpp"
#include "config/config_check.hpp"
#include "losses/regression.hpp"
#include "distributed/data_shard.hpp"
#include "distributed/wire.hpp"
#include "trees/grower.hpp"
#include "trees/histogram.hpp"
#include "trees/splitting.hpp"

namespace quarvo {

// Sets the binning options a distributed fit relies on, so it has to run before the mapper is
// fitted. Clearing the categorical settings goes with the constructor, which refuses a mapper
// holding categories or binary columns.
void configure_distributed_binner(vorrel::Binner& bins, int n_threads) {
    bins.one_bin_per_value = true;
    bins.missing_slot = true;
    bins.n_threads = n_threads;
    bins.categorical_columns.clear();
    bins.category_target = nullptr;
}

namespace {

// A node of a tree being grown whose rows the shards hold in one slot of
// their last reply.
struct FrontierNode {
    // Index into the tree's node vector; node 0 is the root.
    int node = 0;
    int depth = 0;
    // Totals over all shards. In a weighted fit sumsq carries the sum of the weights rather than a
    // sum of squares, which is why mean_of divides by it.
    std::int64_t count = 0;
    ExactInt sum = 0, sumsq = 0;
    std::vector<ExactSlot> hist;  // combined over the shards; empty when not asked for
    SplitOrder order;             // what the node was told at its level
    // The search result kept beside the order: threshold and gain are copied into the tree only
    // once the shards report that both sides kept enough rows.
    vorrel::SplitCandidate split;
};

// Grid of a bound over every shard: the largest of theirs.
int grid_for(double bound) {
    // The exponent depends on the bound alone, so callers recompute it from a stored bound when
    // decoding a reply. That works only while the bound is unchanged since the message that sent
    // the grid.
    if (!std::isfinite(bound)) throw std::invalid_argument("distributed fit: a sum's terms are not finite");
    return grid_exponent(bound);
}

}  // namespace

// One output's tree of the running round, grown as grow_tree grows it.
struct DistributedFit::TreeBuild {
    vorrel::PartitionTree tree;
    // Nodes of the current level, in level order. The position matters: the children of
    // frontier[m] come back as slots 2m and 2m + 1 of the next reply.
    std::vector<FrontierNode> frontier;
    // Per slot of the last reply: the frontier node it continues as (>= 0)
    // or -(leaf id) - 1.
    std::vector<std::int32_t> resolve;
    // Indexed by leaf id, like leaf_rows and leaf_weight; make_leaf appends to the three together,
    // so their lengths equal leaf_counter.
    std::vector<double> leaf_values;
    std::vector<std::int64_t> leaf_rows;
    std::vector<ExactInt> leaf_weight;  // weighted: exact weight sums (the histograms' second sums)
    int leaf_counter = 0;
    // Sum of the gains of the accepted splits, by which finish() divides the feature importances.
    double total_gain = 0.0;
    // Set once no node of the level splits. From then on the tree is left out of Level messages,
    // and resolve holds only leaf entries.
    bool complete = false;
    int random_state = 0;

    // The leaves' nodes take leaf_values (re-estimated after growth).
    void refresh_leaf_nodes() {
        // Leaf values are stored twice, by leaf id for the shards and in the nodes for the model.
        // Whoever changes leaf_values after growth has to call this, or the two disagree.
        for (vorrel::TreeNode& node : tree.nodes) {
            if (node.is_leaf) node.value = leaf_values[static_cast<std::size_t>(node.leaf_id)];
        }
    }
};

// Defined here because TreeBuild is complete only in this file, and destroying the owned builds
// needs the complete type.
DistributedFit::~DistributedFit() = default;

// Builds the empty model and rejects the configurations this driver cannot train. d_ is read from
// the bins in the initialiser list, before the mapper is moved into the model further down.
DistributedFit::DistributedFit(const QuarvoConfig& cfg, bool classifier, int n_outputs, vorrel::Binner bins)
    : cfg_(cfg), K_(n_outputs), d_(static_cast<int>(bins.edges.size())), early_stopping_(cfg.early_stopping) {
    if (classifier) {
        model_ = std::make_unique<QuarvoClassifier>(cfg_);
    } else {
        model_ = std::make_unique<QuarvoRegressor>(cfg_);
    }
    // Two outputs are refused for a classifier because two classes are fitted with a single
    // output; a regressor has exactly one.
    if (n_outputs < 1 || (classifier && n_outputs == 2) || (!classifier && n_outputs != 1)) {
        throw std::invalid_argument("distributed fit: n_outputs must be 1, or the class count (>= 3) of a classifier");
    }
    loss_ = make_loss(cfg_, classifier, n_outputs);
    newton_ = loss_->newton_from_sums();
    // A negative alpha_ means the loss is not a quantile loss; later phases test its sign to
    // choose between paths.
    if (const auto* quantile = dynamic_cast<const QuantileLoss*>(loss_.get())) alpha_ = quantile->alpha();
    huber_ = dynamic_cast<const HuberLoss*>(loss_.get());
    // What passes here has leaves that can be found from sums (a mean or a Newton step) or from a
    // distributed quantile selection.
    if (loss_->name() != "squared_error" && loss_->name() != "log_loss" && !newton_ && alpha_ < 0.0 &&
        huber_ == nullptr) {
        throw std::invalid_argument("distributed fit: the " + loss_->name() +
                                    " loss needs every row of a leaf at once; train it on gathered rows "
                                    "(set max_resample_n)");
    }
    if (cfg_.d_geom_threshold < 1 || cfg_.d_geom_threshold < d_) {
        throw std::invalid_argument("distributed fit: trains plain boosting only (d_geom_threshold at least the "
                                    "number of features)");
    }
    if (!cfg_.categorical_features.empty() || !cfg_.interaction_cst.empty() ||
        std::any_of(cfg_.monotonic_cst.begin(), cfg_.monotonic_cst.end(), [](int v) { return v != 0; })) {
        throw std::invalid_argument("distributed fit: categorical columns and constraints are not supported");
    }
    if (!bins.fitted || d_ < 1) throw std::invalid_argument("distributed fit: the bin mapper is not fitted");
    for (bool b : bins.is_binary) {
        if (b) throw std::invalid_argument("distributed fit: the bin mapper has binary columns");
    }
    if (!bins.category_bins.empty()) throw std::invalid_argument("distributed fit: the bin mapper has categories");
    model_->binner = std::move(bins);
    features_.resize(static_cast<std::size_t>(d_));
    for (int j = 0; j < d_; ++j) features_[static_cast<std::size_t>(j)] = j;
    model_->feature_indices = features_;
    // Every node histogram on the wire has total_slots_ entries laid out this way, so the shards
    // have to use the same mapper.
    slot_counts_ = vorrel::histogram_layout(model_->binner, features_);
    for (int c : slot_counts_) total_slots_ += static_cast<std::size_t>(c);
    model_->n_outputs = K_;
    sum_grid_.assign(static_cast<std::size_t>(K_), 0);
    sq_grid_.assign(static_cast<std::size_t>(K_), 0);
    hessian_grid_.assign(static_cast<std::size_t>(K_), 0);
}

// Serialises the mapper the split search itself uses, so that bin numbers mean the same thing on
// both sides.
std::string DistributedFit::shard_binner() const { return binner_bytes(model_->binner); }

// Throws until the phase is Done, since before that the ensemble may still gain trees or be cut
// back to its best round.
const QuarvoBase& DistributedFit::model() const {
    if (!done()) throw std::logic_error("distributed fit: the fit is not complete");
    return *model_;
}

// Takes the replies to the previous message and returns the next one, or an empty string once the
// fit is complete. One reply per shard is expected each time: sums are added over the replies, so
// a missing or repeated one changes the result. The first call ignores its argument.
std::string DistributedFit::next(const std::vector<std::string>& replies) {
    if (phase_ != Phase::Start && replies.empty()) throw std::invalid_argument("distributed fit: no shard replied");
    std::string message;
    switch (phase_) {
        case Phase::Start: {
            WireWriter w;
            w.put(ShardMessage::Summary);
            phase_ = Phase::Summary;
            message = w.take();
            break;
        }
        case Phase::Summary: {
            // Has to come first: it fills target_bound_ and weight_bound_, from which the grids of
            // the Totals message are derived.
            absorb_summary(replies);
            WireWriter w;
            w.put(ShardMessage::Totals);
            std::vector<std::int32_t> grids;
            for (double b : target_bound_) grids.push_back(grid_for(b));
            w.put_array(grids);
            // Fixed here for the rest of the fit. Weight totals, weighted second sums and weighted
            // selections are decoded with it.
            weight_grid_ = grid_for(weight_bound_);
            w.put(static_cast<std::int32_t>(weight_grid_));
            phase_ = Phase::Totals;
            message = w.take();
            break;
        }
        case Phase::Totals:
            absorb_totals(replies);
            // The quantile losses and Huber start from the targets' quantile (median).
            message = alpha_ >= 0.0 || huber_ != nullptr ? start_selection(Selecting::Init) : start_round();
            break;
        case Phase::HuberRound:
            // This Round message asked for no gradients, so at most the loss bounds are read here.
            // The gradients have to wait for the new threshold.
            absorb_round(replies);
            message = start_selection(Selecting::Threshold);
            break;
        case Phase::Select:
            // Each pass settles 8 of the 64 key bits, so the same phase repeats until the eighth
            // reply.
            if (!absorb_select(replies)) {
                message = select_message();
                break;
            }
            if (selecting_ == Selecting::Threshold) {
                // The follow-up message passes first as false because the HuberRound message
                // already delivered the initial scores or the previous trees; sending them again
                // would apply them twice.
                delta_ = selected_quantiles()[0];
                // The threshold fixed, the round's gradients (and, before the
                // first round, the losses at the initial scores, which use it).
                message = round_message(false, true, early_stopping_ && round_ == 0, true);
                phase_ = Phase::Round;
                break;
            }
            if (selecting_ == Selecting::Leaves) {
                const std::vector<double> q = selected_quantiles();
                TreeBuild& b = *builds_[0];
                for (std::size_t l = 0; l < q.size(); ++l) {
                    // The comparison is false only for NaN, in which case the leaf keeps the mean
                    // gradient it got during growth.
                    if (q[l] == q[l]) b.leaf_values[l] = q[l];
                }
                b.refresh_leaf_nodes();
                message = next_round();
                break;
            }
            // Replaces the mean-based start that absorb_totals stored.
            init_ = {selected_quantiles()[0]};
            model_->init_score = init_[0];
            message = start_round();
            break;
        case Phase::Round:
            absorb_round(replies);
            message = root_message();
            break;
        case Phase::Root:
        case Phase::Level:
            absorb_level(replies, phase_ == Phase::Root);
            if (phase_ == Phase::Done) break;  // stopped early at the root's loss sums
            // The outputs' trees grow in step but may finish at different levels; the round moves
            // on only when the last one is complete.
            if (std::all_of(builds_.begin(), builds_.end(), [](const auto& b) { return b->complete; })) {
                message = after_trees();
            } else {
                message = level_message();
            }
            break;
        case Phase::Leaves:
            absorb_leaves(replies);
            message = next_round();
            break;
        // Reached only with early stopping, after the last round: no gradients are needed, but the
        // scores with the final trees still have to be measured so that this round can compete for
        // best.
        case Phase::FinalRound: {
            absorb_round(replies);
            WireWriter w;
            w.put(ShardMessage::Losses);
            w.put(static_cast<std::int32_t>(grid_for(val_loss_bound_)));
            w.put(static_cast<std::int32_t>(grid_for(train_loss_bound_)));
            phase_ = Phase::Losses;
            message = w.take();
            break;
        }
        case Phase::Losses: {
            ExactInt val = 0, train = 0;
            for (const std::string& r : replies) {
                WireReader in(r);
                val += in.get<ExactInt>();
                train += in.get<ExactInt>();
            }
            // The stop flag is ignored because no rounds are left; finish() picks the best round
            // either way.
            record_losses(val, train);
            finish(true);
            break;
        }
        case Phase::Done:
            throw std::logic_error("distributed fit: the fit is complete");
    }
    // An empty message means there is nothing to send, so it is not counted.
    if (!message.empty()) ++messages_;
    return message;
}

// Row counts add up over the shards while bounds take the maximum, so one grid fits the terms of
// every shard.
void DistributedFit::absorb_summary(const std::vector<std::string>& replies) {
    target_bound_.assign(static_cast<std::size_t>(K_), 0.0);
    // Starts at 1 because a row without a weight counts as 1.
    weight_bound_ = 1.0;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        WireReader in(replies[i]);
        const bool weighted = in.get<std::uint8_t>() != 0;
        // A mix would leave the second sums with two meanings, weights on some shards and squares
        // on others.
        if (i > 0 && weighted != weighted_) {
            throw std::invalid_argument("distributed fit: some shards hold row weights and others do not");
        }
        weighted_ = weighted;
        n_train_ += in.get<std::int64_t>();
        n_val_ += in.get<std::int64_t>();
        for (double& b : target_bound_) b = std::max(b, in.get<double>());
        weight_bound_ = std::max(weight_bound_, in.get<double>());
    }
    validate_config(cfg_, static_cast<Eigen::Index>(n_train_ + n_val_), d_);
    if (cfg_.max_resample_n > 0 && cfg_.max_resample_n < n_train_ + n_val_) {
        throw std::invalid_argument("distributed fit: trains every row (max_resample_n below the row count)");
    }
    if (n_train_ < 2) throw std::invalid_argument("distributed fit: training needs at least 2 rows");
    // Histogram counts and node covers are narrowed to int later on; this limit keeps those casts
    // from overflowing.
    if (n_train_ > std::numeric_limits<int>::max()) {
        throw std::invalid_argument("distributed fit: more than 2^31 - 1 training rows");
    }
    if (early_stopping_ && n_val_ < 1) {
        throw std::invalid_argument("early stopping needs rows to hold out: no row was held out with "
                                    "validation_fraction=" + std::to_string(cfg_.validation_fraction));
    }
}

// Reads one target sum per output, then the training and the held-out weight. The two weights stay
// on their grid and later divide the loss sums.
void DistributedFit::absorb_totals(const std::vector<std::string>& replies) {
    std::vector<ExactInt> target(static_cast<std::size_t>(K_), 0);
    for (const std::string& r : replies) {
        WireReader in(r);
        for (ExactInt& t : target) t += in.get<ExactInt>();
        train_weight_ += in.get<ExactInt>();
        val_weight_ += in.get<ExactInt>();
    }
    // The initial scores are the loss's for the targets' (weighted) means:
    // one row holding each output's mean.
    const double W = from_grid(train_weight_, weight_grid_);
    MatrixXd means(1, K_);
    for (int k = 0; k < K_; ++k) {
        // The grid is recomputed from the same bound that went into the Totals message. With a
        // target sum of 9 and a total weight of 3 the mean is 3.
        means(0, k) = from_grid(target[static_cast<std::size_t>(k)], grid_for(target_bound_[static_cast<std::size_t>(k)])) / W;
    }
    init_ = loss_->init_scores(means);
    if (K_ == 1) {
        model_->init_score = init_[0];
    } else {
        model_->init_scores = init_;
    }
    model_->trees.clear();
}

// Writes a Round message and remembers what it asked for. Initial scores or finished trees come
// first, then the threshold, then the two request flags; absorb_round uses the remembered flags to
// know which fields a reply holds.
std::string DistributedFit::round_message(bool first, bool gradients, bool losses, bool with_delta) {
    WireWriter w;
    w.put(ShardMessage::Round);
    w.put(static_cast<std::uint8_t>(first));
    if (first) w.put_array(init_);
    w.put(static_cast<std::uint8_t>(have_finish_));
    if (have_finish_) {
        // The builds are complete here, so each resolve entry names a leaf. The entries are sent
        // even if a Leaves or Select message carried them before.
        for (const auto& b : builds_) {
            w.put_array(b->resolve);
            w.put_array(b->leaf_values);
            w.put(cfg_.learning_rate);
        }
    }
    // Cleared as soon as the trees are written, so that a second Round message in the same round,
    // as Huber sends, does not add them to the scores again.
    have_finish_ = false;
    w.put(static_cast<std::uint8_t>(with_delta));
    if (with_delta) w.put(delta_);
    w.put(static_cast<std::uint8_t>(gradients));
    w.put(static_cast<std::uint8_t>(losses));
    gradients_asked_ = gradients;
    losses_asked_ = losses;
    return w.take();
}

// Opens round round_ or ends the fit. With n_rounds = 100 and early stopping, round_ = 100 still
// sends one message to measure the last trees; without early stopping the fit ends at once and the
// shards never receive those trees.
std::string DistributedFit::start_round() {
    const bool first = round_ == 0 && !have_finish_;
    const bool more = round_ < cfg_.n_rounds;
    if (!more && !early_stopping_) {
        // Nothing left for the shards to do.
        finish(true);
        return {};
    }
    if (more && huber_ != nullptr) {
        // The trees applied (and the losses after them, with the last
        // round's threshold); then the new threshold from every residual.
        phase_ = Phase::HuberRound;
        return round_message(first, false, early_stopping_ && !first, false);
    }
    phase_ = more ? Phase::Round : Phase::FinalRound;
    return round_message(first, more, early_stopping_, false);
}

// Reads the gradient bounds, if asked for, and then the loss bounds, taking maxima over the
// shards, and turns the gradient bounds into the grids the Level messages will use.
void DistributedFit::absorb_round(const std::vector<std::string>& replies) {
    const bool more = gradients_asked_;
    std::vector<double> s_bound(static_cast<std::size_t>(K_), 0.0), q_bound(static_cast<std::size_t>(K_), 0.0);
    std::vector<double> h_bound(static_cast<std::size_t>(K_), 0.0);
    bool finite = true;
    // Reset only when new bounds are coming. For Huber the losses usually arrive with the
    // HuberRound reply, and the later gradient reply must leave them intact for root_message.
    if (losses_asked_) val_loss_bound_ = train_loss_bound_ = 0.0;
    for (const std::string& r : replies) {
        WireReader in(r);
        if (more) {
            finite = finite && in.get<std::uint8_t>() != 0;
            for (int k = 0; k < K_; ++k) {
                s_bound[static_cast<std::size_t>(k)] = std::max(s_bound[static_cast<std::size_t>(k)], in.get<double>());
                q_bound[static_cast<std::size_t>(k)] = std::max(q_bound[static_cast<std::size_t>(k)], in.get<double>());
                if (newton_) {
                    h_bound[static_cast<std::size_t>(k)] = std::max(h_bound[static_cast<std::size_t>(k)], in.get<double>());
                }
            }
        }
        if (losses_asked_) {
            val_loss_bound_ = std::max(val_loss_bound_, in.get<double>());
            train_loss_bound_ = std::max(train_loss_bound_, in.get<double>());
        }
    }
    if (!more) return;
    zero_gradients_ = !finite;
    for (int k = 0; k < K_; ++k) {
        const auto kk = static_cast<std::size_t>(k);
        // When finite is false the grid is simply 0 and grid_for, which throws on a non-finite
        // bound, is not called.
        sum_grid_[kk] = finite ? grid_for(s_bound[kk]) : 0;
        // Weighted, the second sums are the weights'.
        sq_grid_[kk] = !finite ? 0 : weighted_ ? weight_grid_ : grid_for(q_bound[kk]);
        hessian_grid_[kk] = finite && newton_ ? grid_for(h_bound[kk]) : 0;
    }
}

// Starts one single-node tree per output and asks for the root totals. Clearing builds_ is
// possible only now, because the preceding Round message still had to send the previous trees'
// leaves.
std::string DistributedFit::root_message() {
    WireWriter w;
    w.put(ShardMessage::Level);
    w.put(static_cast<std::uint8_t>(1));
    builds_.clear();
    const int L = std::max(cfg_.min_samples_leaf, 1);
    for (int k = 0; k < K_; ++k) {
        auto b = std::make_unique<TreeBuild>();
        // Tree k of round r is tree r * K + k of the ensemble and is seeded by that index.
        const int index = static_cast<int>(static_cast<std::uint32_t>(round_) * static_cast<std::uint32_t>(K_) +
                                           static_cast<std::uint32_t>(k));
        // With 3 outputs, output 1 of round 4 has index 4 * 3 + 1 = 13 and is seeded with 13 +
        // random_state. The index is formed in unsigned arithmetic, where overflow wraps instead
        // of being undefined.
        b->random_state = wrap_add(index, cfg_.random_state);
        b->tree.n_features = d_;
        b->tree.feature_importances.assign(static_cast<std::size_t>(d_), 0.0);
        b->tree.nodes.emplace_back();
        builds_.push_back(std::move(b));
        w.put(static_cast<std::int32_t>(sum_grid_[static_cast<std::size_t>(k)]));
        w.put(static_cast<std::int32_t>(sq_grid_[static_cast<std::size_t>(k)]));
        // Tells the shards whether to send a root histogram. absorb_level repeats this exact
        // condition to decide whether to read one, so the two have to change together.
        const bool may_grow = n_train_ >= 2LL * L && cfg_.max_depth > 0;
        w.put(static_cast<std::uint8_t>(may_grow));
    }
    w.put(static_cast<std::uint8_t>(zero_gradients_));
    w.put(static_cast<std::uint8_t>(early_stopping_));
    // The loss sums travel with the root totals, which saves a separate message per round.
    if (early_stopping_) {
        w.put(static_cast<std::int32_t>(grid_for(val_loss_bound_)));
        w.put(static_cast<std::int32_t>(grid_for(train_loss_bound_)));
    }
    phase_ = Phase::Root;
    return w.take();
}

// Appends the negated mean losses, so higher is better: a loss sum of 50 over weight 200 is
// recorded as -0.25. Entry r describes the scores after r rounds, entry 0 the initial scores.
// Returns whether to stop. Called only with early stopping, which guarantees at least one held-out
// row to divide by.
bool DistributedFit::record_losses(ExactInt val, ExactInt train) {
    const double W_val = from_grid(val_weight_, weight_grid_);
    const double W_train = from_grid(train_weight_, weight_grid_);
    model_->validation_score.push_back(-(from_grid(val, grid_for(val_loss_bound_)) / W_val));
    model_->train_score.push_back(-(from_grid(train, grid_for(train_loss_bound_)) / W_train));
    return no_recent_improvement(model_->validation_score, cfg_.n_iter_no_change, cfg_.tol);
}

// Handles one level for each unfinished output: reads and combines the slots, turns the previous
// orders into children or leaves, then searches new splits and stores the orders for
// level_message. At the root there are no earlier orders, and the loss sums come first.
void DistributedFit::absorb_level(const std::vector<std::string>& replies, bool root) {
    const int L = std::max(cfg_.min_samples_leaf, 1);
    // Limit on leaves plus open nodes. A max_depth of 3 gives 16, twice the 8 leaves a full tree
    // of that depth has.
    const long long P = 2LL << std::max(cfg_.max_depth, 0);
    // A reader keeps its position from one output to the next, because a reply lists the outputs
    // one after another. Skipping or reordering a read would shift everything after it.
    std::vector<WireReader> readers;
    readers.reserve(replies.size());
    for (const std::string& r : replies) readers.emplace_back(r);
    if (root && early_stopping_) {
        ExactInt val = 0, train = 0;
        for (WireReader& in : readers) {
            val += in.get<ExactInt>();
            train += in.get<ExactInt>();
        }
        // The scores after the previous round (the initial scores at round 0).
        if (record_losses(val, train)) {
            // The trees of this round are still bare roots and are dropped; next() then returns an
            // empty message.
            finish(true);
            return;
        }
    }
    for (int k = 0; k < K_; ++k) {
        TreeBuild& b = *builds_[static_cast<std::size_t>(k)];
        // Nothing was asked for a finished output, so the reply holds no bytes for it.
        if (b.complete) continue;
        const auto kk = static_cast<std::size_t>(k);
        const int e_s = sum_grid_[kk], e_q = sq_grid_[kk];
        // The reply's slots: totals, then the asked-for histograms, combined.
        const std::size_t n_slots = root ? 1 : 2 * b.frontier.size();
        std::vector<std::int64_t> count(n_slots, 0);
        std::vector<ExactInt> sum(n_slots, 0), sumsq(n_slots, 0);
        std::vector<std::uint8_t> want(n_slots, 0);
        if (root) {
            want[0] = n_train_ >= 2LL * L && cfg_.max_depth > 0;
        } else {
            for (std::size_t m = 0; m < b.frontier.size(); ++m) {
                const SplitOrder& o = b.frontier[m].order;
                // Children come with histograms only if their parent was given a split that asked
                // for them. A node without a split still has two slots of totals in the reply.
                if (o.feature >= 0 && o.want_children) want[2 * m] = want[2 * m + 1] = 1;
            }
        }
        std::vector<std::vector<ExactSlot>> hists(n_slots);
        for (std::size_t p = 0; p < n_slots; ++p) {
            if (want[p]) hists[p].assign(total_slots_, ExactSlot{});
        }
        std::vector<ExactSlot> part(total_slots_);
        for (WireReader& in : readers) {
            // The totals of every slot precede the histograms, so two separate passes are needed.
            for (std::size_t p = 0; p < n_slots; ++p) {
                count[p] += in.get<std::int64_t>();
                sum[p] += in.get<ExactInt>();
                sumsq[p] += in.get<ExactInt>();
            }
            for (std::size_t p = 0; p < n_slots; ++p) {
                // Only left children (even slots) are sent; the right ones are derived below,
                // which halves the histogram traffic.
                if (!want[p] || (!root && p % 2 == 1)) continue;
                in.get_raw(part.data(), total_slots_);
                // Adding integers on a common grid gives the same result for any order or division
                // of the rows, which floating-point sums would not.
                add_slots(hists[p].data(), part.data(), total_slots_);
            }
        }
        // A right child's histogram: its parent's minus its left sibling's.
        if (!root) {
            for (std::size_t m = 0; m < b.frontier.size(); ++m) {
                if (!want[2 * m + 1]) continue;
                // If a bin holds 10 rows in the parent and 4 in the left child, the right child
                // has 6. The parent's histogram is still there because it is cleared only for
                // nodes without an order.
                subtract_slots(b.frontier[m].hist.data(), hists[2 * m].data(), hists[2 * m + 1].data(), total_slots_);
            }
        }
        // A node's mean target: its leaf value.
        const auto mean_of = [&](std::int64_t n, ExactInt s, ExactInt q) {
            if (weighted_) {
                const double W = from_grid(q, e_q);
                return W > 0.0 ? from_grid(s, e_s) / W : 0.0;
            }
            return n == 0 ? 0.0 : from_grid(s, e_s) / static_cast<double>(n);
        };
        std::vector<vorrel::TreeNode>& nodes = b.tree.nodes;
        // Turns a node into the next leaf and returns its resolve entry, -(id) - 1: leaf 0 gives
        // -1 and leaf 3 gives -4, leaving 0 and above for frontier positions. Both child links
        // point back at the leaf itself.
        const auto make_leaf = [&](const FrontierNode& item, std::int64_t n, ExactInt s, ExactInt q) {
            vorrel::TreeNode& leaf = nodes[static_cast<std::size_t>(item.node)];
            leaf.is_leaf = true;
            leaf.left = leaf.right = item.node;
            leaf.leaf_id = b.leaf_counter++;
            leaf.cover = static_cast<int>(n);
            leaf.value = mean_of(n, s, q);
            b.leaf_values.push_back(leaf.value);
            b.leaf_rows.push_back(n);
            b.leaf_weight.push_back(q);
            b.tree.depth = std::max(b.tree.depth, item.depth);
            return -leaf.leaf_id - 1;
        };
        // The outcome of the last level's orders, node by node in level
        // order: a split whose sides both keep L rows gives two children
        // (the node numbers grow_tree gives them); any other node is a leaf.
        std::vector<FrontierNode> next;
        std::vector<std::int32_t> resolve(n_slots, 0);
        if (root) {
            FrontierNode item;
            item.node = 0;
            item.count = count[0];
            item.sum = sum[0];
            item.sumsq = sumsq[0];
            item.hist = std::move(hists[0]);
            next.push_back(std::move(item));
            resolve[0] = 0;
        } else {
            long long splits = 0;
            const long long before = static_cast<long long>(b.leaf_counter) + static_cast<long long>(b.frontier.size());
            for (std::size_t m = 0; m < b.frontier.size(); ++m) {
                FrontierNode& item = b.frontier[m];
                const std::size_t l = 2 * m, r = 2 * m + 1;
                vorrel::TreeNode& node = nodes[static_cast<std::size_t>(item.node)];
                // The counts are those the shards report after moving rows, and they decide
                // whether the ordered split stands.
                if (item.order.feature >= 0 && count[l] >= L && count[r] >= L && before + splits < P) {
                    // The children take the next two node numbers, so with 5 nodes present they
                    // become 5 and 6. All writes through `node` have to precede the emplace_back
                    // calls, which may reallocate the vector and leave the reference dangling.
                    const int left_index = static_cast<int>(nodes.size());
                    node.feature = item.split.feature;
                    node.threshold = item.split.threshold;
                    node.missing_left = item.split.missing_left;
                    node.left = left_index;
                    node.right = left_index + 1;
                    node.gain = item.split.gain;
                    node.cover = static_cast<int>(item.count);
                    b.tree.feature_importances[static_cast<std::size_t>(item.split.feature)] += item.split.gain;
                    b.total_gain += item.split.gain;
                    nodes.emplace_back();
                    nodes.emplace_back();
                    for (const std::size_t c : {l, r}) {
                        FrontierNode child;
                        child.node = left_index + static_cast<int>(c - l);
                        child.depth = item.depth + 1;
                        child.count = count[c];
                        child.sum = sum[c];
                        child.sumsq = sumsq[c];
                        child.hist = std::move(hists[c]);
                        // Tells the shards at which position of the new frontier this slot's rows
                        // continue.
                        resolve[c] = static_cast<std::int32_t>(next.size());
                        next.push_back(std::move(child));
                    }
                    ++splits;
                } else {
                    // The split is abandoned and both slots go to one leaf, built from the node's
                    // own totals rather than from either side's.
                    resolve[l] = resolve[r] = make_leaf(item, item.count, item.sum, item.sumsq);
                }
            }
        }
        // The new level: each node that may grow searches its split on the
        // combined histograms (the in-memory search, seeded as grow_tree
        // seeds it); the others stay and become leaves.
        const long long before = static_cast<long long>(b.leaf_counter) + static_cast<long long>(next.size());
        bool any_split = false;
        for (std::size_t m = 0; m < next.size(); ++m) {
            FrontierNode& item = next[m];
            item.order = SplitOrder{};
            // Both sides need L rows, so with L = 20 a node of 39 rows cannot split.
            const bool may_grow = item.count >= 2LL * L && item.depth < cfg_.max_depth;
            if (!may_grow || before + static_cast<long long>(m) >= P || item.hist.empty()) continue;
            vorrel::NodeHistograms h;
            vorrel::lay_out_histograms(slot_counts_, static_cast<std::size_t>(d_), h);
            // Values become doubles only here, for the search. The exact slots stay in item.hist
            // so that the next level's subtraction has no rounding error.
            for (std::size_t s = 0; s < total_slots_; ++s) {
                h.slots[s].count = static_cast<int>(item.hist[s].count);
                h.slots[s].sum = from_grid(item.hist[s].sum, e_s);
                h.slots[s].sumsq = from_grid(item.hist[s].sumsq, e_q);
            }
            h.total_sum = from_grid(item.sum, e_s);
            h.total_sumsq = from_grid(item.sumsq, e_q);
            // The seed depends on the tree, the depth and the node number only, so the random
            // choices do not change with the number of shards.
            const std::uint64_t seed = vorrel::node_seed(b.random_state, item.depth, item.node);
            vorrel::NodeConstraints weighted;
            weighted.weighted = true;
            item.split = vorrel::best_histogram_split(h, static_cast<std::size_t>(item.count), features_,
                                                      model_->binner, L, vorrel::SplitStrategy::Random, seed,
                                                      weighted_ ? &weighted : nullptr);
            if (!item.split.found) continue;
            // A feature of 0 or more is what marks a node as having an order, both here and when
            // the next reply is read.
            item.order.feature = item.split.feature;
            item.order.boundary = item.split.bin;
            item.order.threshold = item.split.threshold;
            item.order.missing_left = item.split.missing_left;
            // Children at max_depth cannot split, so their histograms are not requested: with
            // max_depth 3 a node at depth 2 gives 3 < 3, which is false.
            item.order.want_children = item.depth + 1 < cfg_.max_depth;
            any_split = true;
        }
        for (FrontierNode& item : next) {
            // Such a node will have no children to derive by subtraction, so its histogram can be
            // released now.
            if (item.order.feature < 0) item.hist.clear();
        }
        if (!any_split) {
            // Nothing splits: every node of the level is a leaf, in order.
            for (std::size_t p = 0; p < n_slots; ++p) {
                // Negative entries were already made leaves while the previous orders were
                // settled, and keep their ids.
                if (resolve[p] >= 0) {
                    FrontierNode& item = next[static_cast<std::size_t>(resolve[p])];
                    resolve[p] = make_leaf(item, item.count, item.sum, item.sumsq);
                }
            }
            b.complete = true;
            b.frontier.clear();
        } else {
            // Nodes without an order stay in the frontier for one more reply; they become leaves
            // there, in level order along with any abandoned splits.
            b.frontier = std::move(next);
        }
        b.resolve = std::move(resolve);
    }
    // Leftover bytes mean that driver and shard disagree on what was asked, in which case the sums
    // read above cannot be relied on.
    for (WireReader& in : readers) {
        if (!in.at_end()) throw std::invalid_argument("distributed fit: a Level reply has trailing bytes");
    }
    phase_ = Phase::Level;
}

// Sends, per output, a flag and, if it is still growing, where the last slots went and one order
// per frontier node. The orders keep the frontier's sequence, which fixes the slot numbers of the
// reply.
std::string DistributedFit::level_message() {
    WireWriter w;
    w.put(ShardMessage::Level);
    w.put(static_cast<std::uint8_t>(0));
    for (const auto& b : builds_) {
        w.put(static_cast<std::uint8_t>(!b->complete));
        if (b->complete) continue;
        w.put_array(b->resolve);
        std::vector<SplitOrder> orders;
        orders.reserve(b->frontier.size());
        for (const FrontierNode& item : b->frontier) orders.push_back(item.order);
        w.put_array(orders);
    }
    return w.take();
}

// Chooses how leaf values are refined after growth: a Newton step, a quantile per leaf, or
// nothing, in which case they remain gradient means. With zero_gradients_ set the Newton step is
// skipped.
std::string DistributedFit::after_trees() {
    if (newton_ && !zero_gradients_) return leaves_message();
    if (alpha_ >= 0.0) return start_selection(Selecting::Leaves);
    return next_round();
}

// finish(false) has to precede start_round, since it sets have_finish_, which makes the next Round
// message carry the new trees.
std::string DistributedFit::next_round() {
    finish(false);
    ++round_;
    return start_round();
}

std::string DistributedFit::leaves_message() {
    WireWriter w;
    w.put(ShardMessage::Leaves);
    for (std::size_t k = 0; k < builds_.size(); ++k) {
        const TreeBuild& b = *builds_[k];
        w.put_array(b.resolve);
        w.put(static_cast<std::int32_t>(b.leaf_counter));
        w.put(static_cast<std::int32_t>(sum_grid_[k]));
        w.put(static_cast<std::int32_t>(hessian_grid_[k]));
    }
    phase_ = Phase::Leaves;
    return w.take();
}

// Prepares the search for quantiles over one group of rows, or one group per leaf, and sends its
// first query. A group gets one target, or two when its quantile lies between neighbouring rows.
std::string DistributedFit::start_selection(Selecting what) {
    selecting_ = what;
    const bool leaves = what == Selecting::Leaves;
    // Huber's threshold is the quantile of the rows' absolute residuals, unweighted.
    select_weighted_ = weighted_ && what != Selecting::Threshold;
    // Huber's initial score takes the last case, the median, because alpha_ is negative for that
    // loss.
    select_alpha_ = what == Selecting::Threshold ? huber_->delta_quantile() : alpha_ >= 0.0 ? alpha_ : 0.5;
    select_sent_resolve_ = false;
    targets_.clear();
    group_first_.clear();
    group_rows_.clear();
    const auto add_group = [&](int group, std::int64_t rows, ExactInt weight) {
        group_first_.push_back(targets_.size());
        group_rows_.push_back(rows);
        Target t;
        t.group = group;
        if (select_weighted_) {
            // Weighted, the quantile is the first value at which the running weight reaches this
            // share: with alpha 0.5 and a total weight of 10, that is 5.
            t.weight_target = select_alpha_ * from_grid(weight, weight_grid_);
            targets_.push_back(t);
            return;
        }
        // The order statistics around position alpha (rows - 1).
        const double pos = select_alpha_ * static_cast<double>(rows - 1);
        // For 10 rows and alpha 0.25 the position is 2.25, so ranks 2 and 3 (0-based) are sought.
        // A whole position, such as 3.0, needs a single rank.
        const auto lo = static_cast<std::int64_t>(std::floor(pos));
        t.rank = lo;
        targets_.push_back(t);
        if (pos - static_cast<double>(lo) != 0.0 && lo + 1 < rows) {
            t.rank = lo + 1;
            targets_.push_back(t);
        }
    };
    if (leaves) {
        const TreeBuild& b = *builds_[0];
        for (int l = 0; l < b.leaf_counter; ++l) {
            add_group(l, b.leaf_rows[static_cast<std::size_t>(l)], b.leaf_weight[static_cast<std::size_t>(l)]);
        }
    } else {
        add_group(0, n_train_, train_weight_);
    }
    phase_ = Phase::Select;
    return select_message();
}

// Asks, per target, how the rows whose key starts with the prefix found so far are spread over the
// next byte.
std::string DistributedFit::select_message() {
    WireWriter w;
    w.put(ShardMessage::Select);
    w.put(static_cast<std::uint8_t>(selecting_ == Selecting::Init ? 0 : selecting_ == Selecting::Leaves ? 1 : 2));
    if (selecting_ == Selecting::Leaves) {
        w.put(static_cast<std::int32_t>(builds_[0]->leaf_counter));
        w.put(static_cast<std::uint8_t>(!select_sent_resolve_));
        // The leaf assignment is sent with the first pass only; later passes leave it out.
        if (!select_sent_resolve_) w.put_array(builds_[0]->resolve);
        select_sent_resolve_ = true;
    }
    std::vector<SelectQuery> queries;
    for (const Target& t : targets_) queries.push_back(SelectQuery{t.group, t.bits, t.prefix});
    w.put_array(queries);
    w.put(static_cast<std::int32_t>(weight_grid_));
    return w.take();
}

// Narrows every target by one byte, in the manner of a radix search: finds which of 256 buckets
// holds the wanted row, appends it to the prefix and continues inside it. Returns true once the
// keys are complete.
bool DistributedFit::absorb_select(const std::vector<std::string>& replies) {
    const std::size_t n = targets_.size();
    std::vector<std::int64_t> counts(256 * n, 0);
    // Sized by weighted_, not select_weighted_: in a weighted fit the replies carry weights even
    // for Huber's unweighted threshold, and they have to be read past.
    std::vector<ExactInt> weights(weighted_ ? 256 * n : 0, 0);
    for (const std::string& reply : replies) {
        WireReader in(reply);
        std::vector<std::int64_t> c(counts.size());
        in.get_raw(c.data(), c.size());
        for (std::size_t i = 0; i < c.size(); ++i) counts[i] += c[i];
        std::vector<ExactInt> wt(weights.size());
        in.get_raw(wt.data(), wt.size());
        for (std::size_t i = 0; i < wt.size(); ++i) weights[i] += wt[i];
        if (!in.at_end()) throw std::invalid_argument("distributed fit: a Select reply has trailing bytes");
    }
    for (std::size_t q = 0; q < n; ++q) {
        Target& t = targets_[q];
        const std::int64_t* c = counts.data() + 256 * q;
        int chosen = -1;
        int last_filled = -1;
        std::int64_t rows_before = 0;
        ExactInt weight_before = 0;
        for (int b = 0; b < 256; ++b) {
            // Skipping empty buckets keeps the choice on a value some row really has, even if the
            // weight target is 0.
            if (c[b] == 0) continue;
            last_filled = b;
            if (select_weighted_) {
                // t.below is the weight ruled out in earlier passes, so the comparison is against
                // the weight of the whole group.
                const ExactInt through = t.below + weight_before + weights[256 * q + static_cast<std::size_t>(b)];
                if (from_grid(through, weight_grid_) >= t.weight_target) {
                    chosen = b;
                    break;
                }
                weight_before += weights[256 * q + static_cast<std::size_t>(b)];
            } else {
                // With rank 7 and buckets of 5 and 6 rows, 5 > 7 fails, then 5 + 6 > 7 selects the
                // second, and the rank inside it becomes 7 - 5 = 2.
                if (rows_before + c[b] > t.rank) {
                    chosen = b;
                    break;
                }
                rows_before += c[b];
            }
        }
        if (last_filled < 0) throw std::logic_error("distributed fit: a selection lost its rows");
        if (chosen < 0) {
            // The weights fell short of the target by rounding: the largest value.
            chosen = last_filled;
            // The loop had added this bucket too; taking it out leaves the weight strictly below
            // the chosen one.
            weight_before -= weights[256 * q + static_cast<std::size_t>(chosen)];
        }
        t.rank -= rows_before;
        t.below += weight_before;
        // Bytes are found from the most significant down: prefix 0x3F followed by 0x12 becomes
        // 0x3F12.
        t.prefix = (t.prefix << 8) | static_cast<std::uint64_t>(chosen);
        t.bits += 8;
    }
    return std::all_of(targets_.begin(), targets_.end(), [](const Target& t) { return t.bits == 64; });
}

// Converts the completed keys back to values, one per group in group order; to be called only
// after absorb_select has returned true.
std::vector<double> DistributedFit::selected_quantiles() const {
    std::vector<double> out;
    for (std::size_t g = 0; g < group_first_.size(); ++g) {
        const Target& first = targets_[group_first_[g]];
        const double below = from_order_key(first.prefix);
        // The weighted quantile is an actual row's value, without interpolation.
        if (select_weighted_) {
            out.push_back(below);
            continue;
        }
        const std::size_t end = g + 1 < group_first_.size() ? group_first_[g + 1] : targets_.size();
        if (end - group_first_[g] < 2) {
            out.push_back(below);
            continue;
        }
        // Linear interpolation between the two order statistics.
        const double pos = select_alpha_ * static_cast<double>(group_rows_[g] - 1);
        const double frac = pos - std::floor(pos);
        const double above = from_order_key(targets_[group_first_[g] + 1].prefix);
        // At position 2.25, with neighbouring values 4 and 8, the result is 4 + 0.25 * 4 = 5.
        out.push_back(below + frac * (above - below));
    }
    return out;
}

// Replaces the leaf means of the round's trees by Newton steps. For each output a reply lists the
// gradient sums of its leaves and then the second-derivative sums, in leaf id order.
void DistributedFit::absorb_leaves(const std::vector<std::string>& replies) {
    // Per output, per leaf: the exact sums of the weighted gradients and second derivatives.
    std::vector<std::vector<ExactInt>> g(builds_.size()), h(builds_.size());
    for (std::size_t k = 0; k < builds_.size(); ++k) {
        g[k].assign(static_cast<std::size_t>(builds_[k]->leaf_counter), 0);
        h[k].assign(static_cast<std::size_t>(builds_[k]->leaf_counter), 0);
    }
    for (const std::string& reply : replies) {
        WireReader in(reply);
        for (std::size_t k = 0; k < builds_.size(); ++k) {
            std::vector<ExactInt> part(g[k].size());
            in.get_raw(part.data(), part.size());
            for (std::size_t l = 0; l < part.size(); ++l) g[k][l] += part[l];
            in.get_raw(part.data(), part.size());
            for (std::size_t l = 0; l < part.size(); ++l) h[k][l] += part[l];
        }
        if (!in.at_end()) throw std::invalid_argument("distributed fit: a Leaves reply has trailing bytes");
    }
    for (std::size_t k = 0; k < builds_.size(); ++k) {
        TreeBuild& b = *builds_[k];
        // The loss's Newton step from each leaf's sums (the in-memory leaf
        // rule: a leaf without curvature keeps its gradient mean).
        for (std::size_t l = 0; l < g[k].size(); ++l) {
            b.leaf_values[l] = loss_->newton_leaf_value(from_grid(g[k][l], sum_grid_[k]),
                                                        from_grid(h[k][l], hessian_grid_[k]), b.leaf_values[l]);
        }
        b.refresh_leaf_nodes();
    }
}

// Called with false at the end of a round to store its trees, and with true once to close the fit.
void DistributedFit::finish(bool stopped) {
    if (!stopped) {
        // The round's trees join the ensemble; the shards apply them with the next message.
        for (const auto& b : builds_) {
            // A copy, because the build is still needed: the next Round message sends its resolve
            // entries and leaf values.
            vorrel::PartitionTree tree = b->tree;
            tree.n_leaves = b->leaf_counter;
            // Makes the importances sum to 1. A tree without splits has no gain and keeps its
            // zeros.
            if (b->total_gain > 0.0) {
                for (double& imp : tree.feature_importances) imp /= b->total_gain;
            }
            tree.fitted = true;
            QuarvoBase::WeakLearner wl;
            wl.tree = std::move(tree);
            wl.learning_rate = cfg_.learning_rate;
            model_->trees.push_back(std::move(wl));
        }
        have_finish_ = true;
        return;
    }
    if (early_stopping_) {
        const int best = best_scored_round(model_->validation_score);
        // Score entry r belongs to the model after r rounds, so best rounds are kept, K_ trees
        // each: best = 12 with 3 outputs keeps the first 36 trees.
        model_->trees.erase(model_->trees.begin() + static_cast<std::ptrdiff_t>(best) * K_, model_->trees.end());
        model_->convergence_round = best;
    } else {
        model_->train_score.clear();
        model_->validation_score.clear();
        model_->convergence_round = -1;
    }
    model_->fitted = true;
    phase_ = Phase::Done;
}

}  // namespace quarvo
