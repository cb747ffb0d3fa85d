/*
 * Turns a row budget for the whole table into picks inside each partition. The driver validates
 * the ids, gets one budget per partition, lists each partition's rows and runs one selection body
 * per partition, on a pool or on the calling thread. The bodies share read-only inputs and write
 * only to their own result slot; the slots are joined in partition order afterwards, so thread
 * scheduling cannot change the output. Selectors return positions local to a partition, which the
 * body maps back to rows of X.
 */
#include "reduction/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "concurrency/partitioned.hpp"
#include "reduction/selection.hpp"
#include "reduction/variance_ordered.hpp"
#include "portable_algorithms.hpp"

namespace vorrel {

namespace {

constexpr double kDegenerateWeight = 1e-12;

// Below this many rows a reduction whose every selection is made by
// position runs on the calling thread.
constexpr long long kSerialSelectionRows = 1 << 18;

// Ids index the budget and member tables: they must exist and be non-negative.
void check_partition_ids(const VectorXi& partition_ids) {
    if (partition_ids.size() == 0) throw std::invalid_argument("partition_ids must not be empty");
    if (partition_ids.minCoeff() < 0) throw std::invalid_argument("partition ids must be non-negative");
}

// compute_budgets needs this only when it reads X for the weights; reduce needs it on every call
// because it indexes X with positions taken from partition_ids.
void check_rows_match(const MatrixXd& X, const VectorXi& partition_ids) {
    if (X.rows() != partition_ids.size())
        throw std::invalid_argument("partition_ids must have one entry per row of X");
}

}  // namespace

VectorXi compute_budgets(const VectorXi& partition_ids, int total, int min_per_partition,
                         bool variance_weighted, const MatrixXd& X, bool cap_at_size) {
    check_partition_ids(partition_ids);
    if (variance_weighted) check_rows_match(X, partition_ids);

    // Ids need not be dense: an unused id below the maximum has count and weight 0, yet still
    // receives min_per_partition unless the cap takes it back.
    const int P = partition_ids.maxCoeff() + 1;
    const Eigen::Index n = partition_ids.size();
    VectorXi count = VectorXi::Zero(P);
    for (Eigen::Index i = 0; i < n; ++i) ++count[partition_ids[i]];

    std::vector<double> weight(static_cast<std::size_t>(P), 0.0);
    if (variance_weighted) {
        // A partition's weight is the average of its rows' mean absolute
        // values: its spread, not its size.
        const Eigen::Index d = X.cols();
        // With no columns the weights stay 0 and the equal split below takes over; the test also
        // avoids dividing by d = 0.
        if (d > 0) {
            const VectorXd row_mean_abs = X.cwiseAbs().rowwise().sum() / static_cast<double>(d);
            for (Eigen::Index i = 0; i < n; ++i) weight[partition_ids[i]] += row_mean_abs[i];
        }
        for (int p = 0; p < P; ++p)
            weight[p] = count[p] > 0 ? weight[p] / count[p] : 0.0;
    } else {
        for (int p = 0; p < P; ++p) weight[p] = count[p];
    }
    double W = 0.0;
    for (int p = 0; p < P; ++p) W += weight[p];

    VectorXi budget(P);
    // Vanishing (or non-finite) weights: equal split, no cap.
    if (!(W >= kDegenerateWeight) || !std::isfinite(W)) {
        // A total of 7 over P = 3 gives 3, 2 and 2. Raising to min_per_partition can push the sum
        // above total, and row counts are ignored, so a caller has to clamp the result, as reduce
        // does.
        for (int p = 0; p < P; ++p)
            budget[p] = std::max(total / P + (p < total % P ? 1 : 0), min_per_partition);
        return budget;
    }

    // Largest remainder on top of the floors.
    std::vector<double> frac(static_cast<std::size_t>(P));
    // Wider than int because the minimums, added over many partitions, can exceed its range.
    long long assigned = 0;
    // Total 4 over counts 5, 3 and 2 gives shares 2, 1.2 and 0.8. With a minimum of 1 the budgets
    // start at 2, 1 and 1, so the minimum has already used the unit that the remainders would have
    // competed for.
    for (int p = 0; p < P; ++p) {
        const double q = (weight[p] / W) * total;
        const int f = static_cast<int>(std::floor(q));
        budget[p] = std::max(f, min_per_partition);
        // Measured from f, not from the raised budget, so a partition lifted to the minimum still
        // competes with its original fraction.
        frac[p] = q - f;
        assigned += budget[p];
    }
    const long long rem = static_cast<long long>(total) - assigned;
    std::vector<int> order(static_cast<std::size_t>(P));
    if (rem > 0) {
        std::iota(order.begin(), order.end(), 0);
        quarvo::portable::sort(order.begin(), order.end(), [&frac](int a, int b) { return frac[a] > frac[b]; });
        const long long walk = std::min<long long>(rem, P);
        for (long long t = 0; t < walk; ++t) {
            const int o = order[t];
            // A partition already holding all its rows drops the unit.
            if (budget[o] < count[o]) ++budget[o];
        }
    } else if (rem < 0) {
        std::iota(order.begin(), order.end(), 0);
        // The minimums overspent the total, so units are taken back, smallest remainder first.
        // Total 3 over counts 8, 1 and 1 with a minimum of 1 starts at 2, 1 and 1; the one
        // partition visited is already at the minimum, so the sum stays at 4.
        quarvo::portable::sort(order.begin(), order.end(), [&frac](int a, int b) { return frac[a] < frac[b]; });
        const long long walk = std::min<long long>(-rem, P);
        for (long long t = 0; t < walk; ++t) {
            const int o = order[t];
            if (budget[o] > min_per_partition) --budget[o];
        }
    }
    // Still needed after the row check above, because the starting budgets are set without looking
    // at count. An unused id drops to 0 here.
    if (cap_at_size) budget = budget.cwiseMin(count);
    return budget;
}

std::vector<int> reduce(const MatrixXd& X, const VectorXi& partition_ids, int n_target,
                        ReductionMethod method, bool variance_weighted,
                        std::optional<int> partition_limit, int random_state, int n_threads) {
    check_partition_ids(partition_ids);
    check_rows_match(X, partition_ids);

    const int P0 = partition_ids.maxCoeff() + 1;
    // A limit of zero or less leaves no partition to select from, and one above P0 has no effect.
    const int P = partition_limit ? std::max(0, std::min(P0, *partition_limit)) : P0;
    // Budgets are computed over all partitions before the limit applies, so the shares of those
    // left out are not handed to the others. The minimum of 1 gives every non-empty partition at
    // least one row.
    const VectorXi budgets = compute_budgets(partition_ids, n_target, 1, variance_weighted, X, true);

    std::vector<std::vector<int>> members(static_cast<std::size_t>(P));
    for (Eigen::Index i = 0; i < partition_ids.size(); ++i) {
        const int p = partition_ids[i];
        if (p < P) members[p].push_back(static_cast<int>(i));
    }
    // One slot per partition, allocated up front: bodies for different partitions can then run at
    // the same time without a lock.
    std::vector<std::vector<int>> results(static_cast<std::size_t>(P));

    const auto body = [&](int p) {
        const std::vector<int>& rows = members[p];
        if (rows.empty()) return;
        // The equal split in compute_budgets skips the cap, so the budget is clamped to the row
        // count again.
        const int k = std::min(budgets[p], static_cast<int>(rows.size()));
        if (k <= 0) return;
        const int m = static_cast<int>(rows.size());
        std::vector<int>& out = results[p];
        if (method == ReductionMethod::VarianceOrdered || method == ReductionMethod::OrthantStratified) {
            // Large budgets are met without looking at the rows: no copy of them.
            if (std::optional<std::vector<int>> by_position = variance_ordered_by_position(m, k)) {
                out.reserve(by_position->size());
                for (int s : *by_position) out.push_back(rows[s]);
                return;
            }
        }
        // Copied column by column to follow Eigen's default column-major layout. The selectors see
        // rows numbered 0 to m - 1.
        MatrixXd Xp(m, X.cols());
        for (Eigen::Index j = 0; j < X.cols(); ++j)
            for (int r = 0; r < m; ++r) Xp(r, j) = X(rows[r], j);

        std::vector<int> local;
        switch (method) {
            case ReductionMethod::CentroidFPS:
                local = centroid_fps(Xp, k);
                break;
            case ReductionMethod::MedoidFPS:
                local = medoid_fps(Xp, k);
                break;
            case ReductionMethod::VarianceOrdered:
            case ReductionMethod::OrthantStratified:
                local = variance_ordered(Xp, k, 10);
                break;
            case ReductionMethod::Stratified: {
                // The seed depends only on random_state and the partition id, so the draws are the
                // same whichever thread runs the partition. The sum is unsigned and wraps on
                // overflow.
                const unsigned long long seed = quarvo::seed_bits(random_state) + quarvo::seed_bits(p);
                local = stratified_select(Xp, k, seed);
                break;
            }
            default:
                // A method value outside the enum leaves the slot empty, so the partition
                // contributes no rows.
                return;
        }
        out.reserve(local.size());
        // With rows {4, 9, 15}, a local position of 2 becomes row 15.
        for (int s : local) out.push_back(rows[s]);
    };

    // Selections met by position (every row, or a pseudo-random choice of a
    // near-total budget) take a few microseconds per partition, less than a
    // pool round trip: on a small table where every partition's is one, they
    // run on the calling thread (the same selections).
    bool by_position = method == ReductionMethod::VarianceOrdered || method == ReductionMethod::OrthantStratified;
    long long rows = 0;
    // Stops at the first partition that has to look at its rows. The row total is then incomplete,
    // but it matters only while by_position is true.
    for (int p = 0; p < P && by_position; ++p) {
        const int m = static_cast<int>(members[static_cast<std::size_t>(p)].size());
        // Same clamp as in body, so the question is asked for the k that body will use.
        const int k = std::min(budgets[p], m);
        if (m > 0 && k > 0) by_position = selected_by_position(m, k);
        rows += m;
    }
    const int threads = by_position && rows < kSerialSelectionRows ? 1 : n_threads;
    // Each calling thread keeps its own slot between calls, so concurrent callers do not share
    // one.
    thread_local PoolSlot pool;
    run_partitioned(pool, threads, P, body);

    std::vector<int> selected;
    // Without the max, a negative n_target would turn into a huge size in the cast.
    selected.reserve(static_cast<std::size_t>(std::max(n_target, 0)));
    for (const std::vector<int>& part : results) selected.insert(selected.end(), part.begin(), part.end());
    return selected;
}

}  // namespace vorrel
