// One part of the rows of a distributed fit, held where the rows live: their
// bin codes, targets, weights, raw scores and gradients, and the position of
// every row in the trees being grown. It answers the driver's messages (see
// protocol.hpp); it never sees another shard's rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common.hpp"
#include "config/quarvo_config.hpp"
#include "distributed/exact_sums.hpp"
#include "losses/loss.hpp"
#include "trees/binner.hpp"

namespace quarvo {

// Which rows of a distributed fit are held out for early stopping: row i of
// the whole collection (0-based, in the collection's order) is held out when
// a 64-bit hash of (random_state, i) falls in the lowest `fraction` of its
// range. The same rows on any cluster and any chunking.
bool held_out_row(std::int64_t row, int random_state, double fraction);

// The bin mapper a driver hands to its shards, as bytes, and back.
std::string binner_bytes(const vorrel::Binner& bins);
vorrel::Binner binner_from_bytes(const std::string& bytes);

class DataShard {
public:
    // Rows of the collection at positions first_row, first_row + 1, ...
    // (or at `positions`, one per row, when given), with targets y as the
    // engine takes them (class indices for the classifier) and weights w
    // (null: 1 each; a row of weight 0 is left out by the caller, as the
    // in-memory fit leaves it out). With early stopping, the rows
    // held_out_row picks (the configuration's random_state and
    // validation_fraction) are held out. Throws std::invalid_argument for
    // infinite values in X, non-finite targets, weights not > 0 and finite,
    // and targets the loss refuses.
    DataShard(const QuarvoConfig& cfg, bool classifier, int n_outputs, const std::string& binner,
              const MatrixXd& X, const VectorXd& y, const VectorXd* w, std::int64_t first_row,
              const std::vector<std::int64_t>* positions = nullptr);
    ~DataShard();
    DataShard(const DataShard&) = delete;
    DataShard& operator=(const DataShard&) = delete;

    // Takes the rows of `others` (same configuration, bins and outputs) after
    // its own, in order, leaving them empty; before the first message only.
    // One shard per worker answers each message once for all of its rows.
    void absorb(const std::vector<DataShard*>& others);

    // Answers one message of the driver.
    std::string handle(const std::string& message);

    Eigen::Index training_rows() const { return y_.size(); }
    Eigen::Index held_out_rows() const { return y_val_.size(); }
    // Bytes held (codes, targets, scores, gradients, positions).
    std::size_t bytes_held() const;

    struct Rows;  // one side's rows: training or held out

private:
    std::string summary() const;
    std::string totals(const std::string& message) const;
    std::string round(const std::string& message);
    std::string level(const std::string& message);
    std::string losses(const std::string& message) const;
    std::string leaves(const std::string& message);
    std::string select(const std::string& message);
    // Gives each row still in a slot of output k the leaf `resolve` names.
    void resolve_leaves(std::size_t k, const std::vector<std::int32_t>& resolve, std::int32_t n_leaves);

    QuarvoConfig cfg_;
    bool started_ = false;
    std::unique_ptr<Loss> loss_;
    const Loss* newton_ = nullptr;  // the loss, when its leaves take a Newton step from per-leaf sums
    int K_ = 1;
    bool weighted_ = false;
    vorrel::Binner bins_;
    std::string bins_bytes_;  // the bin mapper as given (shards of one fit hold the same bytes)
    std::vector<int> slot_counts_;
    std::vector<std::size_t> slot_offsets_;
    std::size_t total_slots_ = 0;
    std::unique_ptr<Rows> train_;
    std::unique_ptr<Rows> val_;
    VectorXd y_, y_val_;  // targets as given (the loss's row_losses take them)
    MatrixXd G_;          // negative gradients of the training rows (n x K)
    // Per output: the round's grids and the histograms of the last reply's
    // slots, kept for the children's subtraction (empty where not computed).
    std::vector<int> sum_grid_, sq_grid_;
    std::vector<std::vector<std::vector<ExactSlot>>> kept_;
    // Per output: the slot count of the last reply (every row's slot is below it).
    std::vector<std::size_t> last_slots_;
    // The round's grid terms of the training rows (one output): (s, q) per row.
    std::vector<std::int64_t> terms_;
    // A fill's 64-bit run histogram (kept from fill to fill).
    std::vector<RunSlot> run_slots_;
};

}  // namespace quarvo
