// Export and import of a boosting model's fitted state as a self-describing
// byte string, so that a front end can persist a model without the model
// classes themselves being copyable or picklable.
//
// Layout (format version 1). Every integer is little-endian and fixed width;
// a double is its IEEE-754 bit pattern as a little-endian uint64; a bool is one
// byte, 0 or 1; a string is a uint32 byte count (at most kMaxStateStringBytes)
// followed by its bytes.
//
//   magic             4 bytes  "QRVO"
//   format version    uint32   kStateFormatVersion
//   model kind        uint8    1 = regressor, 2 = classifier
//   configuration     the 32 QuarvoConfig fields in declaration order
//                     (int -> int32, double -> double, bool -> bool, string)
//   fitted            bool
//   init_score        double
//   last_noise_modulation  double
//   convergence_round int32
//   rho_trace         uint32 count, then count doubles
//   yw_eff_trace      uint32 count, then count doubles
//   n_features        int32    columns of the training matrix
//   tree count        uint32
//   each tree         learning_rate double, n_features int32, n_leaves int32,
//                     node count uint32, then per node (34 bytes):
//                     feature int32, threshold double, is_binary_split bool,
//                     left int32, right int32, is_leaf bool, leaf_id int32,
//                     value double
//   checksum          uint64   FNV-1a 64 of every preceding byte
//
// Only what prediction needs is stored: the binner, the binned training matrix
// and the bin edges are not, so an imported model predicts exactly like the
// exported one but a new fit retrains from scratch (as every fit does).
#pragma once

#include <cstdint>
#include <string>

#include "booster/quarvo_base.hpp"

namespace quarvo {

inline constexpr char kStateMagic[4] = {'Q', 'R', 'V', 'O'};
inline constexpr std::uint32_t kStateFormatVersion = 1;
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
