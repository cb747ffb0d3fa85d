#include "trees/histogram.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorrel {

int histogram_slots(int n_bins) { return std::clamp(n_bins, 0, 255) + 1; }

void fill_histograms(const std::vector<int>& rows, const BinMatrix& codes, const VectorXd& target, int n_bins,
                     NodeHistograms& out) {
    const std::size_t n_features = static_cast<std::size_t>(codes.cols());
    out.slots_per_feature = histogram_slots(n_bins);
    out.slots.assign(n_features * static_cast<std::size_t>(out.slots_per_feature), HistSlot{});

    const int max_code = out.slots_per_feature - 1;
    const std::size_t per_feature = static_cast<std::size_t>(out.slots_per_feature);
    const Eigen::Index stride = codes.cols();
    const std::uint8_t* data = codes.data();
    const double* y = target.data();
    HistSlot* slots = out.slots.data();
    // The totals ride along in the same pass: their chain of additions
    // overlaps the slot updates instead of costing a pass of its own.
    double S = 0.0;
    double Q = 0.0;
    for (const int r : rows) {
        const double t = y[r];
        const double t2 = t * t;
        S += t;
        Q += t2;
        const std::uint8_t* row_codes = data + static_cast<Eigen::Index>(r) * stride;
#if defined(__SSE2__)
        const __m128d pair = _mm_set_pd(t2, t);  // low lane: sum, high lane: sum of squares
#endif
        HistSlot* feature_slots = slots;
        for (std::size_t j = 0; j < n_features; ++j, feature_slots += per_feature) {
            const int code = row_codes[j];
            HistSlot& slot = feature_slots[code < max_code ? code : max_code];
#if defined(__SSE2__)
            _mm_store_pd(&slot.sum, _mm_add_pd(_mm_load_pd(&slot.sum), pair));
#else
            slot.sum += t;
            slot.sumsq += t2;
#endif
            slot.count += 1;
        }
    }
    out.total_sum = S;
    out.total_sumsq = Q;
}

}  // namespace vorrel
