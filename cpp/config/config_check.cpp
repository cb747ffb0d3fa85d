/*
 * Decides whether a configuration can be used on a training matrix of a given size, and states the
 * same rules as text. The field table is expanded twice: once to run a field's check object on its
 * value, once to ask that object for its wording, so a rule and its description sit in one struct.
 * A failed check throws std::invalid_argument, and validate_config stops at the first one. It runs
 * the per-field checks before those that combine fields or need the matrix shape. The wording of
 * the combined rules is written by hand in config_check_descriptions and has to be kept in step
 * with validate_config.
 */
#include "config/config_check.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "concurrency/thread_count.hpp"
#include "trees/binner.hpp"
#include "trees/partition_tree.hpp"

namespace quarvo {

namespace {

// Formats a value for an error message. For 0.1 one digit already reads back exactly ("1e-01"), so
// with exponent -1 it prints "0.1"; 1500 needs two digits ("1.5e+03") and prints "1500".
std::string show(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // The fewest significant digits that read back as the same double, in
    // plain notation for exponents -4 .. 15 and scientific otherwise.
    char text[64];
    // Seventeen significant digits identify any finite double, so this start value holds even if
    // no shorter text reads back equal.
    int digits = 17;
    for (int d = 1; d <= 17; ++d) {
        std::snprintf(text, sizeof text, "%.*e", d - 1, v);
        if (std::strtod(text, nullptr) == v) {
            digits = d;
            break;
        }
    }
    std::snprintf(text, sizeof text, "%.*e", digits - 1, v);
    // Read from the printed text, so it is the exponent after rounding to the chosen digits; atoi
    // accepts the sign and leading zero of "+03".
    const int exponent = std::atoi(std::strchr(text, 'e') + 1);
    if (exponent >= -4 && exponent < 16) {
        // Decimals are the digits left after the integer part: two digits at exponent 0 give one
        // decimal. At exponent -4 with 17 digits there are 20, which still fits the buffer.
        std::snprintf(text, sizeof text, "%.*f", std::max(0, digits - 1 - exponent), v);
    }
    return text;
}

[[noreturn]] void refuse(const char* field, const std::string& value, const std::string& rule) {
    throw std::invalid_argument(std::string(field) + "=" + value + " is invalid: " + rule);
}

// The checks named in the field table (config/quarvo_config.hpp). Each is
// called as check("field", value) and throws std::invalid_argument.
struct NoCheck {
    template <class T>
    void operator()(const char*, const T&) const {}
    // T cannot be deduced, so the caller names the field's type; the last return serves the types
    // not listed, such as strings.
    template <class T>
    std::string describe() const {
        if constexpr (std::is_same_v<T, bool>) return "True or False";
        if constexpr (std::is_same_v<T, int>) return "any int that fits in 32 bits";
        if constexpr (std::is_same_v<T, double>) return "any float";
        if constexpr (std::is_same_v<T, std::vector<int>>) return "a list of ints";
        if constexpr (std::is_same_v<T, std::vector<std::vector<int>>>) return "a list of lists of ints";
        return "any text (see its parameter entry)";
    }
};
constexpr NoCheck no_check{};

struct Finite {
    void operator()(const char* field, double v) const {
        if (!std::isfinite(v)) refuse(field, show(v), "it must be a finite number");
    }
    template <class T>
    std::string describe() const { return "any finite float"; }
};
constexpr Finite finite{};

// Finite and representable in single precision (the partitioning model's copy is a float).
struct SinglePrecision {
    void operator()(const char* field, double v) const {
        // Must come first: NaN > FLT_MAX is false, so NaN would pass the magnitude test below.
        finite(field, v);
        if (std::abs(v) > FLT_MAX) {
            refuse(field, show(v), "it is used in single precision and must be at most 3.4e38 in magnitude");
        }
    }
    template <class T>
    std::string describe() const { return "finite, magnitude at most 3.4e38 (single precision)"; }
};
constexpr SinglePrecision single_precision{};

// NaN and +inf are refused; -inf is accepted where "0 or less" switches the option off.
struct FiniteOrOff {
    void operator()(const char* field, double v) const {
        if (std::isnan(v) || v == std::numeric_limits<double>::infinity()) {
            refuse(field, show(v), "it must be a finite number (0 or less switches it off)");
        }
    }
    template <class T>
    std::string describe() const { return "any float but NaN and +inf"; }
};
constexpr FiniteOrOff finite_or_off{};

// Refuses NaN with a text supplied by the field table; both infinities pass.
struct NotNan {
    const char* rule;
    void operator()(const char* field, double v) const {
        if (std::isnan(v)) refuse(field, "nan", rule);
    }
    template <class T>
    std::string describe() const { return "any float but NaN"; }
};
constexpr NotNan not_nan(const char* rule) { return NotNan{rule}; }

// NaN and -inf pass here, because neither compares equal to +inf.
struct NotPlusInfinity {
    const char* rule;
    void operator()(const char* field, double v) const {
        if (v == std::numeric_limits<double>::infinity()) refuse(field, "inf", rule);
    }
    template <class T>
    std::string describe() const { return "any float but +inf"; }
};
constexpr NotPlusInfinity not_plus_infinity(const char* rule) { return NotPlusInfinity{rule}; }

// An int within [lo, hi]: "<field> must be >= lo" / "<field> must be <= hi".
struct IntRange {
    // Bounds are wider than the int they are compared with, so the comparison converts the value
    // without loss.
    long long lo;
    long long hi;
    void operator()(const char* field, int v) const {
        if (v < lo) throw std::invalid_argument(std::string(field) + " must be >= " + std::to_string(lo));
        if (v > hi) throw std::invalid_argument(std::string(field) + " must be <= " + std::to_string(hi));
    }
    template <class T>
    std::string describe() const {
        // A bound equal to int's own limit counts as absent: at_least(1) reads "at least 1", while
        // in_range(0, 10) reads "0 to 10".
        const bool low = lo > std::numeric_limits<int>::min();
        const bool high = hi < std::numeric_limits<int>::max();
        if (low && high) return std::to_string(lo) + " to " + std::to_string(hi);
        if (low) return "at least " + std::to_string(lo);
        return "at most " + std::to_string(hi);
    }
};
constexpr IntRange in_range(long long lo, long long hi) { return IntRange{lo, hi}; }
constexpr IntRange at_least(long long lo) { return IntRange{lo, std::numeric_limits<int>::max()}; }
constexpr IntRange at_most(long long hi) { return IntRange{std::numeric_limits<int>::min(), hi}; }

// Zero passes and stands for an automatic choice; the upper limit is shared with the thread pool
// code through kMaxThreads.
struct ThreadCount {
    void operator()(const char* field, int v) const {
        if (v < 0) refuse(field, std::to_string(v), "n_threads must be >= 0 (0 = automatic)");
        if (v > vorrel::kMaxThreads) {
            refuse(field, std::to_string(v), "n_threads must be <= " + std::to_string(vorrel::kMaxThreads));
        }
    }
    template <class T>
    std::string describe() const { return "0 (automatic) to " + std::to_string(vorrel::kMaxThreads); }
};
constexpr ThreadCount thread_count{};

}  // namespace

// Builds one entry per field in table order, then appends the conditional rules to the entries
// they concern, after a "; ".
std::vector<std::pair<std::string, std::string>> config_check_descriptions() {
    std::vector<std::pair<std::string, std::string>> out;
#define QUARVO_DESCRIBE_CHECK(type, name, default_value, since, rank, check, doc) \
    out.emplace_back(#name, check.template describe<type>());
    QUARVO_CONFIG_FIELDS(QUARVO_DESCRIBE_CHECK)
#undef QUARVO_DESCRIBE_CHECK
    // The checks that depend on other fields (below, and the loss's settings).
    const std::pair<const char*, const char*> conditional[] = {
        {"expand_ratio", "with resampling on, expand_ratio x rows x columns at most 268435456 synthetic values "
                         "(2 GiB)"},
        {"validation_fraction", "with early stopping, strictly between 0 and 1"},
        {"n_iter_no_change", "with early stopping, at least 1"},
        {"tol", "with early stopping, finite and >= 0"},
        {"loss", "the regressor: one of its losses or \"auto\"; the classifier: \"log_loss\" or \"auto\""},
        {"quantile", "with the \"quantile\" loss, strictly between 0 and 1"},
        {"huber_quantile", "with the \"huber\" loss, strictly between 0 and 1"},
        {"tweedie_power", "with the \"tweedie\" loss, strictly between 1 and 2"},
        {"monotonic_cst", "empty, or one entry per column, each -1, 0 or 1; refused with more than two classes"},
        {"interaction_cst", "column indices of X"},
        {"categorical_features", "distinct column indices of X, none with a monotonic constraint; with resampling "
                                 "off"},
    };
    for (const auto& [field, text] : conditional) {
        for (auto& entry : out) {
            // Compares the characters, not the pointers. A text whose name matches no field is
            // dropped without an error, so renaming a field in the table means renaming it above
            // as well.
            if (entry.first == field) entry.second += std::string("; ") + text;
        }
    }
    return out;
}

// Later checks lean on earlier ones: the loop over categorical columns indexes monotonic_cst by
// column, which is in bounds because its length has been compared with n_cols by then.
void validate_config(const QuarvoConfig& cfg, Eigen::Index n_rows, Eigen::Index n_cols) {
    if (n_rows > std::numeric_limits<int>::max()) {
        throw std::invalid_argument("X has " + std::to_string(n_rows) + " rows; at most 2147483647 are supported");
    }
    // Each field's own check, from the field table.
#define QUARVO_CHECK_FIELD(type, name, default_value, since, rank, check, doc) check(#name, cfg.name);
    QUARVO_CONFIG_FIELDS(QUARVO_CHECK_FIELD)
#undef QUARVO_CHECK_FIELD
    // Checks that depend on other fields.
    if (cfg.early_stopping) {
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too.
        if (!(cfg.validation_fraction > 0.0 && cfg.validation_fraction < 1.0)) {
            refuse("validation_fraction", show(cfg.validation_fraction),
                   "with early stopping it must lie strictly between 0 and 1");
        }
        if (cfg.n_iter_no_change < 1) {
            refuse("n_iter_no_change", std::to_string(cfg.n_iter_no_change), "with early stopping it must be >= 1");
        }
        // The finiteness test catches NaN, which the comparison with 0 would let through.
        if (!std::isfinite(cfg.tol) || cfg.tol < 0) {
            refuse("tol", show(cfg.tol), "with early stopping it must be a finite number >= 0");
        }
    }

    if (!cfg.monotonic_cst.empty()) {
        if (static_cast<Eigen::Index>(cfg.monotonic_cst.size()) != n_cols) {
            throw std::invalid_argument("monotonic_cst has " + std::to_string(cfg.monotonic_cst.size()) +
                                        " entries but X has " + std::to_string(n_cols) + " columns");
        }
        for (int v : cfg.monotonic_cst) {
            if (v < -1 || v > 1) {
                throw std::invalid_argument("monotonic_cst holds " + std::to_string(v) +
                                            "; each entry must be -1, 0 or 1");
            }
        }
    }
    for (const std::vector<int>& set : cfg.interaction_cst) {
        for (int f : set) {
            if (f < 0 || f >= n_cols) {
                throw std::invalid_argument("interaction_cst names column " + std::to_string(f) + ", but X has " +
                                            std::to_string(n_cols) + " columns");
            }
        }
    }

    // Resampling is on while the threshold lies below the column count: with 30 columns, 29 turns
    // it on and 30 turns it off. The first test decides only for a matrix without columns.
    const bool resample = cfg.d_geom_threshold < 1 || cfg.d_geom_threshold < n_cols;
    // One mark per column, to find repeated indices in a single pass. The clamp to 0 keeps a
    // negative column count from becoming a huge size.
    std::vector<char> categorical(static_cast<std::size_t>(std::max<Eigen::Index>(n_cols, 0)), 0);
    for (int f : cfg.categorical_features) {
        if (f < 0 || f >= n_cols) {
            throw std::invalid_argument("categorical_features names column " + std::to_string(f) + ", but X has " +
                                        std::to_string(n_cols) + " columns");
        }
        if (categorical[static_cast<std::size_t>(f)]) {
            throw std::invalid_argument("categorical_features names column " + std::to_string(f) + " twice");
        }
        categorical[static_cast<std::size_t>(f)] = 1;
        // The range check on f and the length check on monotonic_cst make this index valid; an
        // empty list means no constraints and must not be indexed.
        if (!cfg.monotonic_cst.empty() && cfg.monotonic_cst[static_cast<std::size_t>(f)] != 0) {
            throw std::invalid_argument("monotonic_cst constrains column " + std::to_string(f) +
                                        ", which holds categories: their codes have no order to keep");
        }
    }
    if (resample && !cfg.categorical_features.empty()) {
        throw std::invalid_argument(
            "categorical_features need geometry-aware resampling off (d_geom_threshold at least the number of "
            "features): the resampler treats every column as numbers");
    }
    // The product is formed in double, so it cannot wrap as an integer product could. A ratio of 4
    // on 1,000,000 rows and 100 columns gives 400,000,000 values and is refused; a ratio of 2
    // gives 200,000,000 and passes. A ratio of 0 or less skips the limit.
    if (resample && cfg.expand_ratio > 0 &&
        cfg.expand_ratio * static_cast<double>(n_rows) * static_cast<double>(n_cols) > kMaxSyntheticValues) {
        refuse("expand_ratio", show(cfg.expand_ratio),
               "expand_ratio x rows x columns = " + show(cfg.expand_ratio * static_cast<double>(n_rows) *
                                                         static_cast<double>(n_cols)) +
                   " synthetic values exceeds the limit of 268435456 (2 GiB); lower expand_ratio or cap the rows "
                   "with max_resample_n");
    }
}

}  // namespace quarvo
