// Export and import of a boosting model's fitted state as a self-describing
// byte string, so that a front end can persist a model without the model
// classes themselves being copyable or picklable.
//
// Layout (format version 8). Every integer is little-endian and fixed width;
// a double is its IEEE-754 bit pattern as a little-endian uint64; a bool is one
// byte, 0 or 1; a string is a uint32 byte count (at most kMaxStateStringBytes)
// followed by its bytes; a "list" is a uint32 count followed by that many
// doubles.
//
//   magic             4 bytes  "QRVO"
//   format version    uint32   8 (versions 1 to 7 still load, see below)
//   model kind        uint8    1 = regressor, 2 = classifier
//   configuration     the QuarvoConfig fields of the field table
//                     (config/quarvo_config.hpp), those first stored by
//                     version 1 in declaration order, then those of version 2,
//                     and so on up to the state's version (int -> int32,
//                     double -> double, bool -> bool, string). Versions 1 and
//                     2 hold the 32 original fields, then n_threads,
//                     early_stopping, validation_fraction, n_iter_no_change
//                     and tol
//   fitted            bool
//   init_score        double
//   n_outputs         int32    1, or the class count K >= 3 of a multiclass
//                              classifier (whose trees are stored round by
//                              round, K per round)
//   init_scores       list     the K initial scores of a multiclass classifier
//                              (empty otherwise)
//   last_noise_modulation  double
//   convergence_round int32
//   rho_trace, yw_eff_trace, train_score, validation_score   four lists
//   n_features        int32    columns of the training matrix
//   tree count        uint32
//   each tree         learning_rate double, n_features int32, n_leaves int32,
//                     node count uint32, then per node (47 bytes):
//                     feature int32, threshold double, is_binary_split bool,
//                     left int32, right int32, is_leaf bool, leaf_id int32,
//                     value double, missing_left bool, cover int32,
//                     gain double (the split's gain; NaN for a leaf),
//                     category_set int32 (-1, or the index of the node's
//                     category set below);
//                     the nodes are the tree's node array as prediction walks
//                     it (a leaf is its own left and right child and tests
//                     column 0);
//                     then the tree's category sets: uint32 count, each a
//                     uint32 word count (1 to 2^18) and its uint64 words;
//                     then the tree's feature importances (a list)
//   checksum          uint64   FNV-1a 64 of every preceding byte
//
// Version 8 adds one configuration field (newton_leaves; older states load
// it false, the gradient-mean leaves they were trained with).
// Versions 5 and 6 lack the category sets (every split is at a threshold);
// version 6 adds configuration fields only (the constraints), version 7 one
// more (categorical_features).
// Versions 3 and 4 lack each node's gain (it loads as NaN, unknown); version 4
// adds configuration fields only (the loss fields, see the field table).
// Version 2 lacks n_outputs and init_scores (one output), each node's cover (it loads as -1, unknown) and marks a leaf
// by children -1 and feature -1 (converted on load).
// Version 1 also lacks the five later configuration fields (they load with their
// defaults), the two score lists (empty), each node's missing_left byte (NaN
// goes right, as version-1 models did) and the per-tree importances (zeros).
//
// Only what prediction and the fitted diagnostics need is stored: the binner,
// the binned training matrix and the bin edges are not, so an imported model
// predicts exactly like the exported one but a new fit retrains from scratch
// (as every fit does).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "booster/quarvo_base.hpp"

namespace quarvo {

inline constexpr char kStateMagic[4] = {'Q', 'R', 'V', 'O'};
// Version 3 added node covers, version 5 node gains, version 7 category sets;
// a configuration field first stored by a later version raises it with the
// field table.
inline constexpr std::uint32_t kStateFormatVersion = std::max<std::uint32_t>(7, kNewestConfigFieldVersion);
inline constexpr std::uint32_t kOldestStateFormatVersion = 1;
inline constexpr std::uint32_t kMaxStateStringBytes = 4096;
// Largest column count an imported model may claim; it bounds the feature-id
// table built on import independently of the input's size.
inline constexpr std::int32_t kMaxStateFeatures = 1 << 24;

// Serialises the model's configuration, diagnostics and ensemble. Throws
// std::invalid_argument when the model holds something an import would refuse
// (a non-finite split threshold, leaf value, learning rate or initial score,
// or a malformed tree), so that a model that can be saved can also be loaded.
std::string export_state(const QuarvoBase& model);

// Replaces the model's configuration, diagnostics and ensemble with the state
// in `bytes`. Everything is parsed and validated before the model is touched:
// on any problem (wrong magic, format version or model kind, truncated or
// trailing data, checksum mismatch, out-of-range sizes, child indices or
// feature ids, non-finite thresholds or values) it throws
// std::invalid_argument and leaves the model unchanged.
void import_state(QuarvoBase& model, const std::string& bytes);

}  // namespace quarvo
