#include "trees/histogram.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorrel {

int histogram_slots(int n_bins) { return std::clamp(n_bins, 0, 255) + 1; }

std::vector<int> histogram_layout(const Binner& bins, const std::vector<int>& features) {
    const int most = histogram_slots(bins.n_bins);
    std::vector<int> counts(features.size());
    for (std::size_t j = 0; j < features.size(); ++j) {
        const auto code_edges = static_cast<int>(bins.edges[static_cast<std::size_t>(features[j])].size());
        const auto split_edges = static_cast<int>(bins.split_edges(features[j]).size());
        counts[j] = std::clamp(std::max(code_edges, split_edges), 1, most);
    }
    return counts;
}

namespace {

// The fill of fill_histograms, with lanes(r, a, b) giving row r's two lane
// values: (t, t * t), or (w * t, w) for weighted rows.
template <class Lanes>
void fill_histogram_lanes(const std::vector<int>& rows, const BinMatrix& codes, const std::vector<int>& slot_counts,
                          NodeHistograms& out, const Lanes& lanes) {
    const std::size_t n_features = static_cast<std::size_t>(codes.cols());
    out.offsets.resize(n_features + 1);
    out.last_slot.resize(n_features);
    out.offsets[0] = 0;
    for (std::size_t j = 0; j < n_features; ++j) {
        out.offsets[j + 1] = out.offsets[j] + static_cast<std::size_t>(slot_counts[j]);
        out.last_slot[j] = static_cast<std::uint8_t>(slot_counts[j] - 1);
    }
    out.slots.assign(out.offsets[n_features], HistSlot{});

    const Eigen::Index stride = codes.cols();
    const std::uint8_t* data = codes.data();
    HistSlot* slots = out.slots.data();
    const std::size_t* offsets = out.offsets.data();
    const std::uint8_t* last = out.last_slot.data();
    // The totals ride along in the same pass: their chain of additions
    // overlaps the slot updates instead of costing a pass of its own.
    double S = 0.0;
    double Q = 0.0;
    // Adds one row to its slot of every column; `slot_of(j, code)` is the
    // column's slot index for a code.
    const auto fill_rows = [&](const auto& slot_of) {
        for (const int r : rows) {
            double t;
            double t2;
            lanes(r, t, t2);
            S += t;
            Q += t2;
            const std::uint8_t* row_codes = data + static_cast<Eigen::Index>(r) * stride;
#if defined(__SSE2__)
            const __m128d pair = _mm_set_pd(t2, t);  // low lane: sum, high lane: sum of squares
#endif
            for (std::size_t j = 0; j < n_features; ++j) {
                HistSlot& slot = slots[slot_of(j, row_codes[j])];
#if defined(__SSE2__)
                _mm_store_pd(&slot.sum, _mm_add_pd(_mm_load_pd(&slot.sum), pair));
#else
                slot.sum += t;
                slot.sumsq += t2;
#endif
                slot.count += 1;
            }
        }
    };
    const int first_count = n_features > 0 ? slot_counts[0] : 0;
    const bool uniform = std::all_of(slot_counts.begin(), slot_counts.begin() + static_cast<std::ptrdiff_t>(n_features),
                                     [first_count](int c) { return c == first_count; });
    if (uniform) {
        // Every column alike (continuous data): offsets by multiplication, one
        // clamp bound in a register.
        const std::size_t per = static_cast<std::size_t>(first_count);
        const std::uint8_t top = static_cast<std::uint8_t>(first_count - 1);
        fill_rows([per, top](std::size_t j, std::uint8_t code) { return j * per + (code < top ? code : top); });
    } else {
        fill_rows([offsets, last](std::size_t j, std::uint8_t code) {
            return offsets[j] + (code < last[j] ? code : last[j]);
        });
    }
    out.total_sum = S;
    out.total_sumsq = Q;
}

}  // namespace

void fill_histograms(const std::vector<int>& rows, const BinMatrix& codes, const VectorXd& target,
                     const std::vector<int>& slot_counts, NodeHistograms& out) {
    const double* y = target.data();
    fill_histogram_lanes(rows, codes, slot_counts, out, [y](int r, double& t, double& t2) {
        t = y[r];
        t2 = t * t;
    });
}

void fill_weighted_histograms(const std::vector<int>& rows, const BinMatrix& codes, const VectorXd& target,
                              const VectorXd& weights, const std::vector<int>& slot_counts, NodeHistograms& out) {
    const double* y = target.data();
    const double* w = weights.data();
    fill_histogram_lanes(rows, codes, slot_counts, out, [y, w](int r, double& wt, double& weight) {
        weight = w[r];
        wt = weight * y[r];
    });
}

}  // namespace vorrel
