/*
 * Draws synthetic rows from fitted partition models and writes them into one matrix laid out like
 * the training data. For each partition with a budget, generate makes an engine and a normal
 * source, sample_partition picks the sampler for the stored strategy, and the resulting block of
 * continuous columns is scattered to its original column positions. Categorical codes follow from
 * the same engine, so the order and number of draws in a sampler are part of the result: changing
 * either changes the rows a given seed yields. The samplers index stored rows by n_samples and
 * rely on generate to skip partitions without rows.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "common.hpp"
#include "expansion/copula.hpp"
#include "expansion/expander.hpp"
#include "pcg_draws.hpp"

namespace vorrel {

namespace {

// Distance between the seeds of consecutive partitions.
constexpr std::uint64_t kPartitionSeedStride = 6364136223846793005ULL;

// Stored row plus Epanechnikov noise on [-h*sigma_j, h*sigma_j], three-uniform method.
MatrixXd sample_epanechnikov(const PartitionKDEParams& P, int b, pcg64& engine) {
    const Eigen::Index d = static_cast<Eigen::Index>(P.dim_std.size());
    const std::uint64_t n = static_cast<std::uint64_t>(P.n_samples);
    MatrixXd G(b, d);
    for (int r = 0; r < b; ++r) {
        // One stored row serves all columns of the synthetic row, which keeps the relations
        // between columns; drawing an index per column would lose them.
        const Eigen::Index idx = static_cast<Eigen::Index>(uniform_index(engine, n));
        for (Eigen::Index j = 0; j < d; ++j) {
            const double s = P.bandwidth * P.dim_std[static_cast<std::size_t>(j)];
            const double u1 = uniform01(engine);
            const double u2 = uniform01(engine);
            const double u3 = uniform01(engine);
            const double y1 = (2.0 * u1 - 1.0) * s;
            const double y2 = (2.0 * u2 - 1.0) * s;
            const double y3 = (2.0 * u3 - 1.0) * s;
            // The third value is kept unless it is the largest in magnitude, in which case the
            // second replaces it; this rejection-free rule gives the Epanechnikov density. With s
            // = 1, uniforms 0.5, 0.7, 0.95 give 0, 0.4, 0.9 and the result 0.4, while 0.6 as the
            // last gives 0.2, which is kept.
            const double e = (std::fabs(y3) >= std::fabs(y2) && std::fabs(y3) >= std::fabs(y1)) ? y2 : y3;
            G(r, j) = P.samples(idx, j) + e;
        }
    }
    return G;
}

// Stored row plus correlated Gaussian noise L*z.
MatrixXd sample_kernel(const PartitionKDEParams& P, int b, pcg64& engine, NormalSource& normal) {
    const Eigen::Index d = static_cast<Eigen::Index>(P.dim_std.size());
    const std::uint64_t n = static_cast<std::uint64_t>(P.n_samples);
    const MatrixXd& L = P.kde_cholesky;
    MatrixXd G(b, d);
    VectorXd z(d);
    VectorXd w(d);
    for (int r = 0; r < b; ++r) {
        const Eigen::Index idx = static_cast<Eigen::Index>(uniform_index(engine, n));
        for (Eigen::Index j = 0; j < d; ++j) z(j) = normal(engine);
        // With independent standard normals in z, L * z has covariance L * L^T. The product may be
        // written straight into w because w shares no storage with L or z.
        w.noalias() = L * z;
        for (Eigen::Index j = 0; j < d; ++j) G(r, j) = P.samples(idx, j) + w(j);
    }
    return G;
}

// Stored row plus independent Gaussian noise of a tenth of each column's spread.
MatrixXd sample_bootstrap(const PartitionKDEParams& P, int b, pcg64& engine, NormalSource& normal) {
    const Eigen::Index d = static_cast<Eigen::Index>(P.dim_std.size());
    const std::uint64_t n = static_cast<std::uint64_t>(P.n_samples);
    MatrixXd G(b, d);
    for (int r = 0; r < b; ++r) {
        const Eigen::Index idx = static_cast<Eigen::Index>(uniform_index(engine, n));
        for (Eigen::Index j = 0; j < d; ++j) {
            const double z = normal(engine);
            // The bandwidth plays no part here: a column spread of 2 and z = 1.5 shift the stored
            // value by 0.3.
            G(r, j) = P.samples(idx, j) + (z * 0.1) * P.dim_std[static_cast<std::size_t>(j)];
        }
    }
    return G;
}

// Random point on the segment between two stored rows (which may coincide).
MatrixXd sample_mixup(const PartitionKDEParams& P, int b, pcg64& engine) {
    const Eigen::Index d = static_cast<Eigen::Index>(P.dim_std.size());
    const std::uint64_t n = static_cast<std::uint64_t>(P.n_samples);
    MatrixXd G(b, d);
    for (int r = 0; r < b; ++r) {
        const Eigen::Index i1 = static_cast<Eigen::Index>(uniform_index(engine, n));
        const Eigen::Index i2 = static_cast<Eigen::Index>(uniform_index(engine, n));
        // One lambda per row keeps the point on the segment; a lambda per column would spread it
        // over the whole box between the two rows. Values 2 and 6 with lambda 0.25 give 3.
        const double lambda = uniform01(engine);
        for (Eigen::Index j = 0; j < d; ++j)
            G(r, j) = P.samples(i1, j) + lambda * (P.samples(i2, j) - P.samples(i1, j));
    }
    return G;
}

// Independent Laplace draws around the column means, by inversion.
MatrixXd sample_laplace(const PartitionKDEParams& P, int b, pcg64& engine) {
    const Eigen::Index d = static_cast<Eigen::Index>(P.dim_std.size());
    MatrixXd G(b, d);
    for (int r = 0; r < b; ++r) {
        for (Eigen::Index j = 0; j < d; ++j) {
            double beta = P.laplace_scale[static_cast<std::size_t>(j)];
            const double u = uniform01(engine);
            // The logarithm is at most about zero, so a positive beta lands below the centre and
            // the flipped sign lands above it. With scale 1, u = 0.25 gives the centre minus 0.693
            // and u = 0.75 the centre plus 0.693. The 1e-15 keeps the logarithm finite at u = 0.
            if (u > 0.5) beta = -beta;
            G(r, j) = P.laplace_center(j) + beta * std::log(1.0 - 2.0 * std::fabs(u - 0.5) + 1e-15);
        }
    }
    return G;
}

// Each case that needs fitted parts tests for them first and otherwise breaks out to the
// Epanechnikov sampler, which needs just the stored rows, spreads and bandwidth. Mixup with a
// single row also goes there, since it could return nothing but copies of that row.
MatrixXd sample_partition(const PartitionKDEParams& P, int b, pcg64& engine, NormalSource& normal) {
    switch (P.strategy) {
        case GenerationStrategy::MultivariateKDE:
            if (P.kde_cholesky.rows() > 0) return sample_kernel(P, b, engine, normal);
            break;
        case GenerationStrategy::UnivariateCopula:
            if (!P.copula_levels.empty()) return sample_copula(P, b, engine, normal);
            break;
        case GenerationStrategy::SimplexMixup:
            if (P.n_samples > 1) return sample_mixup(P, b, engine);
            break;
        case GenerationStrategy::BootstrapNoise:
            return sample_bootstrap(P, b, engine, normal);
        case GenerationStrategy::Laplace:
            return sample_laplace(P, b, engine);
        default:
            break;
    }
    return sample_epanechnikov(P, b, engine);
}

// Code of the first entry whose running frequency reaches u; the last code if none does.
int draw_category(const std::vector<std::pair<int, double>>& freqs, double u) {
    // For frequencies 0.2, 0.5, 0.3 of codes 0, 3, 7 and u = 0.6, the running sum goes 0.2, 0.7
    // and code 3 is returned.
    double cumulative = 0.0;
    for (const auto& entry : freqs) {
        cumulative += entry.second;
        if (cumulative >= u) return entry.first;
    }
    // Reached when rounding leaves the sum just under u. The list must not be empty, which the
    // caller checks.
    return freqs.back().first;
}

}  // namespace

MatrixXd Expander::generate(const VectorXi& budgets, int seed) const {
    if (!fitted) throw std::runtime_error("Expander not fitted");
    // Fewer budgets than partitions are accepted; the partitions beyond the last entry get no
    // rows.
    if (static_cast<std::size_t>(budgets.size()) > params.size())
        throw std::invalid_argument("budgets has more entries than there are partitions");
    // Summed in a wider type, as int budgets can add up to more than an int holds.
    long long total = 0;
    for (Eigen::Index c = 0; c < budgets.size(); ++c) {
        if (budgets(c) < 0) throw std::invalid_argument("budgets must be non-negative");
        total += budgets(c);
    }

    MatrixXd out = MatrixXd::Zero(static_cast<Eigen::Index>(total), n_cols);
    const std::uint64_t base = quarvo::seed_bits(seed);
    Eigen::Index offset = 0;
    for (Eigen::Index c = 0; c < budgets.size(); ++c) {
        const int b = budgets(c);
        if (b <= 0) continue;
        const PartitionKDEParams& P = params[static_cast<std::size_t>(c)];
        if (P.n_samples == 0) {
            // The rows of an empty partition stay in the result as zeros, and the offset must
            // still advance so that later partitions keep their place.
            offset += b;
            continue;
        }
        // The seed depends on the partition id and not on earlier draws, so changing one
        // partition's budget leaves the values drawn for the others unchanged. The unsigned
        // arithmetic wraps on overflow, which is well defined.
        pcg64 engine = make_pcg64(base + static_cast<std::uint64_t>(c) * kPartitionSeedStride);
        NormalSource normal;

        const MatrixXd G = sample_partition(P, b, engine, normal);
        for (int k = 0; k < n_continuous; ++k) {
            const Eigen::Index dst = continuous_cols[static_cast<std::size_t>(k)];
            out.col(dst).segment(offset, b) = G.col(k);
        }

        const std::size_t n_cat = std::min(categorical_cols.size(), P.category_freqs.size());
        for (std::size_t k = 0; k < n_cat; ++k) {
            const auto& freqs = P.category_freqs[k];
            if (freqs.empty()) continue;
            const Eigen::Index dst = categorical_cols[k];
            // Codes are drawn column by column from the partition's frequencies, independently of
            // the continuous values and of the other categorical columns.
            for (int r = 0; r < b; ++r) out(offset + r, dst) = static_cast<double>(draw_category(freqs, uniform01(engine)));
        }
        offset += b;
    }
    return out;
}

}  // namespace vorrel
