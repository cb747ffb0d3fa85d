#include "trees/histogram.hpp"

#include <algorithm>

#include "concurrency/parallel_for.hpp"

namespace vorrel {

namespace {

// Below this many slot updates a node's histograms are filled on one thread.
constexpr std::ptrdiff_t kParallelUpdates = 16384;

void reset(NodeHistograms& out, std::size_t n_features, int n_bins) {
    out.slots_per_feature = histogram_slots(n_bins);
    out.slots.assign(n_features * static_cast<std::size_t>(out.slots_per_feature), HistSlot{});
}

}  // namespace

int histogram_slots(int n_bins) { return std::clamp(n_bins, 0, 255) + 1; }

void fill_histograms(const std::vector<int>& rows, const BinMatrix& codes, const VectorXd& target, int n_bins,
                     int n_threads, NodeHistograms& out) {
    const std::size_t n_features = static_cast<std::size_t>(codes.cols());
    reset(out, n_features, n_bins);
    double S = 0.0;
    double Q = 0.0;
    for (int r : rows) {
        const double t = target[r];
        S += t;
        Q += t * t;
    }
    out.total_sum = S;
    out.total_sumsq = Q;

    const int max_code = out.slots_per_feature - 1;
    const std::size_t per_feature = static_cast<std::size_t>(out.slots_per_feature);
    const Eigen::Index stride = codes.cols();
    const std::uint8_t* data = codes.data();
    const double* y = target.data();
    HistSlot* slots = out.slots.data();
    // Each chunk of features is filled by one thread walking every row in
    // order: a slot's sums are in row order whatever the chunking, and the
    // features of a row sit in one cache line of the row-major codes.
    const auto fill = [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (int r : rows) {
            const double t = y[r];
            const double t2 = t * t;
            const std::uint8_t* row_codes = data + static_cast<Eigen::Index>(r) * stride;
            for (std::ptrdiff_t j = begin; j < end; ++j) {
                const int code = row_codes[j];
                HistSlot& slot = slots[static_cast<std::size_t>(j) * per_feature +
                                       static_cast<std::size_t>(code < max_code ? code : max_code)];
                slot.sum += t;
                slot.sumsq += t2;
                slot.count += 1;
            }
        }
    };
    const bool big = static_cast<std::ptrdiff_t>(rows.size()) * static_cast<std::ptrdiff_t>(n_features) >=
                     kParallelUpdates;
    parallel_for(static_cast<std::ptrdiff_t>(n_features), big ? n_threads : 1, 1, fill);
}

}  // namespace vorrel
