// Sorting, selection, heap and shuffle algorithms written out step for step,
// so that every build computes the same result.
//
// The C++ standard fixes what std::sort, std::partial_sort, std::nth_element
// and the heap operations achieve but not where they leave equal elements,
// and it fixes neither the draws std::shuffle takes from its engine nor how
// std::uniform_int_distribution maps them to a range. Standard libraries
// differ in all of these, and the fit depends on them (equal distances,
// equal budget remainders, the noise estimate's row sample). These versions
// make the same comparisons, moves and draws as GCC's standard library
// (libstdc++), whose results the models have always had; the C++ tests
// compare them with the library calls in GCC builds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <utility>

namespace quarvo::portable {

namespace detail {

// Below this length introsort leaves a run to the final insertion sort.
constexpr std::ptrdiff_t kInsertionThreshold = 16;

// floor(log2(n)) for n >= 1.
inline std::ptrdiff_t floor_log2(std::ptrdiff_t n) {
    std::ptrdiff_t k = 0;
    while (n > 1) {
        n >>= 1;
        ++k;
    }
    return k;
}

// Sifts `value` up from hole_index towards top_index.
template <typename It, typename T, typename Compare>
void push_heap_hole(It first, std::ptrdiff_t hole_index, std::ptrdiff_t top_index, T value, Compare& comp) {
    std::ptrdiff_t parent = (hole_index - 1) / 2;
    while (hole_index > top_index && comp(*(first + parent), value)) {
        *(first + hole_index) = std::move(*(first + parent));
        hole_index = parent;
        parent = (hole_index - 1) / 2;
    }
    *(first + hole_index) = std::move(value);
}

// Moves the hole at hole_index down to a leaf along the larger children,
// then sifts `value` up from there.
template <typename It, typename T, typename Compare>
void adjust_heap(It first, std::ptrdiff_t hole_index, std::ptrdiff_t len, T value, Compare& comp) {
    const std::ptrdiff_t top_index = hole_index;
    std::ptrdiff_t second_child = hole_index;
    while (second_child < (len - 1) / 2) {
        second_child = 2 * (second_child + 1);
        if (comp(*(first + second_child), *(first + (second_child - 1)))) --second_child;
        *(first + hole_index) = std::move(*(first + second_child));
        hole_index = second_child;
    }
    if ((len & 1) == 0 && second_child == (len - 2) / 2) {
        second_child = 2 * (second_child + 1);
        *(first + hole_index) = std::move(*(first + (second_child - 1)));
        hole_index = second_child - 1;
    }
    push_heap_hole(first, hole_index, top_index, std::move(value), comp);
}

// Puts the heap's top at `result` and re-heaps [first, last) with the value
// that was at `result`.
template <typename It, typename Compare>
void pop_heap_into(It first, It last, It result, Compare& comp) {
    auto value = std::move(*result);
    *result = std::move(*first);
    adjust_heap(first, std::ptrdiff_t{0}, last - first, std::move(value), comp);
}

template <typename It, typename Compare>
void build_heap(It first, It last, Compare& comp) {
    const std::ptrdiff_t len = last - first;
    if (len < 2) return;
    std::ptrdiff_t parent = (len - 2) / 2;
    while (true) {
        auto value = std::move(*(first + parent));
        adjust_heap(first, parent, len, std::move(value), comp);
        if (parent == 0) return;
        --parent;
    }
}

template <typename It, typename Compare>
void sort_built_heap(It first, It last, Compare& comp) {
    while (last - first > 1) {
        --last;
        pop_heap_into(first, last, last, comp);
    }
}

// Leaves the (middle - first) smallest elements of [first, last) as a heap
// in [first, middle).
template <typename It, typename Compare>
void heap_select(It first, It middle, It last, Compare& comp) {
    build_heap(first, middle, comp);
    for (It i = middle; i < last; ++i)
        if (comp(*i, *first)) pop_heap_into(first, middle, i, comp);
}

template <typename It, typename Compare>
void heap_partial_sort(It first, It middle, It last, Compare& comp) {
    heap_select(first, middle, last, comp);
    sort_built_heap(first, middle, comp);
}

// Moves the median of *a, *b, *c to *result.
template <typename It, typename Compare>
void move_median_to_first(It result, It a, It b, It c, Compare& comp) {
    if (comp(*a, *b)) {
        if (comp(*b, *c))
            std::iter_swap(result, b);
        else if (comp(*a, *c))
            std::iter_swap(result, c);
        else
            std::iter_swap(result, a);
    } else if (comp(*a, *c)) {
        std::iter_swap(result, a);
    } else if (comp(*b, *c)) {
        std::iter_swap(result, c);
    } else {
        std::iter_swap(result, b);
    }
}

// Hoare partition of [first, last) around *pivot, which lies outside it.
template <typename It, typename Compare>
It unguarded_partition(It first, It last, It pivot, Compare& comp) {
    while (true) {
        while (comp(*first, *pivot)) ++first;
        --last;
        while (comp(*pivot, *last)) --last;
        if (!(first < last)) return first;
        std::iter_swap(first, last);
        ++first;
    }
}

// Median of (second, middle, last) as pivot at *first, then partition.
template <typename It, typename Compare>
It unguarded_partition_pivot(It first, It last, Compare& comp) {
    const It mid = first + (last - first) / 2;
    move_median_to_first(first, first + 1, mid, last - 1, comp);
    return unguarded_partition(first + 1, last, first, comp);
}

// Shifts *last left while it is less than its left neighbour; relies on a
// smaller-or-equal element somewhere to its left.
template <typename It, typename Compare>
void unguarded_linear_insert(It last, Compare& comp) {
    auto value = std::move(*last);
    It next = last;
    --next;
    while (comp(value, *next)) {
        *last = std::move(*next);
        last = next;
        --next;
    }
    *last = std::move(value);
}

template <typename It, typename Compare>
void insertion_sort(It first, It last, Compare& comp) {
    if (first == last) return;
    for (It i = first + 1; i != last; ++i) {
        if (comp(*i, *first)) {
            auto value = std::move(*i);
            std::move_backward(first, i, i + 1);
            *first = std::move(value);
        } else {
            unguarded_linear_insert(i, comp);
        }
    }
}

template <typename It, typename Compare>
void unguarded_insertion_sort(It first, It last, Compare& comp) {
    for (It i = first; i != last; ++i) unguarded_linear_insert(i, comp);
}

template <typename It, typename Compare>
void final_insertion_sort(It first, It last, Compare& comp) {
    if (last - first > kInsertionThreshold) {
        insertion_sort(first, first + kInsertionThreshold, comp);
        unguarded_insertion_sort(first + kInsertionThreshold, last, comp);
    } else {
        insertion_sort(first, last, comp);
    }
}

template <typename It, typename Compare>
void introsort_loop(It first, It last, std::ptrdiff_t depth_limit, Compare& comp) {
    while (last - first > kInsertionThreshold) {
        if (depth_limit == 0) {
            heap_partial_sort(first, last, last, comp);
            return;
        }
        --depth_limit;
        const It cut = unguarded_partition_pivot(first, last, comp);
        introsort_loop(cut, last, depth_limit, comp);
        last = cut;
    }
}

template <typename It, typename Compare>
void introselect(It first, It nth, It last, std::ptrdiff_t depth_limit, Compare& comp) {
    while (last - first > 3) {
        if (depth_limit == 0) {
            heap_select(first, nth + 1, last, comp);
            // The nth element is the heap's top.
            std::iter_swap(first, nth);
            return;
        }
        --depth_limit;
        const It cut = unguarded_partition_pivot(first, last, comp);
        if (cut <= nth)
            first = cut;
        else
            last = cut;
    }
    insertion_sort(first, last, comp);
}

// An unbiased draw in 0 .. range - 1 from one 32-bit output per attempt:
// the high half of output * range, rejecting the low halves that would bias it.
template <typename Engine>
std::uint32_t draw_below_32(Engine& engine, std::uint32_t range) {
    std::uint64_t product = static_cast<std::uint64_t>(static_cast<std::uint32_t>(engine())) * range;
    auto low = static_cast<std::uint32_t>(product);
    if (low < range) {
        const std::uint32_t threshold = static_cast<std::uint32_t>(-range) % range;
        while (low < threshold) {
            product = static_cast<std::uint64_t>(static_cast<std::uint32_t>(engine())) * range;
            low = static_cast<std::uint32_t>(product);
        }
    }
    return static_cast<std::uint32_t>(product >> 32);
}

}  // namespace detail

// Engines whose outputs fill exactly 32 bits (std::mt19937).
template <typename Engine>
constexpr bool is_32_bit_engine = Engine::min() == 0 && Engine::max() == 0xFFFFFFFFu;

// A uniform integer in [0, bound] from a 32-bit engine, drawn as GCC's
// std::uniform_int_distribution<std::uint64_t>(0, bound) draws it.
template <typename Engine>
std::uint64_t uniform_int(Engine& engine, std::uint64_t bound) {
    static_assert(is_32_bit_engine<Engine>, "uniform_int needs an engine with 32-bit outputs");
    constexpr std::uint64_t engine_range = 0xFFFFFFFFu;
    if (bound < engine_range) return detail::draw_below_32(engine, static_cast<std::uint32_t>(bound + 1));
    if (bound == engine_range) return static_cast<std::uint32_t>(engine());
    // Wider than one output: a high part in units of 2^32 plus one more output,
    // redrawn when the sum leaves the range or wraps.
    constexpr std::uint64_t units = engine_range + 1;
    std::uint64_t value;
    std::uint64_t high;
    do {
        high = units * uniform_int(engine, bound / units);
        value = high + static_cast<std::uint32_t>(engine());
    } while (value > bound || value < high);
    return value;
}

// Fisher-Yates shuffle with GCC's draw pattern: when n^2 fits in one
// engine output, one draw places two successive elements (first one
// element alone if n is even); otherwise one draw per element.
template <typename It, typename Engine>
void shuffle(It first, It last, Engine& engine) {
    static_assert(is_32_bit_engine<Engine>, "shuffle needs an engine with 32-bit outputs");
    if (first == last) return;
    constexpr std::uint64_t engine_range = 0xFFFFFFFFu;
    const auto n = static_cast<std::uint64_t>(last - first);
    if (engine_range / n >= n) {
        It i = first + 1;
        if (n % 2 == 0) {
            const auto j = static_cast<std::ptrdiff_t>(uniform_int(engine, 1));
            std::iter_swap(i++, first + j);
        }
        while (i != last) {
            const std::uint64_t b0 = static_cast<std::uint64_t>(i - first) + 1;
            const std::uint64_t b1 = b0 + 1;
            const std::uint64_t x = uniform_int(engine, b0 * b1 - 1);
            std::iter_swap(i++, first + static_cast<std::ptrdiff_t>(x / b1));
            std::iter_swap(i++, first + static_cast<std::ptrdiff_t>(x % b1));
        }
        return;
    }
    for (It i = first + 1; i != last; ++i) {
        const std::uint64_t j = uniform_int(engine, static_cast<std::uint64_t>(i - first));
        std::iter_swap(i, first + static_cast<std::ptrdiff_t>(j));
    }
}

template <typename It, typename Compare>
void sort(It first, It last, Compare comp) {
    if (first == last) return;
    detail::introsort_loop(first, last, detail::floor_log2(last - first) * 2, comp);
    detail::final_insertion_sort(first, last, comp);
}

template <typename It>
void sort(It first, It last) {
    portable::sort(first, last, std::less<>());
}

template <typename It, typename Compare>
void partial_sort(It first, It middle, It last, Compare comp) {
    detail::heap_partial_sort(first, middle, last, comp);
}

template <typename It>
void partial_sort(It first, It middle, It last) {
    portable::partial_sort(first, middle, last, std::less<>());
}

template <typename It, typename Compare>
void nth_element(It first, It nth, It last, Compare comp) {
    if (first == last || nth == last) return;
    detail::introselect(first, nth, last, detail::floor_log2(last - first) * 2, comp);
}

template <typename It>
void nth_element(It first, It nth, It last) {
    portable::nth_element(first, nth, last, std::less<>());
}

template <typename It, typename Compare>
void make_heap(It first, It last, Compare comp) {
    detail::build_heap(first, last, comp);
}

template <typename It, typename Compare>
void pop_heap(It first, It last, Compare comp) {
    if (last - first > 1) {
        --last;
        detail::pop_heap_into(first, last, last, comp);
    }
}

template <typename It, typename Compare>
void sort_heap(It first, It last, Compare comp) {
    detail::sort_built_heap(first, last, comp);
}

}  // namespace quarvo::portable
