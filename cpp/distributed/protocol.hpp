// The conversation of a distributed fit: what the driver asks its data
// shards and what they answer, message by message.
//
// A fit is a sequence of steps; in each, the driver sends one message to
// every shard and combines their replies (exact integer sums, so the order
// of the replies and the split of the rows between shards do not matter).
//
//   Summary  -> per shard: training and held-out row counts, bounds on the
//               targets and weights (for the grids of the exact sums).
//   Totals   -> exact sums of the weighted targets and of the weights: the
//               initial scores.
//   Round    -> each shard finishes the previous round's trees (the leaf of
//               every row and the leaves' scaled values) and, unless the fit
//               ends, takes the negative gradients of the new round; it
//               answers bounds on the gradients and on the rows' losses.
//   Level    -> the root (first Level of a round) or one depth of every tree
//               of the round: the rows of each frontier node are routed to
//               its children; each shard answers the children's exact totals
//               and, where asked, their histograms. The root's reply also
//               carries the rows' loss sums when the driver asked for them.
//   Leaves   -> (losses whose leaves take a Newton step) each row's leaf in
//               the round's finished trees, and per leaf the exact sums of
//               the weighted gradients and second derivatives.
//   Select   -> (the quantile losses) one byte of the order keys of the
//               targets (initial score) or of each leaf's residuals: per
//               query, the rows (and exact weights) whose keys start with the
//               query's prefix, by their next byte. Eight such steps find a
//               value of a given rank (or cumulative weight) exactly.
//   Losses   -> the loss sums after the last round.
//
// Trees are grown as the in-memory grower grows them (breadth first, the
// same split search on histograms, the same seeds); rows are routed by their
// bin codes and, for a value equal to the threshold it is compared with, by
// that equality, so a row reaches the child a walk of the finished tree on
// its raw value finds.
#pragma once

#include <cstdint>

namespace quarvo {

enum class ShardMessage : std::uint8_t { Summary = 1, Totals = 2, Round = 3, Level = 4, Losses = 5, Leaves = 6, Select = 7 };

// A frontier node's order in a Level message: split at a boundary of a
// column's bins (feature >= 0), or stay whole (feature -1).
struct SplitOrder {
    std::int32_t feature = -1;
    std::int32_t boundary = 0;       // bins 0 .. boundary go left
    double threshold = 0.0;          // the raw threshold: a present value x goes left when x <= threshold
    std::uint8_t missing_left = 0;   // rows missing the column go left
    std::uint8_t want_children = 0;  // the children's histograms are wanted
    std::uint8_t pad[6] = {};
};

// One query of a Select message: the rows of `group` (0 for the targets, a
// leaf id for residuals) whose order key's top `bits` bits are `prefix`,
// counted by the key's next byte.
struct SelectQuery {
    std::int32_t group = 0;
    std::int32_t bits = 0;
    std::uint64_t prefix = 0;
};

// A double's 64-bit key in its numeric order (-0.0 just below +0.0), and back.
inline std::uint64_t order_key(double v) {
    std::uint64_t b;
    static_assert(sizeof b == sizeof v, "64-bit doubles");
    __builtin_memcpy(&b, &v, sizeof b);
    return (b >> 63) != 0 ? ~b : (b | 0x8000000000000000ULL);
}
inline double from_order_key(std::uint64_t k) {
    const std::uint64_t b = (k >> 63) != 0 ? (k & 0x7FFFFFFFFFFFFFFFULL) : ~k;
    double v;
    __builtin_memcpy(&v, &b, sizeof v);
    return v;
}

}  // namespace quarvo
