// Reduction of a partitioned data set to representative rows: per-partition
// budgets and the driver that selects inside every partition.
#pragma once

#include <optional>
#include <vector>

#include "common.hpp"

namespace vorrel {

// Values are part of the configuration surface: never renumber.
enum class ReductionMethod : int {
    CentroidFPS = 0,
    MedoidFPS = 1,
    VarianceOrdered = 2,
    Stratified = 3,
    OrthantStratified = 4,  // selected per partition by variance ordering (no label here)
};

// Splits `total` over the partition ids 0 .. max(partition_ids) by largest
// remainder, in proportion to the row counts or, with variance_weighted, to
// each partition's average mean-absolute row value. Every budget is at least
// min_per_partition; with cap_at_size no budget exceeds its row count (except
// in the equal split used when all weights vanish). Throws
// std::invalid_argument for an empty id vector, a negative id, or (with
// variance_weighted) a row count of X different from the number of ids.
VectorXi compute_budgets(const VectorXi& partition_ids, int total, int min_per_partition,
                         bool variance_weighted, const MatrixXd& X, bool cap_at_size);

// Selects about n_target rows of X, partition by partition (partitions at or
// beyond partition_limit take no part), and returns their indices grouped by
// partition in increasing partition order. Runs on a per-thread pool when
// n_threads >= 2; the result does not depend on n_threads. Throws
// std::invalid_argument for an empty id vector, a negative id, or a row count
// of X different from the number of ids.
std::vector<int> reduce(const MatrixXd& X, const VectorXi& partition_ids, int n_target,
                        ReductionMethod method, bool variance_weighted,
                        std::optional<int> partition_limit, int random_state, int n_threads);

}  // namespace vorrel
