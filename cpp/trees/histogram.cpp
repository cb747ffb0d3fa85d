/*
 * Turns a node's rows into per-column histograms of the target, with several passes that trade
 * generality for speed. Each pass first sizes and zeroes the output through the shared layout
 * step, then visits the rows in the given order, using a row's index to find its codes and target
 * and a code to pick the slot. The totals are gathered in local variables and stored after the
 * last row. Keeping the row order matters because floating-point addition depends on it: a column
 * summed alone or continued from a prefix then repeats the additions a full pass would make.
 */
#include "trees/histogram.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorrel {

namespace {

// How many rows ahead a fill asks for a row's codes and target.
constexpr std::size_t kFillPrefetchRows = 16;

}  // namespace

// Only the first and last row are read, so the rows must be ascending. The count test comes first
// because an empty list has no last element. With kSparseRowSpan 8, 100 rows are sparse from a
// span of 801; a span of 800 still counts as dense.
bool is_sparse(const int* rows, std::size_t n_rows) {
    return n_rows > 1 && static_cast<std::size_t>(rows[n_rows - 1] - rows[0]) > kSparseRowSpan * n_rows;
}

// The clamp keeps the result in 1 .. 256, so a last slot index fits in a byte: a budget of 300
// gives 256 slots and a negative one gives 1.
int histogram_slots(int n_bins) { return std::clamp(n_bins, 0, 255) + 1; }

std::vector<int> histogram_layout(const Binner& bins, const std::vector<int>& features) {
    const int most = histogram_slots(bins.n_bins);
    std::vector<int> counts(features.size());
    for (std::size_t j = 0; j < features.size(); ++j) {
        const auto code_edges = static_cast<int>(bins.edges[static_cast<std::size_t>(features[j])].size());
        const auto split_edges = static_cast<int>(bins.split_edges(features[j]).size());
        // A column with 3 code edges and 5 split edges gets 5 slots, if the budget allows them.
        // The lower bound of 1 gives a column without edges one slot, so it still has a last slot
        // for codes to be clamped to.
        counts[j] = std::clamp(std::max(code_edges, split_edges), 1, most);
    }
    return counts;
}

// Offsets are a running sum of the counts: counts 3, 1, 4 give offsets 0, 3, 4, 8 and last slots
// 2, 0, 3. Each count must lie in 1 .. 256, since a count of 0 would wrap the last slot index to
// 255.
void lay_out_histograms(const std::vector<int>& slot_counts, std::size_t n_features, NodeHistograms& out) {
    out.offsets.resize(n_features + 1);
    out.last_slot.resize(n_features);
    out.offsets[0] = 0;
    for (std::size_t j = 0; j < n_features; ++j) {
        out.offsets[j + 1] = out.offsets[j] + static_cast<std::size_t>(slot_counts[j]);
        out.last_slot[j] = static_cast<std::uint8_t>(slot_counts[j] - 1);
    }
    // All bits zero is the empty slot (0.0 sums, count 0); one memset
    // clears the slots faster than assigning them one by one.
    static_assert(std::is_trivially_copyable_v<HistSlot>, "slots are cleared bytewise");
    // Resizing keeps the old contents of slots that already existed, so a reused `out` still holds
    // the previous node's sums until the memset below. The empty check avoids handing memset a
    // pointer that may be null.
    out.slots.resize(out.offsets[n_features]);
    if (!out.slots.empty()) std::memset(static_cast<void*>(out.slots.data()), 0, out.slots.size() * sizeof(HistSlot));
    out.total_sum = 0.0;
    out.total_sumsq = 0.0;
    out.total_abs = 0.0;
}

void fill_histograms(const std::vector<int>& rows, const BinMatrix& codes, const VectorXd& target,
                     const std::vector<int>& slot_counts, NodeHistograms& out) {
    fill_histograms(rows.data(), rows.size(), codes, target, slot_counts, out);
}

void fill_histograms(const int* rows, std::size_t n_rows, const BinMatrix& codes, const VectorXd& target,
                     const std::vector<int>& slot_counts, NodeHistograms& out) {
    const std::size_t n_features = static_cast<std::size_t>(codes.cols());
    lay_out_histograms(slot_counts, n_features, out);

    const Eigen::Index stride = codes.cols();
    const std::uint8_t* data = codes.data();
    const double* y = target.data();
    HistSlot* slots = out.slots.data();
    const std::size_t* offsets = out.offsets.data();
    const std::uint8_t* last = out.last_slot.data();
    // The totals ride along in the same pass: their chain of additions
    // overlaps the slot updates instead of costing a pass of its own.
    double S = 0.0;
    double Q = 0.0;
    double A = 0.0;
    // Adds one row to its slot of every column; `slot_of(j, code)` is the
    // column's slot index for a code.
    // Rows far apart miss the cache one by one: their codes and target are
    // then asked for kFillPrefetchRows rows ahead.
    const bool sparse = is_sparse(rows, n_rows);
    // Generic over `slot_of` so that each of the two slot formulas below gets its own inlined copy
    // of the loop, with no indirect call per code.
    const auto fill_rows = [&](const auto& slot_of) {
        const auto add_row = [&](int r) {
            const double t = y[r];
            const double t2 = t * t;
            S += t;
            Q += t2;
            A += std::fabs(t);
            const std::uint8_t* row_codes = data + static_cast<Eigen::Index>(r) * stride;
#if defined(__SSE2__)
            const __m128d pair = _mm_set_pd(t2, t);  // low lane: sum, high lane: sum of squares
#endif
            for (std::size_t j = 0; j < n_features; ++j) {
                HistSlot& slot = slots[slot_of(j, row_codes[j])];
#if defined(__SSE2__)
                // The aligned load and store need a 16-byte boundary, which HistSlot's alignment
                // and `sum` being its first member provide. Moving a field ahead of `sum`, or
                // between it and `sumsq`, would break this.
                _mm_store_pd(&slot.sum, _mm_add_pd(_mm_load_pd(&slot.sum), pair));
#else
                slot.sum += t;
                slot.sumsq += t2;
#endif
                slot.count += 1;
            }
        };
        std::size_t i = 0;
        if (sparse) {
            // The bound keeps rows[i + kFillPrefetchRows] inside the list. With 20 rows, rows 0 to
            // 3 of the list are added here and 4 to 19 by the plain loop below, which carries on
            // from the same `i`, so the order of additions is the same as for dense rows.
            for (; i + kFillPrefetchRows < n_rows; ++i) {
                const int ahead = rows[i + kFillPrefetchRows];
                __builtin_prefetch(data + static_cast<Eigen::Index>(ahead) * stride);
                __builtin_prefetch(y + ahead);
                add_row(rows[i]);
            }
        }
        for (; i < n_rows; ++i) add_row(rows[i]);
    };
    // With no columns slot_counts may be empty, so its first entry is not read. The test below
    // then holds trivially, no slot is touched, and the totals are still summed.
    const int first_count = n_features > 0 ? slot_counts[0] : 0;
    const bool uniform = std::all_of(slot_counts.begin(), slot_counts.begin() + static_cast<std::ptrdiff_t>(n_features),
                                     [first_count](int c) { return c == first_count; });
    if (uniform) {
        // Every column alike (continuous data): offsets by multiplication, one
        // clamp bound in a register.
        const std::size_t per = static_cast<std::size_t>(first_count);
        const std::uint8_t top = static_cast<std::uint8_t>(first_count - 1);
        // With 4 slots per column, code 9 in column 2 is clamped to 3 and lands in slot 2 * 4 + 3
        // = 11, the last of that column.
        fill_rows([per, top](std::size_t j, std::uint8_t code) { return j * per + (code < top ? code : top); });
    } else {
        fill_rows([offsets, last](std::size_t j, std::uint8_t code) {
            return offsets[j] + (code < last[j] ? code : last[j]);
        });
    }
    out.total_sum = S;
    out.total_sumsq = Q;
    out.total_abs = A;
}

void continue_histogram_column(const NodeHistograms& prefix, std::size_t prefix_rows, const int* rows,
                               std::size_t n_rows, const BinMatrix& codes, const VectorXd& target,
                               const std::vector<int>& slot_counts, std::size_t position, NodeHistograms& out) {
    const std::size_t n_features = static_cast<std::size_t>(codes.cols());
    // Checked before the layout, so a bad call throws with `out` untouched. prefix_rows equal to
    // n_rows is allowed and adds no further rows.
    if (position >= n_features || prefix_rows > n_rows) {
        throw std::invalid_argument("continue_histogram_column: column or prefix out of range");
    }
    lay_out_histograms(slot_counts, n_features, out);
    if (prefix_rows > 0) {
        // Equal offsets mean equal slot counts in each column, so the copy below moves whole
        // columns between matching positions. `out` is already zeroed here, so with a non-empty
        // prefix it must be a different object from `prefix`.
        if (prefix.offsets != out.offsets) {
            throw std::invalid_argument("continue_histogram_column: the prefix has another layout");
        }
        std::copy(prefix.feature(position), prefix.feature(position) + out.slot_count(position),
                  out.slots.data() + out.offsets[position]);
        // The totals have to be in place before ColumnSums is constructed, because its constructor
        // takes them as starting values.
        out.total_sum = prefix.total_sum;
        out.total_sumsq = prefix.total_sumsq;
        out.total_abs = prefix.total_abs;
    }
    ColumnSums sums(codes, target, position, out);
    // Starts at the first row the prefix lacks: with a prefix of 3 out of 5 rows, only rows[3] and
    // rows[4] are added.
    for (std::size_t i = prefix_rows; i < n_rows; ++i) sums.add(rows[i]);
    // Slots are updated in place by add(), but the totals live in `sums` until this call; without
    // it `out` would keep the prefix's totals.
    sums.finish();
}

void fill_histogram_columns(const std::vector<int>& rows, const BinMatrix& codes, const VectorXd& target,
                            const std::vector<int>& slot_counts, const std::vector<int>& columns,
                            NodeHistograms& out) {
    if (columns.size() == 1) {
        // The common case, the one column a chosen split cuts: a pass with no prefix.
        continue_histogram_column(out, 0, rows.data(), rows.size(), codes, target, slot_counts,
                                  static_cast<std::size_t>(columns[0]), out);
        return;
    }
    const std::size_t n_features = static_cast<std::size_t>(codes.cols());
    lay_out_histograms(slot_counts, n_features, out);
    const Eigen::Index stride = codes.cols();
    const std::uint8_t* data = codes.data();
    const double* y = target.data();
    HistSlot* slots = out.slots.data();
    double S = 0.0;
    double Q = 0.0;
    double A = 0.0;
    for (const int r : rows) {
        const double t = y[r];
        const double t2 = t * t;
        S += t;
        Q += t2;
        A += std::fabs(t);
        const std::uint8_t* row_codes = data + static_cast<Eigen::Index>(r) * stride;
        // A column listed twice would have each row added twice, so the list must hold distinct
        // columns. An empty list leaves the slots at zero and yields just the totals.
        for (const int c : columns) {
            const std::size_t j = static_cast<std::size_t>(c);
            const std::uint8_t code = row_codes[j];
            HistSlot& slot = slots[out.offsets[j] + (code < out.last_slot[j] ? code : out.last_slot[j])];
            slot.sum += t;
            slot.sumsq += t2;
            slot.count += 1;
        }
    }
    out.total_sum = S;
    out.total_sumsq = Q;
    out.total_abs = A;
}

void fill_weighted_histograms(const std::vector<int>& rows, const BinMatrix& codes, const VectorXd& target,
                              const VectorXd& weights, const std::vector<int>& slot_counts, NodeHistograms& out) {
    fill_weighted_histograms(rows.data(), rows.size(), codes, target, weights, slot_counts, out);
}

void fill_weighted_histograms(const int* rows, std::size_t n_rows, const BinMatrix& codes, const VectorXd& target,
                              const VectorXd& weights, const std::vector<int>& slot_counts, NodeHistograms& out) {
    const std::size_t n_features = static_cast<std::size_t>(codes.cols());
    lay_out_histograms(slot_counts, n_features, out);
    const Eigen::Index stride = codes.cols();
    const std::uint8_t* data = codes.data();
    const double* y = target.data();
    const double* w = weights.data();
    HistSlot* slots = out.slots.data();
    double S = 0.0;
    double W = 0.0;
    double A = 0.0;
    for (std::size_t i = 0; i < n_rows; ++i) {
        const int r = rows[i];
        // Weights are indexed by row number, like the target, not by position in `rows`.
        const double weight = w[r];
        const double wt = weight * y[r];
        S += wt;
        W += weight;
        A += std::fabs(wt);
        const std::uint8_t* row_codes = data + static_cast<Eigen::Index>(r) * stride;
        for (std::size_t j = 0; j < n_features; ++j) {
            const std::uint8_t top = out.last_slot[j];
            HistSlot& slot = slots[out.offsets[j] + (row_codes[j] < top ? row_codes[j] : top)];
            // A row with weight 2 and target 3 adds 6 to `sum`, 2 to `sumsq` and 1 to `count`; a
            // row of weight 0 still counts as a row.
            slot.sum += wt;
            slot.sumsq += weight;
            slot.count += 1;
        }
    }
    out.total_sum = S;
    out.total_sumsq = W;
    out.total_abs = A;
}

}  // namespace vorrel
