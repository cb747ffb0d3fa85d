/*
 * Picks a spread of rows by splitting the feature space at the column medians and budgeting each
 * occupied orthant by how much the target varies inside it. Medians come first, then a sign vector
 * files each row in an ordered table; orthant sizes and target deviations give weights, weights
 * give row counts, and the counts are spent along a ranking by distance from the orthant's
 * centroid. One seeded engine serves the whole call and is read only for on-median values, so the
 * loop order over rows and columns is part of the result.
 */
#include "reduction/orthant.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <stdexcept>

#include "pcg_draws.hpp"
#include "portable_algorithms.hpp"

namespace vorrel {

namespace {

constexpr double kMedianTieBand = 1e-10;
constexpr double kWeightOffset = 1e-12;
constexpr double kTotalWeightFloor = 1e-12;

// Fair coin from one engine: outputs are redrawn until below 2^64 - 2, so the
// two halves of [0, 2^64 - 2) are equally likely.
int coin_sign(pcg64& engine) {
    constexpr std::uint64_t kLimit = 0xFFFFFFFFFFFFFFFEULL;   // 2^64 - 2
    constexpr std::uint64_t kHalf = 0x7FFFFFFFFFFFFFFFULL;    // 2^63 - 1
    std::uint64_t x;
    do {
        x = engine();
    } while (x >= kLimit);
    // The quotient is 0 for x below 2^63 - 1 and 1 from there up to 2^64 - 3. Without the redraw
    // the two top outputs would give quotient 2 and count as +1, tipping the coin.
    return x / kHalf == 0 ? -1 : 1;
}

// Element of rank r (0-based) of v; reorders v.
double rank_value(std::vector<double>& v, std::size_t r) {
    // Only position r is settled: the elements before it are no larger but in no particular order,
    // which is what column_median needs for its lower middle value. r must be below v.size().
    quarvo::portable::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(r), v.end());
    return v[r];
}

double column_median(const MatrixXd& X, Eigen::Index j, std::vector<double>& buf) {
    const std::size_t n = static_cast<std::size_t>(X.rows());
    // Works on a copy because rank_value reorders its input. Reading n values from data() needs
    // the columns of X to be contiguous.
    buf.assign(X.col(j).data(), X.col(j).data() + n);
    // For {4, 1, 3, 2}, rank 2 gives upper = 3, the largest element before it is 2, and the median
    // is 2.5.
    const double upper = rank_value(buf, n / 2);
    if (n % 2 == 1) return upper;
    // After nth_element every element before position n/2 is <= upper; the
    // largest of them has rank n/2 - 1.
    const double lower = *std::max_element(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n / 2));
    return (lower + upper) / 2.0;
}

}  // namespace

std::vector<int> orthant_stratified(const MatrixXd& X, const VectorXd& y, int n_select, int seed) {
    if (y.size() != X.rows()) throw std::invalid_argument("y must have one value per row of X");
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    if (d < 1 || n < 1) return {};
    const int k = n_select > 0 ? static_cast<int>(std::min<Eigen::Index>(n_select, n)) : 1;

    std::vector<double> buf;
    buf.reserve(static_cast<std::size_t>(n));
    std::vector<double> median(static_cast<std::size_t>(d));
    for (Eigen::Index j = 0; j < d; ++j) median[j] = column_median(X, j, buf);

    // Orthant keys in row-major order; on-median values take a coin, so the
    // draws happen only for them and in this order.
    pcg64 engine = make_pcg64(quarvo::seed_bits(seed));
    // The map is ordered by sign vector, so the later loops visit orthants in a repeatable order.
    // Only orthants that hold a row get an entry, which keeps the table at n entries or fewer
    // although d columns allow 2^d sign vectors.
    std::map<std::vector<std::int8_t>, std::vector<int>> table;
    std::vector<std::int8_t> key(static_cast<std::size_t>(d));
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < d; ++j) {
            const double diff = X(i, j) - median[j];
            // With an odd row count at least one row sits exactly on each median; a fixed sign
            // would send all such ties to the same side.
            if (std::abs(diff) >= kMedianTieBand) {
                key[j] = diff > 0 ? 1 : -1;
            } else {
                key[j] = static_cast<std::int8_t>(coin_sign(engine));
            }
        }
        table[key].push_back(static_cast<int>(i));
    }

    const std::size_t n_orthants = table.size();
    std::vector<const std::vector<int>*> members;
    members.reserve(n_orthants);
    for (const auto& entry : table) members.push_back(&entry.second);

    // Weight: size times the median absolute deviation of the target.
    std::vector<double> weight(n_orthants);
    double total_weight = 0.0;
    for (std::size_t o = 0; o < n_orthants; ++o) {
        const std::vector<int>& rows = *members[o];
        const std::size_t m = rows.size();
        buf.clear();
        for (int r : rows) buf.push_back(y[r]);
        // Takes the upper middle value for an even count, without column_median's averaging.
        // Targets {1, 2, 4, 10} give med 4, deviations {3, 2, 0, 6} and mad 3, so the weight is
        // about 4 * 3 = 12.
        const double med = rank_value(buf, m / 2);
        for (double& v : buf) v = std::abs(v - med);
        const double mad = rank_value(buf, m / 2);
        // The offset keeps an orthant with a constant target above zero weight. If the target is
        // constant in every orthant, the shares become proportional to size.
        weight[o] = static_cast<double>(m) * (mad + kWeightOffset);
        total_weight += weight[o];
    }

    std::vector<int> alloc(n_orthants);
    std::vector<double> frac(n_orthants);
    int assigned = 0;
    for (std::size_t o = 0; o < n_orthants; ++o) {
        const double share = total_weight > kTotalWeightFloor
                                 ? (weight[o] / total_weight) * k
                                 : static_cast<double>(k) / static_cast<double>(n_orthants);
        const double whole = std::floor(share);
        const int size = static_cast<int>(members[o]->size());
        // With k = 5 and shares 2.5, 1.7 and 0.8 the floors are 2, 1 and 0; the two units left go
        // to the remainders 0.8 and 0.7, giving 2, 2 and 1 if the orthants are large enough.
        alloc[o] = std::min(static_cast<int>(whole), size);
        frac[o] = share - whole;
        assigned += alloc[o];
    }

    // One pass over the largest remainders; a unit an orthant cannot take is lost.
    const int rem = k - assigned;
    if (rem > 0) {
        std::vector<int> pos(n_orthants);
        std::iota(pos.begin(), pos.end(), 0);
        // Capping at the orthant size can leave more units than orthants, so take is bounded to
        // keep partial_sort inside pos.
        const std::size_t take = std::min(static_cast<std::size_t>(rem), n_orthants);
        quarvo::portable::partial_sort(pos.begin(), pos.begin() + static_cast<std::ptrdiff_t>(take), pos.end(),
                                       [&frac](int a, int b) { return frac[a] > frac[b]; });
        for (std::size_t t = 0; t < take; ++t) {
            const int o = pos[t];
            if (alloc[o] < static_cast<int>(members[o]->size())) ++alloc[o];
        }
    }

    std::vector<int> out;
    out.reserve(static_cast<std::size_t>(k));
    std::vector<double> dist;
    std::vector<int> ranked;
    VectorXd centre(d);
    for (std::size_t o = 0; o < n_orthants; ++o) {
        const int a = alloc[o];
        if (a <= 0) continue;
        const std::vector<int>& rows = *members[o];
        const int m = static_cast<int>(rows.size());
        if (m <= a) {
            out.insert(out.end(), rows.begin(), rows.end());
            continue;
        }
        centre.setZero();
        for (int r : rows) centre += X.row(r).transpose();
        centre /= static_cast<double>(m);
        dist.assign(static_cast<std::size_t>(m), 0.0);
        for (int t = 0; t < m; ++t) {
            double s = 0.0;
            for (Eigen::Index j = 0; j < d; ++j) s += std::abs(X(rows[t], j) - centre[j]);
            dist[t] = s;
        }
        // Farthest first; equal distances keep member order.
        ranked.resize(static_cast<std::size_t>(m));
        std::iota(ranked.begin(), ranked.end(), 0);
        std::stable_sort(ranked.begin(), ranked.end(), [&dist](int p, int q) { return dist[p] > dist[q]; });
        // A single pick is the farthest row; handling it here also keeps a - 1 = 0 out of the
        // divisor below.
        if (a == 1) {
            out.push_back(rows[ranked[0]]);
            continue;
        }
        for (int i = 0; i < a; ++i) {
            // Spaces the picks evenly over the ranking, both ends included: m = 6 and a = 3 give
            // 0, 2.5 and 5, rounded to 0, 3 and 5. Since a < m here, the step is above 1 and no
            // position repeats.
            const double at = std::round(static_cast<double>(i) * (m - 1) / (a - 1));
            const int p = std::clamp(static_cast<int>(at), 0, m - 1);
            out.push_back(rows[ranked[p]]);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vorrel
