// The driver of a distributed fit: plain boosting over rows spread across
// data shards (data_shard.hpp), trees grown from the shards' combined
// histograms. The driver holds no row; it sends each step's message to every
// shard, combines their replies and decides the next step (protocol.hpp).
//
// The model does not depend on how the rows are split between shards, nor
// on the order of the replies: every sum is exact in integers (exact_sums.hpp)
// and rounded once, and every draw (held-out rows, split boundaries) depends
// on the rows' positions in the collection and on the seeds alone. With one
// shard holding every row, the trees are those of the in-memory plain fit
// except where the in-memory fit's row-order sums and the exact sums round
// differently: leaf values and gains may differ in their last bits, and a
// split chosen between two candidates of gains that close may differ.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "booster/quarvo_base.hpp"
#include "distributed/exact_sums.hpp"
#include "distributed/protocol.hpp"
#include "losses/regression.hpp"

namespace quarvo {

class DistributedFit {
public:
    // A fit of `cfg` (plain boosting: no resampling, no row cap, no
    // categorical columns or constraints; the squared error, the log-link
    // losses or the classifier's losses) of a regressor or a classifier with n_outputs
    // score columns, on columns binned by `bins` (fitted with
    // configure_distributed_binner's settings). Throws std::invalid_argument
    // for a configuration this fit cannot train.
    DistributedFit(const QuarvoConfig& cfg, bool classifier, int n_outputs, vorrel::Binner bins);
    ~DistributedFit();

    // The bin mapper as the shards take it (binner_from_bytes).
    std::string shard_binner() const;
    // The message for every shard after their replies to the previous one
    // (none before the first); empty once the fit is complete.
    std::string next(const std::vector<std::string>& replies);
    bool done() const { return phase_ == Phase::Done; }
    // The fitted model (after done()).
    const QuarvoBase& model() const;
    // Messages sent so far.
    int messages() const { return messages_; }

    struct TreeBuild;

private:
    enum class Phase { Start, Summary, Totals, HuberRound, Round, Root, Level, Leaves, Select, FinalRound, Losses, Done };
    std::string start_round();
    std::string root_message();
    std::string level_message();
    void absorb_summary(const std::vector<std::string>& replies);
    void absorb_totals(const std::vector<std::string>& replies);
    void absorb_round(const std::vector<std::string>& replies);
    // Loss sums of one reply stream; true when the fit stops here.
    bool record_losses(ExactInt val, ExactInt train);
    void absorb_level(const std::vector<std::string>& replies, bool root);
    void finish(bool stopped);
    // After the round's trees are complete: the Newton step of their leaves
    // (the log-link losses), or the next round.
    std::string after_trees();
    // The round's trees join the ensemble; the next round starts.
    std::string next_round();
    std::string leaves_message();
    void absorb_leaves(const std::vector<std::string>& replies);
    // The quantile losses: values of a given rank (or cumulative weight)
    // among the targets (the initial score) or each leaf's residuals (the
    // leaf values), found a byte of their order keys per step.
    struct Target {
        int group = 0;
        std::int64_t rank = 0;       // unweighted: 0-based rank among the group's rows still in play
        double weight_target = 0.0;  // weighted: the cumulative weight to reach
        ExactInt below = 0;          // weighted: the weight of the group's rows below the prefix
        std::uint64_t prefix = 0;
        int bits = 0;
    };
    // What a selection finds: the initial score (a quantile of the
    // targets), the leaves (quantiles of their residuals), or the round's
    // Huber threshold (a quantile of the absolute residuals).
    enum class Selecting { Init, Leaves, Threshold };
    std::string start_selection(Selecting what);
    // The Round message; a Huber round's first one applies the trees only,
    // its second fixes the threshold and takes the gradients.
    std::string round_message(bool first, bool gradients, bool losses, bool with_delta);
    std::string select_message();
    // True when every target's value is known.
    bool absorb_select(const std::vector<std::string>& replies);
    // The quantile of each group from its targets' values.
    std::vector<double> selected_quantiles() const;

    QuarvoConfig cfg_;
    std::unique_ptr<QuarvoBase> model_;
    std::unique_ptr<Loss> loss_;
    int K_;
    int d_;
    // The histogram layout: every column a histogram column, in order.
    std::vector<int> features_;
    std::vector<int> slot_counts_;
    std::size_t total_slots_ = 0;
    bool early_stopping_;
    Phase phase_ = Phase::Start;
    int messages_ = 0;
    int round_ = 0;
    bool weighted_ = false;
    std::int64_t n_train_ = 0, n_val_ = 0;
    std::vector<double> target_bound_;
    double weight_bound_ = 1.0;
    int weight_grid_ = 0;
    ExactInt train_weight_ = 0, val_weight_ = 0;
    std::vector<double> init_;
    // The round's gradient grids and whether a shard's gradients were not finite.
    std::vector<int> sum_grid_, sq_grid_, hessian_grid_;
    bool newton_ = false;  // leaves take a Newton step from per-leaf sums (Loss::newton_from_sums)
    double alpha_ = -1.0;  // the quantile losses' quantile (leaves and initial score are quantiles); -1 otherwise
    Selecting selecting_ = Selecting::Init;
    double select_alpha_ = 0.5;
    bool select_weighted_ = false;
    const HuberLoss* huber_ = nullptr;
    double delta_ = 0.0;
    bool losses_asked_ = false;
    bool gradients_asked_ = false;
    bool select_sent_resolve_ = false;
    std::vector<Target> targets_;
    // Per group of the selection: its first target, its rows, its weight.
    std::vector<std::size_t> group_first_;
    std::vector<std::int64_t> group_rows_;
    bool zero_gradients_ = false;
    double val_loss_bound_ = 0.0, train_loss_bound_ = 0.0;
    std::vector<std::unique_ptr<TreeBuild>> builds_;
    bool have_finish_ = false;  // builds_ hold the previous round's finished trees
};

// Sets a bin mapper up as a distributed fit needs it (one bin per value on
// few-valued columns, missing values in a slot of their own) before its fit
// on the sample of rows the thresholds are drawn from.
void configure_distributed_binner(vorrel::Binner& bins, int n_threads);

}  // namespace quarvo
