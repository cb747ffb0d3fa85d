// quarvo::portable against the standard library calls it stands in for.
//
// The comparisons hold in GCC builds only: other standard libraries are free
// to leave equal elements elsewhere and to draw differently, which is why the
// portable versions exist. Pinned outputs at the end hold in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "expansion/copula.hpp"
#include "pcg_draws.hpp"
#include "portable_algorithms.hpp"

namespace portable = quarvo::portable;

namespace {

#if defined(_LIBCPP_VERSION)
#define SKIP_UNLESS_GCC_LIBRARY() GTEST_SKIP() << "compares with libstdc++'s algorithms; this build uses libc++"
#else
#define SKIP_UNLESS_GCC_LIBRARY() (void)0
#endif

// An element whose key may equal others' while its id tells them apart, so a
// comparison of ids sees where equal keys were left.
struct Item {
    double key;
    int id;
};

bool key_less(const Item& a, const Item& b) { return a.key < b.key; }
bool key_greater(const Item& a, const Item& b) { return a.key > b.key; }

std::vector<int> ids(const std::vector<Item>& v) {
    std::vector<int> out;
    out.reserve(v.size());
    for (const Item& it : v) out.push_back(it.id);
    return out;
}

// n items with keys drawn from `distinct` values (0 = all distinct).
std::vector<Item> random_items(int n, int distinct, std::uint64_t seed) {
    pcg64 engine = vorrel::make_pcg64(seed);
    std::vector<Item> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double u = vorrel::uniform01(engine);
        v[i].key = distinct > 0 ? std::floor(u * distinct) : u;
        v[i].id = i;
    }
    return v;
}

// Keys that drive a median-of-three quicksort to its worst case, found by
// an adversarial comparison (McIlroy): undecided keys are fixed as late as
// possible, always in the order that makes the pivot the smallest. Sorting
// (or selecting on) the result exhausts the introsort's depth limit, so the
// heap fallbacks run. Keys are fixed in equal pairs, so the fallbacks also
// meet ties. The adversary is played against the portable version; the same
// keys are then given to both.
template <typename Run>
std::vector<Item> adversarial_items(int n, Run run) {
    std::vector<int> value(static_cast<std::size_t>(n), n);  // n = still undecided
    int solid = 0;
    int candidate = -1;
    auto less = [&](int x, int y) {
        if (value[x] == n && value[y] == n) value[x == candidate ? x : y] = solid++ / 2;
        if (value[x] == n)
            candidate = x;
        else if (value[y] == n)
            candidate = y;
        return value[x] < value[y];
    };
    std::vector<int> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    run(order, less);
    std::vector<Item> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[i] = Item{static_cast<double>(value[i]), i};
    return v;
}

// Sizes around the insertion-sort threshold (16) and the small-range cut of
// the selection (3), and larger ones.
const std::vector<int> kSizes = {0, 1, 2, 3, 4, 5, 7, 15, 16, 17, 18, 31, 32, 33, 64, 100, 257, 1000, 4099};
// Key alphabets: a single value, few values, many ties, all distinct.
const std::vector<int> kDistinct = {1, 2, 3, 10, 50, 0};

TEST(PortableAlgorithms, SortLeavesEqualKeysWhereTheLibraryDoes) {
    SKIP_UNLESS_GCC_LIBRARY();
    std::uint64_t seed = 1;
    for (int n : kSizes) {
        for (int distinct : kDistinct) {
            for (int rep = 0; rep < 3; ++rep, ++seed) {
                const std::vector<Item> input = random_items(n, distinct, seed);
                std::vector<Item> a = input, b = input;
                std::sort(a.begin(), a.end(), key_less);
                portable::sort(b.begin(), b.end(), key_less);
                ASSERT_EQ(ids(a), ids(b)) << "n=" << n << " distinct=" << distinct << " seed=" << seed;
                a = input;
                b = input;
                std::sort(a.begin(), a.end(), key_greater);
                portable::sort(b.begin(), b.end(), key_greater);
                ASSERT_EQ(ids(a), ids(b)) << "descending, n=" << n << " distinct=" << distinct;
            }
        }
    }
}

TEST(PortableAlgorithms, SortOfPresortedAndAdversarialInputs) {
    SKIP_UNLESS_GCC_LIBRARY();
    for (int n : {17, 100, 1000, 5000}) {
        std::vector<std::vector<Item>> inputs;
        std::vector<Item> ascending(static_cast<std::size_t>(n)), descending, organ;
        for (int i = 0; i < n; ++i) ascending[i] = Item{static_cast<double>(i / 3), i};
        descending.assign(ascending.rbegin(), ascending.rend());
        for (int i = 0; i < n; ++i) organ.push_back(Item{static_cast<double>(std::min(i, n - i) % 7), i});
        inputs = {ascending, descending, organ};
        inputs.push_back(adversarial_items(n, [](std::vector<int>& v, auto& less) {
            portable::sort(v.begin(), v.end(), less);
        }));
        for (const std::vector<Item>& input : inputs) {
            std::vector<Item> a = input, b = input;
            std::sort(a.begin(), a.end(), key_less);
            portable::sort(b.begin(), b.end(), key_less);
            ASSERT_EQ(ids(a), ids(b)) << "n=" << n;
        }
    }
}

// Doubles under the default order: -0.0 and 0.0 compare equal, so which one
// lands where is the library's choice; compared bit for bit. Also the NaN-last
// order the fit uses.
TEST(PortableAlgorithms, SortsOfSignedZerosAndNaNsMatchBitForBit) {
    SKIP_UNLESS_GCC_LIBRARY();
    const auto bits = [](const std::vector<double>& v) {
        std::vector<std::uint64_t> out(v.size());
        std::memcpy(out.data(), v.data(), v.size() * sizeof(double));
        return out;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int n : {5, 16, 40, 1000}) {
        pcg64 engine = vorrel::make_pcg64(static_cast<std::uint64_t>(n));
        std::vector<double> input(static_cast<std::size_t>(n));
        for (double& x : input) {
            const double u = vorrel::uniform01(engine);
            x = u < 0.3 ? -0.0 : u < 0.6 ? 0.0 : u < 0.7 ? -1.0 : std::round(u * 4.0);
        }
        std::vector<double> a = input, b = input;
        std::sort(a.begin(), a.end());
        portable::sort(b.begin(), b.end());
        EXPECT_EQ(bits(a), bits(b)) << "sort, n=" << n;
        for (int r : {0, n / 3, n / 2, n - 1}) {
            a = input;
            b = input;
            std::nth_element(a.begin(), a.begin() + r, a.end());
            portable::nth_element(b.begin(), b.begin() + r, b.end());
            EXPECT_EQ(bits(a), bits(b)) << "nth_element, n=" << n << " r=" << r;
        }
        for (std::size_t i = 0; i < input.size(); i += 5) input[i] = nan;
        a = input;
        b = input;
        std::sort(a.begin(), a.end(), vorrel::nan_last_less);
        portable::sort(b.begin(), b.end(), vorrel::nan_last_less);
        EXPECT_EQ(bits(a), bits(b)) << "NaN-last sort, n=" << n;
        a = input;
        b = input;
        std::nth_element(a.begin(), a.begin() + n / 2, a.end(), vorrel::nan_last_less);
        portable::nth_element(b.begin(), b.begin() + n / 2, b.end(), vorrel::nan_last_less);
        EXPECT_EQ(bits(a), bits(b)) << "NaN-last nth_element, n=" << n;
    }
}

TEST(PortableAlgorithms, PartialSortLeavesEveryElementWhereTheLibraryDoes) {
    SKIP_UNLESS_GCC_LIBRARY();
    std::uint64_t seed = 1000;
    for (int n : kSizes) {
        for (int distinct : kDistinct) {
            const std::vector<Item> input = random_items(n, distinct, ++seed);
            for (int k : {0, 1, 2, n / 2, n - 1, n}) {
                if (k < 0 || k > n) continue;
                std::vector<Item> a = input, b = input;
                std::partial_sort(a.begin(), a.begin() + k, a.end(), key_less);
                portable::partial_sort(b.begin(), b.begin() + k, b.end(), key_less);
                // The whole range: the unsorted tail is part of what callers may see.
                ASSERT_EQ(ids(a), ids(b)) << "n=" << n << " k=" << k << " distinct=" << distinct;
            }
        }
    }
}

TEST(PortableAlgorithms, NthElementLeavesEveryElementWhereTheLibraryDoes) {
    SKIP_UNLESS_GCC_LIBRARY();
    std::uint64_t seed = 2000;
    for (int n : kSizes) {
        if (n == 0) continue;
        for (int distinct : kDistinct) {
            const std::vector<Item> input = random_items(n, distinct, ++seed);
            for (int r : {0, 1, n / 2, (9 * n) / 10, n - 2, n - 1, n}) {
                if (r < 0 || r > n) continue;
                std::vector<Item> a = input, b = input;
                std::nth_element(a.begin(), a.begin() + r, a.end(), key_less);
                portable::nth_element(b.begin(), b.begin() + r, b.end(), key_less);
                ASSERT_EQ(ids(a), ids(b)) << "n=" << n << " r=" << r << " distinct=" << distinct;
            }
        }
    }
    // Inputs that exhaust the depth limit, so the heap selection runs.
    for (int n : {100, 2000}) {
        const int r = n / 2;
        const std::vector<Item> input = adversarial_items(n, [r](std::vector<int>& v, auto& less) {
            portable::nth_element(v.begin(), v.begin() + r, v.end(), less);
        });
        std::vector<Item> a = input, b = input;
        std::nth_element(a.begin(), a.begin() + r, a.end(), key_less);
        portable::nth_element(b.begin(), b.begin() + r, b.end(), key_less);
        ASSERT_EQ(ids(a), ids(b)) << "adversarial, n=" << n;
    }
}

// The noise estimate's bounded heap: make_heap over the first k, then
// pop_heap after each push of a nearer element, then sort_heap.
TEST(PortableAlgorithms, HeapOperationsMatchTheLibrary) {
    SKIP_UNLESS_GCC_LIBRARY();
    std::uint64_t seed = 3000;
    for (int n : {1, 2, 3, 16, 17, 200, 1500}) {
        for (int distinct : {2, 7, 0}) {
            const std::vector<Item> input = random_items(n, distinct, ++seed);
            for (int k : {1, 2, 3, 6, 17}) {
                if (k > n) continue;
                std::vector<Item> a(input.begin(), input.begin() + k), b = a;
                std::make_heap(a.begin(), a.end(), key_less);
                portable::make_heap(b.begin(), b.end(), key_less);
                ASSERT_EQ(ids(a), ids(b)) << "make_heap, n=" << n << " k=" << k;
                for (int i = k; i < n; ++i) {
                    if (!(input[i].key < a.front().key)) continue;
                    a.push_back(input[i]);
                    b.push_back(input[i]);
                    std::pop_heap(a.begin(), a.end(), key_less);
                    portable::pop_heap(b.begin(), b.end(), key_less);
                    ASSERT_EQ(ids(a), ids(b)) << "pop_heap, n=" << n << " k=" << k << " i=" << i;
                    a.pop_back();
                    b.pop_back();
                }
                std::sort_heap(a.begin(), a.end(), key_less);
                portable::sort_heap(b.begin(), b.end(), key_less);
                ASSERT_EQ(ids(a), ids(b)) << "sort_heap, n=" << n << " k=" << k;
            }
        }
    }
}

// Bounds on both sides of one engine output's range, and wider ones that
// need several outputs per value. The engines must also be left in the same
// state: the draws that follow depend on it.
TEST(PortableAlgorithms, UniformIntDrawsAsTheLibraryDistribution) {
    SKIP_UNLESS_GCC_LIBRARY();
    const std::uint64_t bounds[] = {0, 1, 2, 5, 6, 1000, 65535, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF,
                                    0x100000000, 0x1FFFFFFFF, 0xFFFFFFFFFF, std::numeric_limits<std::uint64_t>::max()};
    for (std::uint64_t bound : bounds) {
        for (std::uint32_t seed : {0u, 42u, 12345u}) {
            std::mt19937 e1(seed), e2(seed);
            std::uniform_int_distribution<std::uint64_t> dist(0, bound);
            for (int i = 0; i < 2000; ++i) {
                const std::uint64_t x = dist(e1);
                ASSERT_EQ(x, portable::uniform_int(e2, bound)) << "bound=" << bound << " draw " << i;
            }
            ASSERT_EQ(e1(), e2()) << "bound=" << bound;
        }
    }
}

TEST(PortableAlgorithms, ShuffleDrawsAndSwapsAsTheLibrary) {
    SKIP_UNLESS_GCC_LIBRARY();
    // 65535 is the largest length whose square fits in one output (two
    // positions per draw); 65536 is the first that takes one draw per position.
    for (int n : {0, 1, 2, 3, 4, 5, 500, 501, 800, 1500, 65535, 65536, 70001}) {
        for (std::uint32_t seed : {0u, 1u, 42u, 4294967295u}) {
            std::vector<int> a(static_cast<std::size_t>(n));
            std::iota(a.begin(), a.end(), 0);
            std::vector<int> b = a;
            std::mt19937 e1(seed), e2(seed);
            std::shuffle(a.begin(), a.end(), e1);
            portable::shuffle(b.begin(), b.end(), e2);
            ASSERT_EQ(a, b) << "n=" << n << " seed=" << seed;
            ASSERT_EQ(e1(), e2()) << "n=" << n << " seed=" << seed;
        }
    }
}

// Outputs pinned from GCC builds: they hold under every standard library.
TEST(PortableAlgorithms, PinnedOutputsHoldInEveryBuild) {
    std::vector<int> rows(1500);
    std::iota(rows.begin(), rows.end(), 0);
    std::mt19937 engine(42);
    portable::shuffle(rows.begin(), rows.end(), engine);
    EXPECT_EQ(std::vector<int>(rows.begin(), rows.begin() + 8),
              (std::vector<int>{502, 288, 1043, 512, 832, 1301, 198, 1027}));

    std::vector<Item> items = random_items(40, 3, 7);
    portable::sort(items.begin(), items.end(), key_less);
    EXPECT_EQ(ids(items), (std::vector<int>{20, 39, 36, 34, 32, 28, 27, 26, 24, 22, 21, 0, 15, 13, 6, 11,
                                      8, 14, 31, 30, 29, 5, 25, 35, 2, 37, 38, 18, 16, 12, 3, 1, 33,
                                      4, 7, 23, 9, 10, 19, 17}));

    items = random_items(40, 3, 8);
    portable::partial_sort(items.begin(), items.begin() + 10, items.end(), key_less);
    const std::vector<int> selected = ids(items);
    EXPECT_EQ(std::vector<int>(selected.begin(), selected.begin() + 10),
              (std::vector<int>{1, 9, 10, 7, 5, 13, 16, 18, 12, 0}));

    items = random_items(40, 3, 9);
    portable::nth_element(items.begin(), items.begin() + 20, items.end(), key_less);
    EXPECT_EQ(ids(items), (std::vector<int>{1, 27, 23, 21, 18, 15, 36, 0, 9, 2, 7, 8, 24, 3, 30, 5, 4, 6,
                                      12, 17, 35, 29, 39, 31, 32, 33, 34, 37, 38, 28, 26, 25, 22,
                                      20, 19, 16, 14, 13, 11, 10}));
}

}  // namespace
