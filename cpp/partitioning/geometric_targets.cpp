#include "partitioning/geometric_targets.hpp"
#include "portable_algorithms.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vorrel {

namespace {

constexpr double kMinDeviation = 1e-8;

struct Moments {
    double mean;
    double sd;
};

// Mean and population standard deviation, with the constant-input floor.
Moments standard_moments(const Eigen::Ref<const VectorXd>& v) {
    const double n = static_cast<double>(v.size());
    const double mean = v.sum() / n;
    double sd = std::sqrt((v.array() - mean).square().sum() / n);
    if (sd < kMinDeviation) sd = 1.0;
    return {mean, sd};
}

// acc += zscore(v), without a temporary for the standardised vector.
void add_zscored(const Eigen::Ref<const VectorXd>& v, VectorXd& acc) {
    const Moments m = standard_moments(v);
    acc.array() += (v.array() - m.mean) / m.sd;
}

// Median of the values: rank n/2 for odd n, mean of ranks n/2-1 and n/2 for
// even n. Works on the copy it receives; n >= 1.
double median_of(std::vector<double> values) {
    const std::size_t n = values.size();
    const auto upper = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    quarvo::portable::nth_element(values.begin(), upper, values.end());
    if (n % 2 == 1) return *upper;
    // After the selection every element before `upper` is <= *upper, so the
    // largest of them is the element of rank n/2 - 1.
    const double lower = *std::max_element(values.begin(), upper);
    return (lower + *upper) / 2.0;
}


// The median (as median_of) of min-max scaled values: every one +0.0 or
// positive and finite, so that their bit patterns rank as they do. One pass
// counts the values per top 16 bits of their patterns; the ranks the median
// needs are then selected among the values of their buckets alone. Values of
// another kind (NaN, from a non-finite label) go through median_of.
double median_of_scaled(const VectorXd& values) {
    const std::size_t n = static_cast<std::size_t>(values.size());
    const double* v = values.data();
    std::vector<std::uint32_t> counts(std::size_t{1} << 16, 0);
    std::uint64_t worst = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, v + i, sizeof bits);
        worst = std::max(worst, bits);
        ++counts[bits >> 48];
    }
    if (worst >= 0x7FF0000000000000ULL) return median_of(std::vector<double>(v, v + n));
    // Ranks n/2 (upper) and n/2 - 1 (lower, even n only), and the buckets
    // holding them.
    const std::size_t upper_rank = n / 2;
    const std::size_t lower_rank = n % 2 == 1 ? upper_rank : upper_rank - 1;
    std::size_t below = 0;  // values in buckets before `first`
    std::size_t first = 0;
    while (below + counts[first] <= lower_rank) below += counts[first++];
    std::size_t last = first;
    std::size_t through = below + counts[first];  // values in buckets up to `last`
    while (through <= upper_rank) through += counts[++last];
    std::vector<double> picked;
    picked.reserve(through - below);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, v + i, sizeof bits);
        const std::size_t bucket = bits >> 48;
        if (bucket >= first && bucket <= last) picked.push_back(v[i]);
    }
    const auto upper = picked.begin() + static_cast<std::ptrdiff_t>(upper_rank - below);
    quarvo::portable::nth_element(picked.begin(), upper, picked.end());
    if (n % 2 == 1) return *upper;
    // Every picked value before `upper` is <= *upper; the largest is rank
    // n/2 - 1.
    const double lower = *std::max_element(picked.begin(), upper);
    return (lower + *upper) / 2.0;
}
}  // namespace

VectorXd zscore(const VectorXd& v) {
    const Moments m = standard_moments(v);
    return ((v.array() - m.mean) / m.sd).matrix();
}

VectorXd compute_pairwise_target(const MatrixXd& Z) {
    const Eigen::Index n = Z.rows();
    const Eigen::Index d = Z.cols();
    VectorXd t = VectorXd::Zero(n);
    MatrixXd products;
    for (Eigen::Index j = 0; j + 1 < d; ++j) {
        const Eigen::Index width = d - 1 - j;
        // Products of column j with every later column, one block per j.
        products = (Z.rightCols(width).array().colwise() * Z.col(j).array()).matrix();
        for (Eigen::Index c = 0; c < width; ++c) add_zscored(products.col(c), t);
    }
    return zscore(t);
}

VectorXd compute_sum_target(const MatrixXd& Z) {
    return zscore(Z.rowwise().sum());
}

VectorXd compute_lumo_target(const MatrixXd& Z) {
    const VectorXd s1 = Z.cwiseAbs().rowwise().sum();
    const VectorXd s2 = Z.array().square().rowwise().sum().matrix();
    // 0.5 * (s1^2 - s2) is the sum over pairs j < k of |Z_ij| * |Z_ik|.
    const VectorXd t = (0.5 * (s1.array().square() - s2.array())).matrix();
    return zscore(t);
}

VectorXd compute_pyramid_target(const MatrixXd& Z) {
    const VectorXd a = Z.rowwise().sum().cwiseAbs();
    const VectorXd b = Z.cwiseAbs().rowwise().sum();
    return zscore(a - b);
}

VectorXd blend_target(const VectorXd& geom, const VectorXd& y, double y_weight, bool cross_term) {
    VectorXd out;
    blend_target_into(geom, y, y_weight, cross_term, out);
    return out;
}

void blend_target_into(const VectorXd& geom, const VectorXd& y, double y_weight, bool cross_term, VectorXd& out) {
    if (geom.size() != y.size()) {
        throw std::invalid_argument("blend_target: geom and y must have the same length");
    }
    const Eigen::Index n = y.size();
    out.resize(n);
    if (n == 0) return;

    // `out` holds the min-max scaled label, then its distance from the
    // median, then the blend, then the blend standardised: one buffer, the
    // same values as each step's own vector.
    const double lo = y.minCoeff();
    const double hi = y.maxCoeff();
    const double range = hi - lo;
    if (!(range < kMinDeviation)) {
        out = ((y.array() - lo) / range).matrix();
    } else {
        out.setZero();
    }
    const double med = median_of_scaled(out);
    out = (out.array() - med).abs().matrix();

    const Moments md = standard_moments(out);
    const Moments mg = standard_moments(geom);
    if (cross_term) {
        const VectorXd zd = ((out.array() - md.mean) / md.sd).matrix();
        const VectorXd zg = ((geom.array() - mg.mean) / mg.sd).matrix();
        out = y_weight * zd + (1.0 - y_weight) * zg;
        out += y_weight * zscore(zg.cwiseProduct(zd));
    } else {
        // y_weight * zscore(dev) + (1 - y_weight) * zscore(geom), element by element.
        const double geom_weight = 1.0 - y_weight;
        double* b = out.data();
        const double* g = geom.data();
        for (Eigen::Index i = 0; i < n; ++i) {
            const double zd = (b[i] - md.mean) / md.sd;
            const double zg = (g[i] - mg.mean) / mg.sd;
            b[i] = y_weight * zd + geom_weight * zg;
        }
    }
    const Moments mb = standard_moments(out);
    out = ((out.array() - mb.mean) / mb.sd).matrix();
}

int selective_pair_count(int d, int k_pairs) {
    if (d < 2) return 0;
    const long long ordered = static_cast<long long>(d) * (d - 1);
    const long long pairs = ordered / 2;
    long long k = k_pairs;
    if (k_pairs <= 0) k = ordered > 47 ? ordered / 8 : 5;
    return static_cast<int>(std::min(k, pairs));
}

VectorXd compute_selective_target(const MatrixXd& Z, const VectorXd& y, int k_pairs) {
    if (y.size() != Z.rows()) {
        throw std::invalid_argument("compute_selective_target: y must have one entry per row of Z");
    }
    const Eigen::Index n = Z.rows();
    const int d = static_cast<int>(Z.cols());
    if (n <= 2 || d < 2) return zscore(y);

    const int k = selective_pair_count(d, k_pairs);
    const std::size_t n_pairs = static_cast<std::size_t>(d) * static_cast<std::size_t>(d - 1) / 2;
    if (static_cast<std::size_t>(k) >= n_pairs) return compute_pairwise_target(Z);

    const VectorXd zy = zscore(y);
    const double c0 = 1.0 / static_cast<double>(n - 1);
    std::vector<PairScore> scores;
    scores.reserve(n_pairs);
    VectorXd product(n);
    for (int i = 0; i + 1 < d; ++i) {
        for (int j = i + 1; j < d; ++j) {
            product = Z.col(i).cwiseProduct(Z.col(j));
            const VectorXd zp = zscore(product);
            const double r = c0 * zy.dot(zp);
            // min first, then max: a NaN correlation ends at -1 and scores 1.
            const double clipped = std::max(-1.0, std::min(r, 1.0));
            scores.push_back(PairScore{i, j, std::abs(clipped)});
        }
    }

    quarvo::portable::partial_sort(scores.begin(), scores.begin() + k, scores.end(),
                                   [](const PairScore& a, const PairScore& b) { return a.score > b.score; });

    VectorXd t = VectorXd::Zero(n);
    for (int p = 0; p < k; ++p) {
        product = Z.col(scores[p].i).cwiseProduct(Z.col(scores[p].j));
        add_zscored(product, t);
    }
    return zscore(t);
}

}  // namespace vorrel
