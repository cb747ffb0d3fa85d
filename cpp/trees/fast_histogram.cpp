#include "trees/fast_histogram.hpp"

#include <algorithm>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "concurrency/parallel_for.hpp"

namespace vorrel {

namespace {

// A mass computed in floating point from masses that bound their exact
// values, made a bound again: each addition rounds by at most 2^-53 of its
// result, far below this slack.
constexpr double kMassSlack = 1.0 + 0x1p-40;

void add_into(NodeHistograms& acc, const NodeHistograms& part) {
    HistSlot* a = acc.slots.data();
    const HistSlot* p = part.slots.data();
    for (std::size_t s = 0, n = acc.slots.size(); s < n; ++s) {
        a[s].sum += p[s].sum;
        a[s].sumsq += p[s].sumsq;
        a[s].count += p[s].count;
    }
    acc.total_sum += part.total_sum;
    acc.total_sumsq += part.total_sumsq;
    acc.total_abs += part.total_abs;
}

}  // namespace

void fill_fast_histograms(const std::vector<int>& rows, const BinMatrix& codes, const VectorXd& target,
                          const std::vector<int>& slot_counts, int n_threads, FastHistograms& out,
                          std::vector<NodeHistograms>& partials) {
    const long long updates = static_cast<long long>(rows.size()) * static_cast<long long>(codes.cols() + 1);
    const long long by_size = updates / kRowSplitUpdatesPerThread;
    const int runs = static_cast<int>(std::max<long long>(1, std::min<long long>(std::max(n_threads, 1), by_size)));
    // Row-order chains added together per slot (the fill's runs or pieces).
    std::size_t chains = 1;
    out.n_rows = rows.size();
    if (runs < 2 || in_parallel_region()) {
        fill_histograms(rows, codes, target, slot_counts, out.hist);
        out.row_order = true;
        out.prefix_rows = 0;
    } else {
        // The first run (a share of 1 / runs of the rows) is filled by the
        // calling thread and kept as the row-order prefix; the other shares
        // are cut into kClaimedPiecesPerShare pieces each, taken by whichever
        // thread is free, so that a thread slowed down (by the machine or by
        // its rows) leaves pieces to the others.
        const std::size_t n = rows.size();
        const std::size_t first = n / static_cast<std::size_t>(runs);
        const std::size_t pieces = static_cast<std::size_t>(runs - 1) * kClaimedPiecesPerShare;
        const std::size_t items = 1 + pieces;
        if (partials.size() < pieces) partials.resize(pieces);
        const auto bound = [&](std::size_t i) { return i == 0 ? 0 : first + (n - first) * (i - 1) / pieces; };
        parallel_for_claimed(static_cast<std::ptrdiff_t>(items), n_threads, [&](int, std::ptrdiff_t item) {
            const auto i = static_cast<std::size_t>(item);
            NodeHistograms& h = i == 0 ? out.hist : partials[i - 1];
            fill_histograms(rows.data() + bound(i), bound(i + 1) - bound(i), codes, target, slot_counts, h);
        });
        out.prefix = out.hist;
        out.prefix_rows = first;
        for (std::size_t i = 1; i < items; ++i) add_into(out.hist, partials[i - 1]);
        out.row_order = false;
        chains = items;
    }
    // Each slot and total: a chain's row-order sum, then one addition per
    // further chain. The totals of |t| and t * t bound the masses (both are
    // sums of non-negative terms, so their computed values are within a
    // factor 1 + gamma(n + chains) of the exact ones).
    out.bound.roundings = static_cast<double>(rows.size()) + static_cast<double>(chains);
    const double u = 0x1p-53;
    const double k = out.bound.roundings * u;
    const double grow = (1.0 + 2.0 * k) * kMassSlack;
    out.bound.abs_mass = out.hist.total_abs * grow;
    out.bound.sq_mass = out.hist.total_sumsq * grow;
}

std::size_t fixed_run_count(std::size_t n_rows, std::size_t n_columns) {
    const std::size_t per_run = std::max<std::size_t>(
        kFixedRunMinRows, static_cast<std::size_t>(kRowSplitUpdatesPerThread) / std::max<std::size_t>(n_columns, 1));
    return std::clamp<std::size_t>(n_rows / per_run, 1, kFixedRunMaxRuns);
}

void fill_fixed_run_histograms(const std::vector<int>& rows, const BinMatrix& codes, const VectorXd& target,
                               const VectorXd* weights, const std::vector<int>& slot_counts, int n_threads,
                               FastHistograms& out, std::vector<NodeHistograms>& partials) {
    const std::size_t n = rows.size();
    const std::size_t runs = fixed_run_count(n, static_cast<std::size_t>(codes.cols()) + 1);
    const auto bound = [&](std::size_t c) { return n * c / runs; };
    const auto fill = [&](std::size_t c, NodeHistograms& h) {
        const int* first = rows.data() + bound(c);
        const std::size_t count = bound(c + 1) - bound(c);
        if (weights != nullptr) {
            fill_weighted_histograms(first, count, codes, target, *weights, slot_counts, h);
        } else {
            fill_histograms(first, count, codes, target, slot_counts, h);
        }
    };
    if (partials.size() < runs - 1) partials.resize(runs - 1);
    // Which thread fills which run never changes a run's sums.
    parallel_for_claimed(static_cast<std::ptrdiff_t>(runs), n_threads, [&](int, std::ptrdiff_t item) {
        const auto c = static_cast<std::size_t>(item);
        fill(c, c == 0 ? out.hist : partials[c - 1]);
    });
    for (std::size_t c = 1; c < runs; ++c) add_into(out.hist, partials[c - 1]);
    out.n_rows = n;
    out.row_order = runs == 1 && weights == nullptr;
    out.prefix_rows = 0;
    out.bound = SumErrorBound{};  // no certificate is asked of these sums
}

void subtract_histograms(const FastHistograms& parent, const FastHistograms& smaller, std::size_t n_rows,
                         FastHistograms& out) {
    const NodeHistograms& p = parent.hist;
    const NodeHistograms& s = smaller.hist;
    if (p.slots.size() != s.slots.size()) {
        throw std::invalid_argument("subtract_histograms: parent and child layouts differ");
    }
    NodeHistograms& o = out.hist;
    o.offsets = p.offsets;
    o.last_slot = p.last_slot;
    o.slots.resize(p.slots.size());
    const HistSlot* ps = p.slots.data();
    const HistSlot* ss = s.slots.data();
    HistSlot* os = o.slots.data();
    for (std::size_t k = 0, n = p.slots.size(); k < n; ++k) {
        const int count = ps[k].count - ss[k].count;
        // A slot without rows holds the exact empty sums, not a residue.
        os[k].count = count;
#if defined(__SSE2__)
        // Both differences in one two-lane subtraction, cleared to +0.0 by
        // a mask when the slot is empty.
        const __m128d diff = _mm_sub_pd(_mm_load_pd(&ps[k].sum), _mm_load_pd(&ss[k].sum));
        const __m128d empty = _mm_castsi128_pd(_mm_set1_epi64x(-static_cast<long long>(count == 0)));
        _mm_store_pd(&os[k].sum, _mm_andnot_pd(empty, diff));
#else
        const bool empty = count == 0;
        os[k].sum = empty ? 0.0 : ps[k].sum - ss[k].sum;
        os[k].sumsq = empty ? 0.0 : ps[k].sumsq - ss[k].sumsq;
#endif
    }
    o.total_sum = n_rows == 0 ? 0.0 : p.total_sum - s.total_sum;
    o.total_sumsq = n_rows == 0 ? 0.0 : p.total_sumsq - s.total_sumsq;
    o.total_abs = p.total_abs - s.total_abs;  // informative only; the bound below is what counts
    out.bound.abs_mass = (parent.bound.abs_mass + smaller.bound.abs_mass) * kMassSlack;
    out.bound.sq_mass = (parent.bound.sq_mass + smaller.bound.sq_mass) * kMassSlack;
    out.bound.roundings = std::max(parent.bound.roundings, smaller.bound.roundings) + 1.0;
    out.row_order = false;
    out.n_rows = n_rows;
    out.prefix_rows = 0;
}

}  // namespace vorrel
