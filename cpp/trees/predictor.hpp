// Prediction of an ensemble straight from its trees' node arrays.
#pragma once

#include <vector>

#include "common.hpp"
#include "trees/binner.hpp"
#include "trees/partition_tree.hpp"

namespace vorrel {

// One tree of an ensemble and the factor its output is scaled by.
struct ScaledTree {
    const PartitionTree* tree;
    double scale;
};

// out[r] += scale_t * value_t(r) for every tree t in the order given: each
// row's additions happen in tree order, exactly as adding the trees'
// predictions one after the other would, so the result does not depend on
// n_threads. Rows are walked a block at a time, every tree over the block
// before the next block; a block without NaN skips the missing-value test.
// Throws std::invalid_argument when X has fewer columns than a tree splits on
// or `out` has another length than X has rows.
void accumulate_trees(const std::vector<ScaledTree>& trees, const MatrixXd& X, Eigen::Ref<VectorXd> out, int n_threads);

// The same additions for rows `rows` of a coded matrix, out[i] gaining row
// rows[i]'s: each row routed by its codes and edge bits (`bits`, routable(),
// of the same rows as `codes`) through splits the booster's trees make, at
// one of `binner`'s code edges (Binner::code_route_table), so every row
// reaches the leaf its values reach. The values themselves are not read.
// Throws std::logic_error for a split the codes cannot decide (a threshold
// inside a bin, a category set) and std::invalid_argument when `out` has
// another length than `rows`, a row lies outside `codes` or the edge bits
// are not those of `codes`' rows and columns.
void accumulate_trees_by_codes(const std::vector<ScaledTree>& trees, const Binner& binner, const BinMatrix& codes,
                               const EdgeBits& bits, const std::vector<Eigen::Index>& rows, Eigen::Ref<VectorXd> out,
                               int n_threads);

// The instruction sets accumulate_trees can walk shallow trees (depth 4 or
// less) with, a vector of rows at a time; kPortable uses none and walks every
// tree a row at a time. kAuto, the default, is the widest this processor
// runs. Every kernel gives the same bits.
enum class WalkKernel { kAuto, kAvx512, kAvx2, kPortable };
// True when this build and processor run `kernel`.
bool walk_kernel_available(WalkKernel kernel);
// Makes accumulate_trees use `kernel` from now on, in every thread (for the
// tests that check each kernel). Throws std::invalid_argument when
// walk_kernel_available(kernel) is false.
void set_walk_kernel(WalkKernel kernel);

}  // namespace vorrel
