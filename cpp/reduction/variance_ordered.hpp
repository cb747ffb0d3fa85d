// Selection of the rows whose neighbourhood distances vary the most, with
// cheap pseudo-random shortcuts for large partitions and near-total budgets.
#pragma once

#include <optional>
#include <vector>

#include "common.hpp"

namespace vorrel {

// Returns min(n_select, n) distinct local row indices of X: 0..n-1 when the
// budget covers every row, a pseudo-random choice when the budget is at least
// 65% of the rows or the partition has more than 400 rows and a budget of at
// least 400, and otherwise the rows with the largest variance of their
// distances to their k nearest other rows (large partitions are first
// subsampled to 400 rows), in descending score order.
std::vector<int> variance_ordered(const MatrixXd& X, int n_select, int k);

// The selection variance_ordered makes for n rows and this budget when it
// does not depend on the rows' values (all rows, or one of the pseudo-random
// shortcuts); nothing when the rows must be scored. Lets a caller skip
// gathering the rows.
std::optional<std::vector<int>> variance_ordered_by_position(int n, int n_select);

// Whether variance_ordered_by_position gives the selection for n rows and
// this budget (without making it).
bool selected_by_position(int n, int n_select);

// Process-wide switch: when on, every scored call prints one timing line to
// standard output. Off by default.
void variance_ordered_enable_timing(bool enable);

}  // namespace vorrel
