/*
 * Fits a Binner on small or seeded matrices and checks the edges it picks and the codes that
 * transform gives back. The hand-made cases state the expected edges outright; the larger ones
 * compare against slow, plain versions of the same rules kept here, one selecting each quantile
 * separately and one filling the route table a code at a time. Data runs from fit, which sets the
 * edges, through transform, which turns values into bin codes, to edge_bits and code_route_table,
 * which turn codes into routing decisions. The fit has to come first, and options such as
 * one_bin_per_value, missing_slot and n_threads are set before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "fixtures.hpp"
#include "portable_algorithms.hpp"
#include "trees/binner.hpp"

using vorrel::Binner;
using Eigen::MatrixXd;

namespace {

using fixtures::column;

// Sends one value through transform as a 1x1 matrix, so b must have been fitted on exactly one
// column; any other column count makes transform throw. The code is widened to int so that it
// compares with plain integers and prints as a number.
int code_of(const Binner& b, double v) {
    MatrixXd X(1, 1);
    X(0, 0) = v;
    return b.transform(X)(0, 0);
}

}  // namespace

TEST(Binner, BinaryColumnsCodeAgainstTheMidpoint) {
    struct Case {
        MatrixXd X;
        double lo, hi;
        std::vector<std::pair<double, int>> codes;
    };
    // The code is 1 only for a value strictly above the midpoint of the two edges. With edges 0
    // and 1 the midpoint 0.5 itself gets 0 and 0.6 gets 1. A constant column has both edges at 5,
    // so 5.1 is already above. NaN fails the comparison and gets 0.
    const Case cases[] = {
        {column({5, 5, 5}), 5, 5, {{5.0, 0}, {5.1, 1}, {-3.0, 0}}},
        {column({0, 1, 0, 1}), 0, 1, {{0.5, 0}, {0.6, 1}, {1.0, 1}, {std::nan(""), 0}}},
    };
    for (const Case& c : cases) {
        Binner b;
        const auto flags = b.fit(c.X, 64);
        ASSERT_EQ(flags.size(), 1u);
        EXPECT_TRUE(flags[0]);
        ASSERT_EQ(b.edges[0].size(), 2u);
        EXPECT_EQ(b.edges[0][0], c.lo);
        EXPECT_EQ(b.edges[0][1], c.hi);
        for (auto [v, code] : c.codes) EXPECT_EQ(code_of(b, v), code) << "value " << v;
    }
}

TEST(Binner, QuantilePositionsOnHundredDistinctValues) {
    MatrixXd X(100, 1);
    for (int i = 0; i < 100; ++i) X(i, 0) = 99 - i;  // unsorted input
    Binner b;
    b.fit(X, 4);
    // Positions 0, 25, 50, 74 (round(74.25)), 99.
    const std::vector<double> expected{0, 25, 50, 74, 99};
    EXPECT_EQ(b.edges[0], expected);
    EXPECT_EQ(code_of(b, 0.0), 0);
    EXPECT_EQ(code_of(b, -10.0), 0);
    EXPECT_EQ(code_of(b, 25.0), 1);  // a value on an inner edge starts that bin
    EXPECT_EQ(code_of(b, 24.999), 0);
    EXPECT_EQ(code_of(b, 99.0), 3);
    EXPECT_EQ(code_of(b, 1e9), 3);
    // This differs from a two-valued column, where NaN gets code 0.
    EXPECT_EQ(code_of(b, std::nan("")), 3);  // NaN lands in the top bin
    // A bin's threshold is the middle of its two edges: bin 1 runs from 25 to 50, hence 37.5.
    EXPECT_DOUBLE_EQ(b.get_threshold(0, 1), 37.5);
}

TEST(Binner, FewDistinctValuesMergeDuplicateEdges) {
    // Three distinct values make this column non-binary. By the rule in selected_quantile_edges, k
    // is 3 and the positions over the 8 sorted values are 0, 2, 5 and 7, holding 1, 1, 3 and 3.
    // Merging leaves the edges 1 and 3, so a distinct value can end up without an edge of its own.
    MatrixXd X = column({1, 1, 1, 1, 2, 3, 3, 3});
    Binner b;
    const auto flags = b.fit(X, 64);
    EXPECT_FALSE(flags[0]);
    EXPECT_LE(b.edges[0].size(), 3u);
    for (size_t i = 1; i < b.edges[0].size(); ++i) EXPECT_GT(b.edges[0][i], b.edges[0][i - 1]);
    EXPECT_EQ(b.edges[0].front(), 1.0);
    EXPECT_EQ(b.edges[0].back(), 3.0);
}

TEST(Binner, QuantilesCountDuplicates) {
    // Quantiles of all values, not of distinct values: the heavy value 0 fills the low bins.
    MatrixXd X(10, 1);
    X << 0, 0, 0, 0, 0, 0, 0, 1, 2, 3;
    Binner b;
    b.fit(X, 4);
    // Positions 0, 2, 5, 7 and 9 of the ten sorted values hold 0, 0, 0, 1 and 3. The repeated 0 is
    // merged, and 2 is skipped because no position falls on it.
    EXPECT_EQ(b.edges[0], (std::vector<double>{0, 1, 3}));
}

TEST(Binner, NaNIsIgnoredWhenFitting) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    MatrixXd X = column({nan, 1, 2, 3, nan, 4});
    Binner b;
    b.fit(X, 64);
    // Only the four real values count: n is 4, not 6, and the positions 0, 1, 2, 2 and 3 reach
    // each of them.
    EXPECT_EQ(b.edges[0], (std::vector<double>{1, 2, 3, 4}));
    MatrixXd all_nan = column({nan, nan});
    EXPECT_NO_THROW(b.fit(all_nan, 8));
    // A column without a single real value must still fit and must still give a valid code, here
    // 0.
    EXPECT_EQ(b.transform(all_nan)(0, 0), 0);
}

TEST(Binner, Errors) {
    Binner b;
    EXPECT_THROW(b.transform(column({1, 2})), std::runtime_error);
    EXPECT_THROW(b.get_threshold(0, 0), std::runtime_error);
    try {
        b.fit(column({1, 2, 3}), 1);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "n_bins must be >= 2");
    }
    EXPECT_FALSE(b.fitted);  // a refused fit changes nothing
    EXPECT_THROW(b.fit(column({1, 2, 3}), 257), std::invalid_argument);
    EXPECT_THROW(b.fit(MatrixXd(0, 2), 8), std::invalid_argument);

    b.fit(column({1, 2, 3, 4, 5}), 4);
    // m edges bound m - 1 bins, so the last valid bin is m - 2. The values 1 to 5 with 4 bins give
    // 5 edges and the bins 0 to 3, and asking for bin 4 must throw.
    const int m = static_cast<int>(b.edges[0].size());
    try {
        b.get_threshold(0, m - 1);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "bin out of range");
    }
    EXPECT_THROW(b.get_threshold(0, -1), std::out_of_range);
    EXPECT_THROW(b.transform(MatrixXd::Zero(3, 2)), std::invalid_argument);
}

TEST(Binner, CodesAreRowMajorAndUseAll256Bins) {
    MatrixXd X(1000, 2);
    for (int i = 0; i < 1000; ++i) {
        X(i, 0) = i;
        X(i, 1) = -i;
    }
    Binner b;
    b.fit(X, 256);
    const auto codes = b.transform(X);
    EXPECT_TRUE(decltype(codes)::IsRowMajor);
    EXPECT_EQ(codes(0, 0), 0);
    // The top code 255 is reached at the largest value of each column: the last row of the rising
    // one, the first row of the falling one.
    EXPECT_EQ(codes(999, 0), 255);
    EXPECT_EQ(codes(0, 1), 255);
}

TEST(Binner, ThreadCountDoesNotChangeEdgesOrCodes) {
    MatrixXd X = fixtures::random_normal(9000, 7, 21);
    X.col(2) = (X.col(2).array() * 2.0).round().matrix();  // few values
    X.col(4).setConstant(1.5);
    X(3, 5) = std::nan("");
    for (bool per_value : {false, true}) {
        Binner one;
        // The option is read by fit, so it is set on both binners before either is fitted.
        one.one_bin_per_value = per_value;
        one.fit(X, 32);
        for (int threads : {2, 3, 8}) {
            Binner many;
            many.one_bin_per_value = per_value;
            many.n_threads = threads;
            many.fit(X, 32);
            EXPECT_EQ(many.is_binary, one.is_binary);
            for (size_t j = 0; j < one.edges.size(); ++j) {
                ASSERT_EQ(many.edges[j].size(), one.edges[j].size());
                for (size_t e = 0; e < one.edges[j].size(); ++e) {
                    const double a = many.edges[j][e], b = one.edges[j][e];
                    // NaN is unequal to itself, so two NaN edges at the same place are accepted
                    // explicitly.
                    EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b)));
                }
            }
            EXPECT_EQ(many.transform(X), one.transform(X));
        }
    }
}

namespace {

// The quantile edges of one continuous column as the plain rule takes them:
// each quantile by its own selection over the column's values (NaN left
// out), near-duplicates merged.
std::vector<double> selected_quantile_edges(const Eigen::VectorXd& col, int n_bins) {
    std::vector<double> values;
    for (Eigen::Index r = 0; r < col.size(); ++r) {
        if (!std::isnan(col[r])) values.push_back(col[r]);
    }
    std::vector<double> distinct(values);
    quarvo::portable::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // There are no more quantile steps than distinct values, but the positions below are taken
    // over all values, so repeats still weigh. The column needs at least one value that is not
    // NaN, or the division by k and distinct.front() have nothing to work on.
    const int k = static_cast<int>(std::min<size_t>(distinct.size(), static_cast<size_t>(n_bins)));
    const auto n = static_cast<double>(values.size());
    std::vector<double> kept;
    for (int q = 0; q <= k; ++q) {
        const double pos = std::clamp(std::round(static_cast<double>(q) / k * (n - 1)), 0.0, n - 1);
        const auto p = static_cast<std::ptrdiff_t>(pos);
        // Each selection reorders values in place and the next starts from that order. The number
        // found at p does not depend on it, but -0.0 and 0.0 compare equal, so which of the two
        // lands there can.
        quarvo::portable::nth_element(values.begin(), values.begin() + p, values.end());
        // The gap is absolute, not relative to the size of the values. An edge must exceed the
        // last kept one by more than 1e-15.
        if (kept.empty() || values[static_cast<size_t>(p)] > kept.back() + 1e-15) kept.push_back(values[static_cast<size_t>(p)]);
    }
    // When all quantiles merge into one, the smallest and largest values serve as edges. A column
    // scaled by 1e-300 takes this path, since its values all lie within 1e-15 of each other.
    if (kept.size() < 2) kept = {distinct.front(), distinct.back()};
    return kept;
}

// Copies the bytes because == calls 0.0 and -0.0 equal, while the test has to tell them apart.
std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

// The binner takes the quantiles from one sort of each column; its edges
// must be those of a selection per quantile, bit for bit, the sign of a zero
// edge included.
TEST(Binner, QuantileEdgesEqualASelectionPerQuantileBitForBit) {
    const int n = 5000;
    MatrixXd X = fixtures::random_normal(n, 7, 5);
    X.col(1) = (X.col(1).array() * 3.0).round().matrix();                 // many ties, +0.0 among them
    X.col(2) = (X.col(2).array() * 3.0).round().matrix() * -1.0;          // ties, -0.0 among them
    for (int r = 0; r < n; r += 3) X(r, 3) = (r % 2 == 0) ? 0.0 : -0.0;   // both zeros, a third of the rows
    for (int r = 0; r < n; r += 2) X(r, 4) = -0.0;                          // half the rows -0.0
    for (int r = 0; r < n; r += 7) X(r, 5) = std::nan("");
    X.col(6) = (X.col(6).array() * 1e-300).matrix();                      // tiny values
    for (int bins : {16, 64, 255}) {
        Binner b;
        b.fit(X, bins);
        for (Eigen::Index j = 0; j < X.cols(); ++j) {
            // Two-valued columns get their low and high value as edges rather than quantiles, so
            // the selection rule does not describe them.
            if (b.is_binary[static_cast<size_t>(j)]) continue;
            const std::vector<double> expected = selected_quantile_edges(X.col(j), bins);
            const std::vector<double>& got = b.edges[static_cast<size_t>(j)];
            ASSERT_EQ(got.size(), expected.size()) << "column " << j << ", " << bins << " bins";
            for (size_t e = 0; e < got.size(); ++e) {
                EXPECT_EQ(bits_of(got[e]), bits_of(expected[e])) << "column " << j << " edge " << e;
            }
        }
    }
}

namespace {

// The route table code by code, each code's bin compared with the threshold
// on its own (the table code_route_table must give).
std::array<std::uint8_t, 256> plain_route_table(const Binner& b, int feature, double threshold, bool missing_left,
                                                const vorrel::EdgeBits& bits) {
    const std::vector<double>& e = b.edges[static_cast<std::size_t>(feature)];
    const auto m = static_cast<int>(e.size());
    std::array<std::uint8_t, 256> table{};
    // m edges give the codes 0 to m - 2. Entry 1 sends a code left, 0 sends it right, and 2 marks
    // a code that cannot settle the side by itself. With edges 0, 1, 3 and threshold 1, code 0
    // ends at 1 and gets 1, while code 1 starts at 1 and gets 2.
    for (int c = 0; c <= std::min(m - 2, vorrel::kMaxBins - 1); ++c) {
        const double lo = e[static_cast<std::size_t>(c)];
        // The last bin also takes values above the last edge, so its upper end is the largest
        // double, and only a threshold that high sends it left whole.
        const double hi = c == m - 2 ? std::numeric_limits<double>::max() : e[static_cast<std::size_t>(c) + 1];
        if (hi <= threshold) {
            table[static_cast<std::size_t>(c)] = 1;
        } else if (lo > threshold) {
            table[static_cast<std::size_t>(c)] = 0;
        } else if (lo == threshold) {
            // The bin starts exactly at the threshold: a value equal to it belongs left, the
            // larger ones in the same bin right.
            table[static_cast<std::size_t>(c)] = 2;
        } else {
            throw std::logic_error("inside a bin");
        }
    }
    // Missing values have the code just after the last bin, capped at the last table entry. It is
    // written after the loop so that it wins if both fall on the same entry.
    if (bits.has_missing[static_cast<std::size_t>(feature)] != 0) {
        table[static_cast<std::size_t>(std::min(m - 1, vorrel::kMaxBins - 1))] = missing_left ? 1 : 0;
    }
    return table;
}

}  // namespace

// Every threshold a tree can cut at (each edge, the largest double), values
// below and above every edge, and thresholds inside a bin (refused by both),
// on many-valued, few-valued, signed-zero and missing-value columns.
TEST(Binner, RouteTableMatchesTheCodeByCodeTable) {
    const int n = 3000;
    MatrixXd X = fixtures::random_normal(n, 5, 17);
    X.col(1) = (X.col(1).array() * 2.0).round().matrix();  // few values: one bin per value
    for (int r = 0; r < n; r += 4) X(r, 2) = (r % 8 == 0) ? 0.0 : -0.0;
    for (int r = 0; r < n; r += 9) X(r, 3) = std::nan("");
    // Puts the lowest finite double on an edge, so that the threshold of the same value meets a
    // bin starting there.
    X(0, 4) = -std::numeric_limits<double>::max();
    for (const int bins : {4, 64, 255}) {
        Binner b;
        b.one_bin_per_value = true;
        b.missing_slot = true;
        b.fit(X, bins);
        const vorrel::EdgeBits bits = b.edge_bits(X, b.transform(X));
        for (int f = 0; f < 5; ++f) {
            const std::vector<double>& e = b.edges[static_cast<std::size_t>(f)];
            std::vector<double> thresholds = {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                                              -1e300, 1e300, 0.0, -0.0};
            for (std::size_t k = 0; k < e.size(); ++k) {
                thresholds.push_back(e[k]);
                // Halving before adding keeps the midpoint finite even for edges near the ends of
                // the double range.
                if (k + 1 < e.size()) thresholds.push_back(0.5 * e[k] + 0.5 * e[k + 1]);  // inside a bin
            }
            for (const double t : thresholds) {
                for (const bool missing_left : {false, true}) {
                    bool plain_throws = false;
                    std::array<std::uint8_t, 256> expected{};
                    try {
                        expected = plain_route_table(b, f, t, missing_left, bits);
                    } catch (const std::logic_error&) {
                        plain_throws = true;
                    }
                    if (plain_throws) {
                        // std::invalid_argument and std::out_of_range derive from
                        // std::logic_error, so a refusal by either type would also count here.
                        EXPECT_THROW((void)b.code_route_table(f, t, missing_left, bits), std::logic_error)
                            << "column " << f << " threshold " << t;
                    } else {
                        EXPECT_EQ(b.code_route_table(f, t, missing_left, bits), expected)
                            << "column " << f << " threshold " << t << " bins " << bins;
                    }
                }
            }
        }
    }
}
