#include "trees/binner.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "concurrency/parallel_for.hpp"
#include "portable_algorithms.hpp"

namespace vorrel {

namespace {

// One bin per distinct value: [v0, (v0 + v1) / 2, ..., (v(u-2) + v(u-1)) / 2, v(u-1)],
// each entry kept only when it exceeds the last kept one by more than 1e-15
// (which drops midpoints between adjacent floating-point values).
std::vector<double> value_edges(const std::vector<double>& distinct) {
    // The input must be sorted and hold at least one value. Values 1, 2, 4 give edges 1, 1.5, 3,
    // 4: three bins with one value in each.
    std::vector<double> kept{distinct.front()};
    kept.reserve(distinct.size() + 1);
    const auto append = [&kept](double e) {
        if (e > kept.back() + 1e-15) kept.push_back(e);
    };
    for (size_t i = 0; i + 1 < distinct.size(); ++i) {
        double mid = (distinct[i] + distinct[i + 1]) * 0.5;
        // The sum of two finite values near the top of the double range overflows.
        if (!std::isfinite(mid)) mid = distinct[i] * 0.5 + distinct[i + 1] * 0.5;
        append(mid);
    }
    append(distinct.back());
    if (kept.size() < 2) kept = {distinct.front(), distinct.back()};
    return kept;
}

// Whether the values hold both a negative and a positive zero.
bool holds_both_zeros(const std::vector<double>& values) {
    bool negative = false;
    bool positive = false;
    for (const double v : values) {
        if (v == 0.0) (std::signbit(v) ? negative : positive) = true;
    }
    return negative && positive;
}

// Quantiles of the sorted distinct values: [s0, s(round(q / k * (u - 1))) for q = 1 .. k].
std::vector<double> distinct_quantiles(const std::vector<double>& s, int n_bins) {
    // Repeats stay in: three values with three or more bins give s0, s1, s1, s2, because positions
    // 0.67 and 1.33 both round to 1. Five values and two bins give s0, s2, s4.
    const auto u = static_cast<long long>(s.size());
    if (u == 0) return {};
    const long long k = std::min<long long>(n_bins, u);
    std::vector<double> out;
    out.reserve(static_cast<size_t>(k) + 1);
    out.push_back(s[0]);
    for (long long q = 1; q <= k; ++q) {
        double pos = std::round(static_cast<double>(q) / static_cast<double>(k) * static_cast<double>(u - 1));
        pos = std::clamp(pos, 0.0, static_cast<double>(u - 1));
        out.push_back(s[static_cast<size_t>(pos)]);
    }
    return out;
}

// A categorical column's bins: one per category present (rows with a
// code), in code order, when they are at most `cap`; otherwise runs of the
// categories ordered by their shrunk mean target (with `target`) or the
// cap - 1 most frequent in code order and the others in bin cap - 1 (see
// Binner::categorical_columns). Refuses values that are not category codes.
std::vector<std::int16_t> category_bin_table(const DataView& X, Eigen::Index j, int cap, const VectorXd* target) {
    std::vector<long long> count;
    std::vector<double> sum;
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
        const double x = X(r, j);
        if (std::isnan(x)) continue;
        if (!(x >= 0.0) || x > static_cast<double>(kMaxCategoryCode) || std::floor(x) != x) {
            throw std::invalid_argument("categorical column " + std::to_string(j) + " holds " + std::to_string(x) +
                                        "; its values must be category codes 0, 1, 2, ... (at most " +
                                        std::to_string(kMaxCategoryCode) + ") or NaN");
        }
        const auto code = static_cast<std::size_t>(x);
        if (code >= count.size()) {
            count.resize(code + 1, 0);
            sum.resize(code + 1, 0.0);
        }
        ++count[code];
        if (target != nullptr) sum[code] += (*target)[r];
    }
    // Codes that no row holds stay at -1, which transform() treats as missing. A column of only
    // NaN leaves the table empty, and fit() relies on that to code it as an empty column.
    std::vector<std::int16_t> table(count.size(), -1);
    std::vector<int> present;
    for (std::size_t c = 0; c < count.size(); ++c) {
        if (count[c] > 0) present.push_back(static_cast<int>(c));
    }
    if (present.size() <= static_cast<std::size_t>(cap)) {
        for (std::size_t b = 0; b < present.size(); ++b) table[static_cast<std::size_t>(present[b])] = static_cast<std::int16_t>(b);
        return table;
    }
    if (target != nullptr) {
        // Runs of about equal row counts along the shrunk means.
        long long rows = 0;
        double total = 0.0;
        for (const int c : present) {
            rows += count[static_cast<std::size_t>(c)];
            total += sum[static_cast<std::size_t>(c)];
        }
        const double overall = total / static_cast<double>(rows);
        const auto shrunk = [&](int c) {
            const auto k = static_cast<std::size_t>(c);
            // With an overall mean of 1, a category of 10 rows summing to 30 moves from its own
            // mean of 3 to (30 + 10) / 20 = 2.
            return (sum[k] + kCategoryPriorRows * overall) / (static_cast<double>(count[k]) + kCategoryPriorRows);
        };
        std::vector<int> by_mean(present);
        std::stable_sort(by_mean.begin(), by_mean.end(), [&](int a, int b) { return shrunk(a) < shrunk(b); });
        long long seen = 0;
        int bin = 0;
        for (std::size_t i = 0; i < by_mean.size(); ++i) {
            const int c = by_mean[i];
            table[static_cast<std::size_t>(c)] = static_cast<std::int16_t>(bin);
            seen += count[static_cast<std::size_t>(c)];
            // The next bin starts once this one holds its share of the rows,
            // while every later bin can still get a category.
            const std::size_t left = by_mean.size() - i - 1;
            // The share test is multiplied out to stay in integers. The other test moves on when
            // the categories left are just enough for the remaining bins: with cap 3 and row
            // counts 1, 1, 1, 97, two categories remain for two bins after the second one, so the
            // bins are 0, 0, 1, 2.
            if (bin + 1 < cap && left > 0 &&
                (seen * cap >= rows * (bin + 1) || left <= static_cast<std::size_t>(cap - bin - 1))) {
                ++bin;
            }
        }
        return table;
    }
    std::vector<int> by_count(present);
    std::stable_sort(by_count.begin(), by_count.end(), [&count](int a, int b) {
        return count[static_cast<std::size_t>(a)] > count[static_cast<std::size_t>(b)];
    });
    std::vector<char> own(count.size(), 0);
    // With cap 3 and counts 5, 1, 9, 2 for codes 0 to 3, codes 0 and 2 get bins 0 and 1, while
    // codes 1 and 3 share bin 2.
    for (int k = 0; k < cap - 1; ++k) own[static_cast<std::size_t>(by_count[static_cast<std::size_t>(k)])] = 1;
    std::int16_t next = 0;
    for (const int c : present) {
        table[static_cast<std::size_t>(c)] = own[static_cast<std::size_t>(c)] ? next++ : static_cast<std::int16_t>(cap - 1);
    }
    return table;
}

}  // namespace

// Category tables are built first, then each column is fitted on its own. The threshold rule, the
// categorical columns and the two coding switches are read here, so they must be set before the
// call.
std::vector<bool> Binner::fit(const DataView& X, int n_bins_) {
    if (n_bins_ < 2) throw std::invalid_argument("n_bins must be >= 2");
    if (n_bins_ > kMaxBins) throw std::invalid_argument("n_bins must be <= 256");
    if (X.rows() < 1) throw std::invalid_argument("Binner needs at least 1 row");
    n_bins = n_bins_;
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    edges.resize(static_cast<size_t>(d));
    edges.shrink_to_fit();
    is_binary.assign(static_cast<size_t>(d), false);
    const bool keep_distinct = threshold_rule == ThresholdRule::DistinctValueQuantiles;
    distinct_edges.assign(keep_distinct ? static_cast<size_t>(d) : 0, {});

    // These flags are bytes because a vector of bool packs neighbours together, and parallel tasks
    // writing different columns would race. They are copied to is_binary after the parallel pass.
    std::vector<char> binary(static_cast<size_t>(d), 0);
    std::vector<char> categorical(static_cast<size_t>(d), 0);
    for (const int c : categorical_columns) {
        if (c < 0 || c >= d) throw std::invalid_argument("categorical column index " + std::to_string(c) + " is out of range");
        categorical[static_cast<size_t>(c)] = 1;
    }
    category_bins.assign(categorical_columns.empty() ? 0 : static_cast<size_t>(d), {});
    std::vector<std::vector<std::int16_t>> tables(category_bins.size());
    for (Eigen::Index j = 0; j < d; ++j) {
        if (categorical[static_cast<size_t>(j)]) {
            // The cap of 255 leaves a byte code for missing values: bins use 0 to 254 and missing
            // takes 255. Running before the parallel pass makes a refused value throw on the
            // calling thread.
            tables[static_cast<size_t>(j)] = category_bin_table(X, j, std::min(n_bins, kMaxBins - 1), category_target);
        }
    }
    const auto fit_columns = [&](std::ptrdiff_t first, std::ptrdiff_t last) {
        for (Eigen::Index j = first; j < last; ++j) {
            if (categorical[static_cast<size_t>(j)]) {
                std::vector<std::int16_t>& table = tables[static_cast<size_t>(j)];
                int bins = 0;
                // K bins need K + 1 edges, which puts the missing code m - 1 at K. Three bins give
                // edges 0, 1, 2, 3 and missing code 3.
                for (const std::int16_t b : table) bins = std::max(bins, b + 1);
                if (bins > 0) {
                    auto& col_edges = edges[static_cast<size_t>(j)];
                    col_edges.resize(static_cast<size_t>(bins) + 1);
                    for (int e = 0; e <= bins; ++e) col_edges[static_cast<size_t>(e)] = e;
                    if (keep_distinct) distinct_edges[static_cast<size_t>(j)] = col_edges;
                    category_bins[static_cast<size_t>(j)] = std::move(table);
                    continue;
                }
                // No category at all (every value missing): coded as any empty column.
            }
            // NaN has no place in an ordering: edges come from the other values,
            // and transform() sends NaN to the top continuous bin (binary: code 0).
            std::vector<double> values;
            values.reserve(static_cast<size_t>(n));
            for (Eigen::Index r = 0; r < n; ++r) {
                if (!std::isnan(X(r, j))) values.push_back(X(r, j));
            }
            auto& col_edges = edges[static_cast<size_t>(j)];
            const bool has_nan = values.size() < static_cast<size_t>(n);
            if (values.empty()) {
                // With a missing slot the column is continuous with two edges, so NaN codes to 1.
                // Otherwise it is binary, and comparing with a NaN midpoint is false, so each row
                // codes to 0.
                binary[static_cast<size_t>(j)] = missing_slot ? 0 : 1;
                col_edges.assign(2, std::nan(""));
                continue;
            }
            const auto n_valid = static_cast<Eigen::Index>(values.size());
            // Equal values are equal bit for bit unless the column holds both
            // zeros (-0.0 == +0.0): then where a sort or a selection leaves
            // each zero decides which one becomes an edge. Without both, one
            // sort of the values gives the distinct values and every quantile
            // that a selection per quantile would give.
            const bool both_zeros = holds_both_zeros(values);
            std::vector<double> distinct;
            // With both zeros the values stay unsorted for the selections below; otherwise they
            // are sorted in place and a quantile is a plain lookup.
            if (both_zeros) {
                distinct = values;
                quarvo::portable::sort(distinct.begin(), distinct.end());
            } else {
                std::sort(values.begin(), values.end());
                distinct = values;
            }
            distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
            if (keep_distinct) distinct_edges[static_cast<size_t>(j)] = distinct_quantiles(distinct, n_bins);
            const size_t u = distinct.size();
            const double lo = distinct.front();
            const double hi = distinct.back();
            // Room for the missing code m - 1 in a byte.
            const auto make_room = [&](std::vector<double>& e) {
                // 257 edges would put the missing code at 256. Dropping the second-to-last edge
                // merges the top two bins and keeps the maximum as the last edge, so values use 0
                // to 254 and missing 255.
                if (missing_slot && has_nan && e.size() > static_cast<size_t>(kMaxBins)) e.erase(e.end() - 2);
            };
            // Tested before the binary case, so with this setting a two-valued column gets the
            // continuous coding. u values need up to u + 1 edges, at most 257.
            if (one_bin_per_value && u >= 2 && u <= static_cast<size_t>(n_bins)) {
                col_edges = value_edges(distinct);
                make_room(col_edges);
                continue;
            }
            if (u <= 2) {
                // A constant column with a missing slot must be continuous: present values then
                // code to 0 and NaN to 1, where the binary comparison would give 0 for both.
                binary[static_cast<size_t>(j)] = missing_slot && u == 1 ? 0 : 1;
                col_edges = {lo, hi};
                continue;
            }
            distinct.clear();
            distinct.shrink_to_fit();

            // These quantiles run over rows, not distinct values, so a frequent value can fill
            // several and is then kept once. Values 0, 0, 0, 0, 1, 2, 3 with two bins pick
            // positions 0, 3 and 6, giving 0, 0, 3 and so the edges 0 and 3: a single bin.
            const int k = static_cast<int>(std::min<size_t>(u, static_cast<size_t>(n_bins)));
            std::vector<double> candidates;
            candidates.reserve(static_cast<size_t>(k) + 1);
            for (int q = 0; q <= k; ++q) {
                double pos = std::round(static_cast<double>(q) / k * static_cast<double>(n_valid - 1));
                pos = std::clamp(pos, 0.0, static_cast<double>(n_valid - 1));
                const auto p = static_cast<std::ptrdiff_t>(pos);
                // Each selection works on the arrangement the previous one left, so the order of q
                // can decide which zero is picked.
                if (both_zeros) quarvo::portable::nth_element(values.begin(), values.begin() + p, values.end());
                candidates.push_back(values[static_cast<size_t>(p)]);
            }
            std::vector<double> kept{candidates.front()};
            for (int q = 1; q <= k; ++q) {
                if (candidates[static_cast<size_t>(q)] > kept.back() + 1e-15) kept.push_back(candidates[static_cast<size_t>(q)]);
            }
            // Quantiles 0 and k are the smallest and largest value, so this happens only when the
            // whole column spans no more than 1e-15.
            if (kept.size() < 2) kept = {lo, hi};
            make_room(kept);
            col_edges = std::move(kept);
        }
    };
    parallel_for(static_cast<std::ptrdiff_t>(d), n_threads, 1, fit_columns);
    for (Eigen::Index j = 0; j < d; ++j) is_binary[static_cast<size_t>(j)] = binary[static_cast<size_t>(j)] != 0;
    fitted = true;
    return is_binary;
}

BinMatrix Binner::transform(const DataView& X) const {
    std::vector<int> all(edges.size());
    for (size_t j = 0; j < all.size(); ++j) all[j] = static_cast<int>(j);
    return transform(X, all);
}

BinMatrix Binner::transform(const DataView& X, const std::vector<int>& columns) const {
    if (!fitted) throw std::runtime_error("Binner not fitted");
    if (static_cast<size_t>(X.cols()) != edges.size()) {
        throw std::invalid_argument("Binner: X has " + std::to_string(X.cols()) + " columns, fitted on " +
                                    std::to_string(edges.size()));
    }
    for (int c : columns) {
        if (c < 0 || c >= X.cols()) throw std::invalid_argument("Binner: column index out of range");
    }
    const Eigen::Index n = X.rows();
    BinMatrix codes(n, static_cast<Eigen::Index>(columns.size()));
    const auto code_rows = [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
        for (Eigen::Index i = 0; i < codes.cols(); ++i) {
            const Eigen::Index c = columns[static_cast<size_t>(i)];
            const auto& e = edges[static_cast<size_t>(c)];
            const auto m = static_cast<std::ptrdiff_t>(e.size());
            if (is_categorical(static_cast<int>(c))) {
                // The category's bin; a missing value, or a code no row of
                // the fit had, codes to the missing slot m - 1.
                const std::vector<std::int16_t>& table = category_bins[static_cast<size_t>(c)];
                const auto missing_code = static_cast<std::uint8_t>(m - 1);
                for (Eigen::Index r = r0; r < r1; ++r) {
                    const double x = X(r, c);
                    std::uint8_t code = missing_code;
                    // NaN fails the first comparison and keeps the missing code. The range test
                    // protects the cast and the lookup, and casting back rejects fractions. With
                    // table 0, -1, 1 the values 0, 1, 2 and 2.5 code to 0, 2, 1 and 2.
                    if (x >= 0.0 && x < static_cast<double>(table.size())) {
                        const auto k = static_cast<std::size_t>(x);
                        if (static_cast<double>(k) == x && table[k] >= 0) code = static_cast<std::uint8_t>(table[k]);
                    }
                    codes(r, i) = code;
                }
            } else if (is_binary[static_cast<size_t>(c)]) {
                const double mid = (e[0] + e[1]) * 0.5;
                for (Eigen::Index r = r0; r < r1; ++r) codes(r, i) = X(r, c) > mid ? 1 : 0;
            } else {
                // With 257 edges m - 1 is 256, which would wrap to 0 in a byte; the limit keeps it
                // at 255.
                const auto missing_code = static_cast<std::uint8_t>(std::min<std::ptrdiff_t>(m - 1, kMaxBins - 1));
                for (Eigen::Index r = r0; r < r1; ++r) {
                    const double x = X(r, c);
                    if (missing_slot && std::isnan(x)) {
                        codes(r, i) = missing_code;
                        continue;
                    }
                    // p - 1 is the last edge at or below x. With edges 0, 1.5, 3, 4, the value 1.5
                    // gives p = 2 and code 1, 4 gives p = 4 and is clamped to code 2, and -1 is
                    // clamped to 0. Without a missing slot, NaN lands past the last edge and
                    // clamps to the top bin.
                    const std::ptrdiff_t p = std::upper_bound(e.begin(), e.end(), x) - e.begin();
                    codes(r, i) = static_cast<std::uint8_t>(std::clamp<std::ptrdiff_t>(p - 1, 0, m - 2));
                }
            }
        }
    };
    parallel_for(static_cast<std::ptrdiff_t>(n), n_threads, 4096, code_rows);
    return codes;
}

bool Binner::code_routable() const {
    if (!fitted || !missing_slot) return false;
    for (std::size_t f = 0; f < edges.size(); ++f) {
        if (is_binary[f] || is_categorical(static_cast<int>(f))) return false;
    }
    return true;
}

// The bits settle the case that codes leave open, a threshold equal to a bin's lower edge. With
// edges 0, 1.5, 3, 4, the value 3 codes to 2 and sets its bit, while 4 also codes to 2 but leaves
// it clear.
EdgeBits Binner::edge_bits(const DataView& X, const BinMatrix& codes) const {
    if (!code_routable()) throw std::logic_error("Binner::edge_bits: a column is not coded by the continuous rule");
    if (codes.rows() != X.rows() || codes.cols() != X.cols() || static_cast<size_t>(X.cols()) != edges.size()) {
        throw std::invalid_argument("Binner::edge_bits: the codes are not those of X");
    }
    EdgeBits out;
    out.n_rows = X.rows();
    out.words = static_cast<std::size_t>((X.rows() + 63) / 64);
    const auto d = static_cast<std::size_t>(X.cols());
    out.bits.assign(out.words * d, 0);
    out.has_missing.assign(d, 0);
    out.has_infinity.assign(d, 0);
    // Run t owns words [words * t / runs, words * (t + 1) / runs) of every
    // column (64-row blocks) and its own missing-value flags.
    const auto words = static_cast<std::ptrdiff_t>(out.words);
    // More than one run is used only when each gets at least 64 words, or 4096 rows. 10000 rows
    // make 157 words and at most two runs, over words 0 to 77 and 78 to 156.
    const int runs = static_cast<int>(std::clamp<std::ptrdiff_t>(words / 64, 1, std::max(n_threads, 1)));
    std::vector<char> missing_in(d * static_cast<std::size_t>(runs), 0);
    std::vector<char> infinity_in(d * static_cast<std::size_t>(runs), 0);
    parallel_for(runs, n_threads, 1, [&](std::ptrdiff_t t0, std::ptrdiff_t t1) {
        for (std::ptrdiff_t t = t0; t < t1; ++t) {
            const std::ptrdiff_t w0 = words * t / runs;
            const std::ptrdiff_t w1 = words * (t + 1) / runs;
            // Row by row (a row's values are contiguous in a row-major view),
            // one word per column at a time.
            std::vector<std::uint64_t> word(d);
            char* missing = &missing_in[static_cast<std::size_t>(t) * d];
            char* infinity = &infinity_in[static_cast<std::size_t>(t) * d];
            for (std::ptrdiff_t w = w0; w < w1; ++w) {
                std::fill(word.begin(), word.end(), 0);
                const Eigen::Index r0 = static_cast<Eigen::Index>(w) * 64;
                const Eigen::Index r1 = std::min<Eigen::Index>(r0 + 64, X.rows());
                for (Eigen::Index r = r0; r < r1; ++r) {
                    for (std::size_t j = 0; j < d; ++j) {
                        const double x = X(r, static_cast<Eigen::Index>(j));
                        missing[j] |= static_cast<char>(x != x);
                        infinity[j] |= static_cast<char>(x == std::numeric_limits<double>::infinity());
                        const std::uint8_t c = codes(r, static_cast<Eigen::Index>(j));
                        const std::vector<double>& e = edges[j];
                        // The size test guards the lookup. A missing row passes it at code m - 1,
                        // but NaN equals no edge, so its bit stays 0.
                        const bool eq = static_cast<std::size_t>(c) < e.size() && x == e[c];
                        word[j] |= static_cast<std::uint64_t>(eq) << (r - r0);
                    }
                }
                for (std::size_t j = 0; j < d; ++j) out.bits[j * out.words + static_cast<std::size_t>(w)] = word[j];
            }
        }
    });
    // Entry t belongs to column t % d of run t / d, so this merges the runs' flags once they have
    // finished.
    for (std::size_t t = 0; t < missing_in.size(); ++t) {
        out.has_missing[t % d] |= missing_in[t];
        out.has_infinity[t % d] |= infinity_in[t];
    }
    return out;
}

std::array<std::uint8_t, 256> Binner::code_route_table(int feature, double threshold, bool missing_left,
                                                       const EdgeBits& bits) const {
    const auto f = static_cast<std::size_t>(feature);
    const std::vector<double>& e = edges.at(f);
    if (bits.has_infinity.at(f) != 0) {
        throw std::logic_error("Binner::code_route_table: a column holding +inf is routed by its values");
    }
    const auto m = static_cast<int>(e.size());
    std::array<std::uint8_t, 256> table{};
    // Value codes 0 .. last: bin c holds edges[c] <= x < edges[c + 1], the
    // last one every x >= edges[m - 2] (all finite here: at most the largest
    // double). The edges ascend, so the codes whose lower edge is at or below
    // the threshold come first: all but the last of them lie wholly at or
    // below it (left), every later code wholly above (right), and the last
    // one is left whole, left on its lower edge only, or cut inside.
    const int last = std::min(m - 2, kMaxBins - 1);
    if (last >= 0) {
        const auto first_above = static_cast<int>(
            std::upper_bound(e.begin(), e.begin() + last + 1, threshold) - e.begin());
        if (first_above > 0) {
            const int c = first_above - 1;
            std::memset(table.data(), 1, static_cast<std::size_t>(c));
            const double lo = e[static_cast<std::size_t>(c)];
            const double hi = c == m - 2 ? std::numeric_limits<double>::max() : e[static_cast<std::size_t>(c) + 1];
            if (hi <= threshold) {
                table[static_cast<std::size_t>(c)] = 1;
            } else if (lo == threshold) {
                table[static_cast<std::size_t>(c)] = 2;
            } else {
                throw std::logic_error("Binner::code_route_table: the threshold lies inside a bin");
            }
        }
    }
    if (bits.has_missing.at(f) != 0) {
        table[static_cast<std::size_t>(std::min(m - 1, kMaxBins - 1))] = missing_left ? 1 : 0;
    }
    return table;
}

// Returns the middle of a code bin, not a split edge: with edges 0, 1.5, 3, 4, bin 1 gives 2.25.
// Valid bins run from 0 to m - 2.
double Binner::get_threshold(int feature, int bin) const {
    if (!fitted) throw std::runtime_error("Binner not fitted");
    if (feature < 0 || static_cast<size_t>(feature) >= edges.size()) throw std::out_of_range("feature out of range");
    const auto& e = edges[static_cast<size_t>(feature)];
    if (bin < 0 || bin > static_cast<int>(e.size()) - 2) throw std::out_of_range("bin out of range");
    return (e[static_cast<size_t>(bin)] + e[static_cast<size_t>(bin) + 1]) * 0.5;
}

}  // namespace vorrel
