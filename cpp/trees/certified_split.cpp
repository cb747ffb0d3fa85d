#include "trees/certified_split.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace vorrel {

namespace {

constexpr double kUnit = 0x1p-53;  // unit roundoff of double
// Roundings a run of slots adds on top of its slots' own: a prefix over at
// most 256 value slots, the missing slot, and margin.
constexpr double kPrefixRoundings = 260.0;

std::atomic<long long> g_row_order{0};
std::atomic<long long> g_certified{0};
std::atomic<long long> g_confirmed{0};

}  // namespace

// Slots 0 .. bin in order from zero, then the missing slot.
double row_order_gain(const ScoredCandidate& c, const NodeHistograms& exact, std::size_t n_rows) {
    const HistSlot* h = exact.feature(static_cast<std::size_t>(c.position));
    double S_l = 0.0;
    double Q_l = 0.0;
    for (int s = 0; s <= c.bin; ++s) {
        S_l += h[s].sum;
        Q_l += h[s].sumsq;
    }
    if (c.missing_left) {
        S_l += h[c.missing_slot].sum;
        Q_l += h[c.missing_slot].sumsq;
    }
    return split_gain(static_cast<double>(n_rows), exact.total_sum, exact.total_sumsq,
                      static_cast<double>(c.n_left), S_l, Q_l);
}

namespace {

SplitCandidate as_split(const ScoredCandidate& c, double gain, const std::vector<int>& continuous_features) {
    SplitCandidate s;
    s.found = true;
    s.feature = continuous_features[static_cast<std::size_t>(c.position)];
    s.threshold = c.threshold;
    s.is_binary = false;
    s.bin = c.bin;
    s.gain = gain;
    s.missing_left = c.missing_left;
    return s;
}

}  // namespace

double gain_error_radius(double n, double S, double Q, double n_l, double S_l, double Q_l, double sum_error,
                         double sumsq_error) {
    const double n_r = n - n_l;
    const double dS = sum_error;
    const double dQ = sumsq_error;
    const double aS = std::fabs(S);
    const double aSl = std::fabs(S_l);
    // |S - S_l| in exact arithmetic, from its rounded value.
    const double aSr = std::fabs(S - S_l) * (1.0 + 4.0 * kUnit);
    // The exact formula reduces to S_l^2/n_l + (S - S_l)^2/n_r - S^2/n: the
    // sums of squares cancel, so only the sums move it.
    const double moved = (2.0 * aS + dS) * dS / n + (2.0 * aSl + dS) * dS / n_l +
                         (2.0 * aSr + 2.0 * dS) * (2.0 * dS) / n_r;
    // The formula's nine roundings, each at most u times its result, add up
    // to less than 6.1 u times the sum of these magnitudes (taken at the
    // largest inputs either evaluation may see); 8 u for each evaluation.
    const double bS = aS + dS;
    const double bSl = aSl + dS;
    const double bSr = aSr + 2.0 * dS;
    const double magnitudes = (std::fabs(Q) + dQ) + (std::fabs(Q_l) + dQ) + bS * bS / n + bSl * bSl / n_l +
                              bSr * bSr / n_r;
    const double radius = (moved + 16.0 * kUnit * magnitudes) * (1.0 + 0x1p-30) + 1e-300;
    return std::isfinite(radius) ? radius : std::numeric_limits<double>::infinity();
}

void node_sum_errors(const FastHistograms& fast, double& sum_error, double& sumsq_error) {
    // The fast sums pass through fast.bound.roundings additions, a run of
    // slots through kPrefixRoundings more; the row-order sums through at most
    // n_rows + kPrefixRoundings. Their terms' masses are at most the fast
    // expression's (it holds the node's rows, and possibly more).
    const double k = (std::max(fast.bound.roundings, static_cast<double>(fast.n_rows)) + kPrefixRoundings) * kUnit;
    const double gamma = k < 1e-3 ? k / (1.0 - k) : std::numeric_limits<double>::infinity();
    sum_error = 2.0 * gamma * fast.bound.abs_mass * (1.0 + 0x1p-30);
    sumsq_error = 2.0 * gamma * fast.bound.sq_mass * (1.0 + 0x1p-30);
    if (!std::isfinite(sum_error)) sum_error = std::numeric_limits<double>::infinity();
    if (!std::isfinite(sumsq_error)) sumsq_error = std::numeric_limits<double>::infinity();
}

SplitSearchCounts split_search_counts() {
    SplitSearchCounts c;
    c.row_order = g_row_order.load(std::memory_order_relaxed);
    c.certified = g_certified.load(std::memory_order_relaxed);
    c.confirmed = g_confirmed.load(std::memory_order_relaxed);
    return c;
}

void reset_split_search_counts() {
    g_row_order.store(0, std::memory_order_relaxed);
    g_certified.store(0, std::memory_order_relaxed);
    g_confirmed.store(0, std::memory_order_relaxed);
}

CertifiedChoice certify_histogram_split(const FastHistograms& fast, const std::vector<int>& rows,
                                        const BinMatrix& codes, const VectorXd& target,
                                        const std::vector<int>& slot_counts,
                                        const std::vector<int>& continuous_features, const Binner& bins,
                                        int min_samples_leaf, SplitStrategy strategy, std::uint64_t seed,
                                        CertifiedSearchScratch& scratch, bool always_confirm) {
    const std::size_t n_rows = rows.size();
    CertifiedChoice choice;
    if (fast.row_order && !always_confirm) {
        g_row_order.fetch_add(1, std::memory_order_relaxed);
        choice.split =
            best_histogram_split(fast.hist, n_rows, continuous_features, bins, min_samples_leaf, strategy, seed);
        choice.gain_known = true;
        return choice;
    }
    double sum_error = 0.0;
    double sumsq_error = 0.0;
    node_sum_errors(fast, sum_error, sumsq_error);
    const double n = static_cast<double>(n_rows);
    const double S = fast.hist.total_sum;
    const double Q = fast.hist.total_sumsq;
    std::vector<ScoredCandidate>& candidates = scratch.candidates;
    candidates.clear();
    // The search starts from a gain of -1.0 that a candidate must beat: the
    // best lower bound starts there.
    double best_lower = -1.0;
    // Under Best a boundary b >= 1 over an empty slot is not visited: it cuts
    // the rows as boundary b - 1 does, its row-order gain equals that
    // boundary's to the bit, and a later equal gain never replaces an earlier one.
    for_each_candidate(fast.hist, n_rows, continuous_features, bins, min_samples_leaf, strategy, seed, true, nullptr,
                       [&](const HistogramCandidate& k) {
                           ScoredCandidate c;
                           c.position = k.position;
                           c.bin = k.boundary;
                           c.missing_left = k.missing_left;
                           c.n_left = k.n_left;
                           c.missing_slot = k.missing_slot;
                           c.threshold = k.threshold;
                           const double nl = static_cast<double>(k.n_left);
                           c.gain = split_gain(n, S, Q, nl, k.S_left, k.Q_left);
                           c.radius = gain_error_radius(n, S, Q, nl, k.S_left, k.Q_left, sum_error, sumsq_error);
                           const double lower = c.gain - c.radius;
                           if (lower > best_lower) best_lower = lower;
                           candidates.push_back(c);
                       });
    // Contenders: the candidates whose upper bound reaches the best lower
    // bound (a NaN bound keeps its candidate in). Rounding is monotonic, so
    // a computed upper bound below the computed best lower bound proves the
    // exact ones apart.
    std::vector<std::size_t>& contenders = scratch.contenders;
    contenders.clear();
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const double upper = candidates[k].gain + candidates[k].radius;
        if (!(upper < best_lower)) contenders.push_back(k);
    }
    if (contenders.empty()) {
        // Every candidate is certainly at or below -1.0: none is found.
        g_certified.fetch_add(1, std::memory_order_relaxed);
        choice.gain_known = true;
        return choice;
    }
    const ScoredCandidate& first = candidates[contenders[0]];
    if (contenders.size() == 1 && !always_confirm && first.gain - first.radius > -1.0) {
        g_certified.fetch_add(1, std::memory_order_relaxed);
        choice.candidate = first;
        choice.split = as_split(first, first.gain, continuous_features);
        return choice;
    }
    g_confirmed.fetch_add(1, std::memory_order_relaxed);
    // Row-order sums of the contenders' columns decide, as the plain search
    // decides: in scan order, strictly greater wins.
    std::vector<int>& columns = scratch.columns;
    columns.clear();
    for (const std::size_t k : contenders) columns.push_back(candidates[k].position);
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    fill_histogram_columns(rows, codes, target, slot_counts, columns, scratch.exact);
    for (const std::size_t k : contenders) {
        const double gain = row_order_gain(candidates[k], scratch.exact, n_rows);
        if (gain > choice.split.gain) {
            choice.split = as_split(candidates[k], gain, continuous_features);
            choice.candidate = candidates[k];
        }
    }
    choice.gain_known = true;
    return choice;
}

SplitCandidate certified_histogram_split(const FastHistograms& fast, const std::vector<int>& rows,
                                         const BinMatrix& codes, const VectorXd& target,
                                         const std::vector<int>& slot_counts,
                                         const std::vector<int>& continuous_features, const Binner& bins,
                                         int min_samples_leaf, SplitStrategy strategy, std::uint64_t seed,
                                         CertifiedSearchScratch& scratch, bool always_confirm) {
    CertifiedChoice choice = certify_histogram_split(fast, rows, codes, target, slot_counts, continuous_features, bins,
                                                     min_samples_leaf, strategy, seed, scratch, always_confirm);
    if (!choice.gain_known) {
        fill_histogram_columns(rows, codes, target, slot_counts, {choice.candidate.position}, scratch.exact);
        choice.split.gain = row_order_gain(choice.candidate, scratch.exact, rows.size());
    }
    return choice.split;
}

}  // namespace vorrel
